/*
 * Supplies the operating-system services. The TOSUtil base methods return empty or false.
 * TPlatformOSUtil builds configuration paths from HOME and reads file times and size with stat.
 * OSUtilInstance returns one function-local static platform object, created on its first call.
 */
#include "common/base/OSUtil.h"

#include <cstdlib>
#include <sys/stat.h>

#include "common/base/DateTime.h"

namespace tarnvale {

std::string TOSUtil::GetUserConfigBase() const {
    return {};
}

std::string TOSUtil::GetConfigDir(const std::string&, const std::string&) const {
    return {};
}

bool TOSUtil::GetFileInfo(const std::string&, TDateTime&, TDateTime&, std::int64_t&) const {
    return false;
}

std::string TPlatformOSUtil::GetUserConfigBase() const {
    const char* home = std::getenv("HOME");
    std::string base = home != nullptr ? home : "";
    // An unset or empty HOME becomes "/" here, which yields "/.config".
    if (base.empty() || base.back() != '/')
        base += '/';
    return base + ".config";
}

std::string TPlatformOSUtil::GetConfigDir(const std::string& vendor, const std::string& product) const {
    std::string dir = GetUserConfigBase();
    // For example, HOME "/home/u", vendor "V" and an empty product give "/home/u/.config/V".
    if (!vendor.empty())
        dir += "/" + vendor;
    if (!product.empty())
        dir += "/" + product;
    return dir;
}

bool TPlatformOSUtil::GetFileInfo(const std::string& path, TDateTime& changeTime, TDateTime& modifyTime,
                                  std::int64_t& size) const {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return false;
    // Nanoseconds are truncated to whole milliseconds, so 999999999 ns becomes 999 ms.
    changeTime = UnixToLocal(info.st_ctim.tv_sec, static_cast<int>(info.st_ctim.tv_nsec / 1000000));
    modifyTime = UnixToLocal(info.st_mtim.tv_sec, static_cast<int>(info.st_mtim.tv_nsec / 1000000));
    size = static_cast<std::int64_t>(info.st_size);
    return true;
}

TOSUtil& OSUtilInstance() {
    static TPlatformOSUtil instance;
    return instance;
}

} // namespace tarnvale
