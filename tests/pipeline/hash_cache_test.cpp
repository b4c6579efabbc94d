#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/hashing/file_chunk_processors.h"
#include "pipeline/exec_history.h"
#include "pipeline/hashing/executable_proof.h"
#include "pipeline/hashing/hash_cache.h"
#include "pipeline/hashing/regular_file.h"
#include "tests/support/child_log_capture.h"
#include "tests/support/child_process.h"
#include "tests/support/digest_runs.h"
#include "tests/support/agent_process.h"
#include "tests/support/btrfs_subvolume.h"
#include "tests/support/build_paths.h"
#include "tests/support/manual_clock.h"
#include "tests/support/running_program.h"
#include "tests/support/sleepy_file_system.h"
#include "tests/support/temp_dir.h"

#ifndef STATX_MNT_ID_UNIQUE
#define STATX_MNT_ID_UNIQUE 0x00004000U
#endif

namespace {

// Whether this program's statx answers as a kernel before Linux 6.8 would: with the mount's
// reusable id (STATX_MNT_ID) where the unique one was asked for.
std::atomic<bool> reusableMountIdsOnly{false};

}  // namespace

// The agent's code calls statx through the C library's symbol, which this definition takes the
// place of in this program: the kernel here always names a mount uniquely, and only so can a test
// see what the cache does on a kernel that does not.
extern "C" int statx(int folder, const char* __restrict path, int flags, unsigned int mask,
                     struct statx* __restrict out) noexcept {
    const long result = ::syscall(SYS_statx, folder, path, flags, mask, out);
    if (result == 0 && reusableMountIdsOnly.load() && (out->stx_mask & STATX_MNT_ID_UNIQUE) != 0) {
        out->stx_mask = (out->stx_mask & ~STATX_MNT_ID_UNIQUE) | STATX_MNT_ID;
    }
    return result == 0 ? 0 : -1;
}

namespace {

namespace fs = std::filesystem;
using TestSupport::TempDir;

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

void setModifyTime(const std::string& path, time_t seconds, long nanoseconds) {
    const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

std::string sha256Of(const std::string& path) {
    std::string hex;
    EXPECT_EQ(FSUtils::hashFile(path, FileHashType::SHA256, hex), 0);
    return hex;
}

// Asks `cache` for the digest of the executed file and, where it needs one, reads it; `toHash` and
// `link` tell what the cache asked for.
HashCache::Found findAndBuild(HashCache& cache, const ExecutedFile& executed, std::string& digest,
                              ExecutedFileToHash& toHash, LinkCheck& link) {
    double entropy = 0.0;
    HashCacheKey key;
    struct stat status {};
    const HashCache::Found found = cache.findExecuted(executed, FileHashType::SHA256, digest,
                                                      entropy, key, status, toHash, link);
    if (found == HashCache::Found::NeedsHash) {
        const auto built = cache.build(*toHash.file, toHash.path, FileHashType::SHA256, nullptr);
        EXPECT_TRUE(built);
        digest = built ? built->hexDigest : "";
    }
    return found;
}

double entropyOf(const std::string& path) {
    auto entropy = std::make_shared<EntropyFileChunkProcessorImpl>();
    EXPECT_TRUE(FSUtils::processFileChunks(path, {entropy}, FSUtils::kHashChunkSize, 0).ok());
    return entropy->getEntropy();
}

// A cache on a clock that the test moves by hand.
class HashCacheTest : public ::testing::Test {
protected:
    std::unique_ptr<HashCache> makeCache(bool sampling = true) {
        return std::make_unique<HashCache>(clock, sampling);
    }
    // Sets the monotonic time the caches read.
    void setNow(int64_t seconds, int64_t nanoseconds = 0) {
        clock.advanceNs(seconds * 1'000'000'000 + nanoseconds - clock.monotonicNs());
    }
    std::optional<HashCacheEntry> lookup(HashCache& cache, const std::string& path,
                                         FileHashType type = FileHashType::SHA256) {
        return cache.lookup(path, type, nullptr);
    }

    TempDir dir;
    TestSupport::ManualClock clock{0, 1000 * 1'000'000'000LL};
};

// A status's change time in ns since the epoch.
uint64_t changeNsOf(const struct stat& st) {
    return static_cast<uint64_t>(st.st_ctim.tv_sec) * 1'000'000'000 +
           static_cast<uint64_t>(st.st_ctim.tv_nsec);
}

// The unique id of the mount `path` is reached through, or 0.
uint64_t uniqueMountIdOf(const std::string& path) {
    struct statx sx {};
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_MNT_ID_UNIQUE, &sx) != 0 ||
        (sx.stx_mask & STATX_MNT_ID_UNIQUE) == 0) {
        return 0;
    }
    return sx.stx_mnt_id;
}

// An inode generation that the file at `path` does not have (never 0, which a handle does not
// check): an exec that names it leaves the file to be found by path alone.
uint32_t generationItLacks(const std::string& path) {
    long version = 0;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        (void)::ioctl(fd, FS_IOC_GETVERSION, &version);
        ::close(fd);
    }
    const uint32_t other = static_cast<uint32_t>(version) + 1;
    return other != 0 ? other : 1;
}

TEST_F(HashCacheTest, AnUnchangedFileIsServedFromItsEntry) {
    const std::string text = (dir / "script.sh").string();
    writeFile(text, "#!/bin/sh\necho hello\n" + std::string(6000, 'z'));
    const std::string elf = (dir / "true").string();
    fs::copy_file("/bin/true", elf);

    for (const std::string& path : {text, elf}) {
        SCOPED_TRACE(path);
        auto cache = makeCache();
        setNow(1000, 123456789);
        double entropy = 1.0;
        const auto built = cache->lookup(path, FileHashType::SHA256, &entropy);
        ASSERT_TRUE(built);
        EXPECT_EQ(built->hexDigest, sha256Of(path));
        EXPECT_DOUBLE_EQ(built->entropy, entropyOf(path));
        EXPECT_DOUBLE_EQ(entropy, built->entropy);
        EXPECT_GE(built->sampleLength, 3584u);
        EXPECT_LE(built->sampleLength, 4095u);

        // Within the entry's minute, with the clock set back (a full check) and after the minute
        // (a full check with a new sample): all answered from the entry, without touching the
        // entropy output.
        for (int64_t at : {1001, 1000, 1100}) {
            setNow(at);
            double untouched = 42.0;
            const auto again = cache->lookup(path, FileHashType::SHA256, &untouched);
            ASSERT_TRUE(again);
            EXPECT_EQ(again->hexDigest, built->hexDigest);
            EXPECT_EQ(untouched, 42.0);
        }
        const HashCacheStatistics stats = cache->getStatistics();
        EXPECT_EQ(stats.misses, 1u);
        EXPECT_EQ(stats.computations, 1u);
        EXPECT_EQ(stats.hits, 3u);
        EXPECT_EQ(stats.entries, 1u);
        EXPECT_EQ(stats.invalidations, 0u);
    }
}

// For a minute after an entry's last full check (its build at first) a reuse reads no sample; the
// first lookup after that minute reads the sample and compares it, and starts the next minute. A
// clock set back is no reason to trust the entry.
TEST_F(HashCacheTest, TheSampleIsComparedOnlyAMinuteAfterTheLastCheck) {
    const std::string path = (dir / "exe").string();
    writeFile(path, "#!/bin/sh\n" + std::string(6000, 'z'));
    auto cache = makeCache();
    setNow(1000, 500'000'000);
    ASSERT_TRUE(lookup(*cache, path));
    const struct {
        int64_t at;
        bool sampled;
    } steps[] = {
        {1001, false}, {1058, false}, {1059, false}, {1060, true},
        {1119, false}, {1120, true},  {1120, false}, {1100, true},
    };
    uint64_t samples = 0;
    uint64_t hits = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.at);
        setNow(step.at);
        ASSERT_TRUE(lookup(*cache, path));
        samples += step.sampled ? 1 : 0;
        ++hits;
        const HashCacheStatistics stats = cache->getStatistics();
        EXPECT_EQ(stats.samplesCompared, samples);
        EXPECT_EQ(stats.hits, hits);
        EXPECT_EQ(stats.computations, 1u);
    }
}

