#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <sstream>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "pipeline/hashing/executable_proof.h"
#include "pipeline/hashing/mount_table.h"
#include "tests/support/child_process.h"
#include "tests/support/overlay_mount.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace ExecutableProof;

constexpr char kNoUniqueIds[] = "no unique ids";

// Runs `body` in a child of a mount namespace of its own, so that the test's own table is
// untouched, with a table of that namespace kept by unique mount id.
std::string inMountNamespace(const std::function<std::string(MountTable&)>& body) {
    return TestSupport::runInChildProcess([&]() -> std::string {
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            return "no mount namespace of its own";
        }
        MountTable mounts;
        if (!mounts.followsMountsById()) {
            return kNoUniqueIds;
        }
        return body(mounts);
    });
}

std::string mountOrWhy(const char* source, const std::string& point, const char* type,
                       unsigned long flags, const std::string& data) {
    if (::mkdir(point.c_str(), 0755) != 0 && errno != EEXIST) {
        return "mkdir " + point + ": " + std::strerror(errno) + "; ";
    }
    if (::mount(source, point.c_str(), type, flags, data.empty() ? nullptr : data.c_str()) != 0) {
        return "mount " + point + ": " + std::strerror(errno) + "; ";
    }
    return "";
}

// A verdict rests on the mounts it was judged from: the file's own file system's, and those of an
// overlay's layers below it. A group of queries stands while each of those stays; a mount of
// something else, made or gone meanwhile, leaves it standing.
TEST(MountTableTest, AGroupStandsWhileTheMountsItsVerdictsRestOnStay) {
    TestSupport::TempDir dir;
    const std::string d = dir.path().string();
    struct Case {
        const char* name;
        const char* queried;  // a folder: an overlay's shows the overlay's own device
        const char* gone;     // unmounted within the group
        bool stands;
    };
    const Case cases[] = {
        {"another file system's mount", "/own", "/other", true},
        {"a mount made within the group", "/own", "/within", true},
        {"a second mount of the file's own file system", "/own", "/own-again", false},
        {"a second mount of an overlay's lower layer", "/merged", "/lower-again", false},
        {"a second mount of an overlay's upper layer", "/merged", "/upper-again", false},
        {"the first mount of the file's own, another left", "/own-again", "/own", false},
    };
    for (const Case& c : cases) {
        for (const bool judgedBefore : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (judgedBefore ? ", judged before the group" : ""));
            const std::string failure = inMountNamespace([&](MountTable& mounts) -> std::string {
                std::string failed = mountOrWhy("tmpfs", d + "/own", "tmpfs", 0, "mode=0755") +
                                     mountOrWhy("tmpfs", d + "/other", "tmpfs", 0, "mode=0755") +
                                     mountOrWhy("tmpfs", d + "/lower", "tmpfs", 0, "mode=0755") +
                                     mountOrWhy("tmpfs", d + "/upper", "tmpfs", 0, "mode=0755");
                for (const char* folder :
                     {"/upper/u", "/upper/w", "/own-again", "/lower-again", "/upper-again"}) {
                    (void)::mkdir((d + folder).c_str(), 0755);
                }
                failed +=
                    mountOrWhy((d + "/own").c_str(), d + "/own-again", nullptr, MS_BIND, "") +
                    mountOrWhy((d + "/lower").c_str(), d + "/lower-again", nullptr, MS_BIND, "") +
                    mountOrWhy((d + "/upper").c_str(), d + "/upper-again", nullptr, MS_BIND, "") +
                    mountOrWhy("overlay", d + "/merged", "overlay", 0,
                               "lowerdir=" + d + "/lower,upperdir=" + d + "/upper/u,workdir=" + d +
                                   "/upper/w");
                if (!failed.empty()) {
                    return failed;
                }
                struct stat st {};
                if (::stat((d + c.queried).c_str(), &st) != 0) {
                    return "no status";
                }
                // Judged before: the layers' own verdicts, and a file system's own, are then
                // taken as they were kept.
                for (const char* before : {"/lower", "/upper", c.queried}) {
                    struct stat earlier {};
                    if (judgedBefore && std::string(before) != "/merged" &&
                        (::stat((d + before).c_str(), &earlier) != 0 ||
                         !writableOnlyByRoot(earlier, "", mounts))) {
                        return std::string(before) + " not provable before the group";
                    }
                }
                mounts.beginGroup();
                if (!writableOnlyByRoot(st, "", mounts)) {
                    return "not provable at the group's start";
                }
                if (std::string(c.gone) == "/within" &&
                    !(failed = mountOrWhy("tmpfs", d + c.gone, "tmpfs", 0, "")).empty()) {
                    return failed;
                }
                if (::umount2((d + c.gone).c_str(), MNT_DETACH) != 0) {
                    return std::string("umount: ") + std::strerror(errno);
                }
                const bool within = writableOnlyByRoot(st, "", mounts);
                if (mounts.endGroup() != c.stands) {
                    return c.stands ? "the group fell" : "the group stood";
                }
                // Judged again, from the mounts that are left.
                return within && writableOnlyByRoot(st, "", mounts) ? "" : "not provable after";
            });
            if (failure == kNoUniqueIds) {
                GTEST_SKIP() << "the kernel does not list mounts by unique id";
            }
            EXPECT_EQ(failure, "");
        }
    }
}

