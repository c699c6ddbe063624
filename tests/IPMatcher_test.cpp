/*
 * Checks the parsing of single addresses, CIDR blocks and ranges into rules, and the matcher that
 * decides a client text by those rules. The parsing tests pin which spellings are accepted or
 * refused and what bounds and prefix they yield. The matcher tests build rules through AddRule or
 * ApplyAccessMode and then query IsAllowed or GetActionForText: the first matching rule decides,
 * otherwise the default action does. The last test runs these queries on several threads against
 * one matcher that is set up once before they start.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/IPMatcher.h"

using namespace tarnvale;

namespace {

// A rejected literal records a non-fatal failure carrying its text, so a typo in a table names
// itself; the returned value is used as it stands.
TIPAddr Addr(const char* text) {
    TIPAddr addr;
    EXPECT_TRUE(TryParseAddress(text, addr)) << text;
    return addr;
}

} // namespace

TEST(TryParseAddress, ZeroAddressOnlyInItsTwoExactForms) {
    struct Case {
        const char* text;
        bool accepted;
    } cases[] = {
        {"0.0.0.0", true},        {"::", true},
        {" \t0.0.0.0\r\n", true}, // trimmed before the exact comparison
        {"10.0.0.1", true},       {"  ::1 ", true},
        {"0.0.0.00", false},      {"0 .0.0.0", false},
        {"::0", false},           {"0:0:0:0:0:0:0:0", false},
        {"1.2.3", false},         {"a.b.c.d", false},
        {"localhost", false},     {"", false},
        {"   ", false},           {"::ffff:192.0.2.1", false},
        {"fe80::1%eth0", false},  {"[::1]", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Only the return value is checked here; the parsed address is not compared.
        TIPAddr addr;
        EXPECT_EQ(TryParseAddress(c.text, addr), c.accepted);
    }
}

// The prefix may run from 0 to 32 for IPv4 and from 0 to 128 for IPv6, with spaces allowed around
// either part. "0x10" is read as 16, while "$FFFFFFFF", a second slash, a missing address and a
// missing prefix are all refused.
TEST(ParseCIDR, PrefixLimitsPerFamily) {
    struct Case {
        const char* text;
        bool accepted;
        int prefixLen;
    } cases[] = {
        {"10.0.0.0/8", true, 8},
        {"10.0.0.0/0", true, 0},
        {"10.0.0.0/32", true, 32},
        {" 10.0.0.0 / 24 ", true, 24},
        {"10.0.0.0/0x10", true, 16},
        {"::/128", true, 128},
        {"::/0", true, 0},
        {"10.0.0.0/33", false, 0},
        {"::/129", false, 0},
        {"10.0.0.0/-1", false, 0},
        {"10.0.0.0/x", false, 0},
        {"10.0.0.0/", false, 0},
        {"/8", false, 0},
        {"10.0.0/8", false, 0},
        {"10.0.0.0", false, 0},
        {"10.0.0.0/8/8", false, 0},
        {"10.0.0.0/$FFFFFFFF", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        TIPAddr addr;
        // The value 99 is one that no case expects, so an accepted parse that leaves the prefix
        // unwritten fails the comparison below.
        std::uint8_t prefixLen = 99;
        EXPECT_EQ(ParseCIDR(c.text, addr, prefixLen), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(prefixLen, c.prefixLen);
        }
    }
}

TEST(CIDRToRange, BlockBoundsClearAndSetTheHostBits) {
    struct Case {
        const char* addr;
        int prefixLen;
        const char* low;
        const char* high;
    } cases[] = {
        {"192.168.1.77", 24, "192.168.1.0", "192.168.1.255"},
        {"10.1.2.3", 0, "0.0.0.0", "255.255.255.255"},
        {"10.1.2.3", 32, "10.1.2.3", "10.1.2.3"},
        {"10.1.2.3", 31, "10.1.2.2", "10.1.2.3"},
        {"10.1.2.3", 1, "0.0.0.0", "127.255.255.255"},
        {"200.1.2.3", 1, "128.0.0.0", "255.255.255.255"},
        {"172.31.255.1", 12, "172.16.0.0", "172.31.255.255"},
        {"2001:db8:1:2::5", 32, "2001:db8::", "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff"},
        {"2001:db8:ffff:2::5", 33, "2001:db8:8000::", "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff"},
        {"2001:db8:7fff:2::5", 33, "2001:db8::", "2001:db8:7fff:ffff:ffff:ffff:ffff:ffff"},
        {"1:2:3:4:ffff::1", 65, "1:2:3:4:8000::", "1:2:3:4:ffff:ffff:ffff:ffff"},
        {"fe80::abcd", 127, "fe80::abcc", "fe80::abcd"},
        {"fe80::abcd", 128, "fe80::abcd", "fe80::abcd"},
        {"fe80::abcd", 0, "::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.addr << "/" << c.prefixLen);
        TIPAddr low, high;
        ASSERT_TRUE(CIDRToRange(Addr(c.addr), static_cast<std::uint8_t>(c.prefixLen), low, high));
        EXPECT_EQ(low, Addr(c.low));
        EXPECT_EQ(high, Addr(c.high));
    }
    TIPAddr low, high;
    // A prefix one past the family's width is refused rather than clamped.
    EXPECT_FALSE(CIDRToRange(Addr("10.0.0.0"), 33, low, high));
    EXPECT_FALSE(CIDRToRange(Addr("::1"), 129, low, high));
}

// A single address has PrefixLen 0, a CIDR rule keeps its prefix with bounds widened to the block,
// and a range may have spaces around its dash. RuleText must equal the input exactly, whitespace
// included, so it is kept untrimmed.
TEST(ParseRule, AcceptedRulesAndTheirBounds) {
    struct Case {
        const char* text;
        TIPRuleKind kind;
        const char* start;
        const char* end;
        int prefixLen;
    } cases[] = {
        {"192.168.1.10", rkSingle, "192.168.1.10", "192.168.1.10", 0},
        {"  192.168.1.10\t", rkSingle, "192.168.1.10", "192.168.1.10", 0},
        {"0.0.0.0", rkSingle, "0.0.0.0", "0.0.0.0", 0},
        {"::", rkSingle, "::", "::", 0},
        {"fe80::1", rkSingle, "fe80::1", "fe80::1", 0},
        {"192.168.1.77/24", rkCIDR, "192.168.1.0", "192.168.1.255", 24},
        {"0.0.0.0/0", rkCIDR, "0.0.0.0", "255.255.255.255", 0},
        {"10.9.8.7/32", rkCIDR, "10.9.8.7", "10.9.8.7", 32},
        {"2001:db8::/32", rkCIDR, "2001:db8::", "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", 32},
        {"::/0", rkCIDR, "::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 0},
        {"::1/128", rkCIDR, "::1", "::1", 128},
        {"10.0.0.5 - 10.0.0.20", rkRange, "10.0.0.5", "10.0.0.20", 0},
        {"10.0.0.5-10.0.0.5", rkRange, "10.0.0.5", "10.0.0.5", 0},
        {"fe80::1-fe80::ff", rkRange, "fe80::1", "fe80::ff", 0},
        {"0.0.0.0-0.0.0.255", rkRange, "0.0.0.0", "0.0.0.255", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        TIPRule rule;
        ASSERT_TRUE(ParseRule(c.text, rule));
        EXPECT_EQ(rule.Kind, c.kind);
        EXPECT_EQ(rule.StartAddr, Addr(c.start));
        EXPECT_EQ(rule.EndAddr, Addr(c.end));
        EXPECT_EQ(rule.PrefixLen, c.prefixLen);
        EXPECT_EQ(rule.RuleText, c.text);
    }
}

TEST(ParseRule, RefusedRules) {
    const char* cases[] = {
        "",
        "   ",
        "10.0.0.0/33",
        "::/129",
        "10.0.0.0/-1",
        "10.0.0.0/x",
        "10.0.0.0/",
        "10.0.0.20-10.0.0.5", // reversed ends
        "10.0.0.1-::1",       // mixed families
        "::1-10.0.0.1",
        "10.0.0.1-",
        "-10.0.0.1",
        "10.0.0.1-10.0.0.2-10.0.0.3",
        "0.0.0.00",
        "::0",
        "0:0:0:0:0:0:0:0",
        "1.2.3",
        "a.b.c.d",
        "localhost",
        "::ffff:192.0.2.1",
        "10.0.0.0/8 trailing",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        TIPRule rule;
        EXPECT_FALSE(ParseRule(text, rule));
    }
}

TEST(RuleMatches, KindsAndFamilies) {
    struct Case {
        const char* rule;
        const char* addr;
        bool matches;
    } cases[] = {
        {"10.0.0.5", "10.0.0.5", true},
        {"10.0.0.5", "10.0.0.6", false},
        {"0.0.0.0/0", "1.2.3.4", true},
        {"0.0.0.0/0", "255.255.255.255", true},
        {"0.0.0.0/0", "::1", false},
        {"0.0.0.0/0", "::", false},
        {"::/0", "2001:db8::1", true},
        {"::/0", "0.0.0.0", false},
        {"::/0", "10.0.0.1", false},
        {"10.0.0.5-10.0.0.20", "10.0.0.5", true},
        {"10.0.0.5-10.0.0.20", "10.0.0.20", true},
        {"10.0.0.5-10.0.0.20", "10.0.0.21", false},
        {"10.0.0.5-10.0.0.20", "10.0.0.4", false},
        {"10.0.0.5-10.0.0.5", "10.0.0.5", true},
        {"10.0.0.5-10.0.0.5", "10.0.0.6", false},
        {"192.168.1.77/24", "192.168.1.0", true},
        {"192.168.1.77/24", "192.168.2.0", false},
        {"2001:db8::/32", "2001:db8:ffff::1", true},
        {"2001:db8::/32", "2001:db9::", false},
        {"::1", "::1", true},
        {"::", "0.0.0.0", false},
        {"0.0.0.0", "::", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rule << " vs " << c.addr);
        TIPRule rule;
        ASSERT_TRUE(ParseRule(c.rule, rule));
        EXPECT_EQ(RuleMatches(rule, Addr(c.addr)), c.matches);
    }
}

TEST(TIPMatcher, FirstMatchingRuleDecidesElseTheDefault) {
    TIPMatcher matcher;
    EXPECT_EQ(matcher.DefaultAction, iaAllow);
    ASSERT_TRUE(matcher.AddRule("10.0.0.7", iaAllow, "the build host"));
    ASSERT_TRUE(matcher.AddRule("10.0.0.0/8", iaDeny, ""));
    EXPECT_FALSE(matcher.AddRule("10.0.0.0/33", iaAllow, "refused"));
    ASSERT_EQ(matcher.Rules().size(), 2u);
    EXPECT_EQ(matcher.Rules()[0].Description, "the build host");
    EXPECT_EQ(matcher.Rules()[0].Action, iaAllow);

    EXPECT_EQ(matcher.GetActionForText("10.0.0.7"), iaAllow);
    EXPECT_EQ(matcher.GetActionForText("10.0.0.8"), iaDeny);
    EXPECT_EQ(matcher.GetActionForText("11.0.0.1"), iaAllow);
    matcher.DefaultAction = iaDeny;
    EXPECT_EQ(matcher.GetActionForText("11.0.0.1"), iaDeny);

    matcher.Clear();
    EXPECT_TRUE(matcher.Rules().empty());
    EXPECT_EQ(matcher.DefaultAction, iaDeny); // Clear leaves the default alone
}

// Mode 0 allows every parseable client, mode 1 denies the listed ones and mode 2 allows only the
// listed ones. Client text that does not parse is denied in every mode. Rules that fail to parse
// are skipped, so a list of only broken rules leaves mode 1 blocking nobody and mode 2 allowing
// nobody.
TEST(ApplyAccessMode, ModesAndClientAnswers) {
    const std::vector<std::string> rules = {"10.0.0.0/8", "192.168.1.5"};
    const std::vector<std::string> onlyBroken = {"10.0.0.0/33", "nonsense", "", "1.2.3"};
    struct Case {
        const char* name;
        std::uint8_t mode;
        const std::vector<std::string>* rules;
        const char* client;
        bool allowed;
    } cases[] = {
        {"mode 0 allows any parseable client", 0, &rules, "10.1.2.3", true},
        {"mode 0 allows IPv6 too", 0, &rules, "2001:db8::1", true},
        {"mode 0 denies unparseable text", 0, &rules, "not an address", false},
        {"mode 0 denies a mapped IPv4 text", 0, &rules, "::ffff:192.0.2.1", false},
        {"mode 0 denies an empty text", 0, &rules, "", false},
        {"mode 2 allows a listed block", 2, &rules, "10.1.2.3", true},
        {"mode 2 allows a listed single", 2, &rules, "192.168.1.5", true},
        {"mode 2 denies an unlisted client", 2, &rules, "192.168.1.6", false},
        {"mode 2 denies an unparseable text", 2, &rules, "10.1.2", false},
        {"mode 1 blocks a listed block", 1, &rules, "10.1.2.3", false},
        {"mode 1 blocks a listed single", 1, &rules, "192.168.1.5", false},
        {"mode 1 allows an unlisted client", 1, &rules, "192.168.1.6", true},
        {"mode 1 denies an unparseable text", 1, &rules, "fe80::1%eth0", false},
        {"mode 1 with only broken rules blocks nobody", 1, &onlyBroken, "10.0.0.1", true},
        {"mode 2 with only broken rules allows nobody", 2, &onlyBroken, "10.0.0.1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh matcher, so no rules carry over from the case before.
        TIPMatcher matcher;
        ApplyAccessMode(matcher, c.mode, *c.rules);
        EXPECT_EQ(matcher.IsAllowed(c.client), c.allowed);
    }
}

// Rules left from before are removed first. The list's parseable entries are then added in order
// with empty descriptions; "bad" is skipped, leaving two. Mode 0 adds no rules and allows by
// default. Mode 1 adds deny rules under an allow default, and mode 2 adds allow rules under a deny
// default. Any other mode empties the rules and leaves the default untouched.
TEST(ApplyAccessMode, ClearsFirstAndSetsTheModeDefault) {
    const std::vector<std::string> rules = {"10.0.0.0/8", "bad", "192.168.1.5"};
    struct Case {
        std::uint8_t mode;
        TIPAction defaultAction;
        std::size_t ruleCount;
        TIPAction ruleAction;
    } cases[] = {
        {0, iaAllow, 0, iaAllow},  {1, iaAllow, 2, iaDeny},
        {2, iaDeny, 2, iaAllow},   {3, iaDeny, 0, iaAllow}, // unknown mode: emptied, previous default kept
        {255, iaDeny, 0, iaAllow},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.mode));
        TIPMatcher matcher;
        // Starting from a deny default is what makes the unknown modes visibly keep the earlier
        // default rather than resetting it.
        matcher.DefaultAction = iaDeny;
        ASSERT_TRUE(matcher.AddRule("172.16.0.1", iaAllow, "left over from a previous start"));
        ApplyAccessMode(matcher, c.mode, rules);
        EXPECT_EQ(matcher.DefaultAction, c.defaultAction);
        ASSERT_EQ(matcher.Rules().size(), c.ruleCount);
        for (const TIPRule& rule : matcher.Rules()) {
            EXPECT_EQ(rule.Action, c.ruleAction);
            EXPECT_EQ(rule.Description, "");
        }
        if (c.ruleCount == 2) {
            EXPECT_EQ(matcher.Rules()[0].RuleText, "10.0.0.0/8");
            EXPECT_EQ(matcher.Rules()[1].RuleText, "192.168.1.5");
        }
    }
}

// Four threads query the same matcher 2000 times each and count every wrong answer in an atomic.
// The matcher is filled before any thread starts, so only concurrent reads are exercised.
TEST(TIPMatcher, ConcurrentReadersAgree) {
    TIPMatcher matcher;
    ApplyAccessMode(matcher, 2, {"10.0.0.0/8", "2001:db8::/32", "192.168.1.1-192.168.1.9"});
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&matcher, &wrong] {
            for (int i = 0; i < 2000; ++i) {
                if (!matcher.IsAllowed("10.20.30.40") || !matcher.IsAllowed("2001:db8::5") ||
                    !matcher.IsAllowed("192.168.1.5") || matcher.IsAllowed("192.168.1.10") ||
                    matcher.IsAllowed("::ffff:10.0.0.1"))
                    ++wrong;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
}
