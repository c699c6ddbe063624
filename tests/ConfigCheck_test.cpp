// The configuration warnings: which lines of a file are reported, with what value in force, and the
// settings text that --check-config prints.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "common/ConfigCheck.h"
#include "common/Settings.h"
#include "common/SettingsTable.h"
#include "common/base/IniFile.h"
#include "lang/Lang.h"
#include "support/TestSupport.h"

using namespace tarnvale;
using namespace tarnvale::test;

namespace {

using Kind = TConfigWarningKind;

// One expected warning: its kind, the 1-based line in the written file, and two strings whose
// meaning depends on the kind. The comparison loop checks key against Section or Key, and inForce
// against Suggestion or InForce.
struct TExpected {
    Kind kind;
    int line;
    std::string key;     // the section for the section kinds
    std::string inForce; // or the suggestion for the unknown-name kinds
};

// Each test gets a fresh temporary directory. Every written file lives there, so the file path a
// warning carries can be compared with dir_.File("server.ini").
class ConfigCheckTest : public ::testing::Test {
protected:
    // A root named in a file must exist: it is never created.
    void SetUp() override { ::mkdir(dir_.File("root").c_str(), 0755); }
    // The language is process-wide state, and one test switches it to German. Restoring English
    // here keeps later tests' expected texts in English whatever order they run in.
    void TearDown() override { GlobalLanguage().SetLanguage("English"); }

    // Loads the text (after a first line that keeps the root directory in the temporary directory,
    // unless the text sets it itself) and returns its warnings.
    std::vector<TConfigWarning> Warnings(const std::string& text, TSettings* loaded = nullptr) {
        // Every call writes the same path, so a test that calls Warnings twice overwrites the
        // first file. The warnings already returned keep their own text.
        const std::string path = dir_.File("server.ini");
        // This is the starts-with idiom. A search anchored at position 0 finds the prefix only
        // when the text begins with it, so a RootDirectory line further down still gets the
        // default root line added.
        const bool ownRoot = text.rfind("RootDirectory=", 0) == 0;
        WriteFile(path, "[General]\n" + (ownRoot ? std::string() : "RootDirectory=" + dir_.File("root") + "\n") + text);
        TSettings settings(dir_.File("default.ini"));
        std::string error;
        std::vector<TConfigWarning> warnings;
        // Loading is expected to succeed even when a warning is marked as an error. Errors reach
        // the caller only through the warnings list, where HasConfigErrors finds them.
        EXPECT_TRUE(settings.LoadFromFile(path, &error, &warnings)) << error;
        if (loaded != nullptr)
            *loaded = settings;
        return warnings;
    }

    TempDir dir_;
};

// Used in traces and assertion messages, so a failing case shows the full text of the warning it
// got.
std::string Describe(const TConfigWarning& warning) {
    return warning.Text();
}

} // namespace

