/*
 * Tests for loading a base configuration file and an optional override file into a ConfigProps
 * store through Agent::loadConfig, and for the helpers around it. Each test writes files into a
 * fresh temporary directory, loads them into the fixture's store, and then checks the store's
 * values, its kept raw texts and the load's Result. Log output is checked by running the same load
 * again in a child through TestSupport::logLinesOf. The assertions on the store therefore come
 * only from the in-process call. The last test runs a reader thread against repeated reloads of
 * one store.
 */
#include "core/config/config_loader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/config/config_observer_manager_impl.h"
#include "tests/support/child_log_capture.h"
#include "tests/support/temp_dir.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

class ConfigLoaderTest : public ::testing::Test {
protected:
    // Binary mode and trunc make the file hold exactly these bytes, which the size-limit test
    // relies on when it compares the file's size with text.size().
    static void write(const std::string& path, const std::string& text) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    }

    // The "<absent>" default lets a test tell a missing key apart from any text the store could
    // hold.
    std::string value(const std::string& key) const {
        return Agent::getConfigString(store_, key, "<absent>");
    }

    // Tests that load the base file alone pass an empty overridePath.
    Result load(std::string_view base, std::string_view overridePath) {
        return Agent::loadConfig(base, overridePath, store_);
    }

    // The lines that one load logs, made in a child; each test checks the load's result apart.
    std::optional<std::string> logOfLoad(std::string_view base, std::string_view overridePath) {
        return TestSupport::logLinesOf([&] { (void)load(base, overridePath); });
    }

    // observers_ is declared before store_ because store_ is built from it, and members are built
    // in declaration order.
    Agent::ConfigObserverManagerImpl observers_;
    ConfigProps store_{observers_};
    TestSupport::TempDir dir_;
    // dir_ is declared before both paths for the same reason: they are built from it.
    const std::string base_ = (dir_ / "agent.conf").string();
    const std::string override_ = (dir_ / "vlct_agent.json").string();
};

TEST_F(ConfigLoaderTest, OverrideSetsOnlyPermittedKeys) {
    write(base_, R"({"logging.levels":"W","tier":"high","keep":1})");
    write(override_, R"({"logging.levels":"D","tier":"low","LOGGING.LEVELS":"T",)"
                     R"("diagnostics.interval":"60","comms.debug_audit_sent":true})");
    ASSERT_EQ(load(base_, override_).code, 0);

    // The override's 'logging.levels' wins over the base's. The override's 'tier' is refused, so
    // the base's "high" stays. The upper-case copy of the key is refused too, so permission is
    // case-sensitive. A JSON true reads back as "1".
    EXPECT_EQ(value("logging.levels"), "D");
    EXPECT_EQ(value("tier"), "high");
    EXPECT_EQ(value("keep"), "1");
    EXPECT_EQ(value("diagnostics.interval"), "60");
    EXPECT_EQ(value("comms.debug_audit_sent"), "1");
    EXPECT_EQ(value("LOGGING.LEVELS"), "<absent>");

    // hasLogLine also checks the line's level letter, here 'W' for each refused key, while
    // HasSubstr only looks for the text.
    const auto log = logOfLoad(base_, override_);
    ASSERT_TRUE(log.has_value());
    EXPECT_THAT(*log, HasSubstr("03 4815:146 3"));
    EXPECT_THAT(*log, HasSubstr("03 4815:167 using 'logging.levels'"));
    EXPECT_TRUE(TestSupport::hasLogLine(*log, 'W', "03 4815:163 not permitted 'tier'")) << *log;
    EXPECT_TRUE(TestSupport::hasLogLine(*log, 'W', "03 4815:163 not permitted 'LOGGING.LEVELS'"))
        << *log;
}

TEST_F(ConfigLoaderTest, PermittedKeysAreExactlyTheSeven) {
    for (const char* key : {"logging.levels", "logging.updater_levels", "comms.debug_audit_sent",
                            "netflow.aggregate.dns", "observers.pcap.enabled", "exit.event.disable",
                            "diagnostics.interval"}) {
        // Permission is an exact match: a change of letter case or a trailing blank is enough to
        // refuse a key, and the empty name is refused.
        EXPECT_TRUE(Agent::isOverridePermitted(key)) << key;
    }
    for (const char* key : {"tier", "dpi.dns.enabled", "Logging.levels", "logging.levels ", ""}) {
        EXPECT_FALSE(Agent::isOverridePermitted(key)) << key;
    }
}

