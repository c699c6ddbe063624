/*
 * Tests the per-user configuration directory and file-information queries. The base TOSUtil gives
 * nothing. OSUtilInstance builds the config path from HOME and reads a file's times and size,
 * following symbolic links. THomeOverride changes HOME for a single case and restores it when it
 * leaves scope, so cases do not leak into each other.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "common/base/DateTime.h"
#include "common/base/OSUtil.h"

using namespace tarnvale;

namespace {

// Sets or unsets HOME for one test and puts the original back.
class THomeOverride {
public:
    // The old value is saved before any change, and a null value unsets HOME instead of setting
    // it.
    explicit THomeOverride(const char* value) {
        if (const char* old = std::getenv("HOME"))
            saved_ = old;
        if (value != nullptr)
            ::setenv("HOME", value, 1);
        else
            ::unsetenv("HOME");
    }
    // Restores the saved value, or unsets HOME if it was unset when the override began.
    ~THomeOverride() {
        if (saved_)
            ::setenv("HOME", saved_->c_str(), 1);
        else
            ::unsetenv("HOME");
    }

private:
    // Empty when HOME was unset at construction, so the destructor unsets it rather than setting
    // an empty value.
    std::optional<std::string> saved_;
};

} // namespace

TEST(OSUtil, ConfigDirectories) {
    const struct {
        const char* home; // null: unset
        const char* vendor;
        const char* product;
        // A trailing slash on HOME does not double the separator. An empty or unset HOME gives a
        // path starting at /.config, and an empty vendor or product part is left out.
        const char* expected;
    } cases[] = {
        {"/home/alice", "Pellucor", "TFTP Server", "/home/alice/.config/Pellucor/TFTP Server"},
        {"/home/alice/", "Pellucor", "TFTP Server", "/home/alice/.config/Pellucor/TFTP Server"},
        {"/home/alice", "Pellucor", "", "/home/alice/.config/Pellucor"},
        {"/home/alice", "", "TFTP Server", "/home/alice/.config/TFTP Server"},
        {"/home/alice", "", "", "/home/alice/.config"},
        {"/", "Pellucor", "", "/.config/Pellucor"},
        {"", "Pellucor", "", "/.config/Pellucor"},
        {nullptr, "Pellucor", "", "/.config/Pellucor"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("HOME=") + (c.home ? c.home : "(unset)") + " vendor=" + c.vendor +
                     " product=" + c.product);
        THomeOverride home(c.home);
        EXPECT_EQ(OSUtilInstance().GetConfigDir(c.vendor, c.product), c.expected);
    }
}

TEST(OSUtil, BaseClassProvidesNothing) {
    TOSUtil base;
    EXPECT_EQ(base.GetUserConfigBase(), "");
    EXPECT_EQ(base.GetConfigDir("Pellucor", "TFTP Server"), "");
    TDateTime changed = 1, modified = 2;
    std::int64_t size = 3;
    // The base class reports no file information, whatever the path.
    EXPECT_FALSE(base.GetFileInfo("/", changed, modified, size));
}

TEST(OSUtil, FileInfo) {
    char pattern[] = "/tmp/osutil_test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::filesystem::path dir = pattern;
    const std::string file = (dir / "data.bin").string();
    const std::string link = (dir / "link").string();
    {
        std::ofstream out(file, std::ios::binary);
        out << "hello";
    }
    ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
    DateTimeParts parts;
    parts.Year = 2025;
    parts.Month = 3;
    parts.Day = 1;
    parts.Hour = 14;
    parts.Minute = 5;
    parts.Second = 9;
    std::tm local{};
    // tm_year counts from 1900 and tm_mon from 0, matching parts. tm_isdst of -1 lets mktime
    // decide daylight saving, so the file time equals EncodeDateTime(parts) in local time.
    local.tm_year = 125;
    local.tm_mon = 2;
    local.tm_mday = 1;
    local.tm_hour = 14;
    local.tm_min = 5;
    local.tm_sec = 9;
    local.tm_isdst = -1;
    const std::time_t stamp = std::mktime(&local);
    const timespec times[2] = {{stamp, 0}, {stamp, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);

    for (const std::string& path : {file, link}) {
        SCOPED_TRACE(path);
        TDateTime changed = 0, modified = 0;
        std::int64_t size = 0;
        ASSERT_TRUE(OSUtilInstance().GetFileInfo(path, changed, modified, size));
        EXPECT_EQ(size, 5); // the target's size, not the link's
        EXPECT_DOUBLE_EQ(modified, EncodeDateTime(parts));
        // The status changed when utimensat ran, a moment ago.
        EXPECT_NEAR(changed, NowLocal(), 60.0 / 86400);
    }

    const std::string missing = (dir / "missing").string();
    // A missing file, a name under a missing directory and a name under a regular file all fail,
    // and the outputs keep their earlier values.
    for (const std::string& path : {missing, missing + "/x", (dir / "data.bin/x").string()}) {
        SCOPED_TRACE(path);
        TDateTime changed = 1, modified = 2;
        std::int64_t size = 3;
        EXPECT_FALSE(OSUtilInstance().GetFileInfo(path, changed, modified, size));
        EXPECT_EQ(changed, 1);
        EXPECT_EQ(modified, 2);
        EXPECT_EQ(size, 3);
    }
    std::filesystem::remove_all(dir);
}
