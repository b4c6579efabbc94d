#include "core/config/log_level_config.h"

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/config/config_loader.h"
#include "core/config/config_observer_manager_impl.h"
#include "core/config/config_props.h"
#include "core/logging/log_levels.h"
#include "tests/support/temp_dir.h"

namespace {

using Levels = std::array<int, Agent::kLogComponentCount>;

Levels allAt(int level) {
    Levels levels;
    levels.fill(level);
    return levels;
}

// The thresholds are process-wide: every test starts from warning and puts back what it found.
class LogLevelConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = Agent::getComponentLevels();
        Agent::setAllComponentLevels(3);
    }
    void TearDown() override {
        for (unsigned c = 0; c < Agent::kLogComponentCount; ++c) {
            Agent::detail::gLogThresholds[c].store(saved_[c]);
        }
    }
    void loadBase(const std::string& text) {
        std::ofstream(base_, std::ios::trunc) << text;
        ASSERT_EQ(Agent::loadConfig(base_, "", store_).code, 0);
    }

    Levels saved_{};
    Agent::ConfigObserverManagerImpl observers_;
    ConfigProps store_{observers_};
    TestSupport::TempDir dir_;
    const std::string base_ = (dir_ / "agent.conf").string();
};

TEST_F(LogLevelConfigTest, AppliesEveryFormOfTheValue) {
    struct Case {
        const char* value;  // nullptr: key absent
        Levels expected;
    };
    // Every case starts from critical, so that a value that leaves the table alone differs from
    // every value that sets a level; a two-character value is a list, applied by its items.
    Levels list = allAt(5);
    list[3] = 1;
    list[16] = 0;
    list[5] = 4;
    const std::vector<Case> cases = {
        {nullptr, allAt(5)}, {"", allAt(5)},  {"t", allAt(0)}, {"T", allAt(0)},
        {"D", allAt(1)},     {"d", allAt(1)}, {"i", allAt(2)}, {"I", allAt(2)},
        {"E", allAt(4)},     {"e", allAt(4)}, {"w", allAt(3)}, {"W", allAt(3)},
        {"x", allAt(3)},     {"7", allAt(3)}, {"DE", allAt(5)}, {"3:D,16:T,5:E", list},
    };
    for (const Case& c : cases) {
        Agent::setAllComponentLevels(1);
        ConfigProps::Map entries;
        if (c.value != nullptr) {
            entries["logging.levels"] = ConfigValue::ofText(c.value);
        }
        store_.replace(entries, "", "");
        Agent::applyLogLevels(store_);
        EXPECT_EQ(Agent::getComponentLevels(), c.expected)
            << (c.value != nullptr ? c.value : "(absent)");
    }
}

TEST_F(LogLevelConfigTest, NotifierReappliesAfterEveryLoad) {
    observers_.add(std::make_shared<LogConfigNotifier>(store_));

    loadBase(R"({"logging.levels":"3:D"})");
    EXPECT_EQ(Agent::getComponentLevels()[3], 1);
    EXPECT_EQ(Agent::getComponentLevels()[4], 3);

    // A configuration without the key leaves the thresholds where they are.
    loadBase(R"({"tier":"h"})");
    EXPECT_EQ(Agent::getComponentLevels()[3], 1);

    loadBase(R"({"logging.levels":"e"})");
    EXPECT_EQ(Agent::getComponentLevels(), allAt(4));
}

}  // namespace