// However recently the path was answered, a lookup answers for the file at the path now.
TEST_F(HashCacheTest, AChangedOrReplacedFileIsHashedAgainAtTheNextLookup) {
    const std::string original =
        "\x7f"
        "ABC original content of the file";
    const std::string sameSizeAndHead =
        "\x7f"
        "ABC replaced content of the file";
    struct Case {
        const char* name;
        std::function<void(const std::string&)> change;
    } cases[] = {
        {"one byte appended",
         [](const std::string& path) {
             std::ofstream(path, std::ios::binary | std::ios::app) << "!";
         }},
        // Same size, same first bytes, modification time in the same second.
        {"rewritten within the same second",
         [&](const std::string& path) {
             writeFile(path, sameSizeAndHead);
             setModifyTime(path, 1700000000, 200);
         }},
        {"replaced by rename",
         [&](const std::string& path) {
             writeFile(path + ".new", "a whole new file");
             fs::rename(path + ".new", path);
         }},
        // Same size, same first bytes and the old modification time: only the inode (or, when it
        // is handed out again, the change time) tells the new file from the old one.
        {"replaced by rename with the old times",
         [&](const std::string& path) {
             writeFile(path + ".new", sameSizeAndHead);
             setModifyTime(path + ".new", 1700000000, 100);
             fs::rename(path + ".new", path);
         }},
        {"deleted and created again",
         [&](const std::string& path) {
             fs::remove(path);
             writeFile(path, sameSizeAndHead);
             setModifyTime(path, 1700000000, 100);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = (dir / "exe").string();
        writeFile(path, original);
        setModifyTime(path, 1700000000, 100);
        auto cache = makeCache();
        setNow(1000);
        const auto before = lookup(*cache, path);
        ASSERT_TRUE(before);
        setNow(1001);
        ASSERT_TRUE(lookup(*cache, path));
        EXPECT_EQ(cache->getStatistics().hits, 1u);

        c.change(path);
        for (int64_t at : {1001, 1002}) {
            setNow(at);
            const auto after = lookup(*cache, path);
            ASSERT_TRUE(after);
            EXPECT_EQ(after->hexDigest, sha256Of(path));
        }
        EXPECT_NE(sha256Of(path), before->hexDigest);
        const HashCacheStatistics stats = cache->getStatistics();
        EXPECT_EQ(stats.computations, 2u);
        EXPECT_EQ(stats.hits, 2u) << "the new file's entry serves the second lookup";
        fs::remove(path);
    }
}

TEST_F(HashCacheTest, AFileGoneFromItsPathGivesNothingEvenWithinItsMinute) {
    const std::string path = (dir / "exe").string();
    writeFile(path, "content");
    auto cache = makeCache();
    setNow(1000);
    std::string digest;
    double entropy = 0.0;
    int64_t size = 0;
    ASSERT_EQ(cache->find(path, FileHashType::SHA256, digest, entropy, size),
              HashCache::Found::NeedsHash);
    EXPECT_EQ(size, 7);
    const auto built = cache->build(path, FileHashType::SHA256, nullptr);
    ASSERT_TRUE(built);
    setNow(1001);
    ASSERT_EQ(cache->find(path, FileHashType::SHA256, digest, entropy, size),
              HashCache::Found::Digest);
    EXPECT_EQ(digest, built->hexDigest);

    fs::remove(path);
    EXPECT_EQ(cache->find(path, FileHashType::SHA256, digest, entropy, size),
              HashCache::Found::NotHashable);
    // A directory now where the file was.
    fs::create_directory(path);
    EXPECT_EQ(cache->find(path, FileHashType::SHA256, digest, entropy, size),
              HashCache::Found::NotHashable);
}

// A file written into the same inode within the clock tick of the hashed file's last change could
// show its very status; so a file hashed within a second of its change is hashed again at every
// lookup until that change lies a second in the past.
TEST_F(HashCacheTest, AFileHashedWithinASecondOfItsChangeIsNotServedOnItsStatus) {
    const std::string path = (dir / "exe").string();
    writeFile(path, "content");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    const int64_t changedNs = st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec;
    for (int64_t hashedAfterMs : {500, -500}) {
        SCOPED_TRACE(hashedAfterMs);
        TestSupport::ManualClock near(changedNs + hashedAfterMs * 1'000'000,
                                      1000 * 1'000'000'000LL);
        HashCache cache(near);
        ASSERT_TRUE(cache.lookup(path, FileHashType::SHA256, nullptr));
        near.advanceSeconds(1);
        ASSERT_TRUE(cache.lookup(path, FileHashType::SHA256, nullptr));
        EXPECT_EQ(cache.getStatistics().computations, 2u);
        EXPECT_EQ(cache.getStatistics().hits, 0u);
        near.advanceSeconds(1);
        ASSERT_TRUE(cache.lookup(path, FileHashType::SHA256, nullptr));
        const HashCacheStatistics stats = cache.getStatistics();
        EXPECT_EQ(stats.computations, hashedAfterMs > 0 ? 2u : 3u);
        EXPECT_EQ(stats.hits, hashedAfterMs > 0 ? 1u : 0u);
    }
}

// Changes of a file between two chunks of its read, made through the read's give-up question:
// the bytes read then mix two contents, or are all new ones under the status taken at the open.
// Such a read gives no digest and no entry, in the cache and in the file-modification sink's
// hashing alike; a status that moved without a write (a chmod) cannot be told from one that did.
TEST_F(HashCacheTest, AFileChangedWhileReadGivesNoDigestAndNoEntry) {
    const std::size_t chunk = FSUtils::kHashChunkSize;
    const std::string content(3 * chunk + 100, 'a');
    const auto writeAt = [](const std::string& path, const std::string& bytes, off_t at,
                            int flags) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | flags);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), at), static_cast<ssize_t>(bytes.size()));
        ::close(fd);
    };
    const struct {
        const char* name;
        std::function<void(const std::string&)> change;
        bool digest;
    } cases[] = {
        {"unchanged", [](const std::string&) {}, true},
        {"a byte not read yet rewritten in place",
         [&](const std::string& path) { writeAt(path, "b", static_cast<off_t>(2 * chunk), 0); },
         false},
        {"a byte already read rewritten in place",
         [&](const std::string& path) { writeAt(path, "b", 0, 0); }, false},
        {"truncated and written anew at the same size",
         [&](const std::string& path) {
             writeAt(path, std::string(content.size(), 'c'), 0, O_TRUNC);
         },
         false},
        {"grown", [&](const std::string& path) { writeAt(path, "d", 0, O_APPEND); }, false},
        {"its mode changed",
         [](const std::string& path) { ASSERT_EQ(::chmod(path.c_str(), 0700), 0); }, false},
    };
    int file = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The change comes once the first chunk has been read.
        const auto changedAfterOneChunk = [&](const std::string& path) {
            return [&c, path, asked = 0]() mutable {
                if (++asked == 2) {
                    c.change(path);
                }
                return false;
            };
        };

        const std::string cached = (dir / ("cached-" + std::to_string(++file))).string();
        writeFile(cached, content);
        auto cache = makeCache();
        const RegularFile opened(cached);
        ASSERT_TRUE(opened.isOpen());
        const auto built = cache->build(opened, cached, FileHashType::SHA256, nullptr,
                                        changedAfterOneChunk(cached));
        EXPECT_EQ(built.has_value(), c.digest);
        EXPECT_EQ(cache->getStatistics().entries, c.digest ? 1u : 0u);
        if (built) {
            EXPECT_EQ(built->hexDigest, sha256Of(cached));
        }

        const std::string sunk = (dir / ("sunk-" + std::to_string(file))).string();
        writeFile(sunk, content);
        std::string hex;
        EXPECT_EQ(FSUtils::hashFile(sunk, FileHashType::SHA256, changedAfterOneChunk(sunk), hex),
                  c.digest ? 0 : FSUtils::kFileChangedWhileRead);
        EXPECT_EQ(hex, c.digest ? sha256Of(sunk) : "");
    }
}

// Nobody can write to a file that a process runs: when the process ran the file from before the
// open until the read was over, a status that moved meanwhile moved by a chmod, and the digest is
// that of the program. It is not kept, as no status after the read is known to be the one read.
TEST_F(HashCacheTest, AStatusMovedWhileReadKeepsTheDigestOnlyIfItsProgramRanTheFileThroughout) {
    const struct {
        const char* name;
        bool chmodWhileRead;
        bool stopWhileRead;
        uint64_t otherStart;  // added to the start the runner's check expects
        bool digest;
        bool kept;
    } cases[] = {
        {"status unchanged", false, false, 0, true, true},
        {"chmod while it runs", true, false, 0, true, false},
        {"chmod, and the process ends during the read", true, true, 0, false, false},
        {"chmod, and another start than the runner's", true, false, 1, false, false},
    };
    int file = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path =
            TestSupport::writeSleepProgram((dir / ("running-" + std::to_string(++file))).string(),
                                           "", 3 * FSUtils::kHashChunkSize);
        TestSupport::RunningProgram program({path, "600"});
        ASSERT_GT(program.pid(), 0);
        const RegularFile opened(path);
        ASSERT_TRUE(opened.isOpen());
        const RunningCheck runner{true,
                                  program.pid(),
                                  HashCache::processStartTicks(program.pid()) + c.otherStart,
                                  hashCacheKeyOf(opened.fullStatus())};
        int asked = 0;
        const FSUtils::GiveUp changeAfterOneChunk = [&] {
            if (++asked == 2) {
                if (c.chmodWhileRead) {
                    EXPECT_EQ(::chmod(path.c_str(), 0700), 0);
                }
                if (c.stopWhileRead) {
                    program.stop();
                }
            }
            return false;
        };
        auto cache = makeCache();
        const auto built =
            cache->build(opened, path, FileHashType::SHA256, nullptr, changeAfterOneChunk, runner);
        EXPECT_EQ(built.has_value(), c.digest);
        if (built) {
            EXPECT_EQ(built->hexDigest, sha256Of(path));
        }
        EXPECT_EQ(cache->getStatistics().entries, c.kept ? 1u : 0u);
    }
}

// The bytes of the status a file was opened in are as many as its size then: a read that met its
// end early (the file cut meanwhile) or went past it gives no digest, even where a process that ran
// throughout vouches for the status that moved (here the runner runs another file, so that the one
// read can be cut), and a read of no bytes never gives one.
TEST_F(HashCacheTest, AReadOfFewerOrMoreBytesThanTheSizeAtTheOpenOrOfNoneGivesNoDigest) {
    const std::string content(3 * FSUtils::kHashChunkSize + 100, 'a');
    const auto cut = [](const std::string& path, off_t size) {
        EXPECT_EQ(::truncate(path.c_str(), size), 0);
    };
    const struct {
        const char* name;
        std::string content;
        std::function<void(const std::string&)> change;
        int changeAtAsk;  // the read asks before each chunk
        bool digest;
    } cases[] = {
        {"a chmod while read", content,
         [](const std::string& path) { ASSERT_EQ(::chmod(path.c_str(), 0700), 0); }, 2, true},
        {"cut to nothing before the first chunk", content,
         [&](const std::string& path) { cut(path, 0); }, 1, false},
        {"cut to nothing after the first chunk", content,
         [&](const std::string& path) { cut(path, 0); }, 2, false},
        {"cut by one byte", content,
         [&](const std::string& path) { cut(path, static_cast<off_t>(content.size() - 1)); }, 2,
         false},
        {"grown by a chunk", content,
         [&](const std::string& path) {
             cut(path, static_cast<off_t>(content.size() + FSUtils::kHashChunkSize));
         },
         2, false},
        {"empty throughout", "", [](const std::string&) {}, 0, false},
    };
    const std::string runs =
        TestSupport::writeSleepProgram((dir / "runner").string(), "", FSUtils::kHashChunkSize);
    TestSupport::RunningProgram program({runs, "600"});
    ASSERT_GT(program.pid(), 0);
    const RegularFile running(runs);
    ASSERT_TRUE(running.isOpen());
    const RunningCheck runner{true, program.pid(), HashCache::processStartTicks(program.pid()),
                              hashCacheKeyOf(running.fullStatus())};
    int file = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = (dir / ("read-" + std::to_string(++file))).string();
        writeFile(path, c.content);
        const std::string before = sha256Of(path);
        const RegularFile opened(path);
        ASSERT_TRUE(opened.isOpen());
        int asked = 0;
        const FSUtils::GiveUp changeWhileRead = [&] {
            if (++asked == c.changeAtAsk) {
                c.change(path);
            }
            return false;
        };
        auto cache = makeCache();
        const auto built =
            cache->build(opened, path, FileHashType::SHA256, nullptr, changeWhileRead, runner);
        EXPECT_EQ(built.has_value(), c.digest);
        if (built) {
            EXPECT_EQ(built->hexDigest, before);
        }
        EXPECT_EQ(cache->getStatistics().entries, 0u);
    }
}

