#include "shared/kernel_mounts.h"

#include <sched.h>
#include <sys/mount.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/child_process.h"

namespace {

// One mount as /proc/self/mountinfo shows it.
struct Shown {
    uint64_t device = 0;
    std::string type;
    std::string source;
};

// The kernel's own text of the same namespace, by the reusable ids it shows.
std::map<uint64_t, Shown> shownMounts() {
    std::map<uint64_t, Shown> shown;
    std::ifstream in("/proc/self/mountinfo");
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        uint64_t id = 0, parent = 0;
        std::string device, word;
        fields >> id >> parent >> device;
        while (fields >> word && word != "-") {
        }
        Shown mount;
        fields >> mount.type >> mount.source;
        unsigned major = 0, minor = 0;
        std::sscanf(device.c_str(), "%u:%u", &major, &minor);
        mount.device = makedev(major, minor);
        shown[id] = mount;
    }
    return shown;
}

// Listed in slices of a few ids and asked one by one, the namespace's mounts are those the
// kernel's text shows, each with its device, kind and source, and their ids are each given once.
// In a mount namespace of its own, which no one else's mounts reach between the two looks.
TEST(KernelMountsTest, ListsAndTellsEveryMountAsTheKernelsTextShowsIt) {
    const std::string failure = TestSupport::runInChildProcess([]() -> std::string {
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            return "no mount namespace of its own";
        }
        std::vector<uint64_t> ids;
        const int listed = KernelMounts::listMounts(ids, 3);
        if (listed == ENOSYS) {
            return "skip";
        }
        const std::map<uint64_t, Shown> shown = shownMounts();
        if (listed != 0 || shown.size() <= 3 || ids.size() != shown.size()) {
            return "listed " + std::to_string(ids.size()) + " (error " + std::to_string(listed) +
                   "), shown " + std::to_string(shown.size());
        }
        std::ostringstream failed;
        std::vector<uint64_t> inOneSlice;
        if (KernelMounts::listMounts(inOneSlice) != 0 || inOneSlice != ids) {
            failed << "the default slice lists other ids; ";
        }
        std::map<uint64_t, int> seen;
        for (const uint64_t id : ids) {
            KernelMounts::MountStatus status;
            const int error = KernelMounts::statMount(id, status);
            const auto text = shown.find(status.oldId);
            if (error != 0 || status.id != id || ++seen[id] != 1 || text == shown.end()) {
                failed << id << ": error " << error << " or listed twice or not shown; ";
                continue;
            }
            if (status.device != text->second.device || status.type != text->second.type ||
                (status.hasSource && text->second.source.find('\\') == std::string::npos &&
                 status.source != text->second.source)) {
                failed << status.oldId << ": " << status.type << " " << status.source << "; ";
            }
        }
        KernelMounts::MountStatus gone;
        if (KernelMounts::statMount(~0ULL - 1, gone) != ENOENT) {
            failed << "a mount that is none; ";
        }
        return failed.str();
    });
    if (failure == "skip") {
        GTEST_SKIP() << "the kernel does not list mounts by unique id";
    }
    EXPECT_EQ(failure, "");
}

// An answer larger than the first buffer is asked again in a larger one, up to the bound; past
// the bound the call fails with EOVERFLOW, never with a string cut short. A tmpfs mounted with a
// source as long as the kernel takes (a page) outgrows the first buffer's 4 KiB of text with its
// type and options.
TEST(KernelMountsTest, AnAnswerLargerThanTheFirstBufferIsAskedAgainUpToTheBound) {
    const std::string failure = TestSupport::runInChildProcess([]() -> std::string {
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            return "no mount namespace of its own";
        }
        char place[] = "/tmp/ombrel-statmount-XXXXXX";
        if (::mkdtemp(place) == nullptr) {
            return "no folder";
        }
        const std::string source(4095, 's');  // a page, its zero byte included
        if (::mount(source.c_str(), place, "tmpfs", 0, nullptr) != 0) {
            ::rmdir(place);
            return "no tmpfs";
        }
        struct statx sx {};
        std::ostringstream failed;
        if (::statx(AT_FDCWD, place, 0, KernelMounts::kStatxUniqueMountId, &sx) != 0 ||
            (sx.stx_mask & KernelMounts::kStatxUniqueMountId) == 0) {
            failed << "skip";
        } else {
            KernelMounts::MountStatus status;
            const int error = KernelMounts::statMount(sx.stx_mnt_id, status);
            if (error == 0 && !status.hasSource) {
                failed << "skip";
            } else if (error != 0 || status.source != source || status.type != "tmpfs") {
                failed << "default bound: error " << error << ", " << status.source.size()
                       << " bytes of source; ";
            }
            KernelMounts::MountStatus cut;
            // One byte more than the first buffer: it grows once, to the bound, and no further.
            const int bounded = KernelMounts::statMount(sx.stx_mnt_id, cut, 512 + 4096 + 1);
            if (failed.str() != "skip" && (bounded != EOVERFLOW || !cut.source.empty())) {
                failed << "a bound a byte past the first buffer: error " << bounded << "; ";
            }
        }
        ::umount(place);
        ::rmdir(place);
        return failed.str();
    });
    if (failure == "skip") {
        GTEST_SKIP() << "the kernel does not tell a mount's source by unique mount id";
    }
    EXPECT_EQ(failure, "");
}

}  // namespace
