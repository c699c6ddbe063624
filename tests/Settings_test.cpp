/*
 * Pins down how TSettings reads its INI file: the defaults, keys and sections matched without
 * regard to case, numbers that wrap or are clamped, list splitting, numbered IP rule sections,
 * where the config and log paths come from, and how unreadable files fall back to defaults. Each
 * SettingsTest case gets a fresh temporary directory from SetUp, writes files into it with
 * WriteFile and loads them through Load. Load always puts a [General] section first, with
 * RootDirectory pointing inside that directory. TearDown deletes the directory and sets the
 * process-wide language back to English, because the Language test switches it. TEnvOverride
 * limits changes to LC_ALL or HOME to one test.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/Settings.h"
#include "lang/Lang.h"

using namespace tarnvale;
using Strings = std::vector<std::string>;

namespace {

class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the XXXXXX in place, so the template must be a writable array, and
        // afterwards it holds the name of the directory it created.
        char pattern[] = "/tmp/settings_test.XXXXXX";
        // A failed ASSERT in SetUp skips the test body, so no test runs with dir_ unset.
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        // The error_code overload swallows removal errors, so cleanup can never throw out of
        // TearDown.
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
        // The language catalogue is global to the process, so a switch made by one test would
        // otherwise leak into the next.
        GlobalLanguage().SetLanguage("English");
    }

    std::string PathOf(const std::string& name) const { return dir_ + "/" + name; }

    std::string WriteFile(const std::string& name, const std::string& content) const {
        const std::string path = PathOf(name);
        // Creating the parents lets callers pass names such as "conf/server.ini" directly. Binary
        // mode writes the bytes exactly, which the CR-only and UTF-16 cases need.
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream out(path, std::ios::binary);
        out << content;
        return path;
    }

    // Loads the text as a file under the temporary directory; the root directory is kept there
    // unless the text sets it.
    TSettings Load(const std::string& content) const {
        // The constructor's path lies under default/, which is never created, so the pre-load
        // state is known (log path default/TFTPServer.log).
        TSettings settings(PathOf("default/TFTPServer.ini"));
        // Content without its own header falls into [General], which is why cases such as
        // "Port=70000" need no section line.
        const std::string text = "[General]\nRootDirectory=" + PathOf("root") + "\n" + content;
        // The error text starts out non-empty, so the check below proves that a successful load
        // clears it.
        std::string error = "unchanged";
        // Every load reads conf/server.ini, which is why the log path derived from the loaded file
        // ends up under conf/.
        EXPECT_TRUE(settings.LoadFromFile(WriteFile("conf/server.ini", text), &error));
        EXPECT_EQ(error, "");
        return settings;
    }

    // Absolute path of this test's temporary directory, without a trailing slash; PathOf joins
    // names onto it.
    std::string dir_;
};

// Checks every field a fresh TSettings holds. The two parameters are the defaults that vary: the
// log path follows the config file's directory, and MinimiseToTray differs between a merely
// constructed object and one loaded from a file that lacks the key.
void ExpectDefaults(const TSettings& s, const std::string& logFilePath, bool minimiseToTray) {
    EXPECT_EQ(s.RootDirectory, "/srv/tftp");
    EXPECT_EQ(s.Port, 69);
    EXPECT_TRUE(s.BindAll);
    EXPECT_EQ(s.BindAddresses, Strings{});
    EXPECT_FALSE(s.AutoStartServer);
    EXPECT_FALSE(s.StartMinimised);
    EXPECT_EQ(s.MinimiseToTray, minimiseToTray);
    EXPECT_EQ(s.TransferMode, 0);
    EXPECT_EQ(s.TimeoutSeconds, 3);
    EXPECT_EQ(s.RetryCount, 5);
    EXPECT_EQ(s.FileConflictMode, 0);
    EXPECT_EQ(s.MaxFileSizeMB, 0);
    EXPECT_EQ(s.MaxWindowSize, 8);
    EXPECT_EQ(s.AllowedExtensions, Strings{});
    EXPECT_EQ(s.MaxConnections, 50);
    EXPECT_EQ(s.MaxConnectionsPerIP, 5);
    EXPECT_EQ(s.AccessMode, 0);
    EXPECT_EQ(s.IPRules, Strings{});
    EXPECT_FALSE(s.LogToFile);
    EXPECT_EQ(s.LogFilePath, logFilePath);
    EXPECT_EQ(s.LogLevel, 1);
    EXPECT_EQ(s.ServiceName, "TFTPServer");
}

// Sets an environment variable for one test and puts the original back.
class TEnvOverride {
public:
    // std::getenv's pointer may be invalidated by setenv, so the old value is copied into saved_
    // before it is overwritten.
    TEnvOverride(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name))
            saved_ = old;
        ::setenv(name, value, 1);
    }
    // A variable that was unset before is unset again, rather than set to an empty string.
    ~TEnvOverride() {
        if (saved_)
            ::setenv(name_, saved_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name must outlive the object; the tests pass string
    // literals.
    const char* name_;
    // An empty optional means the variable was absent, which is different from set but empty.
    std::optional<std::string> saved_;
};

} // namespace

TEST_F(SettingsTest, DefaultsAreTheDocumentedOnes) {
    // Operators rely on these values when they leave keys out, so they are restated here.
    const TSettings settings("/etc/tftp/server.ini");
    // The constructor records the path as given and reads nothing.
    EXPECT_EQ(settings.ConfigPath, "/etc/tftp/server.ini");
    // The log path is the config file's directory joined with TFTPServer.log.
    ExpectDefaults(settings, "/etc/tftp/TFTPServer.log", false);

    const TSettings bare("server.ini");
    // A bare file name has no directory part, so the derived log path is bare as well.
    EXPECT_EQ(bare.LogFilePath, "TFTPServer.log");
}

TEST_F(SettingsTest, FileWithEveryKeyAtItsDefaultChangesNothing) {
    // IPRuleCount=0 and the empty LogFilePath, BindAddresses and AllowedExtensions values must all
    // be read as their defaults, not as explicit overrides.
    const std::string path =
        WriteFile("etc/server.ini", "[General]\nRootDirectory=/srv/tftp\nPort=69\nBindAll=1\n"
                                    "BindAddresses=\n"
                                    "[Transfers]\nTransferMode=0\nTimeoutSeconds=3\n"
                                    "RetryCount=5\nFileConflictMode=0\nMaxFileSizeMB=0\n"
                                    "MaxWindowSize=8\nAllowedExtensions=\n"
                                    "[Security]\nMaxConnections=50\nMaxConnectionsPerIP=5\n"
                                    "AccessMode=0\nIPRuleCount=0\n"
                                    "[Logging]\nLogToFile=0\nLogFilePath=\nLogLevel=1\n"
                                    "[Service]\nServiceName=TFTPServer\n");
    TSettings settings(PathOf("default/TFTPServer.ini"));
    ASSERT_TRUE(settings.LoadFromFile(path));
    // A loaded file without the key turns MinimiseToTray on; the log file sits beside the loaded file.
    ExpectDefaults(settings, PathOf("etc/TFTPServer.log"), true);
    // Loading never rewrites ConfigPath: it keeps the constructor's path although the file came
    // from etc/.
    EXPECT_EQ(settings.ConfigPath, PathOf("default/TFTPServer.ini"));
}

// Each case is a one-key file plus an accessor; the function pointer lets a case read any field or
// method, widened to int64 for one comparison.
TEST_F(SettingsTest, NumbersAndBooleans) {
    const struct {
        const char* text;
        std::int64_t (*field)(const TSettings&);
        std::int64_t expected;
    } cases[] = {
        {"Port=70000", [](const TSettings& s) -> std::int64_t { return s.Port; }, 4464},
        {"Port=-1", [](const TSettings& s) -> std::int64_t { return s.Port; }, 65535},
        {"Port=$45", [](const TSettings& s) -> std::int64_t { return s.Port; }, 69},
        {"Port=6969", [](const TSettings& s) -> std::int64_t { return s.Port; }, 6969},
        {"Port=abc", [](const TSettings& s) -> std::int64_t { return s.Port; }, 69},
        {"Port=4294967296", [](const TSettings& s) -> std::int64_t { return s.Port; }, 69},
        {"port=70", [](const TSettings& s) -> std::int64_t { return s.Port; }, 70},
        {"PORT=\"71\"", [](const TSettings& s) -> std::int64_t { return s.Port; }, 71},
        {"BindAll=true", [](const TSettings& s) -> std::int64_t { return s.BindAll; }, 0},
        {"BindAll=yes", [](const TSettings& s) -> std::int64_t { return s.BindAll; }, 0},
        {"BindAll=0", [](const TSettings& s) -> std::int64_t { return s.BindAll; }, 0},
        {"BindAll=", [](const TSettings& s) -> std::int64_t { return s.BindAll; }, 1},
        {"BindAll=10", [](const TSettings& s) -> std::int64_t { return s.BindAll; }, 1},
        {"AutoStartServer=1", [](const TSettings& s) -> std::int64_t { return s.AutoStartServer; }, 1},
        {"StartMinimised=1", [](const TSettings& s) -> std::int64_t { return s.StartMinimised; }, 1},
        {"MinimiseToTray=0", [](const TSettings& s) -> std::int64_t { return s.MinimiseToTray; }, 0},
        {"", [](const TSettings& s) -> std::int64_t { return s.MinimiseToTray; }, 1},
        {"[Transfers]\nMaxWindowSize=0", [](const TSettings& s) -> std::int64_t { return s.MaxWindowSize; },
         1},
        {"[Transfers]\nMaxWindowSize=-5", [](const TSettings& s) -> std::int64_t { return s.MaxWindowSize; },
         1},
        {"[Transfers]\nMaxWindowSize=100000",
         [](const TSettings& s) -> std::int64_t { return s.MaxWindowSize; }, 65535},
        {"[Transfers]\nMaxWindowSize=65535",
         [](const TSettings& s) -> std::int64_t { return s.MaxWindowSize; }, 65535},
        {"[Transfers]\nMaxWindowSize=abc", [](const TSettings& s) -> std::int64_t { return s.MaxWindowSize; },
         8},
        {"[Transfers]\nMaxWindowSize=16", [](const TSettings& s) -> std::int64_t { return s.MaxWindowSize; },
         16},
        {"[Transfers]\nMaxBlockSize=0", [](const TSettings& s) -> std::int64_t { return s.MaxBlockSize; }, 0},
        {"[Transfers]\nMaxBlockSize=3", [](const TSettings& s) -> std::int64_t { return s.MaxBlockSize; }, 8},
        {"[Transfers]\nMaxBlockSize=70000", [](const TSettings& s) -> std::int64_t { return s.MaxBlockSize; },
         65464},
        {"[Transfers]\nMaxBlockSize=1468", [](const TSettings& s) -> std::int64_t { return s.MaxBlockSize; },
         1468},
        {"", [](const TSettings& s) -> std::int64_t { return s.MaxBlockSize; }, 65464},
        {"[Transfers]\nPortRangeStart=40000\nPortRangeEnd=40100",
         [](const TSettings& s) -> std::int64_t { return s.HasPortRange(); }, 1},
        {"[Transfers]\nPortRangeStart=40100\nPortRangeEnd=40000",
         [](const TSettings& s) -> std::int64_t { return s.HasPortRange(); }, 0},
        {"[Transfers]\nPortRangeStart=40000", [](const TSettings& s) -> std::int64_t { return s.HasPortRange(); },
         0},
        {"[Transfers]\nPortRangeEnd=99999", [](const TSettings& s) -> std::int64_t { return s.PortRangeEnd; },
         65535},
        {"[Transfers]\nTransferMode=258", [](const TSettings& s) -> std::int64_t { return s.TransferMode; },
         2},
        {"[Transfers]\nFileConflictMode=2",
         [](const TSettings& s) -> std::int64_t { return s.FileConflictMode; }, 2},
        {"[Transfers]\nTimeoutSeconds=-7",
         [](const TSettings& s) -> std::int64_t { return s.TimeoutSeconds; }, -7},
        {"[Transfers]\nRetryCount=0", [](const TSettings& s) -> std::int64_t { return s.RetryCount; }, 0},
        {"[Transfers]\nMaxFileSizeMB=100", [](const TSettings& s) -> std::int64_t { return s.MaxFileSizeMB; },
         100},
        {"[Security]\nMaxConnections=0", [](const TSettings& s) -> std::int64_t { return s.MaxConnections; },
         0},
        {"[Security]\nMaxConnectionsPerIP=-1",
         [](const TSettings& s) -> std::int64_t { return s.MaxConnectionsPerIP; }, -1},
        {"[Security]\nAccessMode=-1", [](const TSettings& s) -> std::int64_t { return s.AccessMode; }, 255},
        {"[Logging]\nLogToFile=1", [](const TSettings& s) -> std::int64_t { return s.LogToFile; }, 1},
        {"[Logging]\nLogLevel=3", [](const TSettings& s) -> std::int64_t { return s.LogLevel; }, 3},
        {"[Logging]\nLogLevel=x", [](const TSettings& s) -> std::int64_t { return s.LogLevel; }, 1},
        // A header with spaces inside the brackets opens a section that matches nothing.
        {"[ Transfers ]\nMaxWindowSize=16",
         [](const TSettings& s) -> std::int64_t { return s.MaxWindowSize; }, 8},
        {"[TRANSFERS]\nmaxwindowsize=16", [](const TSettings& s) -> std::int64_t { return s.MaxWindowSize; },
         16},
    };
    // Worked rules behind the table. Port keeps its low 16 bits: 70000 − 65536 = 4464, and -1
    // gives 65535. Unparsable text and 4294967296 keep 69. Booleans treat a nonzero number as
    // true, read "true" and "yes" as false, and keep the default for an empty value. TransferMode
    // and AccessMode keep 8 bits (258 − 256 = 2, -1 gives 255). MaxWindowSize is clamped to
    // 1..65535. MaxBlockSize keeps 0 but clamps other values to 8..65464. HasPortRange needs both
    // ends and rejects a start above the end. Timeouts and connection limits pass negative values
    // through unchanged.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Every Load builds a new TSettings from conf/server.ini, which is overwritten each
        // iteration, so no case sees another's values.
        EXPECT_EQ(c.field(Load(c.text)), c.expected);
    }
}

TEST_F(SettingsTest, BindAddressList) {
    const struct {
        const char* value;
        Strings expected;
    } cases[] = {
        {"", {}},
        {"10.0.0.1", {"10.0.0.1"}},
        {"10.0.0.1,::1", {"10.0.0.1", "::1"}},
        {"10.0.0.1 ::1\t127.0.0.1", {"10.0.0.1", "::1", "127.0.0.1"}},
        {"10.0.0.1 , ::1", {"10.0.0.1", "::1"}},
        {",a", {"", "a"}},
        {"a,,b", {"a", "", "b"}},
        {"a, ,b", {"a", "", "b"}},
        {"a,", {"a", ""}},
        {",", {"", ""}},
        {"\"a b\",c", {"a b", "c"}},
        {"\"a,b\" c", {"a,b", "c"}},
        {"\"x\"\"y\",z", {"x\"y", "z"}},
        {"a,\"b", {"a", "b"}},
        // The reader removes a quote pair around the whole value first.
        {"\"a b\"", {"a", "b"}},
    };
    // Splitting rules shown by the table. Commas, spaces and tabs separate items, and whitespace
    // around a comma is absorbed. Each extra comma, including a leading or trailing one, yields an
    // empty item. Double quotes group text that contains separators, and a doubled quote inside
    // them is a literal quote. An unclosed quote runs to the end of the value.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const TSettings s = Load(std::string("BindAddresses=") + c.value);
        EXPECT_EQ(s.BindAddresses, c.expected);
        // ASSERT rather than EXPECT, so the indexed loop never runs against a list of the wrong
        // length.
        ASSERT_EQ(s.BindAddressCount(), static_cast<std::int32_t>(c.expected.size()));
        for (std::size_t i = 0; i < c.expected.size(); ++i)
            EXPECT_EQ(s.GetBindAddress(static_cast<std::int32_t>(i)), c.expected[i]);
        // Indexes below zero or at the count return an empty string.
        EXPECT_EQ(s.GetBindAddress(-1), "");
        EXPECT_EQ(s.GetBindAddress(s.BindAddressCount()), "");
    }
}

TEST_F(SettingsTest, IPRules) {
    const struct {
        const char* name;
        std::string text;
        Strings expected;
    } cases[] = {
        {"missing sections read as empty rules",
         "[Security]\nIPRuleCount=2\n[IPRule.0]\nRule=10.0.0.0/8",
         {"10.0.0.0/8", ""}},
        {"in index order, not file order",
         "[Security]\nIPRuleCount=2\n[IPRule.1]\nRule=b\n[IPRule.0]\nRule=a",
         {"a", "b"}},
        {"sections beyond the count are ignored",
         "[Security]\nIPRuleCount=1\n[IPRule.0]\nRule=a\n[IPRule.1]\nRule=b",
         {"a"}},
        {"zero count", "[Security]\nIPRuleCount=0\n[IPRule.0]\nRule=a", {}},
        {"negative count", "[Security]\nIPRuleCount=-3\n[IPRule.0]\nRule=a", {}},
        {"no count", "[IPRule.0]\nRule=a", {}},
        {"decimal index without leading zeros",
         "[Security]\nIPRuleCount=11\n[IPRule.010]\nRule=x\n[iprule.10]\nRule=ten",
         {"", "", "", "", "", "", "", "", "", "", "ten"}},
        {"rule text kept as written",
         "[Security]\nIPRuleCount=1\n[IPRule.0]\nRule=\"10.0.0.1 - 10.0.0.9\"",
         {"10.0.0.1 - 10.0.0.9"}},
    };
    // The count decides how many rules exist. Rule i comes from section IPRule.i wherever it sits
    // in the file, and an absent section yields an empty rule. A zero, negative or missing count
    // yields none.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TSettings s = Load(c.text);
        EXPECT_EQ(s.IPRules, c.expected);
        // In the "decimal index" case the count of 11 asks for indexes 0..10. [IPRule.010] matches
        // no index, so slots 0..9 stay empty and [iprule.10] fills slot 10.
        ASSERT_EQ(s.IPRuleCount(), static_cast<std::int32_t>(c.expected.size()));
        for (std::size_t i = 0; i < c.expected.size(); ++i)
            EXPECT_EQ(s.GetIPRule(static_cast<std::int32_t>(i)), c.expected[i]);
        EXPECT_EQ(s.GetIPRule(-1), "");
        EXPECT_EQ(s.GetIPRule(s.IPRuleCount()), "");
    }
}

TEST_F(SettingsTest, AbsurdRuleCountIsBounded) {
    const TSettings s = Load("[Security]\nIPRuleCount=2147483647\n[IPRule.0]\nRule=a");
    // A huge count is cut to kMaxIPRules rather than allocating billions of empty rules, and real
    // sections inside the bound are still read.
    ASSERT_EQ(s.IPRuleCount(), TSettings::kMaxIPRules);
    EXPECT_EQ(s.GetIPRule(0), "a");
}

TEST_F(SettingsTest, AllowedExtensions) {
    const TSettings s = Load("[Transfers]\nAllowedExtensions=bin, .CFG;;txt ,.bin");
    // Commas, semicolons and whitespace split the list. Each item gets a leading dot and is
    // lower-cased, and a repeat is dropped, so the second ".bin" vanishes and first-seen order
    // stays.
    EXPECT_EQ(s.AllowedExtensions, (Strings{".bin", ".cfg", ".txt"}));

    // One object is reused below; every SetAllowedExtensions call replaces the whole list.
    TSettings settings(PathOf("default/TFTPServer.ini"));
    const struct {
        const char* text;
        Strings expected;
    } lists[] = {
        {"", {}},
        {" ,;\t", {}},
        {".BIN, cfg;txt", {".bin", ".cfg", ".txt"}},
        {"\"a b\",\"c;d\"", {".a b", ".c;d"}},
        {"\" .x \"", {".x"}},
        {"\"\",bin", {".bin"}},
        {"..x", {"..x"}},
        {".\xC3\x89", {".\xC3\x89"}}, // only ASCII letters are lower-cased
    };
    for (const auto& c : lists) {
        SCOPED_TRACE(c.text);
        settings.SetAllowedExtensions(c.text);
        // A quoted item keeps its inner separators and is trimmed inside the quotes. An empty
        // quoted item is dropped. An item that already starts with a dot gets no second one, so
        // "..x" stays as written.
        EXPECT_EQ(settings.AllowedExtensions, c.expected);
    }

    settings.SetAllowedExtensions("bin,cfg");
    const struct {
        const char* extension;
        bool allowed;
    } checks[] = {
        {".bin", true}, {"bin", true}, {".BIN", true},  {" .Cfg\t", true},
        {"", false},    {".", false},  {".exe", false}, {".bin.exe", false},
    };
    for (const auto& c : checks) {
        SCOPED_TRACE(c.extension);
        // The query is normalised like the list: trimmed, given a missing dot and lower-cased. It
        // must then equal a whole entry, so ".bin.exe" fails; empty and "." fail while the list
        // has entries.
        EXPECT_EQ(settings.IsExtensionAllowed(c.extension), c.allowed);
    }
    settings.SetAllowedExtensions("");
    // An empty list restricts nothing: every extension, even an empty one, is allowed.
    EXPECT_TRUE(settings.IsExtensionAllowed(""));
    EXPECT_TRUE(settings.IsExtensionAllowed(".exe"));
}

TEST_F(SettingsTest, LogFilePath) {
    const struct {
        const char* text;
        std::string expected;
    } cases[] = {
        {"", PathOf("conf/TFTPServer.log")},
        {"[Logging]\nLogFilePath=", PathOf("conf/TFTPServer.log")},
        {"[Logging]\nLogFilePath=\"\"", PathOf("conf/TFTPServer.log")},
        {"[Logging]\nLogFilePath=/var/log/tftp.log", "/var/log/tftp.log"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // An empty value, quoted or not, falls back to TFTPServer.log beside the loaded file
        // (conf/ here); only a non-empty value is used as given.
        EXPECT_EQ(Load(c.text).LogFilePath, c.expected);
    }
}

TEST_F(SettingsTest, RootDirectory) {
    // One object is reused for three loads, so each load must replace RootDirectory even when the
    // new value is empty.
    TSettings settings(PathOf("default/TFTPServer.ini"));

    // Quoted, with a space, several missing parents: read as written. Loading only reads; the
    // program creates the directory when it starts.
    const std::string root = PathOf("srv/a b/tftp");
    // The key is lower-case and the value quoted; the quotes are stripped and the space inside is
    // kept.
    ASSERT_TRUE(settings.LoadFromFile(WriteFile("one.ini", "[General]\nrootdirectory=\"" + root + "\"")));
    EXPECT_EQ(settings.RootDirectory, root);
    EXPECT_FALSE(std::filesystem::exists(PathOf("srv")));

    // Present but empty: nothing to create, and the load still succeeds.
    ASSERT_TRUE(settings.LoadFromFile(WriteFile("two.ini", "[General]\nRootDirectory=\nPort=70")));
    EXPECT_EQ(settings.RootDirectory, "");
    // Port=70 proves the rest of the file is still read after the empty root.
    EXPECT_EQ(settings.Port, 70);

    // A root below a plain file cannot be created; that is left for the server's start to report.
    const std::string blocked = WriteFile("plain", "x") + "/tftp";
    ASSERT_TRUE(settings.LoadFromFile(WriteFile("three.ini", "[General]\nRootDirectory=" + blocked)));
    // The value is kept verbatim even though nothing can ever be created there.
    EXPECT_EQ(settings.RootDirectory, blocked);
}

TEST_F(SettingsTest, MissingFileRestoresDefaults) {
    TSettings settings = Load("Port=70\n[Security]\nIPRuleCount=1\n[IPRule.0]\nRule=a");
    ASSERT_EQ(settings.Port, 70);
    std::string error = "unchanged";
    // A path that does not exist is not an error: the load succeeds and every field, the IP rules
    // included, goes back to its default.
    EXPECT_TRUE(settings.LoadFromFile(PathOf("nothing/here.ini"), &error));
    // The log path follows ConfigPath (default/), not the missing file's directory.
    ExpectDefaults(settings, PathOf("default/TFTPServer.log"), false);
    // A path below a regular file is also treated as missing, not as an error.
    EXPECT_TRUE(settings.LoadFromFile(WriteFile("file", "x") + "/below-a-file.ini"));
    EXPECT_TRUE(settings.LoadDefault()); // the default path under the temporary directory is missing too
    EXPECT_EQ(settings.Port, 69);
}

TEST_F(SettingsTest, DirectoryAtTheDefaultPathMeansDefaults) {
    // Only the default path is forgiven: a directory named explicitly stays an error (below).
    const std::string defaultPath = PathOf("default/TFTPServer.ini");
    // Creating a directory where the default config file would be.
    std::filesystem::create_directories(defaultPath);
    TSettings settings = Load("Port=70");
    settings.ConfigPath = defaultPath;
    std::string error = "unchanged";
    // LoadDefault reads ConfigPath and treats a directory there as no file: success, error
    // cleared, defaults restored.
    EXPECT_TRUE(settings.LoadDefault(&error));
    EXPECT_EQ(error, "");
    ExpectDefaults(settings, PathOf("default/TFTPServer.log"), false);
    EXPECT_FALSE(settings.LoadFromFile(defaultPath, &error));
    // Failure text has the form "Cannot read configuration file: <path> (<reason>)".
    EXPECT_EQ(error, "Cannot read configuration file: " + defaultPath + " (Is a directory)");
}

TEST_F(SettingsTest, UnreadableFileFailsWithDefaults) {
    const std::string big = PathOf("big.ini");
    {
        std::ofstream out(big, std::ios::binary);
        out << "[General]\nPort=70\n";
    }
    std::filesystem::resize_file(big, TSettings::kMaxConfigFileBytes + 1); // sparse, so cheap
    const std::string atLimit = WriteFile("limit.ini", "[General]\nPort=71\n");
    // Padding with zero bytes up to exactly kMaxConfigFileBytes still loads (Port 71 below), so
    // the limit is inclusive.
    std::filesystem::resize_file(atLimit, TSettings::kMaxConfigFileBytes);

    struct Case {
        std::string path;
        const char* reason;
    };
    // The trailing-slash spelling must be reported with the path exactly as the caller gave it.
    std::vector<Case> cases = {
        {dir_, "Is a directory"},
        {dir_ + "/", "Is a directory"},
        {big, "File too large"},
        {"/dev/zero", "File too large"}, // no size to check up front: the read itself is bounded
    };
    // Permissions do not stop root, so this case only means something for other users.
    if (::geteuid() != 0) {
        const std::string locked = WriteFile("locked.ini", "[General]\nPort=70\n");
        // Mode 0 denies reading to everyone except root.
        ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
        cases.push_back({locked, "Permission denied"});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // Starting from a loaded Port=70 lets the defaults check prove that a failed load resets
        // fields rather than leaving the old values.
        TSettings settings = Load("Port=70");
        std::string error;
        EXPECT_FALSE(settings.LoadFromFile(c.path, &error));
        EXPECT_EQ(error, "Cannot read configuration file: " + c.path + " (" + c.reason + ")");
        // A failure also restores defaults, with the log path taken from ConfigPath.
        ExpectDefaults(settings, PathOf("default/TFTPServer.log"), false);
        EXPECT_FALSE(settings.LoadFromFile(c.path)); // no error text wanted: still no crash
    }

    TSettings settings(PathOf("default/TFTPServer.ini"));
    // The same object that failed nothing before; the file at the limit is the one success in this
    // test.
    ASSERT_TRUE(settings.LoadFromFile(atLimit));
    EXPECT_EQ(settings.Port, 71);
}

TEST_F(SettingsTest, Language) {
    // Sections of our own keep the test independent of the delivered catalogue's contents.
    TLanguage& language = GlobalLanguage();
    // The global catalogue survives between tests in one process, so the two test sections are
    // parsed only if absent.
    if (language.FindSection("Testish") == nullptr) {
        std::string error;
        // Parse reports its failure text through error, which is streamed into the assertion
        // message.
        ASSERT_TRUE(language.Parse("[Testish]\nServer started = Started!\n[Otherish]\nA = B\n", error))
            << error;
    }
    const struct {
        const char* text;
        const char* expected;
    } cases[] = {
        {"Language=Testish", "Testish"}, {"language=\"Testish\"", "Testish"},
        {"Language=testish", "English"}, // language names are exact
        {"Language=Klingon", "English"}, {"Language=", "English"},
    };
    // Loading records the language and leaves the one in use alone; the program switches to it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Switching away first shows whether loading itself changes the active language.
        language.SetLanguage("Otherish");
        const TSettings settings = Load(c.text);
        EXPECT_EQ(language.CurrentName(), "Otherish");
        // An unknown or empty name leaves English active, as the expectations show.
        language.SetLanguage(settings.Language);
        EXPECT_EQ(language.CurrentName(), c.expected);
    }
    // The last case leaves English active, where a key comes back untranslated.
    EXPECT_EQ(Translate("Server started"), "Server started");

    // Without the key the environment decides, with a file and without one.
    TEnvOverride locale("LC_ALL", "C");
    // No language key follows, so each Language below comes from LC_ALL.
    language.SetLanguage("Otherish");
    EXPECT_EQ(Load("").Language, "English");
    // A constructed object that loads no file derives its language from the environment too.
    EXPECT_EQ(TSettings(PathOf("nothing/here.ini")).Language, "English");
    // The overrides nest: destructors run in reverse order, so german restores "C" and locale then
    // restores the value from before the test.
    TEnvOverride german("LC_ALL", "de_DE.UTF-8");
    // German is recorded although no German section was parsed here; Language only stores a name.
    EXPECT_EQ(Load("").Language, "German");
    // An explicit key beats the environment.
    EXPECT_EQ(Load("Language=English").Language, "English");
    // None of these loads touched the active language.
    EXPECT_EQ(language.CurrentName(), "Otherish");
}

TEST_F(SettingsTest, EncodedFiles) {
    // Little-endian UTF-16 is made from the byte-order mark FF FE, followed by each ASCII
    // character and then a zero byte.
    std::string utf16 = "\xFF\xFE";
    for (char c : std::string_view("[General]\r\nPort=70")) {
        utf16 += c;
        utf16 += '\0';
    }
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"UTF-8 mark", "\xEF\xBB\xBF[General]\r\nPort=70\r\n"},
        {"UTF-16 LE", utf16},
        {"CR line ends", "[General]\rPort=70\r"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TSettings settings(PathOf("default/TFTPServer.ini"));
        // A UTF-8 mark, UTF-16 text and CR-only line ends all have to reach the same Port=70.
        ASSERT_TRUE(settings.LoadFromFile(WriteFile("encoded.ini", c.bytes)));
        EXPECT_EQ(settings.Port, 70);
    }
}

TEST(SettingsConfigPath, Candidates) {
    const struct {
        const char* executableDir;
        bool portable;
        const char* configDir;
        const char* expected;
    } cases[] = {
        {"/opt/tftp", true, "/home/alice/.config/Pellucor/TFTP Server", "/opt/tftp/TFTPServer.ini"},
        {"/opt/tftp", false, "/home/alice/.config/Pellucor/TFTP Server",
         "/home/alice/.config/Pellucor/TFTP Server/TFTPServer.ini"},
        {"/opt/tftp", false, "", "/opt/tftp/TFTPServer.ini"},
        {"/opt/tftp/", false, "/x/", "/x/TFTPServer.ini"},
        {"/", true, "/x", "/TFTPServer.ini"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.executableDir) + " " + c.configDir);
        // Portable mode uses the executable's directory. Otherwise a non-empty config directory
        // wins, and an empty one falls back to the executable's directory. A trailing slash on
        // either input never doubles the separator, and "/" gives "/TFTPServer.ini".
        EXPECT_EQ(TSettings::ComputeConfigPath(c.executableDir, c.portable, c.configDir), c.expected);
    }
}

TEST(SettingsConfigPath, DefaultUsesHome) {
    // The test executable's directory holds no TFTPServer.ini, so the per-user path is chosen.
    const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
    // A TFTPServer.ini beside the executable would switch to portable mode, so its absence is
    // checked before the expectations below.
    ASSERT_FALSE(std::filesystem::exists(std::filesystem::path(exe).parent_path() / "TFTPServer.ini"));
    // HOME ends in a slash to show the joined path still has single separators.
    TEnvOverride home("HOME", "/home/alice/");
    EXPECT_EQ(TSettings::DefaultConfigPath(), "/home/alice/.config/Pellucor/TFTP Server/TFTPServer.ini");
    // The default constructor takes DefaultConfigPath, so it lands on the same per-user file.
    const TSettings settings;
    EXPECT_EQ(settings.ConfigPath, "/home/alice/.config/Pellucor/TFTP Server/TFTPServer.ini");
    // The log path is derived beside the chosen config file, as with an explicit path.
    EXPECT_EQ(settings.LogFilePath, "/home/alice/.config/Pellucor/TFTP Server/TFTPServer.log");
}