// The digest found for a process is that of the file it executed, whatever its path names by now;
// a process gone, or one that runs another program than the record's, is answered by its path only
// while the path holds the executed inode.
TEST_F(HashCacheTest, AProcessIsAnsweredWithTheFileItExecutedOrNothing) {
    const std::string path = TestSupport::writeSleepProgram((dir / "exe").string(), "executed");
    const std::string other = TestSupport::writeSleepProgram((dir / "other").string(), "other");
    const std::string executedDigest = sha256Of(path);
    auto cache = makeCache();
    setNow(1000);
    TestSupport::RunningProgram program({path, "600"});
    ASSERT_GT(program.pid(), 0);
    uint64_t inode = program.executableInode();
    // Another file renamed over the program's path while it runs, and known to the cache.
    fs::rename(other, path);
    ASSERT_TRUE(lookup(*cache, path));

    const auto find = [&](const ExecutedFile& executed, std::string& digest) {
        ExecutedFileToHash toHash;
        LinkCheck link;
        const HashCache::Found found = findAndBuild(*cache, executed, digest, toHash, link);
        if (found == HashCache::Found::NeedsHash) {
            EXPECT_EQ(toHash.key.inode, inode);
        }
        return found;
    };
    std::string digest;
    EXPECT_EQ(find({program.pid(), inode, path}, digest), HashCache::Found::NeedsHash);
    EXPECT_EQ(digest, executedDigest);
    setNow(1001);
    digest.clear();
    EXPECT_EQ(find({program.pid(), inode, path}, digest), HashCache::Found::Digest);
    EXPECT_EQ(digest, executedDigest);
    // Without an inode (a process found running at start) the file it runs now is its own.
    EXPECT_EQ(find({program.pid(), 0, path}, digest), HashCache::Found::Digest);
    ExecutedFile throughItsMount{program.pid(), inode, path};
    throughItsMount.mountId = uniqueMountIdOf(path);
    EXPECT_EQ(find(throughItsMount, digest), HashCache::Found::Digest);

    // The link is the file on the mount it was executed through: an exec that names another
    // mount is of another file.
    ExecutedFile elsewhere{program.pid(), inode, path};
    elsewhere.mountId = uniqueMountIdOf(path) + 1;
    struct Case {
        const char* name;
        ExecutedFile executed;
    } cases[] = {
        {"another program than the record's", {program.pid(), ~inode, path}},
        {"no process", {0, inode, path}},
        {"executed through another mount", elsewhere},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(find(c.executed, digest), HashCache::Found::NotHashable);
    }
    const pid_t gone = program.pid();
    program.stop();
    EXPECT_EQ(find({gone, inode, path}, digest), HashCache::Found::NotHashable);

    // A process gone before it was checked, whose path still holds the file it executed.
    const std::string kept = TestSupport::writeSleepProgram((dir / "kept").string(), "kept");
    TestSupport::RunningProgram shortLived({kept, "600"});
    ASSERT_GT(shortLived.pid(), 0);
    inode = shortLived.executableInode();
    const pid_t ended = shortLived.pid();
    shortLived.stop();
    digest.clear();
    struct stat keptStatus {};
    ASSERT_EQ(::stat(kept.c_str(), &keptStatus), 0);
    const uint64_t ranAt = static_cast<uint64_t>(keptStatus.st_ctim.tv_sec) * 1'000'000'000;
    ExecutedFile executed{ended,
                          inode,
                          kept,
                          0,
                          ranAt + 2'000'000'000,
                          static_cast<uint64_t>(keptStatus.st_dev),
                          abschema::ExecutableView::Agent};
    executed.mountId = uniqueMountIdOf(kept);
    EXPECT_EQ(find(executed, digest), HashCache::Found::NeedsHash);
    EXPECT_EQ(digest, sha256Of(kept));
    executed.inode = ~inode;
    EXPECT_EQ(find(executed, digest), HashCache::Found::NotHashable);
}

// For a process gone, the file at its path is its executable only while it is the very file that
// ran: of the executed inode (whose number a new file soon gets once it is freed) and still of the
// change time the capture saw at the execution, which a rewrite in place moves. The capture's time
// may carry the kernel's flag in bit 31 and an undefined high half above the nanoseconds, so how
// long before the execution the file last changed is read from the file. And only where the path
// names in the agent's view what it named for the process, on the device the exec event gave
// (known, even for root's own file): another file system can hold a file of the same inode number
// and change time. The device is the kernel's own, so nothing about the process's link needs
// confirming.
TEST_F(HashCacheTest, AProcessGoneIsAnsweredByItsPathOnlyWhileThatHoldsTheFileThatRan) {
    const std::string path = TestSupport::writeSleepProgram((dir / "exe").string(), "executed");
    TestSupport::RunningProgram program({path, "600"});
    ASSERT_GT(program.pid(), 0);
    const uint64_t inode = program.executableInode();
    const pid_t gone = program.pid();
    program.stop();
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    const uint64_t ran = changeNsOf(st);

    auto cache = makeCache();
    using View = abschema::ExecutableView;
    const uint64_t second = 1'000'000'000;
    const uint64_t device = static_cast<uint64_t>(st.st_dev);
    const uint64_t mount = uniqueMountIdOf(path);
    const uint32_t notItsGeneration = generationItLacks(path);
    const auto find = [&](uint64_t changeTime, uint64_t execTime, uint64_t onDevice,
                          View view = View::Agent, bool byRoot = false,
                          uint64_t throughMount = ~0ULL) {
        std::string digest;
        double entropy = 0.0;
        HashCacheKey key;
        LinkCheck link{true, 1, 1};
        struct stat status {};
        ExecutedFileToHash toHash;
        const HashCache::Found found = cache->findExecuted(
            {gone, inode, path, changeTime, execTime, onDevice, view, byRoot, 0, 0,
             throughMount == ~0ULL ? mount : throughMount, notItsGeneration},
            FileHashType::SHA256, digest, entropy, key, status, toHash, link);
        if (found != HashCache::Found::NotHashable) {
            EXPECT_FALSE(link.needed);  // no link was taken for it
        }
        return found;
    };
    // A file rewritten within the clock tick of its last change keeps its change time: the path
    // tells the file only when the execution came well after that change.
    const uint64_t later = ran + 2 * second;
    const uint64_t flagged = ran + (0xbd0ee5f3ULL << 32) + (1ULL << 31);
    const uint64_t flaggedLow = ran + (1ULL << 31);
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);  // root's (the test runs as root), written by root alone
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    const uint64_t chmodded = changeNsOf(st);
    const struct {
        const char* name;
        uint64_t changeTime;
        uint64_t execTime;
        uint64_t device;
        View view;
        bool byRoot;
        HashCache::Found found;
    } cases[] = {
        {"the time it ran", chmodded, chmodded + second, device, View::Agent, false,
         HashCache::Found::NeedsHash},
        {"flagged, high half undefined", flagged - ran + chmodded, later, device, View::Agent,
         false, HashCache::Found::NeedsHash},
        {"flagged, run a second after its change", flaggedLow - ran + chmodded, chmodded + second,
         device, View::Agent, false, HashCache::Found::NeedsHash},
        {"a nanosecond later", chmodded + 1, later, device, View::Agent, false,
         HashCache::Found::NotHashable},
        {"a second later", chmodded + second, later + second, device, View::Agent, false,
         HashCache::Found::NotHashable},
        {"run within a second of its change", chmodded, chmodded + second - 1, device, View::Agent,
         false, HashCache::Found::NotHashable},
        {"flagged, run within a second of its change", flaggedLow - ran + chmodded,
         chmodded + second - 1, device, View::Agent, false, HashCache::Found::NotHashable},
        {"time of the run unknown", chmodded, 0, device, View::Agent, false,
         HashCache::Found::NotHashable},
        {"on another device", chmodded, later, device + 1, View::Agent, false,
         HashCache::Found::NotHashable},
        {"device not known", chmodded, later, 0, View::Agent, false, HashCache::Found::NotHashable},
        {"device not known, root's file run by root", chmodded, later, 0, View::Unknown, true,
         HashCache::Found::NotHashable},
        {"device not known, root's file run by root in its view", chmodded, later, 0, View::Agent,
         true, HashCache::Found::NotHashable},
        {"run in another view", chmodded, later, device, View::Other, true,
         HashCache::Found::NotHashable},
        {"view not known, run by another user", chmodded, later, device, View::Unknown, false,
         HashCache::Found::NotHashable},
        {"view not known, root's file run by root", chmodded, later, device, View::Unknown, true,
         HashCache::Found::NeedsHash},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(find(c.changeTime, c.execTime, c.device, c.view, c.byRoot), c.found);
    }
    // A file that others may write stands for a process whose view is not known in no case.
    ASSERT_EQ(::chmod(path.c_str(), 0775), 0);
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    const uint64_t writable = changeNsOf(st);
    EXPECT_EQ(find(writable, writable + 2 * second, device, View::Unknown, true),
              HashCache::Found::NotHashable);
    EXPECT_EQ(find(writable, writable + 2 * second, device, View::Agent, false),
              HashCache::Found::NeedsHash);
    // The device may hold another file system by now: the exec must name its mount.
    EXPECT_EQ(find(writable, writable + 2 * second, device, View::Agent, false, 0),
              HashCache::Found::NotHashable)
        << "the executed mount not known";

    writeFile(path, "another program in the same inode");
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    ASSERT_EQ(static_cast<uint64_t>(st.st_ino), inode);
    EXPECT_EQ(find(ran, later, device), HashCache::Found::NotHashable);
}

