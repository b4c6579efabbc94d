// The path rules: rule strings, the file_events section, the built-in rules, linking, reloads,
// and the decision the file observer asks for.

#include "capture/file/path_filter_engine_impl.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "capture/file/file_config_observer.h"
#include "capture/file/file_events_parser.h"
#include "tests/support/child_log_capture.h"

namespace {

// Renders each rule with the engine's own formatter, in list order, so a whole list can be
// compared against expected rows as strings. A row reads as id, action and match characters, flags
// (A on active rules), the id of the rule it follows after the arrow (0 for none), then the text
// and any scope.
std::vector<std::string> formatted(const std::list<PathFilterRule>& rules) {
    std::vector<std::string> lines;
    for (const PathFilterRule& rule : rules) {
        lines.push_back(PathFilterEngine::formatRule(rule));
    }
    return lines;
}

// A path counts as written only when a write rule takes it and the linked rules of that same rule
// let it through; the && skips matchLinked when no write rule matched, and matchLinked starts from
// the id that matchWrite left in matched.
bool writes(PathFilterEngine& engine, const std::string& path) {
    PathFilterRule matched;
    return engine.matchWrite(path, matched) && engine.matchLinked(matched.id, path, matched);
}

// Reads have no linked step: the first read rule's verdict is the answer.
bool reads(PathFilterEngine& engine, const std::string& path) {
    PathFilterRule matched;
    return engine.matchRead(path, matched);
}

// Rows 1 to 5 are unscoped prefix includes; /usr/ is a label (':') that decides nothing itself,
// and the /usr/bin/ and /usr/sbin/ rows point at it (->6), so they are looked at only once /usr/
// has matched. The D flag appears only on these built-in rows.
const std::vector<std::string> kBuiltInListing = {
    "[1] +^ AD ->0 /etc/",           "[2] +^ AD ->0 /boot/",           "[3] +^ AD ->0 /root/",
    "[4] +^ AD ->0 /bin/",           "[5] +^ AD ->0 /sbin/",           "[6] :^ AD ->0 /usr/",
    "[6] +^ AD ->6 /usr/bin/ /usr/", "[7] +^ AD ->6 /usr/sbin/ /usr/",
};

TEST(PathFilterEngine, BuiltInRulesReportSystemDirectoriesWhateverTheFirstLoadGives) {
    // Without a file_events section the first load fails; the built-in rules must still report
    // /usr/bin/ and /usr/sbin/, not leave them cut off from their label.
    const std::pair<const char*, int32_t> loads[] = {
        {R"({"file_events": {}})", 0},
        {R"({"tier": "H"})", kPathRulesMissing},
        {"not json", kPathRulesMalformed},
    };
    // Each load goes to a fresh engine, so the listing below is what the engine holds with no
    // configured rules, whether the load succeeded, lacked file_events or was not JSON.
    for (const auto& [config, code] : loads) {
        SCOPED_TRACE(config);
        auto engine = PathFilterEngine::create();
        EXPECT_EQ(engine->load(config).code, code);
        EXPECT_EQ(engine->getWriteRules().size(), 8u);
        EXPECT_EQ(formatted(engine->getWriteRules()), kBuiltInListing);
        EXPECT_TRUE(engine->getReadRules().empty());
        EXPECT_TRUE(engine->getLinkedRules().empty());
        EXPECT_FALSE(engine->hasReadRules());

        // The prefixes end in '/', so /etcetera and /usr/binaries/x miss; /usr/ alone matches only
        // the label, which reports nothing.
        const std::pair<const char*, bool> cases[] = {
            {"/etc/passwd", true},
            {"/boot/x", true},
            {"/root/x", true},
            {"/bin/x", true},
            {"/sbin/x", true},
            {"/usr/bin/ls", true},
            {"/usr/sbin/x", true},
            {"/usr/lib/libc.so.6", false},
            {"/home/u/notes.txt", false},
            {"/tmp/x", false},
            {"/etcetera", false},
            {"/usr/binaries/x", false},
            {"/usr/", false},
        };
        for (const auto& [path, reported] : cases) {
            EXPECT_EQ(writes(*engine, path), reported) << path;
            EXPECT_FALSE(reads(*engine, path)) << path;
        }
    }
}

TEST(PathFilterEngine, RuleStringsNeedActionMatchAndTextAndBroadRulesNeedAScope) {
    struct Case {
        const char* rule;
        bool accepted;
        const char* scope;
        const char* text;
    };
    // A rule is action (+ - :), match (^ prefix, $ suffix, ~ contains), then text or scope:text,
    // split at the first colon as "+^/a/:/a/b:c" shows. Per these rows: a two-character text like
    // "/a" is too short, an unscoped suffix is refused, and an empty scope or text is refused.
    const Case cases[] = {
        {"+^/a", false, "", ""},
        {"+^/ab", true, "", "/ab"},
        {"-$.log", false, "", ""},
        {"-$/var/log/:.log", true, "/var/log/", ".log"},
        {":~/x/:y", false, "", ""},
        {":^/var/", true, "", "/var/"},
        {"+^/a/:/a/b:c", true, "/a/", "/a/b:c"},
        {"+~/srv/:secret", true, "/srv/", "secret"},
        {"*^/abc", false, "", ""},
        {"+*/abc", false, "", ""},
        {"+^:/abc", false, "", ""},
        {"+^/abc:", false, "", ""},
        {"+^/a::/b", false, "", ""},
    };
    for (const Case& c : cases) {
        std::list<PathFilterRule> rules;
        // An accepted rule is appended with id 0, meaning ids are handed out later by the engine;
        // a refused one appends nothing and yields kPathRulesMalformed.
        const Result result = PathFilter::parseRule(c.rule, rules);
        EXPECT_EQ(result.ok(), c.accepted) << c.rule;
        ASSERT_EQ(rules.size(), c.accepted ? 1u : 0u) << c.rule;
        if (c.accepted) {
            EXPECT_EQ(rules.front().scope, c.scope) << c.rule;
            EXPECT_EQ(rules.front().text, c.text) << c.rule;
            EXPECT_TRUE(rules.front().active);
            EXPECT_EQ(rules.front().id, 0);
        } else {
            EXPECT_EQ(result.code, kPathRulesMalformed) << c.rule;
        }
    }
}

TEST(PathFilterEngine, SectionMembersFeedTheListTheirNameSays) {
    // The config starts with a UTF-8 byte order mark, which must not stop the parse.
    const char* config =
        "\xEF\xBB\xBF"
        R"({"file_events": {
        "ingress_read2": ["+^/srv/read/"],
        "in_gress": ["+^/srv/write/", 7, "+^/x", "+^/srv/second/"],
        "egress_read": ["-^/srv/write/tmp/"],
        "ingres": ["+^/srv/never/"],
        "ingress": {"+^/srv/object/": 1},
        "ingress_text": "+^/srv/text/"
    }})";
    std::list<PathFilterRule> write, read, linked;
    // As the assertions below show, "in_gress" feeds the write list, "ingress_read2" the read list
    // and "egress_read" the linked list, while "ingres", the object and the plain string feed
    // none. The 7 and "+^/x" are dropped without failing the parse.
    const Result result = PathFilter::parseFileEvents(config, write, read, linked);
    EXPECT_TRUE(result.ok()) << "rejected elements are skipped, not fatal";
    ASSERT_EQ(write.size(), 2u);
    EXPECT_EQ(write.front().text, "/srv/write/");
    EXPECT_EQ(write.back().text, "/srv/second/");
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read.front().text, "/srv/read/");
    ASSERT_EQ(linked.size(), 1u);
    EXPECT_EQ(linked.front().text, "/srv/write/tmp/");

    // Unparsable text, a root that is not an object and a file_events that is not an object all
    // give kPathRulesMalformed; a well-formed object without file_events gives kPathRulesMissing.
    const std::pair<const char*, int32_t> failures[] = {
        {"{", kPathRulesMalformed},
        {R"(["file_events"])", kPathRulesMalformed},
        {"[]", kPathRulesMalformed},
        {R"({"file_events": []})", kPathRulesMalformed},
        {R"({"other": {}})", kPathRulesMissing},
    };
    for (const auto& [text, code] : failures) {
        std::list<PathFilterRule> w, r, l;
        EXPECT_EQ(PathFilter::parseFileEvents(text, w, r, l).code, code) << text;
    }
}

