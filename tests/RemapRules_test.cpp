/*
 * Tests rule text that TRemapRules::Parse turns into a rule set. Its Apply rewrites a requested
 * name for a client address and a direction, refuses it, or stops a rule set that runs away. Parse
 * failures report an error kind and the line where they occur. LoadRemapFile adds reading from
 * disk and puts the file's path in its message. The last test holds the example file in the source
 * tree to the results it describes for one client address.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/RemapRules.h"
#include "lang/Lang.h"
#include "support/TestSupport.h"

using namespace tarnvale;

namespace {

// Parses text that is expected to be valid. On failure it records a non-fatal expectation that
// prints the failing line, the error kind as an integer and the detail. It still returns the null
// pointer, so each caller's ASSERT_NE is what stops the test.
std::unique_ptr<TRemapRules> MustParse(const std::string& text) {
    TRemapParseFailure failure;
    auto rules = TRemapRules::Parse(text, failure);
    EXPECT_NE(rules, nullptr) << "line " << failure.Line << ": " << static_cast<int>(failure.Error) << " "
                              << failure.Detail;
    return rules;
}

// One table row: rule text, requested name, client address, whether the request is an upload, the
// expected outcome, and the expected name, which is checked only for Rewritten.
struct RewriteCase {
    const char* Rules;
    const char* Name;
    const char* Client;
    bool Upload;
    TRemapOutcome Outcome;
    const char* Expected; // the name on Rewritten
};

} // namespace

// Letters before the expression combine as the cases show: r and g rewrite, a refuses, e ends, s
// restarts, i ignores case, G and P limit a rule to one direction. A bare e or s acts without
// rewriting. "e ^keep" leaves "keep" as it is, and "s ." loops until the step limit. In a
// replacement, \0 to \9 insert the whole match or groups, \i and \x insert the client's address in
// the two forms shown, and the IPv4-mapped address gives the same \x text as plain IPv4.
TEST(RemapRules, EachOperationAndEscape) {
    const RewriteCase cases[] = {
        // r replaces the first match only, g every one.
        {"r a X", "banana", "10.0.0.1", false, TRemapOutcome::Rewritten, "bXnana"},
        {"g a X", "banana", "10.0.0.1", false, TRemapOutcome::Rewritten, "bXnXnX"},
        {"g \\\\ /", "\\Boot\\x64\\wdsnbp.com", "10.0.0.1", false, TRemapOutcome::Rewritten, "/Boot/x64/wdsnbp.com"},
        // i ignores case in the expression; without it case counts.
        {"ri boot BOOT", "Boot/x", "10.0.0.1", false, TRemapOutcome::Rewritten, "BOOT/x"},
        {"r boot BOOT", "Boot/x", "10.0.0.1", false, TRemapOutcome::Rewritten, "Boot/x"},
        // Groups, the whole match, the client's address in both forms, backslash and space.
        {"r ^(.*)/(.*)$ \\2/\\1", "dir/file", "10.0.0.1", false, TRemapOutcome::Rewritten, "file/dir"},
        {"r ^.*$ [\\0]", "abc", "10.0.0.1", false, TRemapOutcome::Rewritten, "[abc]"},
        {"r ^ \\i/", "pxelinux.cfg", "192.0.2.15", false, TRemapOutcome::Rewritten, "192.0.2.15/pxelinux.cfg"},
        {"r ^ \\x/", "f", "192.0.2.15", false, TRemapOutcome::Rewritten, "C000020F/f"},
        {"r ^ \\x/", "f", "::ffff:192.0.2.15", false, TRemapOutcome::Rewritten, "C000020F/f"},
        {"r ^ \\x/", "f", "::1", false, TRemapOutcome::Rewritten, "00000000000000000000000000000001/f"},
        {"r x a\\\\b", "x", "10.0.0.1", false, TRemapOutcome::Rewritten, "a\\b"},
        {"r x a\\ b", "x", "10.0.0.1", false, TRemapOutcome::Rewritten, "a b"},
        {"r a\\ b c", "a b", "10.0.0.1", false, TRemapOutcome::Rewritten, "c"},
        {"r x \\#y # a comment", "x", "10.0.0.1", false, TRemapOutcome::Rewritten, "#y"},
        // e ends after a matching rule; a rule that does not match does not end anything.
        {"re a b\nr b c", "a", "10.0.0.1", false, TRemapOutcome::Rewritten, "b"},
        {"re q b\nr a c", "a", "10.0.0.1", false, TRemapOutcome::Rewritten, "c"},
        {"e ^keep\nr ^ x/", "keep", "10.0.0.1", false, TRemapOutcome::Rewritten, "keep"},
        // Rules run in order; s starts over from the first.
        {"r ^/(.*) \\1\nrs ^C:(.*) \\1", "C:/boot", "10.0.0.1", false, TRemapOutcome::Rewritten, "boot"},
        {"r ^/(.*) \\1\nr ^C:(.*) \\1", "C:/boot", "10.0.0.1", false, TRemapOutcome::Rewritten, "/boot"},
        {"r b c\nrs a b", "a", "10.0.0.1", false, TRemapOutcome::Rewritten, "c"},
        // a refuses the request.
        {"a \\.\\.", "x/../y", "10.0.0.1", false, TRemapOutcome::Refused, ""},
        {"a secret", "public", "10.0.0.1", false, TRemapOutcome::Rewritten, "public"},
        // G only for downloads, P only for uploads.
        {"rG ^ get/", "f", "10.0.0.1", false, TRemapOutcome::Rewritten, "get/f"},
        {"rG ^ get/", "f", "10.0.0.1", true, TRemapOutcome::Rewritten, "f"},
        {"rP ^ put/", "f", "10.0.0.1", true, TRemapOutcome::Rewritten, "put/f"},
        {"aP .", "f", "10.0.0.1", false, TRemapOutcome::Rewritten, "f"},
        {"aP .", "f", "10.0.0.1", true, TRemapOutcome::Refused, ""},
        // An expression that matches the empty string moves on, and g ends.
        {"g x* -", "ab", "10.0.0.1", false, TRemapOutcome::Rewritten, "-a-b-"},
        // A rule that keeps matching with s is stopped, as is a name that grows without bound.
        {"rs ^ x", "f", "10.0.0.1", false, TRemapOutcome::TooManySteps, ""},
        {"s .", "f", "10.0.0.1", false, TRemapOutcome::TooManySteps, ""},
        {"gs . aa", "f", "10.0.0.1", false, TRemapOutcome::TooLong, ""},
        // Comments and blank lines.
        {"# all of it a comment\n\n   \t\nr a b # trailing", "a", "10.0.0.1", false, TRemapOutcome::Rewritten, "b"},
    };
    // Each case parses its own rule set, so no state carries from one row to the next.
    // SCOPED_TRACE adds the rule text and the name to any failure.
    for (const RewriteCase& c : cases) {
        SCOPED_TRACE(std::string(c.Rules) + " | " + c.Name);
        auto rules = MustParse(c.Rules);
        ASSERT_NE(rules, nullptr);
        // TRemapClient carries the address text and the upload flag. The flag decides whether
        // G-only or P-only rules take part.
        const TRemapResult result = rules->Apply(c.Name, TRemapClient{c.Client, c.Upload});
        EXPECT_EQ(result.Outcome, c.Outcome);
        // Refusals and the step or length limits leave no name worth checking, so the name is
        // compared only for a rewrite.
        if (c.Outcome == TRemapOutcome::Rewritten) {
            EXPECT_EQ(result.Name, c.Expected);
        }
    }
}

TEST(RemapRules, RefusalNamesItsLine) {
    auto rules = MustParse("# header\nr ^/(.*) \\1\n\na ^secret\n");
    ASSERT_NE(rules, nullptr);
    EXPECT_EQ(rules->Count(), 2u);
    const TRemapResult result = rules->Apply("/secret/key", TRemapClient{"127.0.0.1", false});
    EXPECT_EQ(result.Outcome, TRemapOutcome::Refused);
    EXPECT_EQ(result.Line, 4);
}

TEST(RemapRules, BadRulesNameTheirLine) {
    struct BadCase {
        std::string Rules;
        TRemapParseError Error;
        std::int32_t Line;
    };
    const BadCase cases[] = {
        {"r a b\nq a b", TRemapParseError::UnknownOperation, 2},
        {"# c\n\nrx a b", TRemapParseError::UnknownOperation, 3},
        {"r", TRemapParseError::MissingExpression, 1},
        {"r a b\na # nothing left", TRemapParseError::MissingExpression, 2},
        {"r a", TRemapParseError::MissingReplacement, 1},
        {"g a # comment", TRemapParseError::MissingReplacement, 1},
        {"r a b\nr ( x", TRemapParseError::BadExpression, 2},
        {"r [a x", TRemapParseError::BadExpression, 1},
        {"r a(b) \\2", TRemapParseError::MissingGroup, 1},
        {"r a \\1", TRemapParseError::MissingGroup, 1},
        {"r a b\\", TRemapParseError::UnfinishedEscape, 1},
        {std::string("r a b\nr a\0 b", 12), TRemapParseError::NulByte, 2},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const std::string& text = cases[i].Rules;
        // PrintToString shows the text with its escapes, so the embedded NUL byte of the last case
        // appears in the trace.
        SCOPED_TRACE(testing::PrintToString(text));
        TRemapParseFailure failure;
        EXPECT_EQ(TRemapRules::Parse(text, failure), nullptr);
        EXPECT_EQ(failure.Error, cases[i].Error);
        EXPECT_EQ(failure.Line, cases[i].Line);
        // RemapFailureText puts the given path and "line N: " before the reason. The check only
        // looks for that prefix as a substring.
        const std::string message = RemapFailureText("/etc/tftp.map", failure);
        EXPECT_NE(message.find("/etc/tftp.map, line " + std::to_string(cases[i].Line) + ": "), std::string::npos)
            << message;
    }
}

TEST(RemapRules, FileReadingFailsWithReason) {
    test::TempDir dir;
    std::string error;
    EXPECT_EQ(LoadRemapFile(dir.File("missing.map"), error), nullptr);
    EXPECT_NE(error.find("missing.map"), std::string::npos) << error;
    EXPECT_EQ(LoadRemapFile(dir.Path(), error), nullptr);
    EXPECT_NE(error.find("Is a directory"), std::string::npos) << error;
    test::WriteFile(dir.File("bad.map"), "r ^/(.*) \\1\nr (unclosed x\n");
    EXPECT_EQ(LoadRemapFile(dir.File("bad.map"), error), nullptr);
    EXPECT_NE(error.find("bad.map, line 2: Regular expression does not compile"), std::string::npos) << error;
    test::WriteFile(dir.File("good.map"), "r ^/(.*) \\1\n");
    auto rules = LoadRemapFile(dir.File("good.map"), error);
    ASSERT_NE(rules, nullptr);
    EXPECT_EQ(rules->Apply("/a", TRemapClient{"127.0.0.1", false}).Name, "a");
}

TEST(RemapRules, TheExampleFileDoesWhatItSays) {
    std::string error;
    const auto rules = LoadRemapFile(std::string(TARNVALE_SOURCE_DIR) + "/docs/remap-rules.example", error);
    ASSERT_NE(rules, nullptr) << error;
    struct Case {
        const char* Name;
        bool Upload;
        TRemapOutcome Outcome;
        const char* Expected;
    };
    const Case cases[] = {
        {"\\Boot\\x64\\wdsnbp.com", false, TRemapOutcome::Rewritten, "/Boot/x64/wdsnbp.com"},
        {"/tftpboot/pxelinux.0", false, TRemapOutcome::Rewritten, "pxelinux.0"},
        {"backups/192.0.2.15/running-config", false, TRemapOutcome::Refused, ""},
        {"running-config", true, TRemapOutcome::Rewritten, "backups/192.0.2.15/running-config"},
        {"running-config", false, TRemapOutcome::Rewritten, "running-config"},
        {"firmware.bin", false, TRemapOutcome::Rewritten, "firmware/C000020F.bin"},
        {"Efi/boot/bootx64.efi", false, TRemapOutcome::Rewritten, "EFI/boot/bootx64.efi"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Only the upload flag changes between the two "running-config" rows: an upload is
        // redirected into backups/ for this client, while a download keeps its name.
        const TRemapResult result = rules->Apply(c.Name, TRemapClient{"192.0.2.15", c.Upload});
        EXPECT_EQ(result.Outcome, c.Outcome);
        if (c.Outcome == TRemapOutcome::Rewritten) {
            EXPECT_EQ(result.Name, c.Expected);
        }
    }
}
