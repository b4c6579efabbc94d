/*
 * Tests for ConfigProps, the store of keys and ConfigValues, for the Agent getters that read it,
 * and for ConfigValue equality. Most tests put a single value under a key with replace, then read
 * it back through a getter that converts by the value's kind. The later tests cover clear, apply
 * and replace with an empty map. These differ in whether entries are merged, whether the raw texts
 * change and whether observers registered with the store's ConfigObserverManagerImpl are notified.
 */
#include "core/config/config_props.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/config/config_observer_manager_impl.h"

namespace {

class CountingObserver : public Agent::ConfigObserver {
public:
    // Counts notifications, for checking how many apply calls reached the observers.
    void onConfigChanged() override { ++count; }
    int count = 0;
};

class ConfigPropsTest : public ::testing::Test {
protected:
    void set(const std::string& key, ConfigValue value) {
        // Each call replaces the whole map, so no value from the previous case survives.
        store_.replace({{key, std::move(value)}}, "", "");
    }

    Agent::ConfigObserverManagerImpl observers_;
    ConfigProps store_{observers_};
};

TEST_F(ConfigPropsTest, GetConfigBoolFollowsTheValueKind) {
    struct Case {
        ConfigValue value;
        bool expected;
    };
    // Text is true only for "true" in any letter case or for "1". Any other text, including "yes",
    // "2" and "true " with its trailing blank, is false. Any nonzero integer is true, even -1.
    const std::vector<Case> cases = {
        {ConfigValue::ofText("true"), true}, {ConfigValue::ofText("True"), true},
        {ConfigValue::ofText("TRUE"), true}, {ConfigValue::ofText("1"), true},
        {ConfigValue::ofText("yes"), false}, {ConfigValue::ofText("on"), false},
        {ConfigValue::ofText("2"), false},   {ConfigValue::ofText("true "), false},
        {ConfigValue::ofText(""), false},    {ConfigValue::ofInteger(2), true},
        {ConfigValue::ofInteger(-1), true},  {ConfigValue::ofInteger(0), false},
        {ConfigValue::ofBool(true), true},   {ConfigValue::ofBool(false), false},
    };
    for (const Case& c : cases) {
        set("k", c.value);
        // The opposite default shows that the stored value, not the default, decided.
        EXPECT_EQ(Agent::getConfigBool(store_, "k", !c.expected), c.expected)
            << "kind " << c.value.kind << " text '" << c.value.text << "' number "
            << c.value.number;
    }
}

TEST_F(ConfigPropsTest, GetConfigStringRendersEveryKind) {
    struct Case {
        ConfigValue value;
        std::string expected;
    };
    // Integers render in decimal, INT64_MIN included. Bools render as "1" or "0".
    const std::vector<Case> cases = {
        {ConfigValue::ofText("21600"), "21600"},
        {ConfigValue::ofInteger(-42), "-42"},
        {ConfigValue::ofInteger(INT64_MIN), "-9223372036854775808"},
        {ConfigValue::ofBool(true), "1"},
        {ConfigValue::ofBool(false), "0"},
    };
    for (const Case& c : cases) {
        set("k", c.value);
        EXPECT_EQ(Agent::getConfigString(store_, "k", "default"), c.expected);
    }
}

TEST_F(ConfigPropsTest, GetConfigCountTakesPositiveCountsOnly) {
    struct Case {
        ConfigValue value;
        int64_t expected;
    };
    // Text is read as a decimal count. The default 7 is given for a value of 0 or below, for text
    // with any other character, for empty text and for a number beyond int64. A bool true counts
    // as 1.
    const std::vector<Case> cases = {
        {ConfigValue::ofInteger(1048576), 1048576},
        {ConfigValue::ofText("268435456"), 268435456},
        {ConfigValue::ofText("999999999999999999"), 999999999999999999},
        {ConfigValue::ofText("9999999999999999999"), 7},  // would overflow
        {ConfigValue::ofInteger(0), 7},
        {ConfigValue::ofInteger(-5), 7},
        {ConfigValue::ofText("1 GiB"), 7},
        {ConfigValue::ofText(""), 7},
        {ConfigValue::ofBool(true), 1},
    };
    for (const Case& c : cases) {
        set("k", c.value);
        EXPECT_EQ(Agent::getConfigCount(store_, "k", 7), c.expected) << c.value.text;
    }
    EXPECT_EQ(Agent::getConfigCount(store_, "absent", 7), 7);
}

// A getter gives back the caller's default, whichever it is; the system's own defaults are held
// where their consumers read them (the defaults tests of each subsystem). Only the tier's default
// is the store's own.
TEST_F(ConfigPropsTest, AbsentKeysGiveTheDefaults) {
    set("other", ConfigValue::ofText("x"));
    EXPECT_EQ(Agent::getConfigString(store_, "diagnostics.interval", "fallback"), "fallback");
    EXPECT_EQ(Agent::getConfigString(store_, "diagnostics.interval", ""), "");
    for (const bool fallback : {true, false}) {
        EXPECT_EQ(Agent::getConfigBool(store_, "observers.pcap.enabled", fallback), fallback);
    }
    // With no 'tier' key the tier is 0, the store's own default.
    EXPECT_EQ(Agent::getConfigTier(store_), 0);
}

TEST_F(ConfigPropsTest, TierFromFirstLetter) {
    // Only text is looked at, and only its first letter in either case: 'h' gives 7 and 'l' gives
    // 1. Any other letter, a digit and empty text give 0, and so does an integer 7.
    const std::vector<std::pair<ConfigValue, int>> cases = {
        {ConfigValue::ofText("h"), 7}, {ConfigValue::ofText("High"), 7},
        {ConfigValue::ofText("l"), 1}, {ConfigValue::ofText("low"), 1},
        {ConfigValue::ofText("M"), 0}, {ConfigValue::ofText("7"), 0},
        {ConfigValue::ofText(""), 0},  {ConfigValue::ofInteger(7), 0},
    };
    for (const auto& [value, expected] : cases) {
        set("tier", value);
        EXPECT_EQ(Agent::getConfigTier(store_), expected) << value.text;
    }
}

// The tests of the reader and the loader compare whole maps, so a value of the wrong kind must
// never pass for the right one.
TEST(ConfigValueTest, EqualOnlyInKindAndValueWhateverTheOtherFieldsHold) {
    // Setting text and flag on an integer value shows that equality ignores the fields its kind
    // does not use.
    ConfigValue integerWithText = ConfigValue::ofInteger(5);
    integerWithText.text = "other";
    integerWithText.flag = true;
    const struct {
        ConfigValue a;
        ConfigValue b;
        bool equal;
    } cases[] = {
        {ConfigValue::ofText("1"), ConfigValue::ofText("1"), true},
        {ConfigValue::ofText("1"), ConfigValue::ofText("2"), false},
        {ConfigValue::ofText("1"), ConfigValue::ofInteger(1), false},
        {ConfigValue::ofInteger(1), ConfigValue::ofBool(true), false},
        {ConfigValue::ofBool(false), ConfigValue::ofBool(true), false},
        {integerWithText, ConfigValue::ofInteger(5), true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.a == c.b, c.equal) << c.a.kind << " '" << c.a.text << "' " << c.b.kind;
        EXPECT_EQ(c.a != c.b, !c.equal) << c.a.kind << " '" << c.a.text << "' " << c.b.kind;
    }
}

TEST_F(ConfigPropsTest, ClearKeepsRawTextsAndApplyMerges) {
    // replace with a non-empty map returns true and sets both raw texts.
    ASSERT_TRUE(store_.replace({{"a", ConfigValue::ofText("1")}, {"b", ConfigValue::ofText("2")}},
                               "base", "override"));
    // clear drops every entry but leaves both raw texts as they were.
    store_.clear();
    ConfigValue value;
    EXPECT_FALSE(store_.find("a", value));
    EXPECT_EQ(store_.baseText(), "base");
    EXPECT_EQ(store_.overrideText(), "override");

    const auto counter = std::make_shared<CountingObserver>();
    observers_.add(counter);
    // apply adds to the existing entries instead of replacing the map, so "a" survives the second
    // apply. Each call sets both raw texts from its own arguments.
    store_.apply({{"a", ConfigValue::ofInteger(5)}}, "base2", "");
    store_.apply({{"b", ConfigValue::ofBool(true)}}, "base3", "o3");
    EXPECT_EQ(counter->count, 2) << "every apply notifies the observers";
    ASSERT_TRUE(store_.find("a", value));
    EXPECT_EQ(value, ConfigValue::ofInteger(5));
    ASSERT_TRUE(store_.find("b", value));
    EXPECT_EQ(value, ConfigValue::ofBool(true));
    EXPECT_EQ(store_.baseText(), "base3");
    EXPECT_EQ(store_.overrideText(), "o3");
}

TEST_F(ConfigPropsTest, ReplaceWithNothingEmptiesButKeepsRawTexts) {
    EXPECT_TRUE(store_.replace({{"a", ConfigValue::ofText("1")}}, "base", "override"));
    // An empty map makes replace return false and empty the entries, while both raw texts stay as
    // they were.
    EXPECT_FALSE(store_.replace({}, "new base", "new override"));
    ConfigValue value;
    EXPECT_FALSE(store_.find("a", value));
    EXPECT_EQ(store_.baseText(), "base");
    EXPECT_EQ(store_.overrideText(), "override");
}

}  // namespace
