/*
 * Tests the process-wide table of per-component log thresholds: the "component:letter" list
 * parser, the verbosity setter, the shouldLog check, and the fixed number of each component. The
 * fixture saves the table before each test and restores it entry by entry afterwards, so tests may
 * change it freely. Expected tables are built as all-warning with a few entries overridden, and
 * each is compared whole against getComponentLevels().
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "core/logging/log_levels.h"

namespace {

// The table is process-wide: every test starts from all-warning and puts the old table back.
class LogLevelsTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = Agent::getComponentLevels();
        // setAllComponentLevels takes a verbosity, not a threshold; verbosity 3 happens to give
        // threshold 3, as VerbositySetsEveryThreshold shows.
        Agent::setAllComponentLevels(3);
    }
    void TearDown() override {
        for (unsigned i = 0; i < Agent::kLogComponentCount; ++i) {
            // The saved values are thresholds, while the setters take a verbosity or a letter, so
            // they are written straight back into the array.
            Agent::detail::gLogThresholds[i].store(saved_[i]);
        }
    }

    // Every entry is warning (3) except those named.
    static std::array<int, Agent::kLogComponentCount> warningExcept(
        std::map<unsigned, int> changed) {
        std::array<int, Agent::kLogComponentCount> expected{};
        expected.fill(3);
        for (const auto& [component, level] : changed) {
            expected[component] = level;
        }
        return expected;
    }

private:
    std::array<int, Agent::kLogComponentCount> saved_{};
};

struct ListCase {
    std::string text;
    bool result;
    std::map<unsigned, int> changed;
};

TEST_F(LogLevelsTest, ListFormSetsNamedComponentsAndSkipsMalformedItems) {
    // The cases map T to 0, D to 1, E to 4 and any other letter, lower case included, to 2. Items
    // whose component is missing, out of 0..63 or too large to read are skipped, and the call
    // still returns true. A leading space or sign and trailing characters after the number are
    // accepted, so "5x" reads as 5. Only "4" and the empty text return false here.
    const ListCase cases[] = {
        {"3:D,16:T", true, {{3, 1}, {16, 0}}},
        {"3:d", true, {{3, 2}}},      // lower case is not debug
        {"3:Debug", true, {{3, 1}}},  // only the first letter counts
        {"3:X", true, {{3, 2}}},
        {"3:", true, {}},
        {"DE", true, {}},
        {"3:D", true, {{3, 1}}},
        {"12:,5:E", true, {{5, 4}}},  // an item with nothing after its colon is skipped
        {" 5:E", true, {{5, 4}}},
        {"5x:E", true, {{5, 4}}},
        {"+7:T", true, {{7, 0}}},
        {"x:E,:E,5,99999999999:E", true, {}},
        {"64:E,-1:E,63:T", true, {{63, 0}}},
        {"0:T", true, {{0, 0}}},  // the lowest component is one like the others
        {"1:D,,2:T", true, {{1, 1}, {2, 0}}},
        {"3:D,3:E", true, {{3, 4}}},  // the later item wins
        {"4", false, {}},
        {"", false, {}},
    };
    for (const ListCase& c : cases) {
        // A parse changes only the components it names, so each case starts again from
        // all-warning.
        Agent::setAllComponentLevels(3);
        EXPECT_EQ(Agent::parseLogLevels(c.text), c.result) << "'" << c.text << "'";
        EXPECT_EQ(Agent::getComponentLevels(), warningExcept(c.changed)) << "'" << c.text << "'";
    }
}

TEST_F(LogLevelsTest, ListFormLeavesUnnamedComponentsAsTheyWere) {
    // Verbosity 6 puts every threshold at 0, so untouched neighbours reading 0 show the list form
    // left them alone.
    Agent::setAllComponentLevels(6);
    ASSERT_TRUE(Agent::parseLogLevels("9:E"));
    const auto levels = Agent::getComponentLevels();
    EXPECT_EQ(levels[9], 4);
    EXPECT_EQ(levels[8], 0);
    EXPECT_EQ(levels[10], 0);
}

TEST_F(LogLevelsTest, VerbositySetsEveryThreshold) {
    // Each pair is a verbosity and the threshold it gives: 6 minus the verbosity for 1..6. Values
    // 0, -1 and 7 fall back to 3.
    const std::pair<int, int> cases[] = {{1, 5}, {2, 4}, {3, 3},  {4, 2}, {5, 1},
                                         {6, 0}, {0, 3}, {-1, 3}, {7, 3}};
    for (const auto& [verbosity, level] : cases) {
        Agent::setAllComponentLevels(verbosity);
        std::array<int, Agent::kLogComponentCount> expected{};
        expected.fill(level);
        EXPECT_EQ(Agent::getComponentLevels(), expected) << "verbosity " << verbosity;
    }
}

TEST_F(LogLevelsTest, ShouldLogComparesLetterWithComponentThreshold) {
    ASSERT_TRUE(Agent::setComponentLevel(0, 'T'));
    ASSERT_TRUE(Agent::setComponentLevel(63, 'E'));
    ASSERT_TRUE(Agent::setComponentLevel(1, 'W'));

    EXPECT_TRUE(Agent::shouldLog('T', 0));
    EXPECT_TRUE(Agent::shouldLog('W', 1));
    EXPECT_TRUE(Agent::shouldLog('E', 1));
    EXPECT_FALSE(Agent::shouldLog('I', 1));
    EXPECT_FALSE(Agent::shouldLog('w', 1));  // any other letter counts as info
    // A line is logged only when its letter's level reaches the threshold: warning (3) is below
    // error (4).
    EXPECT_FALSE(Agent::shouldLog('W', 63));
    EXPECT_TRUE(Agent::shouldLog('E', 63));

    Agent::setAllComponentLevels(6);
    EXPECT_FALSE(Agent::setComponentLevel(64, 'T'));
    for (char letter : {'T', 'D', 'I', 'W', 'E'}) {
        EXPECT_FALSE(Agent::shouldLog(letter, 64)) << letter;
        // Components past the table never log, even with every threshold at 0.
        EXPECT_FALSE(Agent::shouldLog(letter, 1000)) << letter;
    }

    // Verbosity 1 gives threshold 5, above even error's 4.
    Agent::setAllComponentLevels(1);  // nothing at all
    EXPECT_FALSE(Agent::shouldLog('E', 3));
}

// `logging.levels` names components by number, so the number of each is part of the configuration
// every installation writes.
TEST(LogComponentNumbers, EachComponentHasItsDocumentedNumber) {
    using C = Agent::LogComponent;
    const std::pair<C, unsigned> numbers[] = {
        {C::Core, 1},      {C::Http, 2},       {C::Config, 3},        {C::Capture, 4},
        {C::Bundler, 5},   {C::System, 8},     {C::Process, 9},       {C::ServerComm, 10},
        {C::Activity, 11}, {C::Upgrade, 12},   {C::Registration, 15}, {C::FileEvents, 16},
        {C::Ptrace, 17},   {C::WebSocket, 18}, {C::Netflow, 19},      {C::Isolation, 20},
        {C::NetSniff, 22}, {C::Dpi, 24},       {C::FileUpload, 25},   {C::Tagging, 26},
        {C::Volume, 27},
    };
    for (const auto& [component, number] : numbers) {
        EXPECT_EQ(static_cast<unsigned>(component), number);
    }
}

}  // namespace