// The records of one group were all captured before its first status query, so the status of a
// path asked once stands for each of them, as it would asked for each; the next group asks again.
TEST_F(HashCacheTest, ProcessesGoneInOneGroupShareTheStatusOfTheirPath) {
    const std::string path = TestSupport::writeSleepProgram((dir / "exe").string(), "executed");
    const std::string other = TestSupport::writeSleepProgram((dir / "other").string(), "other");
    TestSupport::RunningProgram program({path, "600"});
    ASSERT_GT(program.pid(), 0);
    const uint64_t inode = program.executableInode();
    const pid_t gone = program.pid();
    program.stop();
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    const uint64_t changed = changeNsOf(st);
    const ExecutedFile executed{gone, inode, path, changed, changed + 2'000'000'000,
                                static_cast<uint64_t>(st.st_dev), abschema::ExecutableView::Agent,
                                false, 0, 0, uniqueMountIdOf(path)};
    auto cache = makeCache();
    const auto find = [&](ProcessLinkMemo* links, ExecutedFileToHash& toHash) {
        std::string digest;
        double entropy = 0.0;
        HashCacheKey key;
        LinkCheck link;
        struct stat status {};
        return cache->findExecuted(executed, FileHashType::SHA256, digest, entropy, key, status,
                                   toHash, link, links);
    };
    ProcessLinkMemo group;
    ExecutedFileToHash toHash;
    ASSERT_EQ(find(&group, toHash), HashCache::Found::NeedsHash);
    ASSERT_TRUE(cache->build(*toHash.file, path, FileHashType::SHA256, nullptr));
    ExecutedFileToHash unused;
    EXPECT_EQ(find(&group, unused), HashCache::Found::Digest);
    // Another file renamed over the path after the group's query.
    ASSERT_EQ(::rename(other.c_str(), path.c_str()), 0);
    EXPECT_EQ(find(nullptr, unused), HashCache::Found::NotHashable);
    EXPECT_EQ(find(&group, unused), HashCache::Found::Digest);
    group.clear();
    EXPECT_EQ(find(&group, unused), HashCache::Found::NotHashable);
}

// Runs the copy of `sleep` at `path`, on a file system of device `device` as the mount
// table shows it (which `stat` does not show for the file), and looks its process up: while it
// runs, through its link, its file as it ran, which needs no check that the process still runs
// it; once it is gone, found by path, on that device, as on the file's own, and on no other; an
// entry answers the same way.
// The id of the subvolume that holds `path`, as the btrfs tool tells it.
std::string btrfsRootId(const std::string& path) {
    std::string id;
    FILE* tool = ::popen(("btrfs inspect-internal rootid '" + path + "' 2>/dev/null").c_str(), "r");
    if (tool == nullptr) {
        return id;
    }
    char line[64];
    while (std::fgets(line, sizeof line, tool) != nullptr) {
        id += line;
    }
    ::pclose(tool);
    while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) {
        id.pop_back();
    }
    return id;
}

// `stacked`: the file is read through an overlay, whose exec gives no subvolume where its layer's
// file reports one.
void expectFoundOnTheSuperBlocksDevice(HashCache& cache, const std::string& path, uint64_t device,
                                       bool stacked) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The subvolume, where the file system has them, is part of the file's identity too.
    FileStatus full;
    ASSERT_EQ(statusOf(AT_FDCWD, path.c_str(), 0, full), 0);
    const uint64_t subvolume = full.identity.subvolume;
    ASSERT_NE(static_cast<uint64_t>(st.st_dev), device) << "the file shows the device itself";
    const uint64_t changed = changeNsOf(st);
    TestSupport::RunningProgram program({path, "600"});
    ASSERT_GT(program.pid(), 0);
    const uint64_t inode = program.executableInode();
    const pid_t pid = program.pid();
    LinkCheck link;
    const auto find = [&](uint64_t onDevice, ExecutedFileToHash& toHash,
                          uint64_t inSubvolume = ~0ULL) {
        std::string digest;
        double entropy = 0.0;
        HashCacheKey key;
        struct stat status {};
        return cache.findExecuted({pid, inode, path, changed, changed + 2'000'000'000, onDevice,
                                   abschema::ExecutableView::Agent, true, 0,
                                   inSubvolume == ~0ULL ? subvolume : inSubvolume,
                                   uniqueMountIdOf(path)},
                                  FileHashType::SHA256, digest, entropy, key, status, toHash, link);
    };
    {
        ExecutedFileToHash toHash;
        EXPECT_EQ(find(device, toHash), HashCache::Found::NeedsHash);
        EXPECT_TRUE(link.needed);
        EXPECT_FALSE(toHash.whileRunning.needed);
    }
    program.stop();
    // Neither the super block's nor the file's own: a subvolume's device is often the next number.
    uint64_t another = device + 1;
    while (another == static_cast<uint64_t>(st.st_dev) || another == device) {
        ++another;
    }
    const struct {
        const char* name;
        uint64_t device;
        bool stands;
        uint64_t subvolume = ~0ULL;  // the file's own
    } cases[] = {
        {"the super block's", device, true},
        {"the file's own", static_cast<uint64_t>(st.st_dev), true},
        {"another", another, false},
        // Another inode-number space of the same file system holds files of the same numbers.
        {"the super block's, another subvolume", device, false, subvolume + 1},
        // A file that reports a subvolume is no match for an exec that gave none, but for the
        // layer's subvolume that a file read through an overlay reports.
        {"the super block's, the exec gave no subvolume", device,
         !full.identity.hasSubvolume || stacked, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExecutedFileToHash toHash;
        EXPECT_EQ(find(c.device, toHash, c.subvolume),
                  c.stands ? HashCache::Found::NeedsHash : HashCache::Found::NotHashable);
    }
    ExecutedFileToHash toHash;
    ASSERT_EQ(find(device, toHash), HashCache::Found::NeedsHash);
    const auto built = cache.build(*toHash.file, path, FileHashType::SHA256, nullptr);
    ASSERT_TRUE(built);
    EXPECT_EQ(built->hexDigest, sha256Of(path));
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("with its entry: ") + c.name);
        ExecutedFileToHash unused;
        EXPECT_EQ(find(c.device, unused, c.subvolume),
                  c.stands ? HashCache::Found::Digest : HashCache::Found::NotHashable);
    }
}

// The exec gives the device of the file system's super block, which `stat` does not always show:
// btrfs gives each subvolume a device of its own, and an overlay over layers on different file
// systems (here without xino) gives a lower file that of its layer. The mount the file is opened
// through shows it.
TEST_F(HashCacheTest, AProgramIsAnsweredOnTheDeviceOfItsMountsSuperBlock) {
    {
        SCOPED_TRACE("btrfs subvolume");
        TestSupport::BtrfsSubvolume subvolume(dir.path().string(), [](const std::string& point) {
            TestSupport::writeSleepProgram(point + "/exe", "on a subvolume");
        });
        if (subvolume.valid()) {
            // The subvolume as btrfs itself names it, apart from statx.
            FileStatus full;
            ASSERT_EQ(statusOf(AT_FDCWD, (subvolume.point() + "/exe").c_str(), 0, full), 0);
            EXPECT_TRUE(full.identity.hasSubvolume);
            EXPECT_EQ(std::to_string(full.identity.subvolume), btrfsRootId(subvolume.point()));
            auto cache = makeCache();
            expectFoundOnTheSuperBlocksDevice(*cache, subvolume.point() + "/exe",
                                              subvolume.device(), false);
        } else {
            std::cout << "no btrfs subvolume: " << subvolume.error() << "\n";
        }
    }
    SCOPED_TRACE("overlay, lower layer on another tmpfs");
    const std::string d = dir.path().string();
    TestSupport::Mounts mounts;
    for (const std::string name : {"lowerfs", "upperfs", "overlay"}) {
        ASSERT_EQ(::mkdir((d + "/" + name).c_str(), 0755), 0);
    }
    for (const std::string name : {"lowerfs", "upperfs"}) {
        ASSERT_EQ(::mount("tmpfs", (d + "/" + name).c_str(), "tmpfs", 0, "mode=0755"), 0)
            << std::strerror(errno);
        mounts.points.push_back(d + "/" + name);
    }
    for (const std::string folder : {"lowerfs/lower", "upperfs/upper", "upperfs/work"}) {
        ASSERT_EQ(::mkdir((d + "/" + folder).c_str(), 0755), 0);
    }
    TestSupport::writeSleepProgram(d + "/lowerfs/lower/exe", "on a lower layer");
    const std::string options = "lowerdir=" + d + "/lowerfs/lower,upperdir=" + d +
                                "/upperfs/upper,workdir=" + d + "/upperfs/work,xino=off";
    ASSERT_EQ(::mount("overlay", (d + "/overlay").c_str(), "overlay", 0, options.c_str()), 0)
        << std::strerror(errno);
    mounts.points.push_back(d + "/overlay");
    {
        auto cache = makeCache();
        expectFoundOnTheSuperBlocksDevice(*cache, d + "/overlay/exe",
                                          TestSupport::mountTableDevice(d + "/overlay"), true);
    }
    SCOPED_TRACE("overlay, lower layer on a btrfs subvolume");
    ASSERT_EQ(::mkdir((d + "/btrfs").c_str(), 0755), 0);
    TestSupport::BtrfsSubvolume lower(d + "/btrfs", [](const std::string& point) {
        TestSupport::writeSleepProgram(point + "/exe", "on a subvolume under an overlay");
    });
    if (!lower.valid()) {
        std::cout << "no btrfs subvolume: " << lower.error() << "\n";
        return;
    }
    for (const std::string folder : {"upperfs/upper2", "upperfs/work2", "overlay2"}) {
        ASSERT_EQ(::mkdir((d + "/" + folder).c_str(), 0755), 0);
    }
    const std::string onBtrfs = "lowerdir=" + lower.point() + ",upperdir=" + d +
                                "/upperfs/upper2,workdir=" + d + "/upperfs/work2,xino=off";
    ASSERT_EQ(::mount("overlay", (d + "/overlay2").c_str(), "overlay", 0, onBtrfs.c_str()), 0)
        << std::strerror(errno);
    mounts.points.push_back(d + "/overlay2");
    FileStatus throughOverlay;
    ASSERT_EQ(statusOf(AT_FDCWD, (d + "/overlay2/exe").c_str(), 0, throughOverlay), 0);
    ASSERT_TRUE(throughOverlay.identity.hasSubvolume) << "the overlay's file reports no subvolume";
    auto cache = makeCache();
    expectFoundOnTheSuperBlocksDevice(*cache, d + "/overlay2/exe",
                                      TestSupport::mountTableDevice(d + "/overlay2"), true);
}