// A device number freed with its file system's last mount goes to the next: a file system of a
// kind that gives no digest mounted with the number of a tmpfs gone is never judged by the tmpfs's
// verdict, neither by a query after the change nor within a group that judged the tmpfs.
TEST(MountTableTest, ADeviceNumberGivenToAnotherFileSystemIsJudgedAnew) {
    TestSupport::TempDir dir;
    const std::string point = (dir / "point").string();
    for (const bool inGroup : {false, true}) {
        SCOPED_TRACE(inGroup ? "within a group" : "query by query");
        const std::string failure = inMountNamespace([&](MountTable& mounts) -> std::string {
            // The kernel gives the lowest number free: under mounts by others the same number
            // may take a few tries.
            for (int attempt = 0; attempt < 20; ++attempt) {
                std::string failed = mountOrWhy("tmpfs", point, "tmpfs", 0, "mode=0755");
                struct stat tmpfs {};
                if (!failed.empty() || ::stat(point.c_str(), &tmpfs) != 0) {
                    return failed + "no tmpfs";
                }
                if (inGroup) {
                    mounts.beginGroup();
                }
                if (!writableOnlyByRoot(tmpfs, "", mounts)) {
                    return "the tmpfs not provable";
                }
                ::umount(point.c_str());
                failed = mountOrWhy("devpts", point, "devpts", 0, "newinstance");
                struct stat devpts {};
                if (!failed.empty() || ::stat(point.c_str(), &devpts) != 0) {
                    return failed + "no devpts";
                }
                if (devpts.st_dev != tmpfs.st_dev) {
                    if (inGroup) {
                        (void)mounts.endGroup();
                    }
                    ::umount(point.c_str());
                    continue;
                }
                const bool provable = writableOnlyByRoot(devpts, "", mounts);
                if (inGroup) {
                    return mounts.endGroup() ? "the group stood" : "";
                }
                return provable ? "devpts judged by the tmpfs's verdict" : "";
            }
            return "skip: the device number never came again";
        });
        if (failure == kNoUniqueIds || failure.rfind("skip: ", 0) == 0) {
            GTEST_SKIP() << failure;
        }
        EXPECT_EQ(failure, "");
    }
}

