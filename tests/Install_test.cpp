// The deployment files: what "cmake --install" puts where, whether systemd accepts the unit, whether the
// manual page renders cleanly, and whether the example configuration really is the defaults but for
// serving downloads only.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/ConfigCheck.h"
#include "common/Settings.h"
#include "common/base/IniFile.h"
#include "support/TestSupport.h"

using namespace tarnvale;
using namespace tarnvale::test;

namespace {

const std::string kSourceDir = TARNVALE_SOURCE_DIR;
const std::string kBinDir = TARNVALE_INSTALL_BINDIR;
const std::string kManPage = std::string(TARNVALE_INSTALL_MANDIR) + "/man8/Tarnvale.8";
const std::string kExample = std::string(TARNVALE_INSTALL_DATADIR) + "/doc/tarnvale/tarnvale.ini";
const std::string kUnit = std::string(TARNVALE_INSTALL_PREFIX) + "/lib/systemd/system/tarnvale.service";
const std::string kSysusers = std::string(TARNVALE_INSTALL_PREFIX) + "/lib/sysusers.d/tarnvale.conf";

struct TExampleKey {
    const char* Section;
    const char* Key;
    const char* Text; // the value exactly as the example writes it
};

// Every key of the configuration except Language, which the example leaves to the environment. The
// example serves downloads only; every other key is at its default.
const std::vector<TExampleKey> kExampleKeys = {
    {"General", "RootDirectory", "/srv/tftp"},
    {"General", "Port", "69"},
    {"General", "BindAll", "1"},
    {"General", "BindAddresses", ""},
    {"General", "AutoStartServer", "0"},
    {"General", "StartMinimised", "0"},
    {"General", "MinimiseToTray", "0"},
    {"Transfers", "TransferMode", "1"},
    {"Transfers", "TimeoutSeconds", "3"},
    {"Transfers", "RetryCount", "5"},
    {"Transfers", "FileConflictMode", "0"},
    {"Transfers", "MaxFileSizeMB", "0"},
    {"Transfers", "MaxWindowSize", "8"},
    {"Transfers", "MaxBlockSize", "65464"},
    {"Transfers", "PortRangeStart", "0"},
    {"Transfers", "PortRangeEnd", "0"},
    {"Transfers", "SinglePort", "0"},
    {"Transfers", "AllowedExtensions", ""},
    {"Security", "MaxConnections", "50"},
    {"Security", "MaxConnectionsPerIP", "5"},
    {"Security", "AccessMode", "0"},
    {"Security", "IPRuleCount", "0"},
    {"Logging", "LogToFile", "0"},
    {"Logging", "LogFilePath", ""},
    {"Logging", "LogLevel", "1"},
    {"Service", "ServiceName", "TFTPServer"},
    {"Names", "RemapFile", ""},
    {"Names", "CaseInsensitive", "0"},
    {"Names", "ClientDirectories", "0"},
};

// Runs a shell command and returns its exit status together with everything it printed.
std::pair<int, std::string> Capture(const TempDir& dir, const std::string& command) {
    const std::string output = dir.File("command-output.txt");
    const int status = RunCommand(command + " >\"" + output + "\" 2>&1", std::chrono::seconds(120));
    return {status, FileExists(output) ? ReadFile(output) : std::string()};
}

// The value of the first "Name=" line of a unit or INI text, or nothing.
std::string ValueOf(const std::string& text, const std::string& name) {
    const std::string prefix = "\n" + name + "=";
    const std::size_t at = ("\n" + text).find(prefix);
    if (at == std::string::npos)
        return {};
    const std::size_t start = at + prefix.size() - 1;
    return text.substr(start, text.find('\n', start) - start);
}

// One staged "cmake --install" of this build tree, shared by the tests that look at installed files.
class StagedInstall : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        stage_ = std::make_unique<TempDir>();
        std::tie(installStatus_, installLog_) =
            Capture(*stage_, "DESTDIR=\"" + stage_->Path() + "\" \"" TARNVALE_CMAKE "\" --install \"" +
                                 TARNVALE_BUILD_DIR + "\"");
    }
    static void TearDownTestSuite() { stage_.reset(); }
    void SetUp() override { ASSERT_EQ(installStatus_, 0) << installLog_; }

    static std::string Staged(const std::string& path) { return stage_->Path() + path; }

    // The installed unit with its executable moved into the staging directory, so that the checks
    // that look for the program find the staged one.
    static std::string StagedUnitCopy() {
        const std::string unit = ReadFile(Staged(kUnit));
        const std::string from = "ExecStart=" + kBinDir + "/";
        const std::size_t at = unit.find(from);
        EXPECT_NE(at, std::string::npos);
        std::string copy = unit;
        if (at != std::string::npos)
            copy.replace(at, from.size(), "ExecStart=" + Staged(kBinDir) + "/");
        const std::string directory = stage_->File("verify");
        ::mkdir(directory.c_str(), 0755);
        WriteFile(directory + "/tarnvale.service", copy);
        return directory + "/tarnvale.service";
    }

    static inline std::unique_ptr<TempDir> stage_;
    static inline int installStatus_ = -1;
    static inline std::string installLog_;
};

} // namespace