TEST(PathFilterEngine, ARuleStringEndsAtItsFirstNulByte) {
    std::list<PathFilterRule> write, read, linked;
    // The first string is cut to "+^/srv/a/"; the second is cut to "+^/", which is too short and
    // is dropped.
    const char* config =
        R"({"file_events": {"ingress": ["+^/srv/a/\u0000/srv/b/", "+^/\u0000/srv/c/"]}})";
    ASSERT_TRUE(PathFilter::parseFileEvents(config, write, read, linked).ok());
    ASSERT_EQ(write.size(), 1u) << "\"+^/\" alone is too short to be a rule";
    EXPECT_EQ(write.front().text, "/srv/a/");
}

TEST(PathFilterEngine, ConfiguredRulesComeAfterBuiltInsAndScopedRulesFollowTheirLabel) {
    auto engine = PathFilterEngine::create();
    ASSERT_TRUE(engine
                    ->load(R"({"file_events": {
        "ingress": [":^/var/", "-$/var/:.gz", "+^/var/", "-^/etc/", "+~/usr/:/local/",
                    "+$/nolabel/:.conf", "+^/srv/", "-$/srv/:.bak"],
        "ingress_read": [":^/home/", "-$/home/:.cache", "+^/home/"]
    }})")
                    .ok());

    // Configured ids start at 100 and run on across the lists: write 100 to 107, then read 108 to
    // 110. A scoped rule may follow a built-in (->6, the /usr/ label) or an include (->106), and
    // one whose scope fits nothing stays listed with owner 0 and no A.
    const std::vector<std::string> listing = formatted(engine->getWriteRules());
    ASSERT_EQ(listing.size(), 16u);
    EXPECT_EQ(std::vector<std::string>(listing.begin(), listing.begin() + 8), kBuiltInListing);
    EXPECT_EQ(std::vector<std::string>(listing.begin() + 8, listing.end()),
              (std::vector<std::string>{"[100] :^ A  ->0 /var/", "[101] -$ A  ->100 .gz /var/",
                                        "[102] +^ A  ->0 /var/", "[103] -^ A  ->0 /etc/",
                                        "[104] +~ A  ->6 /local/ /usr/",
                                        "[105] +$    ->0 .conf /nolabel/", "[106] +^ A  ->0 /srv/",
                                        "[107] -$ A  ->106 .bak /srv/"}))
        << "a scoped rule without a fitting label is kept but inactive";
    EXPECT_EQ(formatted(engine->getReadRules()),
              (std::vector<std::string>{"[108] :^ A  ->0 /home/", "[109] -$ A  ->108 .cache /home/",
                                        "[110] +^ A  ->0 /home/"}));

    // Rules are tried in order and the first include or exclude that matches decides. For
    // /var/log/old.gz, label 100 matches, which brings in 101, whose .gz exclusion decides before
    // include 102 is reached.
    const std::pair<const char*, bool> cases[] = {
        {"/var/log/syslog", true},
        {"/var/log/old.gz", false},
        {"/etc/passwd", true},  // the built-in rule decides before the configured exclusion
        {"/usr/local/bin/tool", true},
        {"/opt/local/x", false},  // the contains rule is scoped to the /usr/ label
        {"/nolabel/a.conf", false},
        {"/srv/a.bak", true},  // scoped to an include rule, which decides before it is reached
    };
    for (const auto& [path, reported] : cases) {
        EXPECT_EQ(writes(*engine, path), reported) << path;
    }
    EXPECT_TRUE(engine->hasReadRules());
    EXPECT_TRUE(reads(*engine, "/home/u/doc"));
    EXPECT_FALSE(reads(*engine, "/home/u/x.cache"));
}