// An overlay's layers as the kernel lists them, in the table's escaping (\ooo for a comma, space,
// tab, newline and backslash of a value): lowerdir='s list in the overlay's own escaping (a
// backslash takes the next character, "::" goes before data-only layers), and one lowerdir+= or
// datadir+= per layer, its path as it is. What cannot be read whole names no layers.
TEST(MountTableTest, AnOverlaysLayersAreReadFromEveryOptionThatListsThem) {
    using Layers = std::vector<std::string>;
    struct Case {
        const char* name;
        const char* options;
        bool read;
        Layers layers;
    };
    const Case cases[] = {
        {"lowerdir= and upperdir", "rw,lowerdir=/l1:/l2,upperdir=/u,workdir=/w,uuid=on", true,
         {"/l1", "/l2", "/u"}},
        {"upperdir first", "upperdir=/u,lowerdir=/l,workdir=/w", true, {"/u", "/l"}},
        {"data-only layers after ::", "ro,lowerdir=/l1::/d1::/d2", true, {"/l1", "/d1", "/d2"}},
        {"the overlay's escapes in lowerdir= and upperdir",
         R"(lowerdir=/a\134:x\134\054y:/s\040p::/d\134\134,upperdir=/up\134:u,workdir=/w)", true,
         {"/a:x,y", "/s p", "/d\\", "/up:u"}},
        {"lowerdir+= and datadir+=, each as it is",
         R"(rw,lowerdir+=/l1,lowerdir+=/a:b,lowerdir+=/c\054d,lowerdir+=/e\134f,)"
         R"(lowerdir+=/g\040h\011i\012j,lowerdir+=/k=l,lowerdir+=/m\134:n,datadir+=/d::,)"
         R"(upperdir=/up,workdir=/work,uuid=on)",
         true,
         {"/l1", "/a:b", "/c,d", "/e\\f", "/g h\ti\nj", "/k=l", "/m\\:n", "/d::", "/up"}},
        {"settings and labels", "ro,sync,lazytime,lowerdir+=/l,default_permissions,index=off,"
         "redirect_dir=on,nfs_export=off,xino=auto,metacopy=on,verity=off,volatile,userxattr,"
         "override_creds=off,seclabel,context=x",
         true, {"/l"}},
        {"no lower layer", "rw,upperdir=/u,workdir=/w", false, {}},
        {"no options", "", false, {}},
        {"a trailing ':'", "lowerdir=/a:", false, {}},
        {"a leading ':'", "lowerdir=:/a", false, {}},
        {"\":::\"", "lowerdir=/a:::/b", false, {}},
        {"a trailing \"::\"", "lowerdir=/a::", false, {}},
        {"a lone backslash of the overlay's", R"(lowerdir=/a\134)", false, {}},
        {"a lone backslash in upperdir", R"(lowerdir=/a,upperdir=/u\134)", false, {}},
        {"an empty lowerdir=", "lowerdir=,upperdir=/u", false, {}},
        {"a lowerdir with no value", "lowerdir", false, {}},
        {"an empty lowerdir+=", "lowerdir+=/a,lowerdir+=", false, {}},
        {"an empty datadir+=", "lowerdir+=/a,datadir+=", false, {}},
        {"an escape cut short", R"(lowerdir=/a\13)", false, {}},
        {"an escape past a byte", R"(lowerdir=/a\400)", false, {}},
        {"an escape of no octal digit", R"(lowerdir=/a\18x)", false, {}},
        {"an escape whose second digit is none", R"(lowerdir=/a\181)", false, {}},
        {"an escape whose last digit is none", R"(lowerdir=/a\118)", false, {}},
        {"a bare backslash", R"(lowerdir+=/a\b)", false, {}},
        {"an empty option", "lowerdir=/a,,upperdir=/u", false, {}},
        {"an option not known", "lowerdir=/a,lowerfd+=/b", false, {}},
        {"a setting's name as a prefix", "lowerdir=/a,index_x=on", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Layers layers{"left from before"};
        EXPECT_EQ(overlayLayers(c.options, layers), c.read);
        EXPECT_EQ(layers, c.layers);
    }
}

// Real overlays, mounted through the new mount API (a layer a lowerdir+ or datadir+) and through
// mount(2) (one lowerdir= list with its data-only layers after "::"), their folders' names with
// the characters that the table and the overlay escape: each is Stacked while every layer passes,
// and Unproven once any one of them lies in a folder that anyone may change, wherever it is
// listed. The same from the table by unique id and from its text.
TEST(MountTableTest, EveryLayerTheKernelListsForAnOverlayIsJudged) {
    TestSupport::TempDir dir;
    const std::string d = dir.path().string();
    using Options = std::vector<std::pair<std::string, std::string>>;
    const std::string lower1 = d + "/l:1", lower2 = d + "/l,2", lower3 = d + "/l\\3",
                      lower4 = d + "/l 4\t", data = d + "/d=5", open = d + "/open/l6";
    struct Case {
        const char* name;
        Options layers;      // by the new mount API, when not empty
        std::string legacy;  // else lowerdir= through mount(2)
        Mount kind;
    };
    const Case cases[] = {
        {"every layer passes",
         {{"lowerdir+", lower1}, {"lowerdir+", lower2}, {"lowerdir+", lower3},
          {"lowerdir+", lower4}, {"datadir+", data}, {"upperdir", d + "/u"},
          {"workdir", d + "/w"}},
         "", Mount::Stacked},
        {"the first lower layer open", {{"lowerdir+", open}, {"lowerdir+", lower1}}, "",
         Mount::Unproven},
        {"the last lower layer open",
         {{"lowerdir+", lower1}, {"lowerdir+", lower2}, {"lowerdir+", open}},
         "", Mount::Unproven},
        {"the data layer open", {{"lowerdir+", lower1}, {"datadir+", open}}, "",
         Mount::Unproven},
        {"mount(2), every layer passes", {}, d + "/l\\:1:" + d + "/l\\,2::" + data,
         Mount::Stacked},
        {"mount(2), the data layer open", {}, d + "/l\\:1::" + open, Mount::Unproven},
    };
    const std::string failure = TestSupport::runInChildProcess([&]() -> std::string {
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            return "no mount namespace of its own";
        }
        std::string failed = mountOrWhy("tmpfs", d, "tmpfs", 0, "mode=0755");
        for (const std::string& folder :
             {lower1, lower2, lower3, lower4, data, d + "/u", d + "/w", d + "/open", open}) {
            if (::mkdir(folder.c_str(), 0755) != 0) {
                failed += "mkdir " + folder + "; ";
            }
        }
        if (!failed.empty() || ::chmod((d + "/open").c_str(), 0777) != 0) {
            return failed + "no layers";
        }
        std::vector<dev_t> devices;
        for (const Case& c : cases) {
            const std::string point = d + "/m" + std::to_string(devices.size());
            struct stat st {};
            if (::mkdir(point.c_str(), 0755) != 0) {
                return "mkdir " + point;
            }
            if (!c.layers.empty()) {
                failed = TestSupport::mountOverlayByLayers(point, c.layers);
            } else if (::mount("overlay", point.c_str(), "overlay", MS_RDONLY,
                               ("lowerdir=" + c.legacy).c_str()) != 0) {
                failed = std::string(c.name) + ": " + std::strerror(errno);
            }
            if (!failed.empty() || ::stat(point.c_str(), &st) != 0) {
                return failed.rfind("unsupported: ", 0) == 0 ? "skip: " + failed
                                                             : std::string(c.name) + ": " + failed;
            }
            devices.push_back(st.st_dev);
        }
        MountTable byId;
        MountTable text("/proc/self/mountinfo");
        if (!byId.followsMountsById()) {
            return kNoUniqueIds;
        }
        std::ostringstream wrong;
        for (size_t i = 0; i < devices.size(); ++i) {
            for (MountTable* table : {&byId, &text}) {
                Mount kind = Mount::HostOnly;
                if (!table->kindOf(devices[i], 0, kind) || kind != cases[i].kind) {
                    wrong << cases[i].name << (table == &text ? " (text)" : "") << ": "
                          << static_cast<int>(kind) << "; ";
                }
            }
        }
        return wrong.str();
    });
    if (failure == kNoUniqueIds || failure.rfind("skip: ", 0) == 0) {
        GTEST_SKIP() << failure;
    }
    EXPECT_EQ(failure, "");
}