TEST_F(StagedInstall, PutsEveryFileWhereTheOthersLookForIt) {
    for (const std::string& path : {kBinDir + "/Tarnvale", kManPage, kExample, kUnit, kSysusers}) {
        SCOPED_TRACE(path);
        EXPECT_TRUE(FileExists(Staged(path))) << installLog_;
    }
    EXPECT_EQ(::access(Staged(kBinDir + "/Tarnvale").c_str(), X_OK), 0);
    // The documentation is installed as written, not a stale or generated copy.
    EXPECT_EQ(ReadFile(Staged(kManPage)), ReadFile(kSourceDir + "/docs/Tarnvale.8"));
    EXPECT_EQ(ReadFile(Staged(kExample)), ReadFile(kSourceDir + "/docs/tarnvale.ini"));
    EXPECT_EQ(ReadFile(Staged(std::string(TARNVALE_INSTALL_DATADIR) + "/doc/tarnvale/remap-rules.example")),
              ReadFile(kSourceDir + "/docs/remap-rules.example"));

    // The unit starts the executable where this build installs it, with the configuration that the
    // manual page and the README tell the operator to create.
    const std::string unit = ReadFile(Staged(kUnit));
    EXPECT_EQ(ValueOf(unit, "ExecStart"), kBinDir + "/Tarnvale /etc/tarnvale/tarnvale.ini");
    // ...as the account that the sysusers.d entry creates.
    const std::string user = ValueOf(unit, "User");
    ASSERT_FALSE(user.empty());
    EXPECT_NE(ReadFile(Staged(kSysusers)).find("\nu " + user + " "), std::string::npos);

    const auto [status, output] =
        Capture(*stage_, std::string("\"").append(Staged(kBinDir + "/Tarnvale")).append("\" --help"));
    EXPECT_EQ(status, 0);
    EXPECT_NE(output.find("Usage: Tarnvale [config_file]"), std::string::npos) << output;
}

TEST_F(StagedInstall, SystemdAcceptsTheUnit) {
    if (!HaveProgram("systemd-analyze"))
        GTEST_SKIP() << "systemd-analyze is not installed";
    const std::string unit = StagedUnitCopy();
    // verify warns about unknown or misspelt settings but still exits 0, so its output must be empty.
    // It also looks up the Documentation= page, which MANPATH points at the staged one.
    const auto [status, output] = Capture(*stage_, "MANPATH=\"" + Staged(TARNVALE_INSTALL_MANDIR) +
                                                       "\" systemd-analyze verify \"" + unit + "\"");
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(output, "");

    // The unit's exposure is 1.4 with systemd 252; dropping any one of its sandboxing settings, the
    // unprivileged user or the system-call filter raises it to 1.6 or more.
    const auto [securityStatus, report] =
        Capture(*stage_, "systemd-analyze security --offline=true --threshold=15 \"" + unit + "\"");
    EXPECT_EQ(securityStatus, 0) << report;
}

TEST_F(StagedInstall, ManualPageRendersWithoutWarnings) {
    if (!HaveProgram("groff"))
        GTEST_SKIP() << "groff is not installed";
    const std::string page = Staged(kManPage);
    const auto [status, output] = Capture(*stage_, "groff -man -ww -z \"" + page + "\"");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(output, "");
    if (HaveProgram("mandoc")) {
        const auto [lintStatus, lint] = Capture(*stage_, "mandoc -T lint -W warning \"" + page + "\"");
        EXPECT_EQ(lintStatus, 0) << lint;
    }
    // Every configuration key is documented.
    const std::string source = ReadFile(page);
    for (const TExampleKey& key : kExampleKeys)
        EXPECT_NE(source.find(key.Key), std::string::npos) << key.Key;
}

