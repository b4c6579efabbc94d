// The files beneath a file system's file that hold or back its bytes: the file an overlay that
// copies metadata alone reads the bytes from, and a loop device's backing file, each judged and
// held to its change time.

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "pipeline/hashing/executable_proof.h"
#include "pipeline/hashing/mount_table.h"
#include "pipeline/hashing/overlay_data_file.h"
#include "shared/kernel_mounts.h"
#include "shared/scoped_fd.h"
#include "tests/support/child_process.h"
#include "tests/support/loop_device.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace ExecutableProof;

// Nanoseconds in one second; the exec times in the last test are given in nanoseconds.
constexpr uint64_t kSecond = 1'000'000'000;
// Files given this owner count as an ordinary user's, not root's.
constexpr uid_t kNobody = 65534;

// Gives the calling process its own mount namespace and marks every mount beneath / private, so
// mounts made afterwards stay out of the host's namespace; false if either step fails, as it does
// without privilege.
bool makePrivateMounts() {
    return ::unshare(CLONE_NEWNS) == 0 &&
           ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// Owner and mode are set after the stream closes; errors from chown and chmod are ignored, so the
// file stays as created if they fail.
void writeFile(const std::string& path, const std::string& text, uid_t owner = 0,
               mode_t mode = 0755) {
    {
        std::ofstream out(path);
        out << text;
    }
    (void)::chown(path.c_str(), owner, owner);
    (void)::chmod(path.c_str(), mode);
}

// The layer folders `names` under `dir`, root's, 0755.
void makeFolders(const std::string& dir, std::initializer_list<const char*> names) {
    for (const char* name : names) {
        ::mkdir((dir + "/" + name).c_str(), 0755);
    }
}

// A lower file that shows the metadata of a file of `size` bytes and names its data file by an
// absolute redirect, as a data-only layer's stack holds them.
std::string makeRedirect(const std::string& path, off_t size, const std::string& redirect) {
    // The empty root-owned file is truncated to `size` so it reports a file of that length without
    // holding its bytes. The two trusted.overlay attributes then mark it as a metadata-only copy
    // redirecting to `redirect`. Returns an empty string on success, otherwise the path and the
    // errno text.
    writeFile(path, "");
    if (::truncate(path.c_str(), size) != 0 ||
        ::setxattr(path.c_str(), "trusted.overlay.metacopy", "", 0, 0) != 0 ||
        ::setxattr(path.c_str(), "trusted.overlay.redirect", redirect.data(), redirect.size(),
                   0) != 0) {
        return std::string("no redirect at ") + path + ": " + std::strerror(errno);
    }
    return "";
}

// Each row gives mount options, whether overlayStack accepts them, and what it must fill.
// metacopy=on, or any data-only layer (given by `::` or datadir+=), makes mayCopyMetadataOnly true
// whatever default is passed. metacopy=off with no data-only layer makes it false, unsaid options
// follow the default, and an unknown metacopy value is refused.
TEST(FilesBelowTest, AnOverlaysLayersAreReadByPartWithWhatItSaysOfMetadataOnlyCopies) {
    using Metacopy = OverlayStack::Metacopy;
    const struct {
        const char* options;
        bool read;
        const char* upper;
        std::vector<std::string> lower;
        std::vector<std::string> dataOnly;
        bool userXattr;
        Metacopy metacopy;
        bool mayByDefaultOff;
        bool mayByDefaultOn;
    } cases[] = {
        {"rw,lowerdir=/l1:/l2,upperdir=/u,workdir=/w", true, "/u", {"/l1", "/l2"}, {}, false,
         Metacopy::Unsaid, false, true},
        {"ro,lowerdir=/l,upperdir=/u,workdir=/w,metacopy=on", true, "/u", {"/l"}, {}, false,
         Metacopy::On, true, true},
        {"ro,lowerdir=/l,metacopy=off", true, "", {"/l"}, {}, false, Metacopy::Off, false, false},
        {"ro,lowerdir=/l1:/l2::/d1::/d2,redirect_dir=on", true, "", {"/l1", "/l2"},
         {"/d1", "/d2"}, false, Metacopy::Unsaid, true, true},
        {"ro,lowerdir+=/l,datadir+=/d,metacopy=off,userxattr", true, "", {"/l"}, {"/d"}, true,
         Metacopy::Off, true, true},
        {"ro,lowerdir=/l,metacopy=maybe", false, "", {}, {}, false, Metacopy::Unsaid, false,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        OverlayStack stack;
        // A leftover value in upper shows overlayStack clears the fields it does not fill, even
        // when it refuses the options.
        stack.upper = "left over";
        ASSERT_EQ(overlayStack(c.options, stack), c.read);
        EXPECT_EQ(stack.upper, c.upper);
        EXPECT_EQ(stack.lower, c.lower);
        EXPECT_EQ(stack.dataOnly, c.dataOnly);
        EXPECT_EQ(stack.userXattr, c.userXattr);
        EXPECT_EQ(stack.metacopy, c.metacopy);
        if (c.read) {
            EXPECT_EQ(stack.mayCopyMetadataOnly(false), c.mayByDefaultOff);
            EXPECT_EQ(stack.mayCopyMetadataOnly(true), c.mayByDefaultOn);
        }
    }
}

// Within a root's overlay with metacopy on: a file as its lower layer holds it, one copied up
// whole, one whose metadata alone was copied up (no redirect: not named), the same then moved to
// another folder (an absolute redirect names it), renamed within its folder (a relative one,
// which may hang on a folder's own redirect: not named), one under a layer folder that anyone may
// write, and a data-only layer's file that a lower file redirects to.
TEST(FilesBelowTest, TheFileThatHoldsAnOverlayFilesBytesIsNamedOnlyWhereTheLayersTell) {
    TestSupport::TempDir dir;
    const std::string d = dir.path().string();
    // makeFolders creates its folders with mode 0755 as the umask allows; lower/open is chmod'ed
    // after mkdir so its 0777 is not masked.
    makeFolders(d, {"lower", "upper", "work", "merged", "lower2", "data", "merged2"});
    ::mkdir((d + "/lower/open").c_str(), 0777);
    ::chmod((d + "/lower/open").c_str(), 0777);
    for (const char* name : {"whole", "copied", "chowned", "moved", "renamed"}) {
        // Owned by nobody, so whatever is copied up from these still holds a user's bytes or
        // metadata.
        writeFile(d + "/lower/" + name, std::string("bytes of ") + name, kNobody);
    }
    // Root's whole file, in a folder where anyone may put another in its place.
    writeFile(d + "/lower/open/file", "bytes of root's");
    writeFile(d + "/data/bytes", "the data-only layer's bytes");
    // The redirect "/bytes" is absolute from the data-only layer's root; 27 is the length of the
    // text written to data/bytes, so the sizes agree.
    const std::string redirectFailure =
        makeRedirect(d + "/lower2/prog", 27, "/bytes");
    ASSERT_EQ(redirectFailure, "");
    // runInChildProcess runs the lambda in a child process and returns its string: empty when
    // every check passed, else the failures joined. The private namespace thus stays with the
    // child.
    const std::string failure = TestSupport::runInChildProcess([&]() -> std::string {
        if (!makePrivateMounts()) {
            return "no mount namespace of its own";
        }
        // metacopy=on lets a chown copy up metadata alone, which the chowned, moved and renamed
        // cases rely on.
        const std::string layers = "lowerdir=" + d + "/lower,upperdir=" + d +
                                   "/upper,workdir=" + d + "/work,metacopy=on";
        if (::mount("overlay", (d + "/merged").c_str(), "overlay", 0, layers.c_str()) != 0) {
            return std::string("mount of the overlay: ") + std::strerror(errno);
        }
        const std::string dataLayers =
            "lowerdir=" + d + "/lower2::" + d + "/data,metacopy=on,redirect_dir=follow";
        if (::mount("overlay", (d + "/merged2").c_str(), "overlay", 0, dataLayers.c_str()) != 0) {
            return std::string("mount of the data-only overlay: ") + std::strerror(errno);
        }
        const std::string m = d + "/merged/";
        {
            // Opening for writing forces a full copy-up of "copied" into the upper layer, though
            // nothing is written; the ScopedFd closes it at the end of the block.
            Agent::ScopedFd whole(::open((m + "copied").c_str(), O_WRONLY | O_APPEND));
        }
        if (::chown((m + "chowned").c_str(), 0, 0) != 0 || ::chown((m + "moved").c_str(), 0, 0) ||
            ::mkdir((m + "sub").c_str(), 0755) != 0 ||
            ::rename((m + "moved").c_str(), (m + "sub/moved").c_str()) != 0 ||
            ::chown((m + "renamed").c_str(), 0, 0) != 0 ||
            ::rename((m + "renamed").c_str(), (m + "renamed2").c_str()) != 0) {
            return std::string("changes through the overlay: ") + std::strerror(errno);
        }
        OverlayStack stack;
        OverlayStack dataStack;
        if (!overlayStack(layers, stack) || !overlayStack(dataLayers, dataStack)) {
            return "layers not read";
        }
        const struct {
            std::string merged;
            const OverlayStack& stack;
            std::string data;  // empty: none named
        } cases[] = {
            {m + "whole", stack, d + "/lower/whole"},
            {m + "copied", stack, d + "/upper/copied"},
            {m + "chowned", stack, ""},
            {m + "sub/moved", stack, d + "/lower/moved"},
            {m + "renamed2", stack, ""},
            {m + "open/file", stack, ""},
            {d + "/merged2/prog", dataStack, d + "/data/bytes"},
        };
        std::string failed;
        for (const auto& c : cases) {
            // O_PATH is enough for fstat and statx without reading the file; statx gives the
            // unique mount id, from which pathInFileSystem finds the path relative to that
            // overlay's root.
            Agent::ScopedFd file(::open(c.merged.c_str(), O_PATH | O_CLOEXEC));
            struct stat shown {};
            struct statx sx {};
            std::string relative;
            if (!file.valid() || ::fstat(file.get(), &shown) != 0 ||
                ::statx(file.get(), "", AT_EMPTY_PATH, KernelMounts::kStatxUniqueMountId, &sx) !=
                    0 ||
                !pathInFileSystem(file.get(), sx.stx_mnt_id, relative)) {
                failed += c.merged + ": no path within its overlay; ";
                continue;
            }
            struct stat data {};
            // Given the relative path and the status the overlay shows, overlayDataFile fills
            // `data` with the status of the layer file holding the bytes; it is checked against
            // the expected file by inode and device.
            const bool named = overlayDataFile(c.stack, relative, shown, data);
            struct stat expected {};
            if (named != !c.data.empty()) {
                failed += c.merged + (named ? ": named; " : ": not named; ");
            } else if (named && (::stat(c.data.c_str(), &expected) != 0 ||
                                 expected.st_ino != data.st_ino ||
                                 expected.st_dev != data.st_dev)) {
                failed += c.merged + ": another file named; ";
            }
            // The overlay must show the entry found: another status is another file's.
            struct stat other = shown;
            // Flipping the lowest bit of the change time's nanoseconds gives a status one
            // nanosecond off from the shown one, and a naming must not survive it.
            other.st_ctim.tv_nsec ^= 1;
            if (named && overlayDataFile(c.stack, relative, other, data)) {
                failed += c.merged + ": named for another status; ";
            }
        }
        return failed;
    });
    EXPECT_EQ(failure, "");
}

// Rule 3 on an overlay that may copy metadata alone judges the data file, and gives it as a file
// below; where the options do not say, the module's default decides.
TEST(FilesBelowTest, AnOverlayThatMayCopyMetadataAloneIsJudgedByTheFileThatHoldsTheBytes) {
    TestSupport::TempDir dir;
    const std::string d = dir.path().string();
    makeFolders(d, {"lower", "upper", "work", "merged", "plainupper", "plainwork", "plain",
                    "lower2", "unsaid"});
    // Two lower files owned by nobody, one anyone may write, and one of root's.
    writeFile(d + "/lower/users", "a user's bytes", kNobody);
    writeFile(d + "/lower/moved", "a user's bytes, moved", kNobody);
    writeFile(d + "/lower/open", "bytes anyone may write", 0, 0777);
    writeFile(d + "/lower/roots", "root's bytes");
    // "Y" and "N" files stand in for the module's metacopy default, given to MountTable below.
    writeFile(d + "/yes", "Y\n");
    writeFile(d + "/no", "N\n");
    const std::string failure = TestSupport::runInChildProcess([&]() -> std::string {
        if (!makePrivateMounts()) {
            return "no mount namespace of its own";
        }
        const std::string layers = "lowerdir=" + d + "/lower,upperdir=" + d + "/upper,workdir=" +
                                   d + "/work,metacopy=on";
        const std::string plain = "lowerdir=" + d + "/lower,upperdir=" + d +
                                  "/plainupper,workdir=" + d + "/plainwork,metacopy=off";
        if (::mount("overlay", (d + "/merged").c_str(), "overlay", 0, layers.c_str()) != 0 ||
            ::mount("overlay", (d + "/plain").c_str(), "overlay", 0, plain.c_str()) != 0) {
            return std::string("mount of the overlays: ") + std::strerror(errno);
        }
        std::string failed;
        // The same changes are made through both overlays: the plain one, with metacopy=off,
        // copies whole files up where the other copies metadata alone.
        for (const char* folder : {"merged", "plain"}) {
            const std::string m = d + "/" + folder + "/";
            // Moved to another folder, the metadata-only copy names its data file by a redirect.
            if (::chown((m + "users").c_str(), 0, 0) != 0 || ::chmod((m + "open").c_str(), 0755) ||
                ::chown((m + "moved").c_str(), 0, 0) != 0 || ::mkdir((m + "sub").c_str(), 0755) ||
                ::rename((m + "moved").c_str(), (m + "sub/moved").c_str()) != 0) {
                return std::string("changes through the overlay: ") + std::strerror(errno);
            }
        }
        // A default-built MountTable reads the running system's tables.
        MountTable mounts;
        if (!mounts.followsMountsById()) {
            return "";  // the kernel cannot tell mounts by unique id: nothing to judge here
        }
        const struct {
            std::string path;
            bool provable;
        } cases[] = {
            {d + "/merged/users", false},
            {d + "/merged/open", false},
            {d + "/merged/sub/moved", false},
            {d + "/merged/roots", true},
            // Copied up whole, where metadata alone is never copied: the file shown is the file.
            {d + "/plain/users", true},
        };
        for (const auto& c : cases) {
            struct stat st {};
            FilesBelow below;
            // `below` starts with an unrelated entry, so the checks see whether writableOnlyByRoot
            // replaces the list: roots must end with exactly its data file, plain/users with none.
            below.push_back({1, 2, 3, 4});
            if (::stat(c.path.c_str(), &st) != 0) {
                failed += c.path + " missing; ";
                continue;
            }
            // Through the metacopy overlay users and moved still hold nobody's bytes, and open's
            // bytes were writable by anyone before the chmod, so none is provable; roots is.
            if (writableOnlyByRoot(st, c.path, mounts, nullptr, &below) != c.provable) {
                failed += c.path + (c.provable ? " not provable; " : " provable; ");
            }
            struct stat data {};
            const std::string lower = d + "/lower/roots";
            // For roots the file below must be the lower file, matched by device, inode and both
            // parts of its change time.
            if (c.provable && c.path == d + "/merged/roots" &&
                (::stat(lower.c_str(), &data) != 0 || below.size() != 1 ||
                 !(below[0] == FileBelow{static_cast<uint64_t>(data.st_dev),
                                         static_cast<uint64_t>(data.st_ino), data.st_ctim.tv_sec,
                                         data.st_ctim.tv_nsec}))) {
                failed += c.path + ": its data file is not the file below; ";
            }
            if (c.path == d + "/plain/users" && !below.empty()) {
                failed += c.path + ": a file below a plain overlay; ";
            }
        }
        // Options that do not say: the module's default, read with them.
        const std::string unsaid = "lowerdir=" + d + "/lower:" + d + "/lower2";
        if (::mount("overlay", (d + "/unsaid").c_str(), "overlay", MS_RDONLY, unsaid.c_str()) !=
            0) {
            return std::string("mount of the read-only overlay: ") + std::strerror(errno);
        }
        struct stat root {};
        if (::stat((d + "/unsaid").c_str(), &root) != 0) {
            return "no overlay root";
        }
        const struct {
            std::string byDefault;
            bool copies;
        } defaults[] = {{d + "/yes", true}, {d + "/no", false}, {d + "/not-there", true}};
        for (const auto& c : defaults) {
            // The fourth argument is the file the table reads the module's default from; a missing
            // file is taken as allowing metadata-only copies.
            MountTable table("/proc/self/mountinfo", "/sys/dev/block", "/proc/devices",
                             c.byDefault);
            Mount kind = Mount::Unproven;
            Beneath beneath;
            // kindOf with the overlay's device must class it Stacked, and set metadataCopies
            // exactly when the default says copies may be metadata-only.
            if (!table.kindOf(static_cast<uint64_t>(root.st_dev), 0, kind, beneath) ||
                kind != Mount::Stacked ||
                (beneath.metadataCopies != nullptr) != c.copies) {
                failed += "with the default of " + c.byDefault + ": not judged so; ";
            }
        }
        return failed;
    });
    EXPECT_EQ(failure, "");
}

// A loop device's backing file is given below with the change time it shows at each query:
// a write in place moves it, though no file on the image changes.
TEST(FilesBelowTest, ALoopDevicesBackingFileIsGivenBelowWithItsChangeTimeAtEachQuery) {
    TestSupport::TempDir dir;
    const std::string d = dir.path().string();
    const std::string image = d + "/image";
    ::mkdir((d + "/content").c_str(), 0755);
    ::mkdir((d + "/mnt").c_str(), 0755);
    writeFile(d + "/content/program", "a program");
    writeFile(image, "", 0, 0644);
    // An 8 MiB (8 << 20 bytes) image, which mkfs.ext4 -d fills from the content folder.
    ASSERT_EQ(::truncate(image.c_str(), 8 << 20), 0);
    int status = -1;
    if (TestSupport::runProgram({"mkfs.ext4", "-q", "-F", "-d", d + "/content", image}, &status) <
            0 ||
        !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        GTEST_SKIP() << "mkfs.ext4 could not make the image (status " << status << ")";
    }
    // A read-only loop device over the image; the test is skipped where none can be bound.
    TestSupport::LoopDevice loop(image, false, TestSupport::LoopDevice::Access::ReadOnly);
    if (!loop.valid()) {
        GTEST_SKIP() << "no loop device to bind: " << loop.error();
    }
    const std::string failure = TestSupport::runInChildProcess([&]() -> std::string {
        if (!makePrivateMounts()) {
            return "no mount namespace of its own";
        }
        if (::mount(loop.node().c_str(), (d + "/mnt").c_str(), "ext4", MS_RDONLY, nullptr) != 0) {
            return std::string("mount of the image: ") + std::strerror(errno);
        }
        // The table is given only the mountinfo path; the backing file of the loop device must
        // still be found as the file below.
        MountTable mounts("/proc/self/mountinfo");
        struct stat program {};
        struct stat before {};
        FilesBelow below;
        // The program sits on root's image, so it is provable, and the image must be its one file
        // below with the change time taken before any write.
        if (::stat((d + "/mnt/program").c_str(), &program) != 0 ||
            ::stat(image.c_str(), &before) != 0 ||
            !writableOnlyByRoot(program, d + "/mnt/program", mounts, nullptr, &below)) {
            return "the program on root's image is not provable";
        }
        const FileBelow backing{static_cast<uint64_t>(before.st_dev),
                                static_cast<uint64_t>(before.st_ino), before.st_ctim.tv_sec,
                                before.st_ctim.tv_nsec};
        if (below.size() != 1 || !(below[0] == backing)) {
            return "the image is not the file below";
        }
        // Written in place, a tick later at least.
        struct stat after = before;
        // Each try sleeps 10 ms, then rewrites the image's last byte at offset 8 MiB − 1 without
        // changing its size; up to 100 tries wait for the change time to pass a coarse clock tick.
        for (int tries = 0; tries < 100 && after.st_ctim.tv_sec == before.st_ctim.tv_sec &&
                            after.st_ctim.tv_nsec == before.st_ctim.tv_nsec;
             ++tries) {
            ::usleep(10'000);
            Agent::ScopedFd writer(::open(image.c_str(), O_WRONLY));
            if (!writer.valid() || ::pwrite(writer.get(), "x", 1, (8 << 20) - 1) != 1) {
                return "the image could not be written";
            }
            writer.reset();
            ::stat(image.c_str(), &after);
        }
        // A second query must report the image's new change time, not the one from the first
        // query.
        if (!writableOnlyByRoot(program, d + "/mnt/program", mounts, nullptr, &below) ||
            below.size() != 1 || below[0] == backing ||
            below[0].changeNanoseconds != after.st_ctim.tv_nsec ||
            below[0].changeSeconds != after.st_ctim.tv_sec) {
            return "the write is not seen below";
        }
        ::umount((d + "/mnt").c_str());
        return "";
    });
    EXPECT_EQ(failure, "");
}

// settledBefore holds when every file below changed before the given time: an empty list holds,
// and a file changed at 199.5 s fails against an exec at 200 s in either order.
TEST(FilesBelowTest, FilesBelowStandOnlySettledBeforeTheExecAndTheSameThroughTheRead) {
    const FileBelow old{1, 2, 100, 0};
    const FileBelow late{1, 3, 199, 500'000'000};
    EXPECT_TRUE(settledBefore({}, 200 * kSecond));
    EXPECT_TRUE(settledBefore({old}, 200 * kSecond));
    EXPECT_FALSE(settledBefore({old, late}, 200 * kSecond));
    EXPECT_FALSE(settledBefore({late, old}, 200 * kSecond));

    // read and execution describe the same status and the same one file below; each case then
    // replaces the list seen at the exec check.
    Read read;
    read.status.st_ctim = {100, 5};
    read.settled = true;
    read.below = {old};
    Execution execution;
    execution.pid = 7;
    execution.execTime = 200 * kSecond;
    execution.status = read.status;
    execution.changedWellBefore = true;
    execution.below = {old};
    // A reader and a program that ran throughout, rather than settled ones, still need the list
    // below to match.
    Read ranThroughout = read;
    ranThroughout.settled = false;
    ranThroughout.readerRuns = true;
    Execution runs = execution;
    runs.runs = true;
    FileBelow moved = old;
    // Differs from old only by one nanosecond of change time.
    moved.changeNanoseconds = 1;
    const struct {
        const char* name;
        const Read& read;
        const Execution& execution;
        FilesBelow atExec;
        bool stands;
    } cases[] = {
        {"the same", read, execution, {old}, true},
        {"written between the check and the read", read, execution, {moved}, false},
        {"one more below at the check", read, execution, {old, old}, false},
        {"none below at the check", read, execution, {}, false},
        {"ran throughout, the same", ranThroughout, runs, {old}, true},
        {"ran throughout, written below", ranThroughout, runs, {moved}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Execution checked = c.execution;
        checked.below = c.atExec;
        HistoryCheck confirm;
        HistoryCheck confirmReader;
        // digestStands must fail when the list at the exec check differs from the read's in any
        // change time, or has an entry more or less.
        EXPECT_EQ(digestStands(c.read, checked, confirm, confirmReader), c.stands);
    }
}

}  // namespace