// An overlay of 499 layers by lowerdir+, their names long runs of backslashes: its description
// runs to 430 KB. Within the table's bound it is judged by its layers; past a bound it is judged
// alone and gives no digest. Either way the table stays by unique id, and a verdict given before
// stands through its mount and the changes after it, within a group as without.
TEST(MountTableTest, AnOverlayOfManyLongLayersLeavesTheTableByUniqueId) {
    TestSupport::TempDir dir;
    const std::string d = dir.path().string();
    for (const bool withinBound : {true, false}) {
        SCOPED_TRACE(withinBound ? "within the bound" : "past a bound");
        const std::string failure = inMountNamespace([&](MountTable&) -> std::string {
            std::string failed = mountOrWhy("tmpfs", d, "tmpfs", 0, "mode=0755");
            failed += mountOrWhy("tmpfs", d + "/other", "tmpfs", 0, "mode=0755");
            std::vector<std::pair<std::string, std::string>> layers;
            for (int layer = 0; layer < 499 && failed.empty(); ++layer) {
                const std::string folder = d + "/" + std::string(210, '\\') + std::to_string(layer);
                if (::mkdir(folder.c_str(), 0755) != 0) {
                    failed = "mkdir " + folder;
                }
                layers.emplace_back("lowerdir+", folder);
            }
            if (!failed.empty() || ::mkdir((d + "/merged").c_str(), 0755) != 0) {
                return failed + "no layers";
            }
            MountTable mounts(withinBound ? KernelMounts::kMaxStatMountBytes : 256 * 1024);
            struct stat other {};
            if (!mounts.followsMountsById()) {
                return kNoUniqueIds;
            }
            if (::stat((d + "/other").c_str(), &other) != 0) {
                return "no status";
            }
            // A group of two queries, the overlay mounted between them, which the group's end sees.
            mounts.beginGroup();
            if (!writableOnlyByRoot(other, "", mounts)) {
                return "the tmpfs not provable before";
            }
            failed = TestSupport::mountOverlayByLayers(d + "/merged", layers);
            struct stat merged {};
            if (!failed.empty() || ::stat((d + "/merged").c_str(), &merged) != 0) {
                return failed.rfind("unsupported: ", 0) == 0 ? "skip: " + failed : failed;
            }
            if (!writableOnlyByRoot(other, "", mounts) || !mounts.endGroup()) {
                return "the group fell";
            }
            Mount kind = Mount::HostOnly;
            if (!mounts.kindOf(merged.st_dev, 0, kind) ||
                kind != (withinBound ? Mount::Stacked : Mount::Unproven)) {
                return "the overlay judged " + std::to_string(static_cast<int>(kind));
            }
            // A change after it: still followed by id.
            failed = mountOrWhy("tmpfs", d + "/later", "tmpfs", 0, "mode=0755");
            struct stat later {};
            if (!failed.empty() || ::stat((d + "/later").c_str(), &later) != 0) {
                return failed + "no later tmpfs";
            }
            mounts.beginGroup();
            if (!writableOnlyByRoot(later, "", mounts) || !writableOnlyByRoot(other, "", mounts) ||
                !mounts.endGroup()) {
                return "a tmpfs not provable after";
            }
            return mounts.followsMountsById() ? "" : "read as text";
        });
        if (failure == kNoUniqueIds || failure.rfind("skip: ", 0) == 0) {
            GTEST_SKIP() << failure;
        }
        EXPECT_EQ(failure, "");
    }
}