TEST_F(ConfigLoaderTest, FailedLoadLeavesTheStoreAsItWas) {
    write(base_, R"({"tier":"high"})");
    // A good load comes first, so each failing case has a known value and raw text to compare
    // against.
    ASSERT_EQ(load(base_, "").code, 0);
    const std::string goodText = store_.baseText();

    struct Case {
        const char* name;
        std::string content;  // empty: no file at all
        const char* logged;
    };
    const std::vector<Case> cases = {
        {"missing", "", "03 4815:133 not found '"},
        {"invalid JSON", "{\"tier\":", "03 4815:141 -1 \n"},
        {"not an object", "[1]", "03 4815:141 -1 \n"},
        {"too large", "{\"tier\":\"low\",\"pad\":\"" + std::string(40000, 'x') + "\"}",
         "03 4815:141 -1 file too large"},
    };
    for (const Case& c : cases) {
        // Every case reuses one path, so the path is removed first, and a case with empty content
        // leaves the file missing.
        const std::string path = (dir_ / "broken.conf").string();
        std::filesystem::remove(path);
        if (!c.content.empty()) {
            write(path, c.content);
        }
        const Result result = load(path, override_);
        // Every failure gives code -1 with an empty message, keeps the earlier 'tier' and leaves
        // baseText untouched, whatever the reason. Only the log tells the reasons apart.
        EXPECT_EQ(result.code, -1) << c.name;
        EXPECT_EQ(result.message, "") << c.name;
        EXPECT_EQ(value("tier"), "high") << c.name;
        EXPECT_EQ(store_.baseText(), goodText) << c.name;

        const auto log = logOfLoad(path, override_);
        ASSERT_TRUE(log.has_value());
        EXPECT_THAT(*log, HasSubstr(c.logged)) << c.name;
    }
}

TEST_F(ConfigLoaderTest, FileAtTheSizeLimitIsRead) {
    // The limit is 32 KiB, by its figure: a byte more is refused.
    for (const size_t size : {size_t{32768}, size_t{32769}}) {
        // The prefix is 21 bytes, and the closing quote and brace add 2. For 32768 the pad is
        // therefore 32768 - 21 - 2 = 32745 'x's, and the text is exactly 32768 bytes.
        std::string text = R"({"tier":"low","pad":")";
        text += std::string(size - text.size() - 2, 'x') + "\"}";
        ASSERT_EQ(text.size(), size);
        write(base_, text);
        const Result result = load(base_, "");
        // "low" gives tier 1. The 32769-byte case runs after the 32768-byte one, so the 1 it still
        // reads comes from the earlier, good load.
        if (size == 32768) {
            ASSERT_EQ(result.code, 0) << result.message;
            EXPECT_EQ(Agent::getConfigTier(store_), 1);
        } else {
            EXPECT_EQ(result.code, -1);
            EXPECT_EQ(Agent::getConfigTier(store_), 1) << "the store keeps what it held";
        }
    }
}

TEST_F(ConfigLoaderTest, UnusableOverrideIsIgnoredAndLeavesNoOverrideText) {
    write(base_, R"({"logging.levels":"W"})");
    for (const std::string& broken :
         {std::string("{\"logging.levels\":"),
          "{\"logging.levels\":\"D\",\"pad\":\"" + std::string(40000, 'x') + "\"}"}) {
        write(override_, broken);
        // An unusable override, whether unparsable or over the size limit, does not fail the load.
        // The code is still 0, the base's value is used and no override text is kept.
        ASSERT_EQ(load(base_, override_).code, 0);
        EXPECT_EQ(value("logging.levels"), "W");
        EXPECT_EQ(store_.overrideText(), "");
        const auto log = logOfLoad(base_, override_);
        ASSERT_TRUE(log.has_value());
        EXPECT_TRUE(TestSupport::hasLogLine(*log, 'W', "03 4815:156 -1 ")) << *log;
    }
}

TEST_F(ConfigLoaderTest, RawTextsKeepSectionsTheStoreSkips) {
    const std::string baseText = R"({"file_events":{"exclude":["/tmp"]},"tier":"h"})";
    const std::string overrideText = R"({"netflow.aggregate.dns":false})";
    write(base_, baseText);
    write(override_, overrideText);
    // Both raw texts are kept byte for byte, including the nested 'file_events' object that never
    // becomes a store entry. The override's JSON false is read as a bool.
    ASSERT_EQ(load(base_, override_).code, 0);
    EXPECT_EQ(store_.baseText(), baseText);
    EXPECT_EQ(store_.overrideText(), overrideText);
    EXPECT_EQ(value("file_events"), "<absent>");
    EXPECT_FALSE(Agent::getConfigBool(store_, "netflow.aggregate.dns", true));
}

