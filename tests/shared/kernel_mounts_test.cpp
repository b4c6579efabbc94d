#include "shared/kernel_mounts.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/child_process.h"
#include "tests/support/overlay_mount.h"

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
        // Slices of no id are taken as slices of one, each listing then closing on an empty
        // slice; an error number left from before is no failure of the listing.
        std::vector<uint64_t> oneByOne;
        errno = EINTR;
        if (KernelMounts::listMounts(oneByOne, 0) != 0 || oneByOne != ids) {
            failed << "listed one by one: " << oneByOne.size() << "; ";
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

// The kernel release, as major * 100 + minor.
int kernelRelease() {
    struct utsname name {};
    int major = 0, minor = 0;
    return ::uname(&name) == 0 && std::sscanf(name.release, "%d.%d", &major, &minor) == 2
               ? major * 100 + minor
               : 0;
}

// An answer longer than the first buffer is asked for again in a larger one, up to the caller's
// bound; an empty string the kernel leaves out is told empty, and whether it is known empty
// follows what the kernel says it supports (Linux 6.15 on).
TEST(KernelMountsTest, TellsALongAnswerWithinItsBoundAndAnEmptyStringAsEmpty) {
    const std::string failure = TestSupport::runInChildProcess([]() -> std::string {
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            return "no mount namespace of its own";
        }
        // A source as long as the kernel takes (a page, its zero byte included): with the kind,
        // more than the first buffer's 4 KiB of text.
        const std::string source(4095, 's');
        if (::mount(source.c_str(), "/tmp", "tmpfs", 0, "mode=0755") != 0 ||
            ::mkdir("/tmp/bare", 0755) != 0 ||
            ::mount("bare", "/tmp/bare", "ramfs", 0, nullptr) != 0) {
            return std::string("mount: ") + std::strerror(errno);
        }
        std::ostringstream failed;
        const bool supported = kernelRelease() >= 615;
        for (const char* point : {"/tmp", "/tmp/bare"}) {
            struct statx sx {};
            if (::statx(AT_FDCWD, point, 0, KernelMounts::kStatxUniqueMountId, &sx) != 0 ||
                (sx.stx_mask & KernelMounts::kStatxUniqueMountId) == 0) {
                return "skip";
            }
            KernelMounts::MountStatus status;
            const int error = KernelMounts::statMount(sx.stx_mnt_id, status);
            if (error == ENOSYS) {
                return "skip";
            }
            const bool tmpfs = std::string(point) == "/tmp";
            if (error != 0 || status.type != (tmpfs ? "tmpfs" : "ramfs") ||
                status.hasSource != supported || status.hasOptions != supported ||
                (supported && status.source != (tmpfs ? source : "bare")) ||
                (!tmpfs && !status.options.empty())) {
                failed << point << ": error " << error << ", " << status.type << " options '"
                       << status.options << "'; ";
            }
            // A bound one byte past the first buffer: it grows once, to the bound, and no further;
            // the mount's numbers are told still.
            if (tmpfs &&
                (KernelMounts::statMount(sx.stx_mnt_id, status, 512 + 4096 + 1) != EOVERFLOW ||
                 status.id != sx.stx_mnt_id ||
                 status.device != makedev(sx.stx_dev_major, sx.stx_dev_minor) ||
                 status.oldId == 0 || !status.type.empty() || !status.options.empty())) {
                failed << "told past its bound, or not its numbers; ";
            }
        }
        return failed.str();
    });
    if (failure == "skip") {
        GTEST_SKIP() << "the kernel does not tell mounts by unique id";
    }
    EXPECT_EQ(failure, "");
}

// The largest answer a mount can give: an overlay of as many layers as the kernel takes, each a
// folder whose path is as long as a path can be and all backslashes, which the table shows as
// four bytes each. The default bound tells it whole; a bound short of it tells its numbers alone.
TEST(KernelMountsTest, TellsTheLargestOverlayWithinTheDefaultBound) {
    const std::string failure = TestSupport::runInChildProcess(
        []() -> std::string {
            const std::string base = "/tmp";
            if (::unshare(CLONE_NEWNS) != 0 ||
                ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount("tmpfs", base.c_str(), "tmpfs", 0, "mode=0755") != 0) {
                return "no mount namespace of its own";
            }
            // 16 names of 250 backslashes: with the leaf's, a path of 4,000-odd bytes of the
            // 4,095 a path may have.
            std::string deep = base;
            for (int level = 0; level < 16; ++level) {
                deep += "/" + std::string(250, '\\');
                if (::mkdir(deep.c_str(), 0755) != 0) {
                    return "mkdir: " + std::string(std::strerror(errno));
                }
            }
            std::vector<std::pair<std::string, std::string>> layers;
            for (int layer = 0; layer < 520; ++layer) {
                const std::string folder = deep + "/" + std::to_string(layer);
                if (::mkdir(folder.c_str(), 0755) != 0) {
                    return "mkdir: " + std::string(std::strerror(errno));
                }
                layers.emplace_back("lowerdir+", folder);
            }
            // As many as the kernel takes (500 here): the first refused ends the list.
            const std::string point = base + "/merged";
            std::string refused = ::mkdir(point.c_str(), 0755) == 0 ? "" : "no mount point";
            while (refused.empty() && !layers.empty() &&
                   !(refused = TestSupport::mountOverlayByLayers(point, layers)).empty()) {
                if (layers.size() > 400 &&
                    refused.find(std::strerror(EINVAL)) != std::string::npos) {
                    refused.clear();
                }
                layers.pop_back();
            }
            if (!refused.empty()) {
                return (refused.rfind("unsupported: ", 0) == 0 ? "skip: " : "") + refused;
            }
            struct statx sx {};
            if (::statx(AT_FDCWD, point.c_str(), 0, KernelMounts::kStatxUniqueMountId, &sx) != 0 ||
                (sx.stx_mask & KernelMounts::kStatxUniqueMountId) == 0) {
                return "skip: no unique mount ids";
            }
            std::ostringstream failed;
            KernelMounts::MountStatus status;
            const int error = KernelMounts::statMount(sx.stx_mnt_id, status);
            size_t listed = 0;
            for (size_t at = 0; (at = status.options.find("lowerdir+=", at)) != std::string::npos;
                 ++at) {
                ++listed;
            }
            std::cout << layers.size() << " layers: " << status.options.size()
                      << " bytes of options" << std::endl;
            if (error == ENOSYS) {
                return "skip: no statmount";
            }
            if (error != 0 || status.type != "overlay" || listed != layers.size() ||
                status.options.size() < layers.size() * 16000) {
                failed << "error " << error << ", " << listed << " of " << layers.size()
                       << " layers, " << status.options.size() << " bytes; ";
            }
            KernelMounts::MountStatus numbers;
            if (KernelMounts::statMount(sx.stx_mnt_id, numbers, status.options.size()) !=
                    EOVERFLOW ||
                numbers.id != sx.stx_mnt_id || numbers.device != status.device ||
                !numbers.options.empty()) {
                failed << "told within a bound short of it; ";
            }
            return failed.str();
        },
        std::chrono::seconds(120));
    if (failure.rfind("skip: ", 0) == 0) {
        GTEST_SKIP() << failure;
    }
    EXPECT_EQ(failure, "");
}

}  // namespace
