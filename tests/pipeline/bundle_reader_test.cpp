/*
 * Builds bundles in memory in the layout BundleReader expects and checks how it judges them. An
 * item is a FramePrefix followed by its payload. Items are joined and compressed as one LZ4 frame
 * through a Compressor listener, and the frame is put behind a BundleFilePrefix giving its size
 * and bundle type. The tests then break single bytes or lengths at each layer. They check that
 * decode names the first defect, that recoverItems keeps the whole items ahead of the damage, that
 * readFile compares the count in the file name with the items, and that the dump tool prints and
 * fails the same way.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "pipeline/bundle/bundle_file_prefix.h"
#include "pipeline/bundle/bundle_reader.h"
#include "pipeline/compress/lz4_compressor.h"
#include "records/wire_kinds.h"
#include "schemas/frame_prefix.h"
#include "telemetry/telemetry.pb.h"
#include "tests/support/temp_dir.h"
#include "tests/support/temp_install_root.h"

namespace {

namespace fs = std::filesystem;
namespace Kind = Wire::RecordKind;
namespace Bundle = Wire::BundleType;

struct Collector final : Compressor::Listener {
    std::string bytes;
    void onCompressedData(const char* data, std::size_t length) override {
        bytes.append(data, length);
    }
};

// Returns the whole LZ4 frame for `content`, gathered piecewise by the Collector between begin and
// end; its closing end mark is the last 4 bytes, which the cut-short case below removes.
std::string lz4Frame(const std::string& content) {
    Collector out;
    auto compressor = LZ4Compressor::create(&out, 1);
    std::string error;
    compressor->begin(error);
    compressor->write(content.data(), content.size());
    compressor->end();
    return out.bytes;
}

// Puts a FramePrefix of the payload's size and `type` in front, so a 3-byte payload makes an
// 11-byte item.
std::string item(uint16_t type, const std::string& payload) {
    const auto prefix = FramePrefix::make(static_cast<uint32_t>(payload.size()), type);
    return std::string(prefix.begin(), prefix.end()) + payload;
}

std::string bundleOf(uint16_t bundleType, const std::string& frame) {
    const auto prefix = BundleFilePrefix::make(static_cast<uint32_t>(frame.size()), bundleType);
    return std::string(prefix.begin(), prefix.end()) + frame;
}

std::string telemetryBundle(const std::string& frame) {
    return bundleOf(Bundle::kTelemetry, frame);
}

std::string statusBundle(const std::string& frame) { return bundleOf(Bundle::kStatus, frame); }

std::string fileModPayload(const std::string& path) {
    telem::FileModEvent event;
    event.add_batch()->set_filepath(path);
    return event.SerializeAsString();
}

std::string statusPayload() {
    telem::IsolationStatusEvent event;
    event.set_request_id("r1");
    return event.SerializeAsString();
}

// A file-mod item followed by an empty log item, which is its 8-byte prefix alone; kGoodBundle
// wraps both and is the base the broken cases alter.
const std::string kTwoItems =
    item(Kind::kFileMod, fileModPayload("/tmp/x")) + item(Kind::kLogMessage, "");
const std::string kGoodBundle = telemetryBundle(lz4Frame(kTwoItems));

std::string withByte(std::string bytes, std::size_t index, char value) {
    bytes[index] = value;
    return bytes;
}

TEST(BundleReader, DecodeAcceptsWellFormedBundlesAndNamesTheFirstDefect) {
    const std::string goodFrame = lz4Frame(kTwoItems);
    std::string badVersion = item(Kind::kFileMod, "abc");
    // Byte 6 of a frame prefix is its version, which must be 1.
    badVersion[6] = 2;
    struct Case {
        const char* name;
        std::string bytes;
        const char* error;  // a part of the message; null when the bundle checks out
    };
    // Each case breaks one layer: the file prefix, the LZ4 frame, the item prefixes, or the rule
    // on item counts per bundle type. Raising byte 0 raises the low byte of the stated length, so
    // it no longer matches the frame's size.
    const Case cases[] = {
        {"telemetry bundle", kGoodBundle, nullptr},
        {"status bundle", statusBundle(lz4Frame(item(Kind::kIsolationStatus, statusPayload()))),
         nullptr},
        {"shorter than its prefix", "\x01\x02\x03", "shorter than the file prefix"},
        {"prefix length off by one",
         withByte(kGoodBundle, 0, static_cast<char>(kGoodBundle[0] + 1)), "prefix length"},
        {"wrong marker bytes", withByte(kGoodBundle, 7, 4), "bad file prefix"},
        {"unknown bundle type", withByte(kGoodBundle, 4, 3), "unknown bundle type"},
        {"no LZ4 frame", telemetryBundle(std::string(32, '\0')), "not an LZ4 frame"},
        {"frame without its end mark", telemetryBundle(goodFrame.substr(0, goodFrame.size() - 4)),
         "LZ4 frame"},
        {"bytes after the end mark", telemetryBundle(goodFrame + "zz"), "after the end"},
        {"item longer than the content",
         telemetryBundle(lz4Frame(item(Kind::kFileMod, "abc").substr(0, 10))), "runs past the end"},
        {"item prefix cut short", telemetryBundle(lz4Frame(kTwoItems + "\x01\x00")), "cut short"},
        {"item prefix of another version", telemetryBundle(lz4Frame(badVersion)),
         "bad item prefix"},
        {"empty telemetry bundle", telemetryBundle(lz4Frame("")), "0 items"},
        {"status bundle of two items",
         statusBundle(lz4Frame(item(Kind::kIsolationStatus, statusPayload()) +
                               item(Kind::kUpgradeStatus, ""))),
         "exactly one"},
        {"status item in a telemetry bundle",
         telemetryBundle(lz4Frame(item(Kind::kFileMod, "") + item(Kind::kUpgradeStatus, ""))),
         "status item of kind 18"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BundleContents contents;
        const Result result = BundleReader::decode(c.bytes, contents);
        if (c.error == nullptr) {
            EXPECT_TRUE(result.ok()) << result.message;
        } else {
            EXPECT_FALSE(result.ok());
            EXPECT_NE(result.message.find(c.error), std::string::npos) << result.message;
        }
    }

    BundleContents contents;
    ASSERT_TRUE(BundleReader::decode(kGoodBundle, contents).ok());
    EXPECT_EQ(contents.bundleType, Bundle::kTelemetry);
    ASSERT_EQ(contents.items.size(), 2u);
    EXPECT_EQ(contents.items[0].type, Kind::kFileMod);
    EXPECT_EQ(contents.items[0].bytes, fileModPayload("/tmp/x"));
    EXPECT_EQ(contents.items[1].type, Kind::kLogMessage);
    EXPECT_TRUE(contents.items[1].bytes.empty());
}

TEST(BundleReader, RecoveryKeepsTheWholeItemsBeforeTheFirstDamagedOne) {
    const std::string good = item(Kind::kLogMessage, "a");
    // Both bad items keep a whole, correctly sized prefix; only the version byte (6) or the flags
    // byte (7) differs, and either one stops recovery there.
    std::string otherVersion = item(Kind::kLogMessage, "b");
    otherVersion[6] = 2;
    std::string withFlags = item(Kind::kLogMessage, "c");
    withFlags[7] = 1;
    struct Case {
        const char* name;
        std::string content;
        std::size_t items;
        bool ok;
    };
    // Recovery reports failure whenever it stopped early, yet keeps every item before the damage;
    // in the last case the 8-byte prefix of "a" claims one payload byte and none follows.
    const Case cases[] = {
        {"every item whole", good + good, 2, true},
        {"an item of another version", good + otherVersion + good, 1, false},
        {"an item with flags", good + withFlags + good, 1, false},
        {"a last item cut short", good + good.substr(0, good.size() - 1), 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<BundleItem> items;
        const Result result = BundleReader::recoverItems(telemetryBundle(lz4Frame(c.content)), items);
        EXPECT_EQ(result.ok(), c.ok) << result.message;
        ASSERT_EQ(items.size(), c.items);
        for (const BundleItem& taken : items) {
            EXPECT_EQ(taken.type, Kind::kLogMessage);
            EXPECT_EQ(taken.bytes, "a");
        }
    }
}

TEST(BundleReader, ReadFileChecksTheCountInTheName) {
    TestSupport::TempDir dir;
    struct Case {
        const char* name;
        std::optional<uint64_t> count;
        bool ok;
    };
    // The count after the underscore must equal the item count, 2 here; a name with no count still
    // reads, leaving countInName empty.
    const Case cases[] = {
        {"AT1700000000005_2.dat", 2, true},
        {"AT1700000000005_3.dat", 3, false},
        {"AT1700000000005.dat_", std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir / c.name;
        TestSupport::writeWholeFile(path, kGoodBundle);
        BundleContents contents;
        const Result result = BundleReader::readFile(path.string(), contents);
        EXPECT_EQ(result.ok(), c.ok) << result.message;
        EXPECT_EQ(contents.countInName, c.count);
        // The items are read even when the count disagrees.
        EXPECT_EQ(contents.items.size(), 2u);
    }
    BundleContents contents;
    EXPECT_FALSE(BundleReader::readFile((dir / "missing_1.dat").string(), contents).ok());

    // The count comes from the file name alone, so the underscore in the directory x_y plays no
    // part; 17000000000000000000 still fits in 64 bits.
    EXPECT_EQ(BundleReader::countInName("/var/x_y/AT1_5000.dat"), 5000u);
    EXPECT_EQ(BundleReader::countInName("/var/AT1_17000000000000000000.dat"),
              17000000000000000000u);
    // 18446744073709551616 is 2 to the 64th, one past the largest uint64_t.
    EXPECT_EQ(BundleReader::countInName("/var/AT1_18446744073709551616.dat"), std::nullopt)
        << "a count past 64 bits is refused, not wrapped";
    // The only underscore lies in the directory, so the file name has no count.
    EXPECT_EQ(BundleReader::countInName("/var/x_1/AT1.dat_"), std::nullopt);
    EXPECT_EQ(BundleReader::countInName("/var/AT1_.dat"), std::nullopt);
    EXPECT_EQ(BundleReader::countInName("/var/AT1_1x.dat"), std::nullopt);
}

TEST(BundleReader, DumpProgramPrintsItemsAsTextAndFailsOnABrokenFile) {
    const fs::path agent = TestSupport::builtAgentProgram();
    const fs::path dump = agent.parent_path() / "tools" / "ombrel-bundle-dump";
    // The tool is looked for in tools/ beside the built agent; without either, the test is
    // skipped, not failed.
    if (agent.empty() || !fs::exists(dump)) {
        GTEST_SKIP() << "ombrel-bundle-dump is not built next to the agent program";
    }
    TestSupport::TempDir dir;
    const fs::path good = dir / "AT1700000000005_2.dat";
    const fs::path broken = dir / "AT1700000000006_2.dat";
    TestSupport::writeWholeFile(good, kGoodBundle);
    // Dropping the last byte leaves fewer bytes than the file prefix's length states, which is the
    // defect the tool must report.
    TestSupport::writeWholeFile(broken, kGoodBundle.substr(0, kGoodBundle.size() - 1));

    auto run = [&](const fs::path& file, std::string& output) {
        // 2>&1 folds the tool's error stream into the captured text, so its error message can be
        // matched.
        const std::string command = dump.string() + " " + file.string() + " 2>&1";
        FILE* pipe = popen(command.c_str(), "r");
        char buffer[4096];
        std::size_t got = 0;
        while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
            output.append(buffer, got);
        }
        const int status = pclose(pipe);
        // A run ended by a signal gives -1, which no exit code can match.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    std::string output;
    EXPECT_EQ(run(good, output), 0) << output;
    EXPECT_NE(output.find("item 1: kind 5 telem.FileModEvent"), std::string::npos) << output;
    EXPECT_NE(output.find("filepath: \"/tmp/x\""), std::string::npos) << output;
    // Kinds 5 and 13 are those of kFileMod and kLogMessage, the two items of kGoodBundle.
    EXPECT_NE(output.find("item 2: kind 13 telem.LogMessage"), std::string::npos) << output;

    output.clear();
    EXPECT_EQ(run(broken, output), 1) << output;
    EXPECT_NE(output.find("prefix length"), std::string::npos) << output;
}

}  // namespace