TEST(PathFilterEngine, LinkedRulesOverturnOnlyTheWriteRuleTheyBelongTo) {
    auto engine = PathFilterEngine::create();
    ASSERT_TRUE(engine
                    ->load(R"({"file_events": {
        "ingress": ["+^/opt/app/"],
        "egress": ["+^/opt/app/cache/keep/", "-^/opt/app/cache/", "-^/nowhere/", "-$/opt/:.tmp",
                   ":^/opt/app/logs/", "-$/etc/:.old"]
    }})")
                    .ok());
    // Linked ids continue after the single write rule 100. 103 fits no write rule and stays
    // inactive; 106, scoped to /etc/, went to built-in 1.
    EXPECT_EQ(formatted(engine->getLinkedRules()),
              (std::vector<std::string>{
                  "[101] +^ A  ->100 /opt/app/cache/keep/", "[102] -^ A  ->100 /opt/app/cache/",
                  "[103] -^    ->0 /nowhere/", "[104] -$ A  ->100 .tmp /opt/",
                  "[105] :^ A  ->100 /opt/app/logs/", "[106] -$ A  ->1 .old /etc/"}));
    const struct {
        const char* path;
        bool reported;
        int64_t decidedBy;  // the rule handed back: the write rule's own when no linked rule matched
    } cases[] = {
        {"/opt/app/bin/run", true, 100},
        {"/opt/app/cache/blob", false, 102},
        {"/opt/app/cache/keep/blob", true, 101},  // the first matching linked rule decides
        {"/opt/app/x.tmp", false, 104},
        // A linked label decides nothing in favour of a write: it suppresses it like an exclusion.
        {"/opt/app/logs/today", false, 105},
        {"/etc/x.tmp", true, 1},  // linked rules of /opt/app/ leave /etc/ alone
        {"/etc/x.old", false, 106},
        {"/opt/app/x.old", true, 100},  // and those of the first rule leave /opt/app/ alone
    };
    // matched is fresh for each path and holds whichever rule decided last: the linked rule when
    // one matched, otherwise the write rule itself.
    for (const auto& c : cases) {
        PathFilterRule matched;
        EXPECT_EQ(engine->matchWrite(c.path, matched) &&
                      engine->matchLinked(matched.id, c.path, matched),
                  c.reported)
            << c.path;
        EXPECT_EQ(matched.id, c.decidedBy) << c.path;
    }
}