// A file read through another mount is another entry: the mount the file was read through keeps
// its file system, and so its device and inode numbers, only while it lives, and another mount
// (here a bind of the same folder) may outlive the first.
TEST_F(HashCacheTest, AnEntryAnswersOnlyForTheMountTheFileWasReadThrough) {
    const std::string d = dir.path().string();
    TestSupport::Mounts mounts;
    for (const std::string name : {"fs", "bound"}) {
        ASSERT_EQ(::mkdir((d + "/" + name).c_str(), 0755), 0);
    }
    ASSERT_EQ(::mount("tmpfs", (d + "/fs").c_str(), "tmpfs", 0, "mode=0755"), 0)
        << std::strerror(errno);
    mounts.points.push_back(d + "/fs");
    ASSERT_EQ(::mount((d + "/fs").c_str(), (d + "/bound").c_str(), nullptr, MS_BIND, nullptr), 0)
        << std::strerror(errno);
    mounts.points.push_back(d + "/bound");
    writeFile(d + "/fs/file", "the same file through two mounts");
    FileStatus first, second;
    ASSERT_EQ(statusOf(AT_FDCWD, (d + "/fs/file").c_str(), 0, first), 0);
    ASSERT_EQ(statusOf(AT_FDCWD, (d + "/bound/file").c_str(), 0, second), 0);
    ASSERT_NE(first.identity.mountId, 0u) << "the kernel names no mount uniquely";
    EXPECT_NE(first.identity.mountId, second.identity.mountId);

    auto cache = makeCache();
    ASSERT_TRUE(lookup(*cache, d + "/fs/file"));
    ASSERT_TRUE(lookup(*cache, d + "/fs/file"));
    EXPECT_EQ(cache->getStatistics().computations, 1u);  // the same mount: served
    ASSERT_TRUE(lookup(*cache, d + "/bound/file"));
    EXPECT_EQ(cache->getStatistics().computations, 2u);  // another mount: read again
    EXPECT_EQ(cache->getStatistics().entries, 2u);
}

// A key names a file by every part of its identity: keys that differ in any one part are other
// files' wherever their hashes land (a device number handed on, another subvolume's inode numbers,
// another mount).
TEST(HashCacheKeyTest, KeysThatDifferInAnyPartNameOtherFiles) {
    const HashCacheKey key{12, 34, 256, 78};
    const struct {
        const char* name;
        HashCacheKey other;
    } cases[] = {
        {"another inode", {13, 34, 256, 78}},
        {"another device", {12, 35, 256, 78}},
        {"another subvolume", {12, 34, 257, 78}},
        {"another mount", {12, 34, 256, 79}},
    };
    EXPECT_TRUE(key == HashCacheKey(key));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(key == c.other);
    }
}

// A key without the mount's unique id (a kernel before Linux 6.8 gives the reusable one, or none)
// could be that of a file system whose device number went to the next: the file is read at each
// lookup, its digest is given, and nothing is served from the cache or stored in it.
TEST_F(HashCacheTest, WithoutAUniqueMountIdNothingIsServedOrStored) {
    const std::string path = (dir / "file").string();
    writeFile(path, "read at each lookup");
    struct OlderKernel {
        OlderKernel() { reusableMountIdsOnly = true; }
        ~OlderKernel() { reusableMountIdsOnly = false; }
    } olderKernel;
    FileStatus status;
    ASSERT_EQ(statusOf(AT_FDCWD, path.c_str(), 0, status), 0);
    ASSERT_EQ(status.identity.mountId, 0u) << "the reusable id taken for the unique one";
    auto cache = makeCache();
    for (int i = 0; i < 2; ++i) {
        const auto entry = lookup(*cache, path);
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->hexDigest, sha256Of(path));
    }
    const HashCacheStatistics statistics = cache->getStatistics();
    EXPECT_EQ(statistics.computations, 2u);
    EXPECT_EQ(statistics.hits, 0u);
    EXPECT_EQ(statistics.entries, 0u);
}

// btrfs hands a removed subvolume's device number to the next one, and a snapshot keeps its
// source's inode numbers and times: a file of the same device, inode number, size and times as
// a removed one's entry, in the same mount, is another file, and is read again.
TEST_F(HashCacheTest, AnEntryOfARemovedSubvolumeDoesNotAnswerForTheNextOneOnItsDevice) {
    TestSupport::BtrfsSubvolume volume(dir.path().string());
    if (!volume.valid()) {
        GTEST_SKIP() << volume.error();
    }
    const std::string p = volume.point();
    const auto ran = [](const std::vector<std::string>& argv) {
        int status = -1;
        return TestSupport::runProgram(argv, &status) > 0 && WIFEXITED(status) &&
               WEXITSTATUS(status) == 0;
    };
    for (const std::string name : {"A", "B"}) {
        ASSERT_TRUE(ran({"btrfs", "-q", "subvolume", "create", p + "/" + name}));
    }
    writeFile(p + "/A/prog", std::string(5000, 'a'));
    writeFile(p + "/B/prog", std::string(5000, 'b'));
    setModifyTime(p + "/A/prog", 1'700'000'000, 5);
    setModifyTime(p + "/B/prog", 1'700'000'000, 5);
    // The same change time, to the nanosecond, from two mode changes within one clock tick. A
    // kernel that hands out fine-grained change times once they have been read gives the coarse
    // tick again only after the clock has passed the last one read, so the pair is retried over
    // many ticks, not for a count of tries that a fast host runs within one.
    struct stat a {}, b {};
    const auto giveUpAt = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < giveUpAt) {
        for (const std::string name : {"A", "B"}) {
            ASSERT_EQ(::chmod((p + "/" + name + "/prog").c_str(), 0755), 0);
        }
        ASSERT_EQ(::stat((p + "/A/prog").c_str(), &a), 0);
        ASSERT_EQ(::stat((p + "/B/prog").c_str(), &b), 0);
        if (a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec) {
            break;
        }
    }
    ASSERT_EQ(a.st_ino, b.st_ino);
    ASSERT_EQ(a.st_ctim.tv_nsec, b.st_ctim.tv_nsec) << "no two changes within one tick";

    auto cache = makeCache();
    const auto entryOfA = lookup(*cache, p + "/A/prog");
    ASSERT_TRUE(entryOfA);
    ASSERT_EQ(entryOfA->hexDigest, sha256Of(p + "/A/prog"));
    ASSERT_EQ(::unlink((p + "/A/prog").c_str()), 0);
    ASSERT_TRUE(ran({"btrfs", "-q", "subvolume", "delete", "-c", p + "/A"}));
    ::sync();
    ASSERT_TRUE(ran({"btrfs", "-q", "subvolume", "snapshot", p + "/B", p + "/C"}));
    struct stat c {};
    ASSERT_EQ(::stat((p + "/C/prog").c_str(), &c), 0);
    // Whether the kernel gave A's device to C at once depends on what else took a device number
    // meanwhile; only then does the device fail to tell the files apart.
    std::cout << "the snapshot " << (c.st_dev == a.st_dev ? "got" : "did not get")
              << " the removed subvolume's device\n";
    const auto entryOfC = lookup(*cache, p + "/C/prog");
    ASSERT_TRUE(entryOfC);
    EXPECT_EQ(entryOfC->hexDigest, sha256Of(p + "/B/prog"));
}

// The file's birth and change times in ns since the epoch.
void fileTimes(const std::string& path, int64_t& birth, int64_t& change) {
    struct statx sx {};
    ASSERT_EQ(::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_CTIME, &sx), 0);
    ASSERT_NE(sx.stx_mask & STATX_BTIME, 0u) << "no birth times here";
    birth = sx.stx_btime.tv_sec * 1'000'000'000LL + sx.stx_btime.tv_nsec;
    change = sx.stx_ctime.tv_sec * 1'000'000'000LL + sx.stx_ctime.tv_nsec;
}

