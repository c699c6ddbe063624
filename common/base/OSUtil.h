#pragma once
// The operating-system services the program needs, behind one replaceable object.

#include <cstdint>
#include <string>

#include "common/base/Types.h"

namespace tarnvale {

// Operations a platform does not provide do nothing and return an empty or false result.
class TOSUtil {
public:
    virtual ~TOSUtil() = default;

    // $HOME/.config (with exactly one "/" before ".config"; "/.config" when HOME is unset or empty).
    virtual std::string GetUserConfigBase() const;
    // The user configuration base, then the vendor and the product as sub-directories, each only
    // when not empty. Nothing is created.
    virtual std::string GetConfigDir(const std::string& vendor, const std::string& product) const;
    // Status-change time, modification time (both local date-times) and size of a file, following
    // symbolic links. False, with the outputs untouched, when the file cannot be queried.
    virtual bool GetFileInfo(const std::string& path, TDateTime& changeTime, TDateTime& modifyTime,
                             std::int64_t& size) const;
};

class TPlatformOSUtil final : public TOSUtil {
public:
    std::string GetUserConfigBase() const override;
    std::string GetConfigDir(const std::string& vendor, const std::string& product) const override;
    bool GetFileInfo(const std::string& path, TDateTime& changeTime, TDateTime& modifyTime,
                     std::int64_t& size) const override;
};

// The process-wide instance. It holds no state, so any thread may use it without a lock.
TOSUtil& OSUtilInstance();

} // namespace tarnvale