// A linked rule that fits no write rule stays listed, inactive. One written with a scope was meant
// for a label that is missing: that is worth an info line; one without, only a debug line.
TEST(PathFilterEngine, ALinkedRuleThatFitsNoWriteRuleIsLoggedAtInfoOnlyWithAScope) {
    // The lambda's log output is collected; an empty optional would mean nothing could be
    // collected.
    const std::optional<std::string> log = TestSupport::logLinesOf([] {
        auto engine = PathFilterEngine::create();
        EXPECT_TRUE(
            engine->load(R"({"file_events": {"egress": ["-^/nowhere/", "-$/nowhere/:.x"]}})")
                .ok());
    });
    ASSERT_TRUE(log);
    // The unscoped orphan is expected at level D, the scoped one at level I, each line carrying
    // the rule as formatRule renders it.
    EXPECT_TRUE(TestSupport::hasLogLine(*log, 'D', "7688:180 [100] -^    ->0 /nowhere/")) << *log;
    EXPECT_TRUE(TestSupport::hasLogLine(*log, 'I', "7688:184 [101] -$    ->0 .x /nowhere/"))
        << *log;
}

TEST(PathFilterEngine, AScopedRuleFollowsTheLongestLabelItFits) {
    auto engine = PathFilterEngine::create();
    ASSERT_TRUE(engine
                    ->load(R"({"file_events": {
        "ingress": [":^/var/", ":^/var/lo", ":^/var/log/", "+$/var/log/:.gz"]
    }})")
                    .ok());
    // The file's own eight rows plus the four configured ones make twelve. The .gz rule follows
    // 102 (/var/log/), the longest of the three labels it fits.
    const std::vector<std::string> listing = formatted(engine->getWriteRules());
    ASSERT_EQ(listing.size(), 12u);
    EXPECT_EQ(listing[11], "[103] +$ A  ->102 .gz /var/log/");
    // /var/old.gz fails because label 102 does not match /var/old.gz, so the scoped rule is never
    // tried and nothing else includes the path.
    EXPECT_TRUE(writes(*engine, "/var/log/old.gz"));
    EXPECT_FALSE(writes(*engine, "/var/old.gz"));

    // Of two fitting rules of the same length, the first keeps the scoped rule.
    engine = PathFilterEngine::create();
    ASSERT_TRUE(engine
                    ->load(R"({"file_events": {
        "ingress": [":^/var/log/", "+^/var/log/", "+$/var/log/:.gz"]
    }})")
                    .ok());
    // Labels 100 and include 101 share the text /var/log/; the scoped rule stays with 100, the
    // first.
    EXPECT_EQ(formatted(engine->getWriteRules()).back(), "[102] +$ A  ->100 .gz /var/log/");
    // A shorter fitting rule after the longest one does not take its place.
    engine = PathFilterEngine::create();
    ASSERT_TRUE(engine->load(R"({"file_events": {"ingress": [":^/et", "+$/etc/:.bak"]}})").ok());
    // /etc/ (built-in 1, five bytes) is longer than /et (100, three bytes), so the later, shorter
    // label does not take the rule.
    EXPECT_EQ(formatted(engine->getWriteRules()).back(), "[101] +$ A  ->1 .bak /etc/");
    // It takes part only once the rule it follows has matched, even where that is the first rule.
    EXPECT_FALSE(writes(*engine, "/home/u/x.bak"));
    // A suffix as long as the whole path still ends it.
    engine = PathFilterEngine::create();
    ASSERT_TRUE(
        engine->load(R"({"file_events": {"ingress": [":^/srv/", "+$/srv/:/srv/key"]}})").ok());
    // The suffix /srv/key is as long as the whole path /srv/key and still matches; /srv/ke is one
    // byte short and does not.
    EXPECT_TRUE(writes(*engine, "/srv/key"));
    EXPECT_TRUE(writes(*engine, "/srv/old/srv/key"));
    EXPECT_FALSE(writes(*engine, "/srv/ke"));
}