TEST(ExampleConfiguration, ServesDownloadsOnlyWithEveryOtherKeyAtItsDefault) {
    const std::string path = kSourceDir + "/docs/tarnvale.ini";
    const TIniFile ini = TIniFile::FromBytes(ReadFile(path));
    for (const TExampleKey& key : kExampleKeys) {
        SCOPED_TRACE(std::string(key.Section) + "." + key.Key);
        EXPECT_TRUE(ini.HasKey(key.Section, key.Key));
        // Also catches text after a number, which would silently fall back to the default.
        EXPECT_EQ(ini.ReadString(key.Section, key.Key, "(missing)"), key.Text);
    }
    // A Language key would override the language taken from the environment.
    EXPECT_FALSE(ini.HasKey("General", "Language"));
    EXPECT_FALSE(ini.HasKey("IPRule.0", "Rule"));

    const TSettings defaults;
    TSettings loaded;
    std::string error;
    std::vector<TConfigWarning> warnings;
    ASSERT_TRUE(loaded.LoadFromFile(path, &error, &warnings)) << error;
    for (const TConfigWarning& warning : warnings)
        ADD_FAILURE() << warning.Text();
    EXPECT_EQ(loaded.ConfigPath, defaults.ConfigPath);
    EXPECT_EQ(loaded.RootDirectory, defaults.RootDirectory);
    EXPECT_EQ(loaded.Port, defaults.Port);
    EXPECT_EQ(loaded.BindAll, defaults.BindAll);
    EXPECT_EQ(loaded.BindAddresses, defaults.BindAddresses);
    EXPECT_EQ(loaded.AutoStartServer, defaults.AutoStartServer);
    EXPECT_EQ(loaded.StartMinimised, defaults.StartMinimised);
    EXPECT_EQ(loaded.MinimiseToTray, defaults.MinimiseToTray);
    EXPECT_EQ(defaults.TransferMode, 0);
    EXPECT_EQ(loaded.TransferMode, 1);
    EXPECT_EQ(loaded.TimeoutSeconds, defaults.TimeoutSeconds);
    EXPECT_EQ(loaded.RetryCount, defaults.RetryCount);
    EXPECT_EQ(loaded.FileConflictMode, defaults.FileConflictMode);
    EXPECT_EQ(loaded.MaxFileSizeMB, defaults.MaxFileSizeMB);
    EXPECT_EQ(loaded.MaxWindowSize, defaults.MaxWindowSize);
    EXPECT_EQ(loaded.MaxBlockSize, defaults.MaxBlockSize);
    EXPECT_EQ(loaded.PortRangeStart, defaults.PortRangeStart);
    EXPECT_EQ(loaded.PortRangeEnd, defaults.PortRangeEnd);
    EXPECT_EQ(loaded.SinglePort, defaults.SinglePort);
    EXPECT_EQ(loaded.AllowedExtensions, defaults.AllowedExtensions);
    EXPECT_EQ(loaded.MaxConnections, defaults.MaxConnections);
    EXPECT_EQ(loaded.MaxConnectionsPerIP, defaults.MaxConnectionsPerIP);
    EXPECT_EQ(loaded.AccessMode, defaults.AccessMode);
    EXPECT_EQ(loaded.IPRules, defaults.IPRules);
    EXPECT_EQ(loaded.LogToFile, defaults.LogToFile);
    EXPECT_EQ(loaded.LogLevel, defaults.LogLevel);
    EXPECT_EQ(loaded.ServiceName, defaults.ServiceName);
    // The metrics endpoint is shown, commented out: nothing listens unless the operator asks.
    EXPECT_NE(ReadFile(path).find("\n;MetricsAddress=127.0.0.1:9469\n"), std::string::npos);
    EXPECT_EQ(loaded.MetricsAddress, "");
    // The one documented difference: the log file sits beside the loaded file, not the default one.
    EXPECT_EQ(loaded.LogFilePath, kSourceDir + "/docs/TFTPServer.log");
}