// A running program whose file changed status since it was executed is answered through its link
// when that file was born before the execution, and only while the process runs it; a file born
// after it (a freed inode number handed to a new file, as a process that runs a second and then a
// third program may find), or a process gone, gets no digest.
TEST_F(HashCacheTest, ARunningProgramWhoseFileChangedStatusIsAnsweredWhileItRunsAFileBornBefore) {
    // A name that holds the parenthesis and spaces that end a process's name in its status line.
    const std::string path = TestSupport::writeSleepProgram((dir / "exe) 1 2 (3").string(), "run");
    TestSupport::RunningProgram program({path, "600"});
    ASSERT_GT(program.pid(), 0);
    const uint64_t inode = program.executableInode();
    int64_t birth = 0;
    int64_t ran = 0;
    fileTimes(path, birth, ran);
    ASSERT_EQ(::chmod(path.c_str(), 0700), 0);
    int64_t changed = 0;
    fileTimes(path, birth, changed);
    ASSERT_NE(changed, ran);
    // The start in clock ticks since boot: the program started just now.
    const uint64_t start = HashCache::processStartTicks(program.pid());
    std::ifstream procStat("/proc/stat");
    std::string word;
    long long bootTime = 0;
    while (procStat >> word && word != "btime") {
    }
    procStat >> bootTime;
    const long long started = bootTime + static_cast<long long>(start) / sysconf(_SC_CLK_TCK);
    EXPECT_NEAR(static_cast<double>(started), static_cast<double>(::time(nullptr)), 10.0);

    auto cache = makeCache();
    const auto find = [&](const ExecutedFile& executed, ExecutedFileToHash& toHash) {
        std::string digest;
        double entropy = 0.0;
        HashCacheKey key;
        LinkCheck link;
        struct stat status {};
        const HashCache::Found found = cache->findExecuted(executed, FileHashType::SHA256, digest,
                                                           entropy, key, status, toHash, link);
        // Whatever the link names now is the record's only if the process executed nothing
        // since: the caller must ask.
        EXPECT_EQ(link.needed, found != HashCache::Found::NotHashable);
        if (link.needed) {
            EXPECT_EQ(link.pid, executed.pid);
            EXPECT_EQ(link.execTime, executed.execTime);
        }
        return found;
    };
    const uint64_t second = 1'000'000'000;
    const uint64_t born = static_cast<uint64_t>(birth);
    struct stat linked {};
    ASSERT_EQ(::stat(path.c_str(), &linked), 0);
    const uint64_t device = static_cast<uint64_t>(linked.st_dev);
    const struct {
        const char* name;
        uint64_t inode;
        uint64_t changeTime;
        uint64_t execTime;
        HashCache::Found found;
        bool whileRunning;
        uint64_t device = 0;
    } cases[] = {
        {"status unchanged since", inode, static_cast<uint64_t>(changed), born + second,
         HashCache::Found::NeedsHash, false},
        {"born a second before", inode, static_cast<uint64_t>(ran), born + second,
         HashCache::Found::NeedsHash, true},
        {"born long before", inode, static_cast<uint64_t>(ran), born + 3600 * second,
         HashCache::Found::NeedsHash, true},
        {"born less than a second before", inode, static_cast<uint64_t>(ran), born + second - 1,
         HashCache::Found::NotHashable, false},
        {"born after: a reused inode number", inode, static_cast<uint64_t>(ran), born - second,
         HashCache::Found::NotHashable, false},
        {"execution time unknown", inode, static_cast<uint64_t>(ran), 0,
         HashCache::Found::NotHashable, false},
        {"another inode", inode + 1, static_cast<uint64_t>(ran), born + 3600 * second,
         HashCache::Found::NotHashable, false},
        {"its device", inode, static_cast<uint64_t>(ran), born + 3600 * second,
         HashCache::Found::NeedsHash, true, device},
        // Two file systems may each hold a file of that inode number, born before.
        {"another device", inode, static_cast<uint64_t>(ran), born + 3600 * second,
         HashCache::Found::NotHashable, false, device + 1},
        {"another device, status unchanged", inode, static_cast<uint64_t>(changed), born + second,
         HashCache::Found::NotHashable, false, device + 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExecutedFileToHash toHash;
        EXPECT_EQ(find({program.pid(), c.inode, path, c.changeTime, c.execTime, c.device}, toHash),
                  c.found);
        EXPECT_EQ(toHash.whileRunning.needed, c.whileRunning);
        if (c.whileRunning) {
            EXPECT_EQ(toHash.whileRunning.pid, program.pid());
            EXPECT_EQ(toHash.whileRunning.startTicks, start);
            EXPECT_EQ(toHash.whileRunning.key.inode, inode);
            EXPECT_TRUE(HashCache::stillRuns(toHash.whileRunning));
        }
    }

    // Built and then answered from the entry, as long as the process runs the file.
    const ExecutedFile executed{program.pid(), inode, path, static_cast<uint64_t>(ran),
                                born + second};
    ExecutedFileToHash toHash;
    ASSERT_EQ(find(executed, toHash), HashCache::Found::NeedsHash);
    const auto built = cache->build(*toHash.file, path, FileHashType::SHA256, nullptr);
    ASSERT_TRUE(built);
    EXPECT_EQ(built->hexDigest, sha256Of(path));
    ExecutedFileToHash unused;
    EXPECT_EQ(find(executed, unused), HashCache::Found::Digest);
    // Nor does the entry answer for an execution on another device, which neither the file nor
    // the super block of its mount shows.
    ExecutedFile elsewhere = executed;
    elsewhere.device = device + 1;
    EXPECT_EQ(find(elsewhere, unused), HashCache::Found::NotHashable);
    RunningCheck anotherStart = toHash.whileRunning;
    anotherStart.startTicks += 1;
    EXPECT_FALSE(HashCache::stillRuns(anotherStart));
    RunningCheck anotherFile = toHash.whileRunning;
    anotherFile.key.inode += 1;
    EXPECT_FALSE(HashCache::stillRuns(anotherFile));

    // The process changes its file's status again between the query of its link, which showed
    // the status it ran, and the open: the file is still its own by birth, while it runs it (a
    // cache without the entry, which answers for the status the link showed).
    {
        ProcessLinkMemo queried;
        ASSERT_EQ(queried.statusOf(program.pid(), ProcessLinkMemo::linkOf(program.pid())).error, 0);
        ASSERT_EQ(::chmod(path.c_str(), 0750), 0);
        std::string digest;
        double entropy = 0.0;
        HashCacheKey key;
        LinkCheck link;
        struct stat status {};
        ExecutedFileToHash changedWhileLookedUp;
        EXPECT_EQ(makeCache()->findExecuted(
                      {program.pid(), inode, path, static_cast<uint64_t>(changed), born + second},
                      FileHashType::SHA256, digest, entropy, key, status, changedWhileLookedUp,
                      link, &queried),
                  HashCache::Found::NeedsHash);
        EXPECT_TRUE(changedWhileLookedUp.whileRunning.needed);
        EXPECT_EQ(changedWhileLookedUp.whileRunning.startTicks, start);
        EXPECT_TRUE(changedWhileLookedUp.reader.needed);
    }

    // Once the process has ended, neither the digest made while it ran nor the path answers, nor
    // the entry for a link status asked while it ran.
    ProcessLinkMemo links;
    ASSERT_EQ(links.statusOf(program.pid(), ProcessLinkMemo::linkOf(program.pid())).error, 0);
    program.stop();
    EXPECT_FALSE(HashCache::stillRuns(toHash.whileRunning));
    EXPECT_EQ(find(executed, unused), HashCache::Found::NotHashable);
    {
        std::string digest;
        double entropy = 0.0;
        HashCacheKey key;
        LinkCheck link;
        struct stat status {};
        EXPECT_EQ(cache->findExecuted(executed, FileHashType::SHA256, digest, entropy, key, status,
                                      unused, link, &links),
                  HashCache::Found::NotHashable);
        EXPECT_EQ(digest, "");
    }
    EXPECT_EQ(HashCache::processStartTicks(program.pid()), 0u);
}

// Another user binds a file of theirs over the path inside a user namespace of their own and runs
// it there: the agent's file at that path is not the one that ran.
TEST_F(HashCacheTest, AFileBoundOverThePathInAnotherNamespaceIsTheOneReported) {
    const std::string path = TestSupport::writeSleepProgram((dir / "exe").string(), "agent's");
    const std::string bound = TestSupport::writeSleepProgram((dir / "bound").string(), "theirs");
    struct stat boundStatus {};
    ASSERT_EQ(::stat(bound.c_str(), &boundStatus), 0);
    TestSupport::RunningProgram program(
        {"/usr/bin/unshare", "--user", "--map-root-user", "--mount", "/bin/sh", "-c",
         "mount --bind " + bound + " " + path + " && exec " + path + " 600"});
    uint64_t inode = 0;
    for (int i = 0; i < 500 && inode != boundStatus.st_ino; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        inode = program.executableInode();
    }
    if (inode != boundStatus.st_ino) {
        GTEST_SKIP() << "no user namespace with a bind mount could be made here";
    }
    auto cache = makeCache();
    ASSERT_TRUE(lookup(*cache, path));
    std::string digest;
    double entropy = 0.0;
    HashCacheKey key;
    LinkCheck link;
    struct stat status {};
    ExecutedFileToHash toHash;
    ASSERT_EQ(cache->findExecuted({program.pid(), inode, path}, FileHashType::SHA256, digest,
                                  entropy, key, status, toHash, link),
              HashCache::Found::NeedsHash);
    const auto built = cache->build(*toHash.file, path, FileHashType::SHA256, nullptr);
    ASSERT_TRUE(built);
    EXPECT_EQ(built->hexDigest, sha256Of(bound));
    EXPECT_NE(built->hexDigest, sha256Of(path));
}

// The creation time the capture gives a running process, in ns since the epoch, from the kernel's
// start of it in clock ticks; 0 when it does not run.
uint64_t creationOf(pid_t pid) {
    const uint64_t ticks = HashCache::processStartTicks(pid);
    struct timespec real {};
    struct timespec boot {};
    ::clock_gettime(CLOCK_REALTIME, &real);
    ::clock_gettime(CLOCK_BOOTTIME, &boot);
    const uint64_t second = 1'000'000'000;
    const uint64_t bootTime = (static_cast<uint64_t>(real.tv_sec) - boot.tv_sec) * second +
                              static_cast<uint64_t>(real.tv_nsec) - boot.tv_nsec;
    return ticks == 0 ? 0 : bootTime + ticks * (second / ::sysconf(_SC_CLK_TCK));
}

// Root runs, chrooted in a mount namespace of its own, a program of root's that at once executes
// another, which runs on: the program's path names nothing in the agent's view, but in the
// process's own root it names the file that ran, which is taken while that very process runs. The
// walk there stays in that root (no link leads out of it) and waits on no file system; a file of
// a file system mounted only in that namespace, or that others may write, gives nothing.
TEST_F(HashCacheTest, AProcessInAViewOfItsOwnIsAnsweredThroughItsOwnRootWhileItRuns) {
    const std::string jail = (dir / "jail").string();
    fs::create_directory(jail);
    fs::create_directory(jail + "/private");
    fs::create_directory(jail + "/sleepy");
    fs::create_directory(jail + "/proc");  // the programs read their own link
    const std::string program = jail + "/jailed-program";
    const std::string sleeper = jail + "/jailed-sleeper";
    for (const auto& [path, tail] : {std::pair{program, "jailed"}, {sleeper, "sleeper"}}) {
        {
            std::ifstream in(TestSupport::selfStatusBinary(), std::ios::binary);
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out << in.rdbuf() << tail;
        }
        ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
    }
    // Links that lead out of the jail, to another name of the program's file (made before its
    // status is read, as a link moves its change time).
    const std::string outside = (dir / "outside-program").string();
    ASSERT_EQ(::link(program.c_str(), outside.c_str()), 0);
    fs::create_symlink(outside, jail + "/escape-absolute");
    fs::create_symlink("../../../../../../../../.." + outside, jail + "/escape-relative");
    ASSERT_EQ(::mkfifo((jail + "/fifo").c_str(), 0644), 0);
    ASSERT_TRUE(fs::exists("/usr/bin/unshare") && fs::exists("/usr/sbin/chroot"));
    struct stat st {};
    ASSERT_EQ(::stat(program.c_str(), &st), 0);
    const uint64_t second = 1'000'000'000;
    const uint64_t changed = static_cast<uint64_t>(st.st_ctim.tv_sec) * second +
                             static_cast<uint64_t>(st.st_ctim.tv_nsec);
    struct stat sleeperStatus {};
    ASSERT_EQ(::stat(sleeper.c_str(), &sleeperStatus), 0);

    // The namespace's own tmpfs, with a copy of the program, before the chroot.
    TestSupport::RunningProgram jailed(
        {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
         "mount -t tmpfs -o mode=0755 tmpfs " + jail + "/private && mount -t proc proc " + jail +
             "/proc && cp " + program + " " + jail + "/private/p && exec /usr/sbin/chroot " + jail +
             " /jailed-program exec j /jailed-sleeper s sleep s 600000"});
    ASSERT_GT(jailed.pid(), 0);
    ASSERT_TRUE(TestSupport::waitUntil(
        [&] { return jailed.executableInode() == sleeperStatus.st_ino; }, std::chrono::seconds(10)));
    const pid_t pid = jailed.pid();
    const uint64_t created = creationOf(pid);
    ASSERT_NE(created, 0u);

    auto cache = makeCache();
    const auto find = [&](const ExecutedFile& executed, std::string& digest) {
        ExecutedFileToHash toHash;
        LinkCheck link;
        const HashCache::Found found = findAndBuild(*cache, executed, digest, toHash, link);
        if (found != HashCache::Found::NotHashable) {
            EXPECT_FALSE(link.needed);  // found by path, on the exec event's device
        }
        return found;
    };
    using View = abschema::ExecutableView;
    const ExecutedFile ran{pid,
                           st.st_ino,
                           "/jailed-program",
                           changed,
                           changed + 2 * second,
                           static_cast<uint64_t>(st.st_dev),
                           View::Other,
                           true,
                           created,
                           0,
                           uniqueMountIdOf("/proc/" + std::to_string(pid) + "/root/jailed-program"),
                           generationItLacks(program)};  // the path alone can find it
    std::string digest;
    ASSERT_EQ(find(ran, digest), HashCache::Found::NeedsHash);
    EXPECT_EQ(digest, sha256Of(program));
    digest.clear();
    EXPECT_EQ(find(ran, digest), HashCache::Found::Digest);
    EXPECT_EQ(digest, sha256Of(program));

    // The copy on the namespace's tmpfs, as if the process had run it.
    struct stat copied {};
    ASSERT_TRUE(TestSupport::waitUntil(
        [&] { return ::stat(("/proc/" + std::to_string(pid) + "/root/private/p").c_str(),
                            &copied) == 0; },
        std::chrono::seconds(5)));
    const uint64_t copiedChange = static_cast<uint64_t>(copied.st_ctim.tv_sec) * second +
                                  static_cast<uint64_t>(copied.st_ctim.tv_nsec);
    const auto with = [&](auto change) {
        ExecutedFile executed = ran;
        change(executed);
        return executed;
    };
    const struct {
        const char* name;
        ExecutedFile executed;
    } refused[] = {
        {"run by a user", with([](ExecutedFile& e) { e.runByRoot = false; })},
        {"another process of its pid", with([&](ExecutedFile& e) { e.createTime -= second; })},
        {"creation not known", with([](ExecutedFile& e) { e.createTime = 0; })},
        {"another inode", with([](ExecutedFile& e) { e.inode = ~e.inode; })},
        {"another device", with([](ExecutedFile& e) { e.device = ~e.device; })},
        {"device not known", with([](ExecutedFile& e) { e.device = 0; })},
        {"changed within a second of its run",
         with([&](ExecutedFile& e) { e.execTime = changed + second - 1; })},
        {"looked up in the agent's view", with([](ExecutedFile& e) { e.view = View::Agent; })},
        {"a link out of its root", with([](ExecutedFile& e) { e.path = "/escape-absolute"; })},
        {"a link up out of its root", with([](ExecutedFile& e) { e.path = "/escape-relative"; })},
        {"a file system of its namespace alone", with([&](ExecutedFile& e) {
             e.path = "/private/p";
             e.device = static_cast<uint64_t>(copied.st_dev);
             e.inode = copied.st_ino;
             e.changeTime = copiedChange;
             e.execTime = copiedChange + 2 * second;
         })},
        {"a FIFO", with([](ExecutedFile& e) { e.path = "/fifo"; })},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(find(c.executed, digest), HashCache::Found::NotHashable);
    }
    // The path leads into a file system whose lookups never answer: nothing, at once.
    const TestSupport::SleepyFileSystem sleepy(pid, jail + "/sleepy", "/sleepy");
    if (sleepy.mounted()) {
        const auto begin = std::chrono::steady_clock::now();
        EXPECT_EQ(find(with([](ExecutedFile& e) { e.path = "/sleepy/p"; }), digest),
                  HashCache::Found::NotHashable);
        EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
    } else {
        std::cout << "no FUSE mount here: a path into one that never answers is not tried\n";
    }
    // The program with the mode `mode`, run two seconds after that change.
    const auto withMode = [&](mode_t mode) {
        EXPECT_EQ(::chmod(program.c_str(), mode), 0);
        EXPECT_EQ(::stat(program.c_str(), &st), 0);
        const uint64_t changedAt = static_cast<uint64_t>(st.st_ctim.tv_sec) * second +
                                   static_cast<uint64_t>(st.st_ctim.tv_nsec);
        return with([&](ExecutedFile& e) {
            e.changeTime = changedAt;
            e.execTime = changedAt + 2 * second;
        });
    };
    // Others may write it.
    EXPECT_EQ(find(withMode(0775), digest), HashCache::Found::NotHashable);
    const ExecutedFile again = withMode(0755);
    EXPECT_EQ(find(again, digest), HashCache::Found::NeedsHash);
    EXPECT_EQ(digest, sha256Of(program));
    // Once the process has ended, nothing, not even from the entry.
    jailed.stop();
    EXPECT_EQ(find(again, digest), HashCache::Found::NotHashable);
}

// A process gone, whose path leads elsewhere by now: its file is found by a handle of its inode
// number and generation through a mount of its device in the agent's own table, and stands only
// for the generation (where the exec gave one), device, inode and change time the exec gave, on
// the file system executed from (through the same mount, one older than the executed mount, or one
// listed before the exec), settled before the exec.
TEST_F(HashCacheTest, AFileNoPathLeadsToIsFoundByWhatItIs) {
    struct statfs kind {};
    ASSERT_EQ(::statfs(dir.path().c_str(), &kind), 0);
    if (!ExecutableProof::handlesByInodeAndGeneration(static_cast<uint64_t>(kind.f_type))) {
        GTEST_SKIP() << "the test folder is on no file system whose files have handles here";
    }
    if (!ExecutableProof::MountTable::agent().followsMountsById()) {
        GTEST_SKIP() << "the kernel does not list mounts by unique id here";
    }
    const std::string program = (dir / "program").string();
    const std::string decoy = (dir / "decoy").string();
    fs::copy_file("/bin/true", program);
    writeFile(decoy, "#!/bin/sh\necho decoy\n");
    const std::string programDigest = sha256Of(program);
    struct stat st {};
    ASSERT_EQ(::stat(program.c_str(), &st), 0);
    uint32_t generation = 0;
    {
        const int fd = ::open(program.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        long version = 0;
        ASSERT_EQ(::ioctl(fd, FS_IOC_GETVERSION, &version), 0);
        ::close(fd);
        generation = static_cast<uint32_t>(version);
    }
    if (generation == 0) {
        GTEST_SKIP() << "the file's generation is 0, which a handle does not check";
    }
    const uint64_t hostMount = uniqueMountIdOf(program);
    ASSERT_NE(hostMount, 0u);
    constexpr uint64_t second = 1'000'000'000;
    const uint64_t changed = changeNsOf(st);
    // A pid no process has; its path names another file by now.
    const ExecutedFile ran{2147483000, st.st_ino, decoy, changed, changed + 2 * second,
                           static_cast<uint64_t>(st.st_dev), abschema::ExecutableView::Agent,
                           true, 0, 0, hostMount + 1, generation};
    auto cache = makeCache();
    std::string digest;
    const auto find = [&](const ExecutedFile& executed) {
        ExecutedFileToHash toHash;
        LinkCheck link;
        digest.clear();
        const HashCache::Found found = findAndBuild(*cache, executed, digest, toHash, link);
        EXPECT_FALSE(link.needed);
        return found;
    };
    EXPECT_EQ(find(ran), HashCache::Found::NeedsHash);
    EXPECT_EQ(digest, programDigest);
    EXPECT_EQ(find(ran), HashCache::Found::Digest);
    EXPECT_EQ(digest, programDigest);
    const auto with = [&](auto change) {
        ExecutedFile executed = ran;
        change(executed);
        return executed;
    };
    EXPECT_EQ(find(with([&](ExecutedFile& e) { e.mountId = hostMount; })),
              HashCache::Found::Digest)
        << "executed through the very mount read through";
    // The table has listed the test's mount by now (the finds above), on the capture's clock: an
    // exec two seconds later is after it, and the table lists the mount still.
    const uint64_t listedBy = ExecHistoryRelay::instance().now();
    EXPECT_EQ(find(with([&](ExecutedFile& e) {
                  e.mountId = hostMount - 1;
                  e.execTime = listedBy + 2 * second;
              })),
              HashCache::Found::Digest)
        << "executed through an older mount, read through one listed before the exec";
    EXPECT_EQ(digest, programDigest);
    // The decoding then checks no generation: the change time alone tells the file.
    EXPECT_EQ(find(with([](ExecutedFile& e) { e.generation = 0; })), HashCache::Found::Digest)
        << "generation not known";
    EXPECT_EQ(digest, programDigest);
    const struct {
        const char* name;
        ExecutedFile executed;
    } refused[] = {
        {"another generation", with([&](ExecutedFile& e) { e.generation = generation + 1; })},
        {"executed mount not known", with([](ExecutedFile& e) { e.mountId = 0; })},
        {"another device", with([](ExecutedFile& e) { e.device = ~e.device; })},
        // Neither the program's inode nor the decoy's, which the path leads to: the decoy is
        // often the next inode, made in the same clock tick, and is then rightly found by path.
        {"another inode", with([&](ExecutedFile& e) {
             struct stat other {};
             EXPECT_EQ(::stat(decoy.c_str(), &other), 0);
             do {
                 ++e.inode;
             } while (e.inode == static_cast<uint64_t>(other.st_ino));
         })},
        {"another change time", with([](ExecutedFile& e) { e.changeTime += 1; })},
        {"changed within a second of its run",
         with([&](ExecutedFile& e) { e.execTime = changed + second - 1; })},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(find(c.executed), HashCache::Found::NotHashable);
        EXPECT_NE(digest, programDigest);
        // With no generation to check, the rest still decides.
        if (c.executed.generation == generation) {
            ExecutedFile noGeneration = c.executed;
            noGeneration.generation = 0;
            EXPECT_EQ(find(noGeneration), HashCache::Found::NotHashable) << "generation 0";
            EXPECT_NE(digest, programDigest);
        }
    }
    // Others may write it: its file system's kind is proven, the file is not root's alone.
    ASSERT_EQ(::chmod(program.c_str(), 0757), 0);
    ASSERT_EQ(::stat(program.c_str(), &st), 0);
    EXPECT_EQ(find(with([&](ExecutedFile& e) {
                  e.changeTime = changeNsOf(st);
                  e.execTime = changeNsOf(st) + 2 * second;
              })),
              HashCache::Found::NeedsHash)
        << "a host file system's file is judged by its kind, as by path";
}

// Only file systems whose handles the kernel lays out by inode number and generation, and
// whose decoding checks the generation, are asked for a file by handle.
TEST(HashCacheHandles, OnlyTheExtFileSystemsGiveHandles) {
    EXPECT_TRUE(ExecutableProof::handlesByInodeAndGeneration(0xEF53));
    for (const uint64_t other : {0x01021994ULL /* tmpfs */, 0x9123683EULL /* btrfs */,
                                 0x58465342ULL /* xfs */, 0x794C7630ULL /* overlay */,
                                 0x65735546ULL /* fuse */, 0x73717368ULL /* squashfs */, 0ULL}) {
        EXPECT_FALSE(ExecutableProof::handlesByInodeAndGeneration(other)) << std::hex << other;
    }
}

// A file above the size limit is not read at all, however little room it takes.
TEST_F(HashCacheTest, AFileAboveTheSizeLimitIsNotHashed) {
    const std::string sparse = (dir / "sparse").string();
    writeFile(sparse,
              "\x7f"
              "ELF");
    ASSERT_EQ(::truncate(sparse.c_str(), off_t{64} << 30), 0);
    const std::string small = (dir / "small").string();
    writeFile(small, std::string(4096, 'x'));
    HashCache cache(clock, true, HashCacheLimits{4096, 16});
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_FALSE(cache.lookup(sparse, FileHashType::SHA256, nullptr));
    EXPECT_FALSE(cache.build(sparse, FileHashType::SHA256, nullptr));
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(2));
    EXPECT_EQ(cache.getStatistics().misses, 0u);
    EXPECT_EQ(cache.getStatistics().computations, 0u);
    EXPECT_TRUE(cache.lookup(small, FileHashType::SHA256, nullptr)) << "at the limit is hashed";
}

// One file under thousands of paths is one entry; many files keep only the most recently used.
TEST_F(HashCacheTest, TheCacheKeepsItsMostRecentlyUsedEntriesOnly) {
    const std::string path = (dir / "exe").string();
    writeFile(path, "content");
    HashCache cache(clock, true, HashCacheLimits{1 << 20, 4});
    for (int i = 0; i < 2000; ++i) {
        const std::string link =
            (dir / ("link-" + std::string(200, 'x') + std::to_string(i))).string();
        fs::create_hard_link(path, link);
        ASSERT_TRUE(cache.lookup(link, FileHashType::SHA256, nullptr));
    }
    EXPECT_EQ(cache.getStatistics().entries, 1u);

    std::vector<std::string> files;
    for (int i = 0; i < 6; ++i) {
        files.push_back((dir / ("file" + std::to_string(i))).string());
        writeFile(files.back(), "file " + std::to_string(i));
    }
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(cache.lookup(files[i], FileHashType::SHA256, nullptr));
    }
    clock.advanceSeconds(1);
    ASSERT_TRUE(cache.lookup(path, FileHashType::SHA256, nullptr));  // used again
    const uint64_t computed = cache.getStatistics().computations;
    ASSERT_TRUE(cache.lookup(files[3], FileHashType::SHA256, nullptr));  // files[0] goes
    EXPECT_EQ(cache.getStatistics().entries, 4u);
    clock.advanceSeconds(1);
    for (const std::string& kept : {path, files[1], files[2], files[3]}) {
        ASSERT_TRUE(cache.lookup(kept, FileHashType::SHA256, nullptr));
    }
    EXPECT_EQ(cache.getStatistics().computations, computed + 1);
    ASSERT_TRUE(cache.lookup(files[0], FileHashType::SHA256, nullptr));
    EXPECT_EQ(cache.getStatistics().computations, computed + 2);
    EXPECT_EQ(cache.getStatistics().entries, 4u);
}