TEST(PathFilterEngine, ALinkedRuleBelongsToTheLastWriteRuleItFits) {
    const struct {
        const char* ingress;
        const char* owner;  // the formatted linked rule
        bool cacheReported;
    } cases[] = {
        // The broader rule decides first; the linked rule belongs to the narrower, later one.
        {R"("+^/opt/", "+^/opt/app/")", "->101 /opt/app/cache/", true},
        {R"("+^/opt/app/", "+^/opt/")", "->101 /opt/app/cache/", true},
        // Suffix and contains rules own no linked rule, however their text fits.
        {R"(":^/opt/", "+^/opt/app/", "+$/opt/:/opt/app/", "+~/opt/:/opt/app/c")",
         "->101 /opt/app/cache/", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ingress);
        auto engine = PathFilterEngine::create();
        // The case's ingress entries are spliced into one array, beside one linked exclusion of
        // /opt/app/cache/.
        ASSERT_TRUE(engine
                        ->load(std::string(R"({"file_events": {"ingress": [)") + c.ingress +
                               R"(], "egress": ["-^/opt/app/cache/"]}})")
                        .ok());
        const std::vector<std::string> linked = formatted(engine->getLinkedRules());
        ASSERT_EQ(linked.size(), 1u);
        // Owner 101 is the later of the write rules, wherever it sits in the order. matchWrite
        // stops at 100 first in the first two cases, so the linked exclusion is never consulted
        // and the cache path is reported. In the third, 100 is a label and 101 matches, so the
        // exclusion applies.
        EXPECT_NE(linked[0].find(c.owner), std::string::npos) << linked[0];
        EXPECT_EQ(writes(*engine, "/opt/app/cache/blob"), c.cacheReported);
    }
}