TEST_F(ConfigLoaderTest, EmptyBaseEmptiesTheStoreButKeepsRawTexts) {
    write(base_, R"({"tier":"high"})");
    ASSERT_EQ(load(base_, "").code, 0);
    write(base_, "{}");
    // Loading "{}" succeeds but empties the values, so the tier falls back to 0. The raw base text
    // stays that of the last load that filled the store.
    ASSERT_EQ(load(base_, "").code, 0);
    EXPECT_EQ(value("tier"), "<absent>");
    EXPECT_EQ(Agent::getConfigTier(store_), 0);
    EXPECT_EQ(store_.baseText(), R"({"tier":"high"})");
}

TEST_F(ConfigLoaderTest, OverrideChangeIsAnyDifferenceOfItsBytes) {
    struct Case {
        const char* name;
        const char* stored;   // override text of the last load; nullptr: loaded without override
        const char* current;  // file content now; nullptr: no file
        bool changed;
    };
    const std::vector<Case> cases = {
        {"same text", R"({"logging.levels":"d"})", R"({"logging.levels":"d"})", false},
        // A level letter's case is its meaning: "3:d" is info, "3:D" debug.
        {"level letter case", R"({"logging.levels":"3:d"})", R"({"logging.levels":"3:D"})", true},
        {"key letter case", R"({"logging.levels":"d"})", R"({"LOGGING.levels":"d"})", true},
        {"added blank", R"({"logging.levels":"d"})", R"({"logging.levels":"d"} )", true},
        {"other value", R"({"logging.levels":"d"})", R"({"logging.levels":"t"})", true},
        {"file gone", R"({"logging.levels":"d"})", nullptr, true},
        {"new file", nullptr, R"({"logging.levels":"d"})", true},
        {"empty file, nothing stored", nullptr, "", false},
        // An override that did not parse leaves no stored text, so it counts as changed each time.
        {"unparsable override", "{", "{", true},
    };
    write(base_, R"({"tier":"h"})");
    // Each case first loads, with or without the override, to set the stored text. It then
    // rewrites or removes the file, so overrideConfigChanged compares the stored text against the
    // file's current bytes.
    for (const Case& c : cases) {
        std::filesystem::remove(override_);
        if (c.stored != nullptr) {
            write(override_, c.stored);
        }
        // An empty path loads without an override, so the nullptr cases start with no stored
        // override text.
        ASSERT_EQ(load(base_, c.stored != nullptr ? override_ : "").code, 0);
        std::filesystem::remove(override_);
        if (c.current != nullptr) {
            write(override_, c.current);
        }
        EXPECT_EQ(Agent::overrideConfigChanged(override_, store_), c.changed) << c.name;
    }
}

TEST_F(ConfigLoaderTest, OversizedOverrideIsReportedAndNotSeenAsChanged) {
    write(base_, R"({"tier":"h"})");
    ASSERT_EQ(load(base_, "").code, 0);
    write(override_, "{\"pad\":\"" + std::string(40000, 'x') + "\"}");
    // An override over the size limit is not reported as changed. The refusal shows only in the
    // log line checked below.
    EXPECT_FALSE(Agent::overrideConfigChanged(override_, store_));
    // Only the log line is wanted from the child; the answer was checked just above.
    const auto log =
        TestSupport::logLinesOf([&] { (void)Agent::overrideConfigChanged(override_, store_); });
    ASSERT_TRUE(log.has_value());
    EXPECT_THAT(*log, HasSubstr("01 4815:364 -1 file too large"));
}

TEST_F(ConfigLoaderTest, ReaderNeverSeesAnEmptyStoreDuringReloads) {
    write(base_, R"({"tier":"high","logging.levels":"W"})");
    write(override_, R"({"logging.levels":"D"})");
    ASSERT_EQ(load(base_, override_).code, 0);

    std::atomic<bool> done{false};
    std::atomic<int> misses{0};
    std::thread reader([&] {
        while (!done.load()) {
            // "high" gives tier 7. Any other value seen, including 0 from an emptied store, counts
            // as a miss. Each reload must therefore swap the content with no moment in which a
            // reader sees it empty.
            if (Agent::getConfigTier(store_) != 7) {
                ++misses;
            }
        }
    });
    // 300 reloads give the reader many chances to read between the steps of one reload.
    for (int i = 0; i < 300; ++i) {
        EXPECT_TRUE(load(base_, override_).ok());
    }
    done = true;
    reader.join();
    EXPECT_EQ(misses.load(), 0);
}

}  // namespace