TEST_F(HashCacheTest, AHardLinkFindsTheEntryOfItsFile) {
    const std::string path = (dir / "exe").string();
    const std::string link = (dir / "link").string();
    writeFile(path, "content");
    fs::create_hard_link(path, link);
    auto cache = makeCache();
    ASSERT_TRUE(lookup(*cache, path));
    clock.advanceSeconds(1);
    const auto viaLink = lookup(*cache, link);
    ASSERT_TRUE(viaLink);
    EXPECT_EQ(viaLink->path, path);
    EXPECT_EQ(cache->getStatistics().hits, 1u);
}

TEST_F(HashCacheTest, AnEntryOfAnotherDigestTypeIsNotServed) {
    const std::string path = (dir / "exe").string();
    writeFile(path, "abc");
    auto cache = makeCache();
    ASSERT_TRUE(lookup(*cache, path, FileHashType::SHA256));
    clock.advanceSeconds(1);
    const auto md5 = lookup(*cache, path, FileHashType::MD5);
    ASSERT_TRUE(md5);
    EXPECT_EQ(md5->hexDigest, "900150983cd24fb0d6963f7d28e17f72");
}

TEST_F(HashCacheTest, WithoutSamplingAnEntryIsTrustedForTwoHours) {
    const std::string path = (dir / "exe").string();
    writeFile(path, "content");
    auto cache = makeCache(false);
    ASSERT_TRUE(lookup(*cache, path));
    for (int64_t at : {1100, 1000 + 7200}) {
        setNow(at);
        ASSERT_TRUE(lookup(*cache, path));
    }
    EXPECT_EQ(cache->getStatistics().computations, 1u);
    // The first full check after the two hours: a minute after the last one.
    setNow(1000 + 7200 + 60);
    ASSERT_TRUE(lookup(*cache, path));
    EXPECT_EQ(cache->getStatistics().computations, 2u);
    EXPECT_EQ(cache->getStatistics().invalidations, 1u);
}