TEST_F(ConfigCheckTest, EachMistakeIsReportedWithItsLineAndTheValueInForce) {
    struct Case {
        const char* name;
        std::string text; // lines from line 3 on
        std::vector<TExpected> expected;
    };
    // The cases fix how out-of-range numbers are handled. Port wraps to 16 bits: 70000 - 65536 =
    // 4464 and -1 becomes 65535, and TransferMode wraps to 8 bits: 257 - 256 = 1. The port-range
    // ends, MaxWindowSize and MaxBlockSize are clamped instead: -5 becomes 0, 70000 becomes 65535,
    // 0 becomes 1, 100000 becomes 65464, and 4 becomes 8. Text after a number, or a number past 32
    // bits, is not a number at all, so the default 69 stays in force.
    const Case cases[] = {
        {"every known key, written as documented",
         "Port=69\nBindAll=1\nBindAddresses=\nAutoStartServer=0\nStartMinimised=0\nMinimiseToTray=0\n"
         "Language=English\n[Transfers]\nTransferMode=1\nTimeoutSeconds=3\nRetryCount=5\nFileConflictMode=0\n"
         "MaxFileSizeMB=0\nMaxWindowSize=8\nMaxBlockSize=65464\nPortRangeStart=0\nPortRangeEnd=0\n"
         "SinglePort=0\nAllowedExtensions=\n[Security]\nMaxConnections=50\nMaxConnectionsPerIP=5\nAccessMode=0\n"
         "IPRuleCount=1\n[IPRule.0]\nRule=192.0.2.0/24\n[Logging]\nLogToFile=0\nLogFilePath=\nLogLevel=1\n"
         "[Service]\nServiceName=TFTPServer\nMetricsAddress=\n[Names]\nRemapFile=\nCaseInsensitive=0\nClientDirectories=0\n",
         {}},
        {"names ignore case, values in quotes and other radixes are fine",
         "port=\"0x45\"\nbindall='1'\n[TRANSFERS]\nMaxWindowSize=%1000\n", {}},
        {"empty values mean the default and are no mistake", "Port=\nBindAll=\n", {}},
        {"text after a number", "Port=6969 ; test", {{Kind::NotANumber, 3, "Port", "69"}}},
        {"not a number at all", "[Transfers]\nRetryCount=five", {{Kind::NotANumber, 4, "RetryCount", "5"}}},
        {"a number beyond 32 bits", "Port=4294967296", {{Kind::NotANumber, 3, "Port", "69"}}},
        {"cut to 16 bits", "Port=70000", {{Kind::OutOfRange, 3, "Port", "4464"}}},
        {"negative port", "Port=-1", {{Kind::OutOfRange, 3, "Port", "65535"}}},
        {"cut to 8 bits", "[Transfers]\nTransferMode=257", {{Kind::OutOfRange, 4, "TransferMode", "1"}}},
        {"clamped window", "[Transfers]\nMaxWindowSize=0\nMaxBlockSize=100000",
         {{Kind::OutOfRange, 4, "MaxWindowSize", "1"}, {Kind::OutOfRange, 5, "MaxBlockSize", "65464"}}},
        {"block size 0 fits the path MTU", "[Transfers]\nMaxBlockSize=0", {}},
        {"block size below the protocol's minimum", "[Transfers]\nMaxBlockSize=4",
         {{Kind::OutOfRange, 4, "MaxBlockSize", "8"}}},
        {"port range beyond 16 bits", "[Transfers]\nPortRangeStart=-5\nPortRangeEnd=70000",
         {{Kind::OutOfRange, 4, "PortRangeStart", "0"},
          {Kind::OutOfRange, 5, "PortRangeEnd", "65535"},
          {Kind::PortRangeEmpty, 5, "", ""}}},
        {"timeout beyond what a transfer uses", "[Transfers]\nTimeoutSeconds=0",
         {{Kind::OutOfRange, 4, "TimeoutSeconds", "1"}}},
        {"negative rule count", "[Security]\nIPRuleCount=-2", {{Kind::OutOfRange, 4, "IPRuleCount", "0"}}},
        {"Booleans other than 0 and 1", "BindAll=true\nAutoStartServer=10\nStartMinimised=yes",
         {{Kind::NotABoolean, 3, "BindAll", "0"},
          {Kind::NotABoolean, 4, "AutoStartServer", "1"},
          {Kind::NotABoolean, 5, "StartMinimised", "0"}}},
        {"unknown language", "Language=Klingon", {{Kind::UnknownLanguage, 3, "Language", "English"}}},
        {"language names keep their case", "Language=german", {{Kind::UnknownLanguage, 3, "Language", "English"}}},
        {"misspelt key", "Prot=70", {{Kind::UnknownKey, 3, "Prot", "Port"}}},
        {"key of another section", "[Transfers]\nPort=70", {{Kind::UnknownKey, 4, "Port", "[General] Port"}}},
        {"nothing near", "Colour=blue", {{Kind::UnknownKey, 3, "Colour", ""}}},
        {"hash is no comment", "# Port=70", {{Kind::UnknownKey, 3, "# Port", "Port"}}},
        {"misspelt section, its keys not checked", "[Transfer]\nTransferMode=x\nFoo=1",
         {{Kind::UnknownSection, 3, "Transfer", "Transfers"}}},
        {"spaces inside the brackets", "[ Logging ]\nLogToFile=1", {{Kind::UnknownSection, 3, " Logging ", "Logging"}}},
        {"unknown section, nothing near", "[Network]", {{Kind::UnknownSection, 3, "Network", ""}}},
        {"rule sections beyond the count", "[Security]\nIPRuleCount=1\n[IPRule.0]\nRule=192.0.2.1\n[IPRule.1]\nRule=b",
         {{Kind::UnreadRuleSection, 7, "IPRule.1", ""}}},
        {"a rule section's only key is Rule", "[Security]\nIPRuleCount=1\n[IPRule.0]\nRules=a",
         {{Kind::UnknownKey, 6, "Rules", "Rule"}, {Kind::MissingRule, 4, "", ""}}},
        {"a leading zero is no rule section", "[Security]\nIPRuleCount=2\n[IPRule.01]",
         {{Kind::UnknownSection, 5, "IPRule.01", "IPRule.0"}, {Kind::MissingRule, 4, "", ""}}},
        {"a count far beyond the rules written is told once", "[Security]\nIPRuleCount=5000",
         {{Kind::MissingRule, 4, "", ""}}},
        {"repeated key", "Port=70\nport=71", {{Kind::RepeatedKey, 4, "port", ""}}},
        {"metrics addresses that read", "[Service]\nMetricsAddress=[::1]:9469\n[Service]", {{Kind::RepeatedSection, 5, "Service", ""}}},
        {"a metrics address that does not read stops the start", "[Service]\nMetricsAddress=localhost:9469",
         {{Kind::NotAnAddress, 4, "MetricsAddress", "localhost:9469"}}},
        {"repeated section", "[Logging]\n[general]\nPort=x",
         {{Kind::RepeatedSection, 4, "general", ""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto warnings = Warnings(c.text);
        // The count is checked first so the indexed loop below cannot read past either vector. On
        // a mismatch, the first warning's text is printed to show what came instead.
        ASSERT_EQ(warnings.size(), c.expected.size()) << (warnings.empty() ? "" : Describe(warnings[0]));
        for (std::size_t i = 0; i < warnings.size(); ++i) {
            const TConfigWarning& warning = warnings[i];
            const TExpected& expected = c.expected[i];
            SCOPED_TRACE(Describe(warning));
            EXPECT_EQ(warning.Kind, expected.kind);
            EXPECT_EQ(warning.File, dir_.File("server.ini"));
            EXPECT_EQ(warning.Line, expected.line);
            // Warnings about a whole section leave the key empty and name the section. For these
            // kinds, the expected name is compared with Section rather than Key.
            const bool sectionKind = expected.kind == Kind::UnknownSection ||
                                     expected.kind == Kind::UnreadRuleSection ||
                                     expected.kind == Kind::RepeatedSection;
            EXPECT_EQ(sectionKind ? warning.Section : warning.Key, expected.key);
            // For unknown names, the second string is the suggested name (empty when nothing is
            // near) rather than a value in force. For "Colour" the suggestion is empty, and for
            // "Port" under [Transfers] it is "[General] Port".
            const bool nameKind = expected.kind == Kind::UnknownSection || expected.kind == Kind::UnknownKey;
            EXPECT_EQ(nameKind ? warning.Suggestion : warning.InForce, expected.inForce);
            // A listening address that does not read stops the start: nothing else could be meant.
            if (expected.kind == Kind::NotAnAddress) {
                // Only the address kind is checked for Error here. The policy test checks the
                // other error cases.
                EXPECT_TRUE(warning.Error);
            }
        }
    }
}

// A warning only reports; the settings hold whatever the loader made of the text.
TEST_F(ConfigCheckTest, WarningsChangeNoValue) {
    TSettings warned(dir_.File("warned.ini"));
    Warnings("Port=70000\nBindAll=true\n[Transfers]\nMaxWindowSize=0\nTimeoutSeconds=1000\n", &warned);
    // 70000 wrapped to 16 bits is 4464, the same value the warning names as in force.
    EXPECT_EQ(warned.Port, 4464);
    // "true" is not read as a Boolean, so BindAll keeps the value reported in force, 0.
    EXPECT_FALSE(warned.BindAll);
    // A window of 0 is clamped up to 1.
    EXPECT_EQ(warned.MaxWindowSize, 1);
    // Reported as 255, which is what a transfer uses; the setting itself keeps what was read.
    EXPECT_EQ(warned.TimeoutSeconds, 1000);
}

// Writing every key with its documented default must produce no warning except the missing default
// root. It must also load to the same shown values as a file that names only the root.
TEST_F(ConfigCheckTest, EveryKeyWrittenWithItsDefaultIsCleanAndSameAsLeftOut) {
    // The language's default is the environment's, and the log file's is derived from the file's path.
    auto derived = [](const TSettingKey& key) {
        // These keys are skipped because their defaults depend on the environment or the file
        // path, so no fixed text could match them.
        return key.Type == TKeyType::Language || std::string(key.Name) == "LogFilePath";
    };
    std::string written;
    std::string section = "General";
    for (const TSettingKey& key : SettingKeys()) {
        if (derived(key))
            continue;
        // SettingKeys() lists keys grouped by section, so a header is written only when the
        // section changes. For this to be correct, no section may reappear after another one.
        if (section != key.Section) {
            section = key.Section;
            written += "[" + section + "]\n";
        }
        written += std::string(key.Name) + "=" + key.Default + "\n";
    }
    // The text must begin with the root key. That makes the loader skip its own root line, so the
    // default root, not the temporary one, is what gets loaded.
    ASSERT_EQ(written.rfind("RootDirectory=/srv/tftp\n", 0), 0u) << written;
    TSettings spelledOut(dir_.File("default.ini"));
    // The default root need not exist where the tests run; a named root that is missing is a
    // mistake of its own.
    for (const TConfigWarning& warning : Warnings(written, &spelledOut))
        if (warning.Kind != Kind::RootMissing)
            ADD_FAILURE() << warning.Text();
    // Names only the root, so every other key takes its built-in default.
    TSettings leftOut(dir_.File("default.ini"));
    Warnings("RootDirectory=/srv/tftp\n", &leftOut);
    for (const TSettingKey& key : SettingKeys()) {
        if (derived(key))
            continue;
        SCOPED_TRACE(key.Name);
        // Shown gives a key's value as text. Matching the Default string in both loads proves that
        // spelling a default out and leaving it out are the same.
        EXPECT_EQ(key.Shown(spelledOut), key.Default);
        EXPECT_EQ(key.Shown(leftOut), key.Default);
    }
}

TEST_F(ConfigCheckTest, TextsNameFileLineKeyAndValue) {
    const auto warnings = Warnings("Port=6969 ; test\nPort=1\n[Transfer]\n");
    ASSERT_EQ(warnings.size(), 3u);
    const std::string file = dir_.File("server.ini");
    EXPECT_EQ(warnings[0].Text(), file + ":3: Port: \"6969 ; test\" is not a number; in force: 69");
    // The repeated-key text names the earlier line, 3, and the later key is ignored.
    EXPECT_EQ(warnings[1].Text(), file + ":4: key Port repeats line 3 and is ignored");
    EXPECT_EQ(warnings[2].Text(), file + ":5: unknown section [Transfer], did you mean [Transfers]?");
    const auto rules = Warnings("[Security]\nIPRuleCount=0\n[IPRule.0]\n");
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules[0].Text(), file + ":5: section [IPRule.0] is not read because IPRuleCount is 0");

    // Text() is built when it is called, in the current language. Warnings made while English was
    // set therefore read in German after the switch.
    GlobalLanguage().SetLanguage("German");
    EXPECT_EQ(warnings[0].Text(), file + ":3: Port: „6969 ; test“ ist keine Zahl; es gilt: 69");
}

// The distance ignores case and is symmetric. Each missing, extra or changed letter counts 1, and
// an adjacent swap also counts 1: "Prot" and "Port" are 1 apart, not 2.
TEST(ConfigNameDistance, CountsTypingErrors) {
    struct Case {
        const char* a;
        const char* b;
        std::size_t distance;
    } cases[] = {
        {"Port", "Port", 0},   {"port", "PORT", 0},        {"Prot", "Port", 1},
        {"Prt", "Port", 1},    {"Portt", "Port", 1},       {"Pert", "Port", 1},
        {"", "Port", 4},       {"Transfer", "Transfers", 1}, {"TransferMod", "TransferMode", 1},
        {"LogLvl", "LogLevel", 2}, {"Colour", "Port", 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " / " + c.b);
        // Both argument orders are checked, since a suggestion may compare either way round.
        EXPECT_EQ(NameDistance(c.a, c.b), c.distance);
        EXPECT_EQ(NameDistance(c.b, c.a), c.distance);
    }
}

// The effective text is what --check-config prints. Written to a file and loaded again, it must
// give no warnings, the same values, and the same text once more.
TEST_F(ConfigCheckTest, EffectiveSettingsLoadBackUnchangedAndClean) {
    TSettings first(dir_.File("default.ini"));
    // A trailing blank would be trimmed away unless quoted.
    const std::string root = dir_.File("spaced root ");
    ::mkdir(root.c_str(), 0755);
    // This input packs in quoting edge cases. BindAddresses holds a quoted blank, an empty entry
    // and a doubled quote, which reads as one quote. AllowedExtensions is split on a semicolon. A
    // rule is in single quotes, another rule has a leading blank, and ServiceName is only a blank.
    const auto warnings = Warnings("RootDirectory=\"" + root + "\"\nPort=70000\n"
                                   "BindAddresses=\"a b\", ,\"q\"\"uote\",127.0.0.1\n"
                                   "[Transfers]\nAllowedExtensions=.BIN;\"my ext\"\nTimeoutSeconds=1000\n"
                                   "[Security]\nIPRuleCount=2\n[IPRule.0]\nRule='192.0.2.1'\n[IPRule.1]\nRule=\" 198.51.100.0/24\"\n"
                                   "[Logging]\nLogFilePath=\"x\"\n[Service]\nServiceName= \n",
                                   &first);
    // The input is not clean (the wrapped Port and the long timeout are reported), yet the printed
    // text must still load cleanly.
    EXPECT_FALSE(warnings.empty());
    const std::string text = EffectiveSettingsText(first);
    // Language is printed although the input had none, and Port is printed as the wrapped 4464,
    // not as 70000.
    EXPECT_EQ(text.rfind("[General]\nLanguage=English\nRootDirectory=\"" + root + "\"\nPort=4464\n", 0), 0u)
        << text;
    EXPECT_NE(text.find("\n[Security]\nMaxConnections=50\nMaxConnectionsPerIP=5\nAccessMode=0\nIPRuleCount=2\n\n"
                        "[IPRule.0]\nRule=192.0.2.1\n\n[IPRule.1]\nRule=\" 198.51.100.0/24\"\n\n[Logging]\n"),
              std::string::npos)
        << text;
    // The effective text prints the 255 a transfer uses, not the 1000 the first settings hold. The
    // reload therefore reads 255.
    EXPECT_NE(text.find("\nTimeoutSeconds=255\n"), std::string::npos) << text;

    const std::string path = dir_.File("effective.ini");
    WriteFile(path, text);
    TSettings second(dir_.File("default.ini"));
    std::string error;
    std::vector<TConfigWarning> again;
    // Any warning on the reload fails the test, one failure per warning.
    ASSERT_TRUE(second.LoadFromFile(path, &error, &again)) << error;
    for (const TConfigWarning& warning : again)
        ADD_FAILURE() << warning.Text();
    EXPECT_EQ(second.RootDirectory, root);
    EXPECT_EQ(second.Port, 4464);
    // The blank-only entry reads back as empty, and the doubled quote as a single quote.
    EXPECT_EQ(second.BindAddresses, (std::vector<std::string>{"a b", "", "q\"uote", "127.0.0.1"}));
    EXPECT_EQ(second.BindAddresses, first.BindAddresses);
    EXPECT_EQ(second.AllowedExtensions, first.AllowedExtensions);
    EXPECT_EQ(second.IPRules, first.IPRules);
    EXPECT_EQ(second.LogFilePath, "x");
    // A value of only a blank trims to empty.
    EXPECT_EQ(second.ServiceName, "");
    EXPECT_EQ(second.TimeoutSeconds, 255);
    // Printing the reloaded settings must reproduce the same text, so the effective text is stable
    // under another round trip.
    EXPECT_EQ(EffectiveSettingsText(second), text);
}

// A policy value that cannot be read, or that would stop serving, is an error: the server does not
// start with it. Other keys keep their warning and their default.
TEST_F(ConfigCheckTest, PolicyMistakesAreErrorsWithTheirLine) {
    // Each case gives one warning. "error" says whether it stops the start, and "message" is its
    // text after the file name and colon.
    struct Case {
        const char* name;
        std::string text; // from line 3 on
        bool error;
        std::string message; // the text after "<file>:"
    };
    const Case cases[] = {
        {"comment after the transfer mode", "[Transfers]\nTransferMode=1 ; downloads only", true,
         "4: TransferMode: \"1 ; downloads only\" cannot be used (allowed: 0-2); the server does not start"},
        {"unknown access mode", "[Security]\nAccessMode=3", true,
         "4: AccessMode: \"3\" cannot be used (allowed: 0-2); the server does not start"},
        {"conflict mode", "[Transfers]\nFileConflictMode=9", true,
         "4: FileConflictMode: \"9\" cannot be used (allowed: 0-2); the server does not start"},
        {"no transfer admitted", "[Security]\nMaxConnections=0", true,
         "4: MaxConnections: \"0\" cannot be used (allowed: 1-2147483647); the server does not start"},
        {"negative per-address limit", "[Security]\nMaxConnectionsPerIP=-3", true,
         "4: MaxConnectionsPerIP: \"-3\" cannot be used (allowed: 1-2147483647); the server does not start"},
        {"negative size limit", "[Transfers]\nMaxFileSizeMB=-1", true,
         "4: MaxFileSizeMB: \"-1\" cannot be used (allowed: 0-2147483647); the server does not start"},
        {"single port that is no Boolean", "[Transfers]\nSinglePort=yes", true,
         "4: SinglePort: \"yes\" cannot be used (allowed: 0, 1); the server does not start"},
        {"port that would wrap", "Port=70000", true,
         "3: Port: \"70000\" cannot be used (allowed: 0-65535); the server does not start"},
        {"rule that does not parse", "[Security]\nAccessMode=2\nIPRuleCount=1\n[IPRule.0]\nRule=10.0.0.0/33", true,
         "7: [IPRule.0] Rule: \"10.0.0.0/33\" is not an address, CIDR block or address range"},
        {"rule counted but missing", "[Security]\nAccessMode=1\nIPRuleCount=1", true,
         "5: IPRuleCount is 1 but section [IPRule.0] has no rule"},
        {"inverted port range", "[Transfers]\nPortRangeStart=50100\nPortRangeEnd=50000", true,
         "4: transfer port range 50100-50000 is incomplete or inverted"},
        {"half a port range", "[Transfers]\nPortRangeEnd=50000", true,
         "4: transfer port range 0-50000 is incomplete or inverted"},
        {"range holding the listening port", "Port=50050\n[Transfers]\nPortRangeStart=50000\nPortRangeEnd=50100", true,
         "5: transfer port range 50000-50100 holds the listening port 50050"},
        {"range smaller than the limit", "[Transfers]\nPortRangeStart=50000\nPortRangeEnd=50009", true,
         "4: transfer port range 50000-50009 has fewer ports than MaxConnections (50)"},
        {"retry count below zero is only warned about", "[Transfers]\nRetryCount=-3", false,
         "4: RetryCount: \"-3\" is out of range; in force: -3"},
        {"log level beyond errors is only warned about", "[Logging]\nLogLevel=9", false,
         "4: LogLevel: \"9\" is out of range; in force: 9"},
    };
    // The policy values that cannot be used are errors with an allowed range, while RetryCount and
    // LogLevel keep their out-of-range value and only warn. The port range cases cover a start
    // above the end, a range with only one end set (0-50000), a range holding the listening port,
    // and 50000-50009, which is 10 ports against MaxConnections 50.
    const std::string file = dir_.File("server.ini");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto warnings = Warnings(c.text);
        // On a count mismatch, the extra warning's text is printed.
        ASSERT_EQ(warnings.size(), 1u) << (warnings.size() > 1 ? warnings[1].Text() : "");
        EXPECT_EQ(warnings[0].Error, c.error);
        // HasConfigErrors on the whole list must agree with the single warning's Error flag.
        EXPECT_EQ(HasConfigErrors(warnings), c.error);
        EXPECT_EQ(warnings[0].Text(), file + ":" + c.message);
    }
    // A range is only for transfers on ports of their own.
    EXPECT_TRUE(Warnings("[Transfers]\nSinglePort=1\nPortRangeStart=50100\nPortRangeEnd=50000").empty());
}

TEST_F(ConfigCheckTest, RootDirectoryNamedInTheFileMustBeADirectory) {
    const std::string file = dir_.File("server.ini");
    const std::string missing = dir_.File("srv/tfpt");
    auto missingRoot = Warnings("RootDirectory=" + missing + "\n");
    ASSERT_EQ(missingRoot.size(), 1u);
    EXPECT_TRUE(missingRoot[0].Error);
    EXPECT_EQ(missingRoot[0].Text(),
              file + ":2: root directory " + missing + " does not exist; a configured root is not created");
    // The check must leave the named root missing, not create it.
    EXPECT_FALSE(FileExists(missing)) << "a check creates nothing";

    const std::string plainFile = dir_.File("hostname");
    WriteFile(plainFile, "x\n");
    auto notADirectory = Warnings("RootDirectory=" + plainFile + "\n");
    ASSERT_EQ(notADirectory.size(), 1u);
    EXPECT_TRUE(notADirectory[0].Error);
    EXPECT_EQ(notADirectory[0].Text(), file + ":2: root directory " + plainFile + " is not a directory");

    // Relative to the file's directory, wherever the check runs.
    TSettings relative(dir_.File("default.ini"));
    // A relative root is resolved against the directory of the file being loaded.
    // RootDirectoryAsWritten keeps the text as given, so it can be printed back unchanged.
    EXPECT_TRUE(Warnings("RootDirectory=root\n", &relative).empty());
    EXPECT_EQ(relative.RootDirectory, dir_.File("root"));
    EXPECT_EQ(relative.RootDirectoryAsWritten, "root");
}

// The two policy lines sum up what the loaded settings allow: mode, access and limits, then
// conflict handling, extensions, size and ports.
TEST_F(ConfigCheckTest, PolicyLinesNameEveryRuleOfService) {
    TSettings settings(dir_.File("default.ini"));
    Warnings("[Transfers]\nTransferMode=1\nFileConflictMode=1\nAllowedExtensions=bin,cfg\nMaxFileSizeMB=64\n"
             "PortRangeStart=50000\nPortRangeEnd=50099\n[Security]\nAccessMode=2\nIPRuleCount=2\n"
             "MaxConnections=40\nMaxConnectionsPerIP=3\n[IPRule.0]\nRule=192.0.2.0/24\n[IPRule.1]\nRule=::1\n",
             &settings);
    // "bin,cfg" is shown with a dot added to each extension and spaces between them. The count of
    // 2 rules comes from IPRuleCount.
    EXPECT_EQ(PolicyInForceLines(settings),
              (std::vector<std::string>{
                  "Policy in force: Download Only; access: Allow listed IPs only (allowlist), 2 rules; at most 40 "
                  "transfers and 3 per address",
                  "On upload of an existing file: Keep the old file under a new name; allowed extensions: .bin .cfg; "
                  "size limit: 64 MB; transfer ports: 50000-50099"}));
    // Settings that were never loaded show the built-in policy: no size limit, any extension and
    // any free port.
    const TSettings defaults(dir_.File("default.ini"));
    EXPECT_EQ(PolicyInForceLines(defaults),
              (std::vector<std::string>{
                  "Policy in force: Download and Upload; access: Allow all connections, 0 rules; at most 50 "
                  "transfers and 5 per address",
                  "On upload of an existing file: Overwrite existing files; allowed extensions: any extension; "
                  "size limit: no limit; transfer ports: any free port"}));
}
