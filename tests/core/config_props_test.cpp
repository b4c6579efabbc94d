#include "core/config/config_props.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class ConfigPropsTest : public ::testing::Test {
protected:
    void SetUp() override { ConfigProps::instance().resetForTesting(); }
    void TearDown() override { ConfigProps::instance().resetForTesting(); }

    static void set(const std::string& key, ConfigValue value) {
        ConfigProps::instance().resetForTesting({{key, std::move(value)}});
    }
};

TEST_F(ConfigPropsTest, GetConfigBoolFollowsTheValueKind) {
    struct Case {
        ConfigValue value;
        bool expected;
    };
    const std::vector<Case> cases = {
        {ConfigValue::ofText("true"), true},   {ConfigValue::ofText("True"), true},
        {ConfigValue::ofText("TRUE"), true},   {ConfigValue::ofText("1"), true},
        {ConfigValue::ofText("yes"), false},   {ConfigValue::ofText("on"), false},
        {ConfigValue::ofText("2"), false},     {ConfigValue::ofText("true "), false},
        {ConfigValue::ofText(""), false},      {ConfigValue::ofInteger(2), true},
        {ConfigValue::ofInteger(-1), true},    {ConfigValue::ofInteger(0), false},
        {ConfigValue::ofBool(true), true},     {ConfigValue::ofBool(false), false},
    };
    for (const Case& c : cases) {
        set("k", c.value);
        // The opposite default shows that the stored value, not the default, decided.
        EXPECT_EQ(Agent::getConfigBool("k", !c.expected), c.expected)
            << "kind " << c.value.kind << " text '" << c.value.text << "' number "
            << c.value.number;
    }
}

TEST_F(ConfigPropsTest, GetConfigStringRendersEveryKind) {
    struct Case {
        ConfigValue value;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {ConfigValue::ofText("21600"), "21600"},
        {ConfigValue::ofInteger(-42), "-42"},
        {ConfigValue::ofInteger(INT64_MIN), "-9223372036854775808"},
        {ConfigValue::ofBool(true), "1"},
        {ConfigValue::ofBool(false), "0"},
    };
    for (const Case& c : cases) {
        set("k", c.value);
        EXPECT_EQ(Agent::getConfigString("k", "default"), c.expected);
    }
}

TEST_F(ConfigPropsTest, AbsentKeysGiveTheDefaults) {
    set("other", ConfigValue::ofText("x"));
    EXPECT_EQ(Agent::getConfigString("diagnostics.interval", "21600"), "21600");
    EXPECT_TRUE(Agent::getConfigBool("observers.pcap.enabled", true));
    EXPECT_FALSE(Agent::getConfigBool("dpi.dns.enabled", false));
    EXPECT_EQ(Agent::getConfigTier(), 0);
}

TEST_F(ConfigPropsTest, TierFromFirstLetter) {
    const std::vector<std::pair<ConfigValue, int>> cases = {
        {ConfigValue::ofText("h"), 7},   {ConfigValue::ofText("High"), 7},
        {ConfigValue::ofText("l"), 1},   {ConfigValue::ofText("low"), 1},
        {ConfigValue::ofText("M"), 0},   {ConfigValue::ofText("7"), 0},
        {ConfigValue::ofText(""), 0},    {ConfigValue::ofInteger(7), 0},
    };
    for (const auto& [value, expected] : cases) {
        set("tier", value);
        EXPECT_EQ(Agent::getConfigTier(), expected) << value.text;
    }
}

TEST_F(ConfigPropsTest, ClearKeepsRawTextsAndApplyMerges) {
    ConfigProps& store = ConfigProps::instance();
    store.resetForTesting({{"a", ConfigValue::ofText("1")}, {"b", ConfigValue::ofText("2")}},
                          "base", "override");
    store.clear();
    ConfigValue value;
    EXPECT_FALSE(store.find("a", value));
    EXPECT_EQ(store.baseText(), "base");
    EXPECT_EQ(store.overrideText(), "override");

    store.apply({{"a", ConfigValue::ofInteger(5)}}, "base2", "");
    store.apply({{"b", ConfigValue::ofBool(true)}}, "base3", "o3");
    ASSERT_TRUE(store.find("a", value));
    EXPECT_EQ(value, ConfigValue::ofInteger(5));
    ASSERT_TRUE(store.find("b", value));
    EXPECT_EQ(value, ConfigValue::ofBool(true));
    EXPECT_EQ(store.baseText(), "base3");
    EXPECT_EQ(store.overrideText(), "o3");
}

TEST_F(ConfigPropsTest, ReplaceWithNothingEmptiesButKeepsRawTexts) {
    ConfigProps& store = ConfigProps::instance();
    EXPECT_TRUE(store.replace({{"a", ConfigValue::ofText("1")}}, "base", "override"));
    EXPECT_FALSE(store.replace({}, "new base", "new override"));
    ConfigValue value;
    EXPECT_FALSE(store.find("a", value));
    EXPECT_EQ(store.baseText(), "base");
    EXPECT_EQ(store.overrideText(), "override");
}

}  // namespace