TEST(PathFilterEngine, ReloadsKeepBuiltInsActiveAndAFailedReloadKeepsTheRulesInForce) {
    auto engine = PathFilterEngine::create();
    ASSERT_TRUE(engine->load(R"({"file_events": {"ingress": ["+^/opt/a/"]}})").ok());
    ASSERT_TRUE(engine->load(R"({"file_events": {"ingress": ["+^/opt/b/"]}})").ok());
    std::vector<std::string> listing = formatted(engine->getWriteRules());
    ASSERT_EQ(listing.size(), 10u);
    // Rule 100, left inactive by the second load, stays listed until the next load and no longer
    // matches.
    EXPECT_EQ(listing[8], "[100] +^    ->0 /opt/a/") << "the previous load's rule, inactive";
    EXPECT_EQ(listing[9], "[101] +^ A  ->0 /opt/b/") << "numbers go on across loads";
    EXPECT_FALSE(writes(*engine, "/opt/a/x"));
    EXPECT_TRUE(writes(*engine, "/opt/b/x"));

    // Neither failed load touches the rules in force: the listing and the decision for /opt/b/x
    // stay as they were.
    EXPECT_EQ(engine->load(R"({"tier": "L"})").code, kPathRulesMissing);
    EXPECT_EQ(engine->load("{broken").code, kPathRulesMalformed);
    EXPECT_EQ(formatted(engine->getWriteRules()), listing);
    EXPECT_TRUE(writes(*engine, "/opt/b/x"));

    ASSERT_TRUE(engine->load(R"({"file_events": {}})").ok());
    listing = formatted(engine->getWriteRules());
    // This load drops 100 and leaves 101 inactive, so eight built-ins plus one row remain, and the
    // built-ins still decide.
    ASSERT_EQ(listing.size(), 9u) << "inactive rules go at the next load";
    EXPECT_EQ(listing[8], "[101] +^    ->0 /opt/b/");
    EXPECT_FALSE(writes(*engine, "/opt/b/x"));
    EXPECT_TRUE(writes(*engine, "/usr/sbin/x"));
}

TEST(FileConfigObserver, EmptyPathsNeverAndRelativePathsAlwaysPass) {
    std::string config = R"({"file_events": {}})";
    // The observer holds the engine and a callable that returns the config; capturing config by
    // reference lets each later onConfigChanged see the new text assigned below.
    falco::FileConfigObserver rules(PathFilterEngine::create(), [&] { return config; });
    rules.applyConfig();
    using falco::FileConfigObserver;
    // An empty path is never reported. A path without a leading slash is always reported, even for
    // reads with no read rules loaded.
    EXPECT_FALSE(rules.shouldReport("", FileConfigObserver::kWrite));
    EXPECT_TRUE(rules.shouldReport("tmp/x", FileConfigObserver::kRead))
        << "even without read rules";
    EXPECT_TRUE(rules.shouldReport("/etc/hosts", FileConfigObserver::kWrite));
    EXPECT_FALSE(rules.shouldReport("/etc/hosts", FileConfigObserver::kRead));
    // Any operation other than kWrite or kRead is not reported.
    EXPECT_FALSE(rules.shouldReport("/etc/hosts", 2)) << "no such operation";
    EXPECT_FALSE(rules.hasReadRules());

    // The egress exclusion of /etc/hosts follows built-in /etc/, so only that file's writes drop,
    // while /etc/passwd still passes.
    config = R"({"file_events": {"ingress_read": ["+^/etc/"], "egress": ["-^/etc/hosts"]}})";
    rules.onConfigChanged();
    EXPECT_TRUE(rules.hasReadRules());
    EXPECT_TRUE(rules.shouldReport("/etc/hosts", FileConfigObserver::kRead));
    EXPECT_FALSE(rules.shouldReport("/etc/hosts", FileConfigObserver::kWrite));
    EXPECT_TRUE(rules.shouldReport("/etc/passwd", FileConfigObserver::kWrite));

    // The dropped read rule stays listed, inactive, until the next load; it is no rule in force.
    config = R"({"file_events": {"ingress": ["+^/srv/"]}})";
    rules.onConfigChanged();
    // The read rule from the previous load is still listed, but hasReadRules counts only active
    // ones.
    EXPECT_EQ(rules.engine()->getReadRules().size(), 1u);
    EXPECT_FALSE(rules.hasReadRules());
    EXPECT_FALSE(rules.shouldReport("/etc/hosts", FileConfigObserver::kRead));
}

}  // namespace
