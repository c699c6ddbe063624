/*
 * Runs the server program as a child process and checks its console output, exit status, log file
 * and root directory as it reads configuration, starts, serves and stops. ProgramTest gives each
 * test a temporary directory holding a "root" folder and a free UDP port. Each test writes INI
 * files through Config, starts the program with Serve, which waits for its ready line, and ends it
 * with Terminate. Console lines are compared by the message after a fixed-width time stamp and
 * tag, so the helpers near the top cut lines at fixed offsets. RealClientTest runs installed TFTP
 * client programs against the server over IPv4 and IPv6, with and without a single port, and skips
 * any client that is not installed.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/base/Format.h"
#include "net/ReceiveBuffer.h"
#include "support/TestSupport.h"
#include "support/TftpSession.h"

namespace tarnvale::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Sections = std::vector<std::pair<std::string, std::vector<std::string>>>;

// The program prints this before anything else, in every language: a title, its underline and an
// empty line. That makes three lines, so console messages start at index 3 of the split output.
const std::string Banner = "TFTP Server Console\n===================\n\n";
// A console line is "[YYYY-MM-DD hh:mm:ss] " (22 characters), then a tag padded to five
// characters, one space, and the message. The tag therefore sits at offset 22 and the message at
// offset 28. For example, in "[... ] INFO  Server stopped", substr(22, 5) is "INFO " and
// substr(28) is "Server stopped". Lines outside this format, such as the banner, never match.
const std::regex ConsoleLine(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] (DEBUG|INFO |WARN |ERR  ) .*)");

// Whole milliseconds on the steady clock since start, truncated; used to bound how long a shutdown
// takes.
long long MillisecondsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The message of a console line, without its time stamp and tag; the whole line when it has none.
std::string MessageOf(const std::string& line) {
    return std::regex_match(line, ConsoleLine) ? line.substr(28) : line;
}

// The message of every output line, in order, with the banner lines kept whole. Index 3 is
// therefore the first console message.
std::vector<std::string> Messages(const std::string& output) {
    std::vector<std::string> messages;
    for (const std::string& line : Lines(output))
        messages.push_back(MessageOf(line));
    return messages;
}

// True only when some console line has exactly this five-character tag, padding included (for
// example "WARN " or "ERR  "), and exactly this message. A partial message never matches, and
// lines outside the console format are skipped.
bool HasLine(const std::string& output, const std::string& tag, const std::string& message) {
    for (const std::string& line : Lines(output))
        if (std::regex_match(line, ConsoleLine) && line.substr(22, 5) == tag && line.substr(28) == message)
            return true;
    return false;
}


// Fixture for every test in the file, including the real-client suites derived from it. The
// temporary directory and the port are fresh for each test, so tests never see each other's files
// or listeners.
class ProgramTest : public ::testing::Test {
protected:
    // Runs before each test: the served root starts empty, and port_ is a UDP port that was free
    // at this moment.
    void SetUp() override {
        root_ = dir_.File("root");
        ::mkdir(root_.c_str(), 0755);
        port_ = FreeUdpPort();
    }

    // An INI with the temporary root and port, plus the given sections.
    std::string Config(const Sections& extra = {}, const std::string& name = "server.ini") {
        Sections sections = {{"General", {"RootDirectory=" + root_, "Port=" + std::to_string(port_)}}};
        // A section named again is merged into the existing one rather than written twice; new
        // sections are appended in the given order. For example, {{"General",
        // {"Language=German"}}, {"Logging", {"LogLevel=2"}}} gives a [General] with three keys
        // followed by [Logging].
        for (const auto& [section, lines] : extra) {
            auto found = std::find_if(sections.begin(), sections.end(),
                                      [&](const auto& s) { return s.first == section; });
            if (found == sections.end())
                sections.emplace_back(section, lines);
            else
                found->second.insert(found->second.end(), lines.begin(), lines.end());
        }
        // Returns the path of the written file inside the test's directory. Different names let
        // one test keep several files side by side.
        return WriteIni(dir_, name, sections);
    }

    // Starts the program and waits until it says it is serving.
    std::unique_ptr<ServerProcess> Serve(const std::string& config, const Environment& environment = {},
                                         const std::string& ready = "Press Ctrl+C to stop the server") {
        // The configuration path is the only argument. The given variables go into the child's
        // environment, which is how the language tests set LANG.
        auto process = std::make_unique<ServerProcess>(std::vector<std::string>{config},
                                                       NeutralEnvironment(environment));
        // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions
        // returning void. A process that never got ready is still returned, and its output is
        // printed with the failure.
        EXPECT_TRUE(process->WaitForOutput(ready)) << process->Output();
        return process;
    }

    // Ends the program with SIGTERM; returns the time it took, or -1 when it did not exit with 0.
    long long Terminate(ServerProcess& process) {
        // The clock starts before the signal is sent, so the elapsed time covers the whole
        // shutdown up to the process's exit.
        const auto start = Clock::now();
        process.Signal(SIGTERM);
        // Waits at most five seconds. No exit, or any status other than 0, fails the test and
        // yields -1, so callers check elapsed >= 0 before bounding it.
        const auto status = process.WaitForExit(5s);
        const long long elapsed = MillisecondsSince(start);
        EXPECT_EQ(status, std::optional<int>(0)) << process.Output();
        return status == std::optional<int>(0) ? elapsed : -1;
    }

    // Holds configuration files, logs and the served root; root_ is its "root" entry, and port_ is
    // written into every Config as the listening port.
    TempDir dir_;
    std::string root_;
    std::uint16_t port_ = 0;
};

TEST_F(ProgramTest, HelpSwitchesPrintTheUsage) {
    // Every help switch prints this same head; only the lines after it change with the language,
    // so each case supplies its rest.
    const std::string usage = "TFTP Server Console\n"
                              "Usage: Tarnvale [config_file]\n"
                              "\n"
                              "  config_file  Path to INI configuration file (optional)\n";
    const std::string english =
        "  --check-config [config_file]  Check the configuration, print the settings in force and exit "
        "(status 1 on any warning)\n"
        "  --version  Print the version and exit\n"
        "\n"
        "Press Ctrl+C to stop the server\n";
    const std::string german =
        "  --check-config [config_file]  Konfiguration prüfen, die gültigen Einstellungen ausgeben und "
        "beenden (Status 1 bei Warnungen)\n"
        "  --version  Version ausgeben und beenden\n"
        "\n"
        "Strg+C drücken, um den Server zu stoppen\n";
    struct Case {
        std::vector<std::string> arguments;
        Environment environment;
        std::string rest;
    };
    // Three spellings of the help switch. An argument after -h is not read as a configuration
    // file, and LANG alone switches the rest of the text to German.
    const Case cases[] = {
        {{"-h"}, {}, english},
        {{"--help"}, {}, english},
        {{"/?"}, {}, english},
        {{"-h", "ignored.ini"}, {}, english},
        {{"--help"}, {{"LANG", "de_DE.UTF-8"}}, german},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments[0] + (c.environment.empty() ? "" : " (German environment)"));
        // Each case is its own process and must exit with 0.
        ServerProcess process(c.arguments, NeutralEnvironment(c.environment));
        EXPECT_EQ(process.WaitForExit(5s), std::optional<int>(0));
        // The output is compared whole, so any extra line, such as a console line or the banner's
        // underline, fails the case.
        EXPECT_EQ(process.Output(), usage + c.rest);
    }
}

TEST_F(ProgramTest, VersionSwitch) {
    // --version wins over a file name after it: the named file does not exist, yet the exit is 0
    // and the only output is the version line.
    ServerProcess process({"--version", "ignored.ini"}, NeutralEnvironment());
    EXPECT_EQ(process.WaitForExit(5s), std::optional<int>(0));
    EXPECT_EQ(process.Output(), std::string("Tarnvale ") + TARNVALE_VERSION + "\n");
}

// The start-up names every mistake of the file, between the line naming the file and the summary,
// and then serves with the values that the reading rules give.
TEST_F(ProgramTest, StartUpWarnsAboutEachMistake) {
    // A file to download once the server is up, showing that it still serves with the fallback
    // values.
    WriteFile(root_ + "/a.bin", RandomBytes(3000));
    const std::string config = dir_.File("mistakes.ini");
    WriteFile(config, "[General]\n"                                    // 1
                      "RootDirectory=" + root_ + "\n"                  // 2
                      "Port=" + std::to_string(port_) + "\n"           // 3
                      "BindAll=yes\n"                                  // 4
                      "Langauge=German\n"                              // 5
                      "[Transfers]\n"                                  // 6
                      "MaxWindowSize=0\n"                              // 7
                      "RetryCount=5 ; more on slow links\n"            // 8
                      "[Transfer]\n"                                   // 9
                      "TransferMode=1\n"                               // 10
                      "[Security]\n"                                   // 11
                      "IPRuleCount=1\n"                                // 12
                      "[IPRule.0]\n"                                   // 13
                      "Rule=127.0.0.0/8\n"                             // 14
                      "[IPRule.1]\n"                                   // 15
                      "Rule=::1\n"                                     // 16
                      "[Logging]\n"                                    // 17
                      "LogLevel=1\n"                                   // 18
                      "loglevel=0\n");                                 // 19
    // Serve waits for the ready line, so every start-up warning has been printed before the
    // download begins.
    auto process = Serve(config);
    UdpClient client;
    // BindAll=yes reads as 0, and with no BindAddresses that still listens everywhere.
    EXPECT_TRUE(client.Get(port_, "a.bin").Ok);
    Terminate(*process);
    // messages[0..2] are the banner lines. The expected list starts at index 3 with "Loaded
    // configuration" and ends with "Root directory", so every warning must fall between these two,
    // in the order of its file line.
    const auto messages = Messages(process->Output());
    const std::vector<std::string> expected = {
        "Loaded configuration from: " + config,
        config + ":4: BindAll: \"yes\" is not 0 or 1; in force: 0",
        config + ":5: unknown key Langauge in section [General], did you mean Language?",
        config + ":7: MaxWindowSize: \"0\" is out of range; in force: 1",
        config + ":8: RetryCount: \"5 ; more on slow links\" is not a number; in force: 5",
        config + ":9: unknown section [Transfer], did you mean [Transfers]?",
        config + ":15: section [IPRule.1] is not read because IPRuleCount is 1",
        config + ":19: key loglevel repeats line 18 and is ignored",
        "Root directory: " + root_,
    };
    // Asserted first, so the slice below never reads past the end.
    ASSERT_GE(messages.size(), 3 + expected.size()) << process->Output();
    EXPECT_EQ(std::vector<std::string>(messages.begin() + 3, messages.begin() + 3 + expected.size()), expected);
    // Only the entries between the first and the last are warnings; those two are information
    // lines, so indices 0 and size-1 are left out.
    for (std::size_t i = 1; i + 1 < expected.size(); ++i)
        EXPECT_TRUE(HasLine(process->Output(), "WARN ", expected[i])) << expected[i];
}

TEST_F(ProgramTest, CleanConfigurationStartsWithoutWarnings) {
    // TransferMode=1 and MaxBlockSize=0 are both accepted without a warning, unlike
    // MaxWindowSize=0 in the previous test.
    auto process = Serve(Config({{"Transfers", {"TransferMode=1", "MaxBlockSize=0"}}}));
    Terminate(*process);
    // The text "WARN" anywhere in the output fails, whether as a tag or in a message.
    EXPECT_EQ(process->Output().find("WARN"), std::string::npos) << process->Output();
}

// --check-config prints the warnings and the settings in force and tells by its status whether the
// file was clean; it serves nothing.
TEST_F(ProgramTest, CheckConfigReportsEachKindOfMistake) {
    struct Case {
        const char* name;
        std::string body; // after "[General]" and the root directory, from line 3 on
        std::vector<std::string> warnings; // after "<file>:"
        std::vector<std::string> inForce;  // lines of the settings printed
    };
    const Case cases[] = {
        {"clean", "Port=6969\n[Transfers]\nTransferMode=1\n", {}, {"Port=6969", "TransferMode=1"}},
        {"comment after a number", "Port=6969 ; test\n",
         {"3: Port: \"6969 ; test\" is not a number; in force: 69"}, {"Port=69"}},
        {"retries below zero", "[Transfers]\nRetryCount=-3\n", {"4: RetryCount: \"-3\" is out of range; in force: -3"},
         {"RetryCount=-3"}},
        {"Boolean", "BindAll=true\n", {"3: BindAll: \"true\" is not 0 or 1; in force: 0"}, {"BindAll=0"}},
        {"language", "Language=Deutsch\n",
         {"3: Language: \"Deutsch\" is not a known language; in force: English"}, {"Language=English"}},
        {"misspelt key", "RootDirectroy=/srv/tftp\n",
         {"3: unknown key RootDirectroy in section [General], did you mean RootDirectory?"}, {}},
        {"key in the wrong section", "[Security]\nTransferMode=1\n",
         {"4: unknown key TransferMode in section [Security], did you mean [Transfers] TransferMode?"},
         {"TransferMode=0"}},
        {"misspelt section", "[Securty]\nAccessMode=2\n",
         {"3: unknown section [Securty], did you mean [Security]?"}, {"AccessMode=0"}},
        {"clamped window", "[Transfers]\nMaxWindowSize=100000\n",
         {"4: MaxWindowSize: \"100000\" is out of range; in force: 65535"}, {"MaxWindowSize=65535"}},
        {"rule beyond the count", "[IPRule.0]\nRule=192.0.2.1\n",
         {"3: section [IPRule.0] is not read because IPRuleCount is 0"}, {"IPRuleCount=0"}},
        {"repeated section", "[Transfers]\n[TRANSFERS]\nTransferMode=2\n",
         {"4: section [TRANSFERS] repeats line 3 and is ignored"}, {"TransferMode=0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases write the same path, so each run reads only its own body.
        const std::string config = dir_.File("check.ini");
        WriteFile(config, "[General]\nRootDirectory=" + root_ + "\n" + c.body);
        ServerProcess process({"--check-config", config}, NeutralEnvironment());
        // The status is 0 only when no warning is expected; any warning makes it 1.
        EXPECT_EQ(process.WaitForExit(5s), std::optional<int>(c.warnings.empty() ? 0 : 1));
        const std::string output = process.Output();
        const auto lines = Lines(output);
        ASSERT_FALSE(lines.empty());
        EXPECT_TRUE(HasLine(output, "INFO ", "Loaded configuration from: " + config)) << output;
        std::vector<std::string> warnings;
        // Collects the message of every WARN line in order, so a missing, extra or reordered
        // warning fails the comparison below.
        for (const std::string& line : lines)
            if (std::regex_match(line, ConsoleLine) && line.substr(22, 5) == "WARN ")
                warnings.push_back(MessageOf(line));
        std::vector<std::string> expected;
        for (const std::string& warning : c.warnings)
            expected.push_back(config + ":" + warning);
        EXPECT_EQ(warnings, expected);
        // The settings are printed as bare key=value lines, not as console lines, so they are
        // searched among the raw lines. The root is always among them.
        EXPECT_NE(std::find(lines.begin(), lines.end(), "RootDirectory=" + root_), lines.end()) << output;
        for (const std::string& line : c.inForce)
            EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line << "\n" << output;
        // --check-config never reaches the serving stage, so the ready line must be absent.
        EXPECT_EQ(output.find("Press Ctrl+C"), std::string::npos);
    }
}

// A policy value that cannot be read, or that would stop serving, never falls back to a default:
// the start ends with EX_CONFIG (78) and the check with 1, both naming the file and line.
TEST_F(ProgramTest, PolicyMistakesStopTheStart) {
    struct Case {
        const char* name;
        Sections sections;
        std::string line; // after "<file>:"; the file starts with [General], its root and its port
    };
    const Case cases[] = {
        {"comment after the transfer mode", {{"Transfers", {"TransferMode=1 ; downloads only"}}},
         "5: TransferMode: \"1 ; downloads only\" cannot be used (allowed: 0-2); the server does not start"},
        {"no transfer admitted", {{"Security", {"MaxConnections=0"}}},
         "5: MaxConnections: \"0\" cannot be used (allowed: 1-2147483647); the server does not start"},
        {"rule that does not parse", {{"Security", {"AccessMode=2", "IPRuleCount=1"}}, {"IPRule.0", {"Rule=10.0.0.0/33"}}},
         "8: [IPRule.0] Rule: \"10.0.0.0/33\" is not an address, CIDR block or address range"},
        {"inverted port range", {{"Transfers", {"PortRangeStart=50100", "PortRangeEnd=50000"}}},
         "5: transfer port range 50100-50000 is incomplete or inverted"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string config = Config(c.sections, "policy.ini");
        const std::string line = config + ":" + c.line;
        // The same file is first checked and then started; both must report the identical ERR
        // line.
        ServerProcess check({"--check-config", config}, NeutralEnvironment());
        EXPECT_EQ(check.WaitForExit(5s), std::optional<int>(1));
        EXPECT_TRUE(HasLine(check.Output(), "ERR  ", line)) << line << "\n" << check.Output();
        ServerProcess start({config}, NeutralEnvironment());
        // 78 marks a configuration the server refused. 1 is kept for a server that fails after its
        // configuration was accepted, as FailedStartIsReportedAndTheProgramEnds shows.
        EXPECT_EQ(start.WaitForExit(5s), std::optional<int>(78));
        const std::string output = start.Output();
        EXPECT_TRUE(HasLine(output, "ERR  ", line)) << line << "\n" << output;
        EXPECT_EQ(output.find("Listening"), std::string::npos) << output;
        // The error is the final message: nothing is logged after it.
        EXPECT_EQ(Messages(output).back(), line);
    }
}

// After the summary, the start-up tells the policy that the running server enforces.
TEST_F(ProgramTest, StartUpShowsThePolicyInForce) {
    // No key sets MaxConnections, so the "at most 50 transfers" in the expected line is the
    // default, next to the per-address limit of 2 set here.
    auto process = Serve(Config({{"Transfers", {"TransferMode=1", "AllowedExtensions=bin", "SinglePort=1"}},
                                 {"Security", {"AccessMode=1", "IPRuleCount=1", "MaxConnectionsPerIP=2"}},
                                 {"IPRule.0", {"Rule=192.0.2.0/24"}}}));
    // Taken as soon as the ready line appears, so both policy lines must already have been printed
    // by then.
    const std::string output = process->Output();
    EXPECT_TRUE(HasLine(output, "INFO ",
                        "Policy in force: Download Only; access: Block listed IPs (blocklist), 1 rules; at most 50 "
                        "transfers and 2 per address"))
        << output;
    EXPECT_TRUE(HasLine(output, "INFO ",
                        "On upload of an existing file: Overwrite existing files; allowed extensions: .bin; size "
                        "limit: no limit; transfer ports: the listening port only"))
        << output;
    Terminate(*process);
}

TEST_F(ProgramTest, CheckConfigPrintsEveryKeyInOrderAndItsOutputLoadsBack) {
    // Port=70000 does not fit a port, BindAll=true is not 0 or 1, and [Colours] is unknown, so the
    // check ends with 1. The settings are printed anyway.
    const std::string config = WriteIni(dir_, "messy.ini",
                                        {{"General", {"RootDirectory=" + root_, "Port=70000", "BindAll=true",
                                                      "BindAddresses=127.0.0.1, ::1"}},
                                         {"Security", {"IPRuleCount=1", "AccessMode=2"}},
                                         {"IPRule.0", {"Rule=127.0.0.0/8"}},
                                         {"Colours", {"Background=blue"}}});
    ServerProcess first({"--check-config", config}, NeutralEnvironment());
    EXPECT_EQ(first.WaitForExit(5s), std::optional<int>(1));
    const std::string output = first.Output();
    // The settings start at the first line that is exactly "[General]". The +1 skips the newline
    // before it, so everything from that header to the end is taken.
    const std::string settings = output.substr(output.find("\n[General]\n") + 1);
    // Each name is the text before '='. A header such as "[Security]" has no '=' and is kept
    // whole, and empty lines between sections are skipped.
    std::vector<std::string> names;
    for (const std::string& line : Lines(settings))
        if (!line.empty())
            names.push_back(line.substr(0, line.find('=')));
    // Every key is printed, set or not, in a fixed order within each section. The unknown
    // [Colours] is dropped, and [IPRule.0] appears because IPRuleCount is 1.
    const std::vector<std::string> expected = {
        "[General]", "Language", "RootDirectory", "Port", "BindAll", "BindAddresses", "AutoStartServer",
        "StartMinimised", "MinimiseToTray", "[Transfers]", "TransferMode", "TimeoutSeconds", "RetryCount",
        "FileConflictMode", "MaxFileSizeMB", "MaxWindowSize", "MaxBlockSize", "PortRangeStart", "PortRangeEnd",
        "SinglePort", "AllowedExtensions", "[Security]", "MaxConnections", "MaxConnectionsPerIP", "AccessMode", "IPRuleCount",
        "[IPRule.0]", "Rule", "[Logging]", "LogToFile", "LogFilePath", "LogLevel", "[Service]", "ServiceName",
        "MetricsAddress", "[Names]", "RemapFile", "CaseInsensitive", "ClientDirectories"};
    EXPECT_EQ(names, expected) << output;

    // The settings printed are a configuration file without a mistake.
    const std::string effective = dir_.File("effective.ini");
    // Round trip: written out as a file, the printed settings must check clean and print back byte
    // for byte the same.
    WriteFile(effective, settings);
    ServerProcess second({"--check-config", effective}, NeutralEnvironment());
    EXPECT_EQ(second.WaitForExit(5s), std::optional<int>(0)) << second.Output();
    const std::string again = second.Output();
    EXPECT_EQ(again.substr(again.find("\n[General]\n") + 1), settings);
}

TEST_F(ProgramTest, CheckConfigWithoutAFileUsesTheDefaultPath) {
    // The default file lives under $HOME; a directory in its place means the defaults, as no file does.
    const std::string home = dir_.File("home");
    // The path the program is expected to read when no file is named, relative to the HOME given
    // to the child.
    const std::string configDir = home + "/.config/Pellucor/TFTP Server";
    const std::string defaultPath = configDir + "/TFTPServer.ini";
    // mkdir -p creates all the parents at once; the quotes keep the space in "TFTP Server" inside
    // one argument.
    ASSERT_EQ(RunCommand("mkdir -p \"" + configDir + "\""), 0);
    struct Case {
        const char* name;
        bool directory;
        std::string content;
        int status;
        std::string port;
    };
    // Every case shows Port=69. A missing file or a directory gives no port, and "6969 ; x" is not
    // a number, so each falls back to the default. Only the mistake makes the status 1.
    const Case cases[] = {
        {"missing", false, "", 0, "Port=69"},
        {"a directory", true, "", 0, "Port=69"},
        {"a file with a mistake", false, "[General]\nRootDirectory=" + root_ + "\nPort=6969 ; x\n", 1, "Port=69"},
    };
    for (const Case& c : cases) {
        // Before each case the path is cleared. rmdir removes a directory left by an earlier case
        // and unlink removes a file; each call does nothing when the path is absent or of the
        // other kind.
        SCOPED_TRACE(c.name);
        ::rmdir(defaultPath.c_str());
        ::unlink(defaultPath.c_str());
        // With neither flag nor content, the path stays absent.
        if (c.directory)
            ASSERT_EQ(::mkdir(defaultPath.c_str(), 0755), 0);
        else if (!c.content.empty())
            WriteFile(defaultPath, c.content);
        ServerProcess process({"--check-config"}, NeutralEnvironment({{"HOME", home}}));
        EXPECT_EQ(process.WaitForExit(5s), std::optional<int>(c.status));
        const std::string output = process.Output();
        // Even when nothing is found, the program names the default path it used.
        EXPECT_TRUE(HasLine(output, "INFO ", "Loaded configuration from: " + defaultPath)) << output;
        const auto lines = Lines(output);
        EXPECT_NE(std::find(lines.begin(), lines.end(), c.port), lines.end()) << output;
        // No case is an error: a missing default file is treated unlike a missing named one.
        EXPECT_EQ(output.find("ERR"), std::string::npos) << output;
    }
    ::rmdir(defaultPath.c_str());
    ::unlink(defaultPath.c_str());
}

TEST_F(ProgramTest, CheckConfigOfAMissingFileOrADirectoryFails) {
    ::mkdir(dir_.File("folder.ini").c_str(), 0755);
    // Named to --check-config, an absent file and a directory both give status 2 and one plain
    // line, with no banner and no time stamp.
    for (const std::string& path : {dir_.File("absent.ini"), dir_.File("folder.ini")}) {
        SCOPED_TRACE(path);
        ServerProcess process({"--check-config", path}, NeutralEnvironment());
        EXPECT_EQ(process.WaitForExit(5s), std::optional<int>(2));
        EXPECT_EQ(process.Output(), "Error: Configuration file not found: " + path + "\n");
    }
}

TEST_F(ProgramTest, MissingConfigurationIsABareErrorLine) {
    ::mkdir(dir_.File("folder.ini").c_str(), 0755);
    // Capital letters are no help switch: "-H" is the name of a configuration file.
    for (const std::string& path : {dir_.File("absent.ini"), dir_.File("folder.ini"), std::string("-H")}) {
        SCOPED_TRACE(path);
        // Started to serve, the same mistake is reported after the banner as a bare line rather
        // than a console line.
        ServerProcess process({path}, NeutralEnvironment());
        // The server did not start: a configuration error (78, EX_CONFIG) for service managers.
        EXPECT_EQ(process.WaitForExit(5s), std::optional<int>(78));
        EXPECT_EQ(process.Output(), Banner + "Error: Configuration file not found: " + path + "\n");
    }
}

TEST_F(ProgramTest, UnreadableConfigurationStopsBeforeTheServer) {
    // A socket exists but cannot be opened; an oversized file is refused unread.
    const std::string socketPath = dir_.File("socket.ini");
    // A Unix datagram socket bound to a path leaves a file-system entry that exists but cannot be
    // opened for reading.
    UniqueFd unixSocket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The zeroed initialisation leaves the last byte of sun_path at zero, so the path stays
    // terminated even when strncpy truncates it.
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(unixSocket.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string hugePath = dir_.File("huge.ini");
    WriteFile(hugePath, "[General]\n");
    // truncate extends the file to 17 MiB without writing the bytes; the program must refuse it on
    // size alone.
    ASSERT_EQ(::truncate(hugePath.c_str(), 17 * 1024 * 1024), 0);

    for (const std::string& path : {socketPath, hugePath}) {
        SCOPED_TRACE(path);
        ServerProcess process({path}, NeutralEnvironment());
        EXPECT_EQ(process.WaitForExit(5s), std::optional<int>(78));
        const std::string output = process.Output();
        const auto lines = Lines(output);
        // Exactly four lines: the three banner lines and one ERR line naming the path. Not even
        // the "Loaded configuration" line appears.
        ASSERT_EQ(lines.size(), 4u) << output;
        ASSERT_TRUE(std::regex_match(lines[3], ConsoleLine)) << lines[3];
        EXPECT_EQ(lines[3].substr(22, 5), "ERR  ");
        EXPECT_NE(lines[3].find(path), std::string::npos) << lines[3];
        EXPECT_EQ(output.find("Root directory"), std::string::npos);
    }
}

// A root named in a configuration file is never created: a typo would otherwise give a server that
// answers "File not found" to everyone. The check and the start name the file and line alike.
TEST_F(ProgramTest, RootMistakesStopTheStartWithTheirLine) {
    // The plain file serves both as a root itself and as a parent of the root.
    WriteFile(dir_.File("plain"), "not a directory");
    struct Case {
        const char* name;
        std::string root;
        std::string problem;
    };
    // "fresh/a b/tftp" has missing parents and a space, which is why the value is quoted in the
    // file. After the loop, "fresh" must still not exist.
    const Case cases[] = {
        {"missing, with parents", dir_.File("fresh/a b/tftp"), "does not exist; a configured root is not created"},
        {"beneath a plain file", dir_.File("plain/root"), "does not exist; a configured root is not created"},
        {"a plain file", dir_.File("plain"), "is not a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string config = WriteIni(
            dir_, "root.ini", {{"General", {"RootDirectory=\"" + c.root + "\"", "Port=" + std::to_string(port_)}}});
        const std::string line = config + ":2: root directory " + c.root + " " + c.problem;
        ServerProcess check({"--check-config", config}, NeutralEnvironment());
        EXPECT_EQ(check.WaitForExit(5s), std::optional<int>(1));
        EXPECT_TRUE(HasLine(check.Output(), "ERR  ", line)) << check.Output();
        ServerProcess start({config}, NeutralEnvironment());
        EXPECT_EQ(start.WaitForExit(5s), std::optional<int>(78));
        EXPECT_TRUE(HasLine(start.Output(), "ERR  ", line)) << start.Output();
        EXPECT_EQ(start.Output().find("Listening"), std::string::npos);
    }
    EXPECT_FALSE(FileExists(dir_.File("fresh"))) << "nothing is created";
}

TEST_F(ProgramTest, RelativeRootIsTakenFromTheConfigurationFilesDirectory) {
    // Started from another directory: the root still resolves beside the file.
    const std::string config = WriteIni(dir_, "relative.ini", {{"General", {"RootDirectory=root", "Port=0"}}});
    auto process = Serve(config);
    const std::string output = process->Output();
    EXPECT_TRUE(HasLine(output, "INFO ",
                        "Root directory root is relative: taken from the configuration file's directory as " + root_))
        << output;
    EXPECT_TRUE(HasLine(output, "INFO ", "Root directory: " + root_)) << output;
    // Port 0: the line names the port the system chose, never 0.
    const std::regex listening(R"(Listening on 0\.0\.0\.0:(\d+))");
    std::smatch match;
    ASSERT_TRUE(std::regex_search(output, match, listening)) << output;
    EXPECT_NE(match[1].str(), "0");
    Terminate(*process);
}

TEST_F(ProgramTest, StartUpSummaryInTheChosenLanguage) {
    struct Case {
        const char* name;
        std::vector<std::string> general;
        Environment environment;
        std::vector<std::string> formats; // loaded, root, port, ready, signal, stopping
    };
    const std::vector<std::string> english = {
        "Loaded configuration from: %s",   "Root directory: %s",       "Port: %d",
        "Press Ctrl+C to stop the server", "Shutdown signal received", "Stopping server"};
    const std::vector<std::string> german = {"Konfiguration geladen aus: %s",
                                             "Stammverzeichnis: %s",
                                             "Port: %d",
                                             "Strg+C drücken, um den Server zu stoppen",
                                             "Signal zum Beenden empfangen",
                                             "Server wird beendet"};
    const Case cases[] = {
        {"English", {}, {}, english},
        {"German", {"Language=German"}, {}, german},
        {"Russian",
         {"Language=Russian"},
         {},
         {"Конфигурация загружена из: %s", "Корневой каталог: %s", "Порт: %d",
          "Нажмите Ctrl+C, чтобы остановить сервер", "Получен сигнал завершения", "Остановка сервера"}},
        {"Japanese",
         {"Language=Japanese"},
         {},
         {"設定を読み込みました: %s", "ルートディレクトリ: %s", "ポート: %d",
          "サーバーを停止するには Ctrl+C を押してください", "シャットダウンシグナルを受信しました",
          "サーバーを停止中"}},
        {"German from the environment", {}, {{"LANG", "de_DE.UTF-8"}}, german},
        {"the key wins over the environment", {"Language=English"}, {{"LANG", "de_DE.UTF-8"}}, english},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string config = Config({{"General", c.general}});
        // Replaces the two characters "%s" or "%d" at the first '%' with the value. For example,
        // "Port: %d" with 6969 gives "Port: 6969"; each format has one placeholder.
        auto fill = [](std::string format, const std::string& value) {
            const std::size_t at = format.find('%');
            return format.replace(at, 2, value);
        };
        // The ready line is awaited in the case's language; waiting for the English one would time
        // out.
        auto process = Serve(config, c.environment, c.formats[3]);
        const long long elapsed = Terminate(*process);
        EXPECT_GE(elapsed, 0);
        const std::string output = process->Output();
        // rfind(Banner, 0) == 0 holds only when the output starts with the banner, which is never
        // translated.
        ASSERT_EQ(output.rfind(Banner, 0), 0u) << output;
        const auto lines = Lines(output);
        ASSERT_GE(lines.size(), 6u);
        // lines[3..5] are the first three console lines, in a fixed order: loaded from, root,
        // port.
        EXPECT_EQ(MessageOf(lines[3]), fill(c.formats[0], config));
        EXPECT_EQ(MessageOf(lines[4]), fill(c.formats[1], root_));
        EXPECT_EQ(MessageOf(lines[5]), fill(c.formats[2], std::to_string(port_)));
        // Six characters: the tag "INFO " and the space that separates it from the message.
        for (std::size_t i = 3; i < 6; ++i)
            EXPECT_EQ(lines[i].substr(22, 6), "INFO  ") << lines[i];
        // The last three formats (ready, signal received, stopping) are only required somewhere in
        // the output.
        EXPECT_TRUE(HasLine(output, "INFO ", c.formats[3]));
        EXPECT_TRUE(HasLine(output, "INFO ", c.formats[4]));
        EXPECT_TRUE(HasLine(output, "INFO ", c.formats[5]));
    }
}

TEST_F(ProgramTest, ShutdownSignalWhileIdle) {
    const std::string config = Config();
    // Each signal gets a fresh server, since the previous one has exited.
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGINT");
        auto process = Serve(config);
        const auto start = Clock::now();
        process->Signal(signal);
        EXPECT_EQ(process->WaitForExit(3s), std::optional<int>(0));
        // While idle, the whole shutdown from signal to exit must take under a second.
        EXPECT_LT(MillisecondsSince(start), 1000);
        const std::string output = process->Output();
        auto lines = Lines(output);
        ASSERT_GE(lines.size(), 6u);
        // The last six lines must be exactly the stop sequence, each in the console format.
        const std::vector<std::string> tail(lines.end() - 6, lines.end());
        std::vector<std::string> messages;
        for (const std::string& line : tail) {
            EXPECT_TRUE(std::regex_match(line, ConsoleLine)) << line;
            messages.push_back(MessageOf(line));
        }
        EXPECT_EQ(messages, (std::vector<std::string>{"Shutdown signal received", "Stopping server",
                                                      "Server state: Stopping", "Server stopping",
                                                      "Server state: Stopped", "Server stopped"}));
        // Any line beginning with '[' must have the full console format, whatever its message.
        for (const std::string& line : lines) {
            if (line.find('[') == 0) {
                EXPECT_TRUE(std::regex_match(line, ConsoleLine)) << line;
            }
        }
    }
}

TEST_F(ProgramTest, ShutdownDuringABusyTransferCancelsIt) {
    WriteFile(root_ + "/big.bin", RandomBytes(200000));
    // With a 20 s timeout the transfer cannot end by itself during the test, so only the shutdown
    // can end it.
    auto process = Serve(Config({{"Transfers", {"TimeoutSeconds=20"}}}));
    UdpClient client;
    // Request(1, ...) is a TFTP read request; the server answers with DATA (opcode 3) from a
    // transfer port.
    client.SendTo(port_, Request(1, "big.bin"));
    const auto first = client.Receive(2s);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->Opcode(), 3); // and never acknowledged
    // Waiting for the started line makes sure the transfer exists before the signal arrives.
    ASSERT_TRUE(process->WaitForOutput("127.0.0.1 GET big.bin started"));

    const long long elapsed = Terminate(*process);
    EXPECT_GE(elapsed, 0);
    // The shutdown must cancel the transfer rather than wait for it, so it takes far less than the
    // 20 s timeout.
    EXPECT_LT(elapsed, 1500);
    // An ERROR (opcode 5) from the same port as the DATA tells the client its transfer ended.
    // Other packets, such as a repeated DATA, are skipped.
    const auto error = client.ReceiveUntil(1s, [](const Datagram& d) { return d.Opcode() == 5; });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->Port, first->Port);
    const std::string output = process->Output();
    EXPECT_TRUE(HasLine(output, "INFO ", "127.0.0.1 GET big.bin cancelled")) << output;
    EXPECT_TRUE(HasLine(output, "INFO ", "127.0.0.1 GET big.bin - Transfer: GET cancelled")) << output;
    // The cancelled transfer counts as ended, so the shutdown reports no stragglers.
    EXPECT_EQ(output.find("Some transfers did not complete in time"), std::string::npos);
    EXPECT_EQ(Messages(output).back(), "Server stopped");
}

TEST_F(ProgramTest, TransferStartAndEndLines) {
    // 70001 bytes are 68.36 KiB and show as "68.4 KB". With blksize 1428 they make 49 full blocks
    // and a last block of 29 bytes.
    const std::string content = RandomBytes(70001);
    ::mkdir((root_ + "/fw").c_str(), 0755);
    WriteFile(root_ + "/fw/image.bin", content);
    auto process = Serve(Config());
    UdpClient client;
    const auto download = client.Get(port_, "fw/image.bin", {{"blksize", "1428"}});
    ASSERT_TRUE(download.Ok);
    EXPECT_TRUE(download.Content == content);
    // The server logs completion only once the client's final ACK arrives, which may be after the
    // client returns, so the line is awaited.
    ASSERT_TRUE(process->WaitForOutput("fw/image.bin completed"));
    Terminate(*process);
    const std::string output = process->Output();
    EXPECT_TRUE(HasLine(output, "INFO ", "127.0.0.1 GET fw/image.bin started")) << output;
    EXPECT_TRUE(HasLine(output, "INFO ", "127.0.0.1 GET fw/image.bin - Transfer: GET started")) << output;
    // Each transfer gives two completion lines, the console one and the one through the log, each
    // exactly once. The duration is whole seconds plus one decimal.
    const std::regex completed(
        R"(\[[-0-9: ]{19}\] INFO  127\.0\.0\.1 GET fw/image\.bin completed \(68\.4 KB, \d+\.\ds\))");
    const std::regex logged(R"(\[[-0-9: ]{19}\] INFO  127\.0\.0\.1 GET fw/image\.bin - Transfer: GET completed )"
                            R"(\(68\.4 KB, \d+\.\ds\))");
    const auto lines = Lines(output);
    for (const std::regex* line : {&completed, &logged})
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string& text) { return std::regex_match(text, *line); }),
                  1)
            << output;
}

TEST_F(ProgramTest, LogFileFormatLevelFilterAndAppend) {
    // The nested directories do not exist beforehand; file logging has to create them.
    const std::string logPath = dir_.File("logs/nested/server.log");
    WriteFile(root_ + "/a.bin", RandomBytes(1000));
    // A file line is the time stamp, the level in brackets (ERROR spelt out, not padded), and
    // then, for lines about a transfer, [client] [GET|PUT] [file] before the text.
    const std::regex fileLine(
        R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] \[(DEBUG|INFO|WARN|ERROR)\] (\[[^\]]*\] \[(GET|PUT)\] \[[^\]]*\] )?.+)");

    // One run: an invalid packet (a warning about a client), a download (information about a client).
    auto run = [&](int level) {
        const std::string config = Config(
            {{"Logging", {"LogToFile=1", "LogFilePath=" + logPath, "LogLevel=" + std::to_string(level)}}},
            "log" + std::to_string(level) + ".ini");
        auto process = Serve(config);
        UdpClient client;
        // Ack(1) sent to the listening port is opcode 4 where only requests belong. The server
        // logs "Invalid opcode 4", a warning tied to this client.
        client.SendTo(port_, Ack(1));
        EXPECT_TRUE(client.Get(port_, "a.bin").Ok);
        EXPECT_TRUE(process->WaitForOutput("a.bin completed"));
        Terminate(*process);
        EXPECT_TRUE(HasLine(process->Output(), "INFO ", "File logging enabled: " + logPath));
        return ReadFile(logPath);
    };
    // Splits on CR LF and drops the 22-character time stamp, leaving "[LEVEL] ...". If the text
    // does not end in CR LF, start stops short of the end and the check fails.
    auto bodies = [](const std::string& text) {
        std::vector<std::string> result;
        std::size_t start = 0;
        for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
            result.push_back(text.substr(start, end - start).substr(22));
        EXPECT_EQ(start, text.size()) << "the last line lacks CR LF";
        return result;
    };

    const std::string first = run(1);
    // Every LF must come with a CR. Lines splits on LF only, so each line still ends in its CR.
    EXPECT_EQ(std::count(first.begin(), first.end(), '\n'), std::count(first.begin(), first.end(), '\r'));
    for (const std::string& line : Lines(first)) {
        ASSERT_FALSE(line.empty());
        ASSERT_EQ(line.back(), '\r');
        EXPECT_TRUE(std::regex_match(line.substr(0, line.size() - 1), fileLine)) << line;
    }
    const auto firstBodies = bodies(first);
    // Each expected body must appear exactly once, with %d replaced by the listening port. The
    // invalid packet's file field is empty: "[]".
    for (const char* expected :
         {"[INFO] Listening on 0.0.0.0:%d", "[INFO] Server started",
          "[WARN] [127.0.0.1] [GET] [] Invalid opcode 4 on port %d",
          "[INFO] [127.0.0.1] [GET] [a.bin] Transfer: GET started",
          "[INFO] Server stopped"}) {
        std::string body = expected;
        if (const std::size_t at = body.find("%d"); at != std::string::npos)
            body.replace(at, 2, std::to_string(port_));
        EXPECT_EQ(std::count(firstBodies.begin(), firstBodies.end(), body), 1) << body << "\n" << first;
    }
    // The record of a transfer at the default level: size and duration, what was negotiated and the rate.
    const std::regex completed(R"(\[INFO\] \[127\.0\.0\.1\] \[GET\] \[a\.bin\] Transfer: GET completed \(1000 bytes, \d+\.\ds\))");
    // The client asked for no options, so a.bin's 1000 bytes go with the defaults: blksize 512,
    // windowsize 1, and tsize "-" because it was never requested.
    const std::regex negotiated(R"(\[INFO\] \[127\.0\.0\.1\] \[GET\] \[a\.bin\] Transfer: GET negotiated blksize 512, )"
                                R"(windowsize 1, timeout \d+ s, tsize -; average rate .+/s)");
    for (const std::regex* record : {&completed, &negotiated})
        EXPECT_EQ(std::count_if(firstBodies.begin(), firstBodies.end(),
                                [&](const std::string& body) { return std::regex_match(body, *record); }),
                  1)
            << first;

    // A second run appends, and with the level at warnings leaves out the information.
    const std::string both = run(2);
    // The first run's text must be a prefix of the file, so nothing was truncated before
    // appending.
    ASSERT_EQ(both.rfind(first, 0), 0u) << "the first run's lines were not kept";
    // Everything after the first run's bytes is the second run's, and it must be only its warning,
    // with no Listening or Server stopped lines.
    const auto secondBodies = bodies(both.substr(first.size()));
    EXPECT_EQ(secondBodies,
              std::vector<std::string>{"[WARN] [127.0.0.1] [GET] [] Invalid opcode 4 on port " + std::to_string(port_)});
}

// What an upload did to an existing file is in the record; a refusal by policy is a warning, told
// once, never an error.
TEST_F(ProgramTest, UploadConflictsAreRecordedAtTheirLevelOnce) {
    WriteFile(root_ + "/up.bin", "old");
    // FileConflictMode=1 moves the existing file aside and writes the upload under its name.
    auto kept = Serve(Config({{"Transfers", {"FileConflictMode=1"}}}, "keep.ini"));
    UdpClient uploader;
    // Request(2, ...) is a write request; the server answers ACK block 0 from a transfer port. A
    // three-byte DATA block (under 512 bytes) is then the whole upload, acknowledged with block 1.
    uploader.SendTo(port_, Request(2, "up.bin"));
    const auto ack = uploader.Receive(2s);
    ASSERT_TRUE(ack && ack->Opcode() == 4 && ack->Block() == 0);
    uploader.SendTo(ack->Port, Data(1, "new"));
    const auto last = uploader.Receive(2s);
    ASSERT_TRUE(last && last->Opcode() == 4 && last->Block() == 1);
    ASSERT_TRUE(kept->WaitForOutput("up.bin completed"));
    Terminate(*kept);
    std::smatch match;
    const std::string keptOutput = kept->Output();
    // The name the old file was kept under is taken from the log, and that file must hold the old
    // content.
    ASSERT_TRUE(std::regex_search(keptOutput, match,
                                  std::regex(R"(INFO  127\.0\.0\.1 PUT up\.bin - kept the old file as (up\.bin\.\S+))")))
        << keptOutput;
    EXPECT_EQ(ReadFile(root_ + "/" + match[1].str()), "old");
    EXPECT_EQ(ReadFile(root_ + "/up.bin"), "new");

    // A second server on the same port, after the first has exited; mode 2 refuses an upload over
    // an existing file.
    auto refusing = Serve(Config({{"Transfers", {"FileConflictMode=2"}}}, "refuse.ini"));
    UdpClient second;
    second.SendTo(port_, Request(2, "up.bin"));
    const auto refusal = second.Receive(2s);
    ASSERT_TRUE(refusal && refusal->Opcode() == 5);
    // For an ERROR packet, Block() reads the field after the opcode, which is the error code; in
    // TFTP, 6 means "File already exists".
    EXPECT_EQ(refusal->Block(), 6);
    ASSERT_TRUE(refusing->WaitForOutput("File already exists"));
    Terminate(*refusing);
    const std::string output = refusing->Output();
    const auto lines = Lines(output);
    // The refusal text must appear on exactly one line, the log record, with no second console
    // line repeating it.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) { return line.find("File already exists") != std::string::npos; }),
              1)
        << output;
    EXPECT_TRUE(HasLine(output, "WARN ", "127.0.0.1 PUT up.bin - Transfer: PUT failed: File already exists")) << output;
    EXPECT_EQ(output.find("ERR  "), std::string::npos) << output;
}

TEST_F(ProgramTest, FailedStartIsReportedAndTheProgramEnds) {
    struct Case {
        const char* name;
        bool occupy;
        std::string root;
        std::string error;
        std::vector<std::string> warnings;
    };
    WriteFile(dir_.File("plain"), "not a directory");
    const std::string port = std::to_string(port_);
    // One case. The occupy and root fields allow further start failures to be added.
    const Case cases[] = {
        {"port taken on both families",
         true,
         root_,
         "Could not bind to any address",
         {"Cannot bind to 0.0.0.0:" + port + " - Address already in use",
          "Cannot bind to :::" + port + " - Address already in use"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The occupying sockets live until the end of the case, after the server has exited, so
        // the port stays taken on both families throughout.
        UniqueFd v4, v6;
        if (c.occupy) {
            v4 = OccupyPort("0.0.0.0", port_);
            v6 = OccupyPort("::", port_);
        }
        const std::string config =
            WriteIni(dir_, "failing.ini", {{"General", {"RootDirectory=" + c.root, "Port=" + port}}});
        ServerProcess process({config}, NeutralEnvironment());
        // Status 1, not 78: the configuration is valid and the failure comes at bind time.
        EXPECT_EQ(process.WaitForExit(5s), std::optional<int>(1));
        const std::string output = process.Output();
        EXPECT_TRUE(HasLine(output, "ERR  ", "Failed to start server: " + c.error)) << output;
        for (const std::string& warning : c.warnings)
            EXPECT_TRUE(HasLine(output, "WARN ", warning)) << output;
        EXPECT_EQ(output.find("Press Ctrl+C"), std::string::npos);
        // The failure is the last message, and no ready line was printed.
        EXPECT_EQ(Messages(output).back(), "Failed to start server: " + c.error);
    }
}

TEST_F(ProgramTest, QuickSequentialDownloadsAtTheDefaultLimitsAllSucceed) {
    // Each transfer frees its slot as it ends, not when the housekeeping next runs: one client
    // fetching a small file over and over is never refused. It keeps its port, as tftp-hpa does.
    const std::string content = RandomBytes(700, 9);
    // 700 bytes are one full block of 512 and a last block of 188.
    WriteFile(root_ + "/small.bin", content);
    auto process = Serve(Config());
    UdpClient client;
    int served = 0;
    // The same UdpClient, and so the same source port, is used for all 300 downloads; each starts
    // as soon as the previous one is done.
    for (int i = 0; i < 300; ++i) {
        const auto download = client.Get(port_, "small.bin");
        if (!download.Ok) {
            ADD_FAILURE() << "download " << i << ": " << download.LastPacket.ErrorText();
            break;
        }
        served += download.Content == content ? 1 : 0;
    }
    EXPECT_EQ(served, 300);
    Terminate(*process);
    // No refusal for the connection limit may appear at any point.
    EXPECT_EQ(process->Output().find("Maximum connections"), std::string::npos);
}

// Uploads content under name in lock-step; the text of the refusal or of the silence when it fails.
std::string UploadSmallFile(UdpClient& client, std::uint16_t serverPort, const std::string& name,
                            const std::string& content) {
    // A write request to the listening port; the answer must be ACK 0 from the transfer's own
    // port.
    client.SendTo(serverPort, Request(2, name));
    auto answer = client.Receive(5s);
    if (!answer || answer->Opcode() != 4 || answer->Block() != 0)
        return answer ? "answered " + answer->ErrorText() : "no answer to the request";
    // One block of less than 512 bytes: its ACK is the last packet of the upload.
    client.SendTo(answer->Port, Data(1, content));
    // Only packets from the transfer's port count; anything else arriving on the client's socket
    // is skipped.
    auto final = client.ReceiveUntil(5s, [&](const Datagram& d) { return d.Port == answer->Port; });
    if (!final || final->Opcode() != 4 || final->Block() != 1)
        return final ? "answered " + final->ErrorText() : "no final ACK";
    // An empty string means the upload completed.
    return {};
}

TEST_F(ProgramTest, SequentialClientsOnNewPortsAreNeverRefused) {
    // Each request follows the previous final ACK at once, from a new port: the ACK may still wait
    // in the ended transfer's socket when the listener reads the request, and must not count.
    const std::string content = RandomBytes(300, 21);
    // 300 bytes: a single short block per download.
    WriteFile(root_ + "/small.bin", content);
    auto process = Serve(Config());
    for (int i = 0; i < 300; ++i) {
        // A new UdpClient each time, so each download comes from a new source port.
        UdpClient client;
        const auto download = client.Get(port_, "small.bin");
        if (!download.Ok || download.Content != content) {
            ADD_FAILURE() << "download " << i << ": " << download.LastPacket.ErrorText();
            break;
        }
    }
    for (int i = 0; i < 120; ++i) {
        UdpClient client;
        // Three names in turn, so from the fourth upload on each one writes over an existing file,
        // under the default conflict mode.
        const std::string failure = UploadSmallFile(client, port_, "up" + std::to_string(i % 3) + ".bin", content);
        if (!failure.empty()) {
            ADD_FAILURE() << "upload " << i << ": " << failure;
            break;
        }
    }
    Terminate(*process);
    EXPECT_EQ(process->Output().find("Maximum connections"), std::string::npos) << process->Output();
}

TEST_F(ProgramTest, EndedTransfersFreeTheirPortOfTheRangeAtOnce) {
    // Four transfer ports and six downloads one after the other: each ended transfer's port must
    // serve the next at once, not after the housekeeping has let the transfer go.
    const std::string content = RandomBytes(1500, 22);
    WriteFile(root_ + "/small.bin", content);
    std::uint16_t first = 0;
    // Up to 50 tries for a port below 65000, so that candidate+3 still fits, whose range
    // candidate..candidate+3 excludes the listening port. For example, with port_ 40002 the
    // candidate 40000 is rejected, since 40002 lies in 40000–40003.
    for (int attempt = 0; attempt < 50 && first == 0; ++attempt) {
        const std::uint16_t candidate = FreeUdpPort();
        if (candidate < 65000 && (port_ < candidate || port_ > candidate + 3))
            first = candidate;
    }
    ASSERT_NE(first, 0);
    // Four transfer ports, and MaxConnections matches them at four.
    auto process = Serve(Config({{"Transfers", {"PortRangeStart=" + std::to_string(first),
                                                "PortRangeEnd=" + std::to_string(first + 3)}},
                                 {"Security", {"MaxConnections=4"}}}));
    // Six downloads, two more than the range holds, so at least two must reuse a port whose
    // transfer has just ended.
    for (int i = 0; i < 6; ++i) {
        UdpClient client;
        const auto download = client.Get(port_, "small.bin");
        if (!download.Ok || download.Content != content) {
            ADD_FAILURE() << "download " << i << ": " << download.LastPacket.ErrorText();
            break;
        }
    }
    Terminate(*process);
    // "Server busy" would mean the server found no free port in the range.
    EXPECT_EQ(process->Output().find("Server busy"), std::string::npos) << process->Output();
}

TEST_F(ProgramTest, WindowedUploadsOfLargeBlocksArriveWithoutLoss) {
    // A client sends each window of 64 KiB blocks back to back, as fast as loopback carries it. The
    // transfer's receive buffer must hold the whole window, or the tail is dropped and every window
    // costs the client a time-out; a window the system's largest buffer cannot hold is reduced in
    // the option acknowledgement, and the log says by how much.
    constexpr std::uint16_t BlockSize = 65464;
    // The system's largest receive buffer as a decimal count of bytes.
    const std::size_t systemMax = std::stoul(ReadFile("/proc/sys/net/core/rmem_max"));
    // The kernel grants twice what it is asked for, up to twice its maximum.
    const std::size_t largestBuffer = 2 * systemMax;
    // DataDatagramCharge is what one DATA datagram of BlockSize costs the receive buffer. The
    // division gives how many fit, and +1 asks for one more than that. For example, if 9 fit, the
    // second case asks for a window of 10.
    const std::size_t beyondMax = largestBuffer / DataDatagramCharge(BlockSize) + 1;
    // MaxWindowSize is set to 1024 below; a larger window would be cut by the configuration rather
    // than by the buffer.
    if (beyondMax > 1024)
        GTEST_SKIP() << "net.core.rmem_max is too large to reach with a window";
    // 8 MiB plus 1234 bytes is 8389842 bytes: 128 full blocks of 65464 bytes and a last block of
    // 10450, so many windows in a row.
    const std::string content = RandomBytes(8 * 1024 * 1024 + 1234, 31);
    struct Case {
        const char* what;
        std::uint16_t window;
    };
    const Case cases[] = {
        {"the window the server allows", 8},
        {"a window beyond the system's largest receive buffer", static_cast<std::uint16_t>(beyondMax)},
    };
    auto process = Serve(Config({{"Transfers", {"MaxWindowSize=1024"}}}));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "up" + std::to_string(c.window) + ".bin";
        SessionConfig config;
        config.Upload = true;
        config.Name = name;
        config.Content = std::make_shared<const std::string>(content);
        config.Options = {{"blksize", std::to_string(BlockSize)}, {"windowsize", std::to_string(c.window)}};
        // Any dropped datagram would cost a retransmission after this one-second timeout, and the
        // test requires none.
        config.Timeout = 1000ms;
        LoopbackSocket socket;
        // The session's packets go out through the loopback socket; RunSession drives the session
        // until it ends or 30 s pass.
        TftpSession session(config, port_,
                            [&](std::uint16_t to, std::string_view bytes) { socket.SendTo(to, bytes); });
        RunSession(session, socket, 30s);
        ASSERT_EQ(session.Outcome(), SessionOutcome::Completed) << session.Description();
        // The asked window when the whole window fits in largestBuffer, a smaller one otherwise.
        const std::uint16_t expected = WindowThatFits(largestBuffer, BlockSize, c.window);
        EXPECT_EQ(session.WindowSize(), expected);
        EXPECT_EQ(session.Retransmissions, 0) << session.Description();
        ASSERT_TRUE(process->WaitForOutput(name + " completed"));
        EXPECT_TRUE(ReadFile(root_ + "/" + name) == content);
        // The warning names half the receive queue the full window needs, rounded up, because the
        // kernel doubles the value set. The line is expected only when the window was cut.
        const std::string cut =
            Format("Transfer: PUT windowsize %d reduced to %d: the whole window needs "
                   "net.core.rmem_max of at least %d bytes",
                   c.window, expected, (ReceiveQueueForWindow(BlockSize, c.window) + 1) / 2);
        EXPECT_EQ(HasLine(process->Output(), "WARN ", "127.0.0.1 PUT " + name + " - " + cut),
                  expected < c.window)
            << process->Output();
    }
    Terminate(*process);
}

// More clients at once than the descriptors allow transfers: those that do not fit wait until running
// ones end, and every one is served whole. None is refused, and the log says how many wait.
TEST_F(ProgramTest, UnderALowOpenFilesLimitClientsAreServedInTurns) {
    // 40 clients against 64 descriptors; the server must queue the ones it cannot admit at once.
    constexpr int Clients = 40;
    constexpr std::uint64_t OpenFiles = 64;
    const std::string content = RandomBytes(20000, 5);
    WriteFile(root_ + "/boot.img", content);
    const std::string config = Config({{"Security", {"MaxConnectionsPerIP=1000"}}});
    auto process =
        std::make_unique<ServerProcess>(std::vector<std::string>{config}, NeutralEnvironment(),
                                        ProcessOptions{.OpenFileLimit = OpenFiles});
    ASSERT_TRUE(process->WaitForOutput("Press Ctrl+C to stop the server")) << process->Output();
    // The admission limit follows from the descriptors there are, and says so.
    const std::regex sized(R"(Open files limit 64 allows only (\d+) simultaneous transfers)");
    std::smatch match;
    const std::string startup = process->Output();
    ASSERT_TRUE(std::regex_search(startup, match, sized)) << startup;
    // The capacity the server reports; it must be between 1 and 39, so some clients really do
    // wait.
    const int capacity = std::stoi(match[1]);
    EXPECT_GT(capacity, 0);
    EXPECT_LT(capacity, Clients);

    // Every client asks at once, never asks again, and holds its transfer a while after the first
    // block, so that the admitted ones keep their slots while the others wait.
    std::vector<std::string> failures(Clients);
    std::vector<std::string> received(Clients);
    std::vector<std::thread> threads;
    for (int i = 0; i < Clients; ++i)
        threads.emplace_back([&, i] {
            UdpClient client;
            client.SendTo(port_, Request(1, "boot.img"));
            // 20000 bytes are 39 full blocks and a last block of 32 bytes, 40 blocks in all; a
            // block shorter than 512 ends the loop.
            std::uint16_t expected = 1;
            for (int packets = 0; packets < 1000; ++packets) {
                // The first block may come only after a queued client is admitted, so it gets 30
                // s; later blocks get 5 s.
                const auto data = client.Receive(expected == 1 ? 30s : 5s);
                if (!data || data->Opcode() != 3) {
                    failures[i] = data ? data->ErrorText() : "no answer";
                    return;
                }
                // A repeated block, a retransmission of one already acknowledged, is neither
                // appended nor acknowledged again.
                if (data->Block() != expected)
                    continue;
                // Holding 700 ms after the first block keeps the admitted transfers in their slots
                // long enough that the rest must queue.
                if (expected == 1)
                    std::this_thread::sleep_for(700ms);
                received[i].append(data->Payload());
                client.SendTo(data->Port, Ack(expected));
                ++expected;
                if (data->Payload().size() < 512)
                    return;
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    for (int i = 0; i < Clients; ++i) {
        SCOPED_TRACE("client " + std::to_string(i));
        EXPECT_EQ(failures[i], "");
        EXPECT_TRUE(received[i] == content) << received[i].size() << " bytes";
    }
    // The queue length must have been logged at some point during the rush.
    EXPECT_TRUE(process->WaitForOutput("Requests waiting to be served: ")) << process->Output();
    Terminate(*process);
    const std::string output = process->Output();
    EXPECT_EQ(output.find("Too many open files"), std::string::npos) << output;
    EXPECT_EQ(output.find("Maximum connections"), std::string::npos) << output;
}

// ---- Real clients ----

struct ClientCase {
    // name appears in test names and failure messages; program is the executable that must be
    // installed for the case to run.
    const char* name;
    const char* program;
    // Placeholders: {host}, {urlhost}, {port}, {remote}, {local}, {size}.
    const char* command;
};

// One client command, on one address, in one port mode.
struct ClientRun {
    ClientCase client;
    const char* address;
    // Every transfer served from the listening port (the clients then hear from no other port).
    bool singlePort;
};

// gtest calls this to show the parameter in failure messages.
void PrintTo(const ClientRun& run, std::ostream* out) {
    *out << run.client.name << " via " << run.address << (run.singlePort ? " on the listening port" : "");
}

// Builds the test name suffix. For example, "atftp blksize" on "::1" with SinglePort becomes
// "atftp_blksize_IPv6_SinglePort". Each character that is not a letter or digit becomes '_'.
std::string PrintRun(const ::testing::TestParamInfo<ClientRun>& info) {
    std::string name = std::string(info.param.client.name) +
                       (std::strchr(info.param.address, ':') ? "_IPv6" : "_IPv4") +
                       (info.param.singlePort ? "_SinglePort" : "");
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return name;
}

// Two port modes × two addresses × each client: the seven clients below give 28 runs per suite,
// ordered by mode, then address.
std::vector<ClientRun> AcrossAddresses(const std::vector<ClientCase>& clients) {
    std::vector<ClientRun> runs;
    for (const bool singlePort : {false, true})
        for (const char* address : {"127.0.0.1", "::1"})
            for (const ClientCase& client : clients)
                runs.push_back({client, address, singlePort});
    return runs;
}

// Adds to ProgramTest the client command for the current parameter and a configuration for its
// port mode.
class RealClientTest : public ProgramTest, public ::testing::WithParamInterface<ClientRun> {
protected:
    static constexpr std::size_t Size = 70144; // a multiple of 512: the last block is empty

    // Fills the case's command with this run's values and sends the client's output to a file.
    std::string Command(const std::string& remote, const std::string& local) const {
        const std::string host = GetParam().address;
        // An IPv6 address needs brackets in a URL, so ::1 becomes [::1] for curl; the other
        // clients take the bare host.
        const std::string urlHost = host.find(':') != std::string::npos ? "[" + host + "]" : host;
        std::string command = GetParam().client.command;
        const std::map<std::string, std::string> values = {
            {"{host}", host},     {"{urlhost}", urlHost}, {"{port}", std::to_string(port_)},
            {"{remote}", remote}, {"{local}", local},     {"{size}", std::to_string(Size)}};
        // Each placeholder is replaced at every place it occurs.
        for (const auto& [key, value] : values)
            for (std::size_t at; (at = command.find(key)) != std::string::npos;)
                command.replace(at, key.size(), value);
        // The client's output goes to client.txt in the test's directory, which is printed when
        // the command fails.
        return command + " >" + dir_.File("client.txt") + " 2>&1";
    }

    // GTEST_SKIP returns only from the function it is written in, so the test bodies use this macro.
#define SKIP_WITHOUT_CLIENT()                                                                         \
    if (!HaveProgram(GetParam().client.program))                                                      \
    GTEST_SKIP() << GetParam().client.program << " is not installed"

    std::string ClientConfig() {
        // SinglePort=1 serves every transfer from the listening port; 0 lets each transfer use a
        // port of its own.
        return Config({{"Transfers", {GetParam().singlePort ? "SinglePort=1" : "SinglePort=0"}}});
    }
};

// Separate fixtures, so each suite gets its own list of client commands.
class DownloadTest : public RealClientTest {};
class UploadTest : public RealClientTest {};

TEST_P(DownloadTest, ByteExact) {
    SKIP_WITHOUT_CLIENT();
    const std::string content = RandomBytes(Size, 3);
    WriteFile(root_ + "/boot.img", content);
    auto process = Serve(ClientConfig());
    const std::string local = dir_.File("received.img");
    // The client has at most 20 s.
    const int status = RunCommand(Command("boot.img", local), 20s);
    EXPECT_EQ(status, 0) << ReadFile(dir_.File("client.txt"));
    EXPECT_TRUE(ReadFile(local) == content) << "received " << ReadFile(local).size() << " bytes";
    // The client may exit before the server logs completion, so the line is awaited. 70144 bytes
    // show as "68.5 KB".
    EXPECT_TRUE(process->WaitForOutput(std::string(GetParam().address) + " GET boot.img completed (68.5 KB"))
        << process->Output();
    Terminate(*process);
}

TEST_P(UploadTest, ByteExact) {
    SKIP_WITHOUT_CLIENT();
    const std::string content = RandomBytes(Size, 4);
    const std::string local = dir_.File("firmware.bin");
    WriteFile(local, content);
    auto process = Serve(ClientConfig());
    const int status = RunCommand(Command("stored.bin", local), 20s);
    EXPECT_EQ(status, 0) << ReadFile(dir_.File("client.txt"));
    // The completed line comes only after the server has stored the whole upload, so the file is
    // read after it.
    EXPECT_TRUE(
        process->WaitForOutput(std::string(GetParam().address) + " PUT stored.bin completed (68.5 KB"))
        << process->Output();
    EXPECT_TRUE(ReadFile(root_ + "/stored.bin") == content);
    // Nothing but the stored file: no temporary file is left behind.
    EXPECT_EQ(ListDirectory(root_), std::vector<std::string>{"stored.bin"});
    Terminate(*process);
}

// In a read, "tsize 0" asks the server for the file's size; in the upload list, tsize carries the
// size being sent.
INSTANTIATE_TEST_SUITE_P(
    Clients, DownloadTest,
    ::testing::ValuesIn(AcrossAddresses({
        {"atftp", "atftp", "atftp -g -r {remote} -l {local} {host} {port}"},
        {"atftp blksize", "atftp", "atftp --option \"blksize 1428\" -g -r {remote} -l {local} {host} {port}"},
        {"atftp tsize", "atftp", "atftp --option \"tsize 0\" -g -r {remote} -l {local} {host} {port}"},
        {"atftp windowsize", "atftp",
         "atftp --option \"windowsize 8\" -g -r {remote} -l {local} {host} {port}"},
        {"tftp-hpa", "tftp", "tftp {host} {port} -m binary -c get {remote} {local}"},
        {"curl", "curl", "curl -g -s -S -o {local} tftp://{urlhost}:{port}/{remote}"},
        {"busybox", "busybox", "busybox tftp -g -r {remote} -l {local} {host} {port}"},
    })),
    PrintRun);

INSTANTIATE_TEST_SUITE_P(
    Clients, UploadTest,
    ::testing::ValuesIn(AcrossAddresses({
        {"atftp", "atftp", "atftp -p -l {local} -r {remote} {host} {port}"},
        {"atftp blksize", "atftp", "atftp --option \"blksize 1428\" -p -l {local} -r {remote} {host} {port}"},
        {"atftp tsize", "atftp", "atftp --option \"tsize {size}\" -p -l {local} -r {remote} {host} {port}"},
        {"atftp windowsize", "atftp",
         "atftp --option \"windowsize 8\" -p -l {local} -r {remote} {host} {port}"},
        {"tftp-hpa", "tftp", "tftp {host} {port} -m binary -c put {local} {remote}"},
        {"curl", "curl", "curl -g -s -S -T {local} tftp://{urlhost}:{port}/{remote}"},
        {"busybox", "busybox", "busybox tftp -p -l {local} -r {remote} {host} {port}"},
    })),
    PrintRun);

} // namespace
} // namespace tarnvale::test