// A header field that the kernel ignores, or an entry point outside the code, spoils only the
// sample that re-checks the entry; the digest and the entropy are the file's all the same.
TEST_F(HashCacheTest, AnElfFileWhoseSampleFailsKeepsItsDigest) {
    struct Case {
        const char* name;
        uint32_t segmentFlags;
        uint16_t headerSize;
        int code;
    } cases[] = {
        {"no executable code at the entry point", 4, 64, 126},
        {"header size field zero", 5, 0, 22},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> image(0x2000, 0x90);
        const uint8_t header[64] = {0x7F, 'E', 'L', 'F', 2, 1, 1};
        std::memcpy(image.data(), header, sizeof(header));
        auto put = [&](std::size_t at, uint64_t value, int width) {
            for (int i = 0; i < width; ++i)
                image[at + i] = static_cast<uint8_t>(value >> (8 * i));
        };
        put(24, 0x400100, 8);  // entry
        put(32, 64, 8);        // program headers
        put(52, c.headerSize, 2);
        put(54, 56, 2);
        put(56, 1, 2);
        put(64, 1, 4);  // loadable
        put(68, c.segmentFlags, 4);
        put(64 + 16, 0x400000, 8);
        put(64 + 32, 0x2000, 8);
        put(64 + 40, 0x2000, 8);
        const std::string path = (dir / "odd").string();
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(image.data()),
                   static_cast<std::streamsize>(image.size()));

        auto cache = makeCache();
        setNow(1000);
        double entropy = 0.0;
        std::optional<HashCacheEntry> built;
        const auto lines = TestSupport::logLinesOf([&] {
            HashCache quiet(clock);
            quiet.lookup(path, FileHashType::SHA256, nullptr);
        });
        built = cache->lookup(path, FileHashType::SHA256, &entropy);
        ASSERT_TRUE(built);
        EXPECT_EQ(built->hexDigest, sha256Of(path));
        EXPECT_DOUBLE_EQ(entropy, entropyOf(path));
        EXPECT_EQ(built->sampleLength, 0u);
        ASSERT_TRUE(lines);
        EXPECT_NE(lines->find("08 96e5:393 " + std::to_string(c.code) + "  " + path),
                  std::string::npos)
            << *lines;

        // Re-checked without a sample: served on, hashed again two hours after its build.
        setNow(1100);
        ASSERT_TRUE(lookup(*cache, path));
        EXPECT_EQ(cache->getStatistics().computations, 1u);
        setNow(1000 + 7201);
        ASSERT_TRUE(lookup(*cache, path));
        EXPECT_EQ(cache->getStatistics().computations, 2u);
    }
}

TEST_F(HashCacheTest, PathsThatAreNotRegularFilesGiveNothingWithoutBlocking) {
    const std::string fifo = (dir / "fifo").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string failure = TestSupport::runInChildProcess(
        [&]() -> std::string {
            HashCache cache(clock);
            for (const std::string& path : {fifo, std::string("/dev/zero"), dir.path().string(),
                                            (dir / "missing").string()}) {
                double entropy = 5.0;
                if (cache.lookup(path, FileHashType::SHA256, &entropy) || entropy != 5.0) {
                    return path + " gave a result";
                }
            }
            const HashCacheStatistics stats = cache.getStatistics();
            return stats.misses == 0 && stats.entries == 0 ? "" : "counted a lookup";
        },
        std::chrono::seconds(20));
    EXPECT_EQ(failure, "");
}

TEST(HashFileCached, GivesDigestAndEntropyOfTheProcessWideCache) {
    double entropy = 0.0;
    const auto digest = FSUtils::hashFileCached("/bin/true", FileHashType::SHA256, entropy);
    ASSERT_TRUE(digest);
    EXPECT_EQ(*digest, sha256Of("/bin/true"));
    EXPECT_DOUBLE_EQ(entropy, entropyOf("/bin/true"));

    double untouched = 3.0;
    EXPECT_FALSE(FSUtils::hashFileCached("/nonexistent/ombrel", FileHashType::SHA256, untouched));
    EXPECT_EQ(untouched, 3.0);
}

}  // namespace