// Where the kernel fails to list the mounts at a change (here: on one thread, whose calls a
// filter refuses), the table is read as text for that change, and by unique id again at the next
// change seen on a thread whose calls go through. A group whose verdicts were given across either
// switch falls; the verdicts after are right.
TEST(MountTableTest, ATableReadAsTextAsksTheKernelByIdAgainAtTheNextChange) {
    TestSupport::TempDir dir;
    const std::string d = dir.path().string();
    const std::string failure = inMountNamespace([&](MountTable& mounts) -> std::string {
        std::string failed = mountOrWhy("tmpfs", d + "/a", "tmpfs", 0, "mode=0755");
        struct stat a {};
        if (!failed.empty() || ::stat((d + "/a").c_str(), &a) != 0) {
            return failed + "no tmpfs";
        }
        // A group of two queries (one alone asks as it would without a group).
        mounts.beginGroup();
        if (!writableOnlyByRoot(a, "", mounts) || !writableOnlyByRoot(a, "", mounts)) {
            return "not provable by id";
        }
        // The change comes to the table on a thread whose listmount calls fail.
        std::string onThread;
        std::thread refused([&] {
            struct sock_filter filter[] = {
                BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
                BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 458, 0, 1),  // listmount
                BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
                BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            };
            struct sock_fprog program {static_cast<unsigned short>(std::size(filter)), filter};
            if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
                ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0) {
                onThread = "no filter";
                return;
            }
            onThread = mountOrWhy("tmpfs", d + "/b", "tmpfs", 0, "mode=0755");
            struct stat b {};
            if (onThread.empty() &&
                (::stat((d + "/b").c_str(), &b) != 0 || !writableOnlyByRoot(b, "", mounts) ||
                 !writableOnlyByRoot(a, "", mounts) || mounts.followsMountsById())) {
                onThread = "not provable from the text, or not read as text";
            }
        });
        refused.join();
        if (!onThread.empty()) {
            return onThread;
        }
        if (mounts.endGroup()) {
            return "a group across the switch to text stood";
        }
        // Read as text, the table waits for the next change to ask by id again.
        mounts.beginGroup();
        if (!writableOnlyByRoot(a, "", mounts) || !writableOnlyByRoot(a, "", mounts) ||
            mounts.followsMountsById()) {
            return "not provable from the text";
        }
        failed = mountOrWhy("tmpfs", d + "/c", "tmpfs", 0, "mode=0755");
        struct stat c {};
        if (!failed.empty() || ::stat((d + "/c").c_str(), &c) != 0) {
            return failed + "no third tmpfs";
        }
        if (mounts.endGroup()) {
            return "a group across the switch back to ids stood";
        }
        if (!mounts.followsMountsById() || !writableOnlyByRoot(c, "", mounts) ||
            !writableOnlyByRoot(a, "", mounts)) {
            return "not provable by id again";
        }
        // A file system of no digest's kind, and a mount the table follows by its unique id.
        failed = mountOrWhy("devpts", d + "/pts", "devpts", 0, "newinstance");
        struct stat pts {};
        struct statx sx {};
        Mount kind = Mount::HostOnly;
        if (!failed.empty() || ::stat((d + "/pts").c_str(), &pts) != 0 ||
            ::statx(AT_FDCWD, (d + "/c").c_str(), 0, mounts.mountIdMask(), &sx) != 0) {
            return failed + "no devpts";
        }
        if (writableOnlyByRoot(pts, "", mounts) || !mounts.kindOf(0, sx.stx_mnt_id, kind) ||
            kind != Mount::HostOnly || !mounts.followsMountsById()) {
            return "wrong verdicts by id again";
        }
        return "";
    });
    if (failure == kNoUniqueIds) {
        GTEST_SKIP() << "the kernel does not list mounts by unique id";
    }
    EXPECT_EQ(failure, "");
}

// Started with no standard input, the process gives the table descriptor 0, which the table closes
// as it would any other.
TEST(MountTableTest, ATableClosesItsDescriptorWhateverItsNumber) {
    const std::string failure = TestSupport::runInChildProcess([]() -> std::string {
        ::close(0);
        {
            MountTable mounts("/proc/self/mountinfo");
            if (::fcntl(0, F_GETFD) == -1) {
                return "the table was not given descriptor 0";
            }
        }
        return ::fcntl(0, F_GETFD) == -1 ? "" : "descriptor 0 left open";
    });
    EXPECT_EQ(failure, "");
}

}  // namespace
