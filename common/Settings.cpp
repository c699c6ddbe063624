/*
 * Builds and loads the server's settings. The default configuration path is beside the executable
 * when a TFTPServer.ini is already there, otherwise in the per-user configuration directory. A
 * file is read with a size bound, parsed as INI, and handed to the settings table, whose loaders
 * fill every field. Keys the file lacks take their table defaults. A missing file leaves all
 * defaults in force and counts as success; an unreadable one leaves defaults too but fails.
 * Extension lists are normalised here, and the list accessors tolerate bad indices.
 */
#include "common/Settings.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "common/ConfigCheck.h"
#include "common/SettingsTable.h"
#include "common/base/FileSystem.h"
#include "common/base/Format.h"
#include "common/base/IniFile.h"
#include "common/base/OSUtil.h"
#include "common/base/TextUtil.h"
#include "common/base/UniqueFd.h"
#include "lang/Lang.h"

namespace tarnvale {

namespace {

constexpr const char* kConfigFileName = "TFTPServer.ini";

// Exactly one "/" between the parts; an empty directory leaves the name relative.
std::string JoinPath(std::string_view dir, std::string_view name) {
    if (dir.empty())
        return std::string(name);
    // Trailing slashes are stripped so that exactly one separator remains. A root directory "/"
    // strips to empty and still yields "/TFTPServer.ini", because the slash is added
    // unconditionally after this check.
    while (!dir.empty() && dir.back() == '/')
        dir.remove_suffix(1);
    return std::string(dir) + "/" + std::string(name);
}

std::string ExecutableDirectory() {
    char buffer[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer);
    // readlink does not terminate the buffer, and a result filling it may have been truncated.
    // Either way the directory counts as unknown (empty), which makes the joined name relative.
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof buffer)
        return {};
    const std::string path(buffer, static_cast<std::size_t>(length));
    const std::size_t slash = path.rfind('/');
    // A binary directly under the root, such as "/tftpd", keeps "/" rather than an empty
    // directory.
    return slash == std::string::npos ? std::string() : path.substr(0, slash == 0 ? 1 : slash);
}

enum class TReadOutcome { Read, Missing, Failed };

// Reads at most kMaxConfigFileBytes; errorNumber explains a failure.
TReadOutcome ReadConfigBytes(const std::string& path, std::string& bytes, int& errorNumber) {
    // Opened without blocking, so that a FIFO with no writer cannot stall the start; reads block again.
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!file) {
        errorNumber = errno;
        // Only these two errors mean "no such file", which LoadFromFile treats as defaults plus
        // success. Every other open failure, such as EACCES, is a real failure.
        return errorNumber == ENOENT || errorNumber == ENOTDIR ? TReadOutcome::Missing : TReadOutcome::Failed;
    }
    ::fcntl(file.Get(), F_SETFL, ::fcntl(file.Get(), F_GETFL) & ~O_NONBLOCK);
    struct stat info {};
    if (::fstat(file.Get(), &info) != 0) {
        errorNumber = errno;
        return TReadOutcome::Failed;
    }
    if (S_ISDIR(info.st_mode)) {
        errorNumber = EISDIR;
        return TReadOutcome::Failed;
    }
    // The size test applies to regular files only. FIFOs and devices report no useful size and are
    // bounded solely by the ReadAtMost limit.
    if (S_ISREG(info.st_mode) && info.st_size > TSettings::kMaxConfigFileBytes) {
        errorNumber = EFBIG;
        return TReadOutcome::Failed;
    }
    bytes.clear();
    return ReadAtMost(file.Get(), static_cast<std::size_t>(TSettings::kMaxConfigFileBytes), bytes, errorNumber)
               ? TReadOutcome::Read
               : TReadOutcome::Failed;
}

bool IsExtensionSeparator(char c) {
    return c == ',' || c == ';' || IsBlank(c);
}

// Items separated by runs of commas, semicolons and blanks; double quotes keep separators inside.
std::vector<std::string> SplitExtensionItems(std::string_view text) {
    std::vector<std::string> items;
    std::size_t i = 0;
    // Example: `bin; "a b",.img` yields "bin", "a b", ".img". A quote with no closing quote takes
    // the rest of the text; i then passes the end and the loop stops.
    while (i < text.size()) {
        if (IsExtensionSeparator(text[i])) {
            ++i;
            continue;
        }
        std::size_t end;
        if (text[i] == '"') {
            ++i;
            end = text.find('"', i);
            if (end == std::string_view::npos)
                end = text.size();
            items.emplace_back(text.substr(i, end - i));
            i = end + 1;
        } else {
            end = i;
            while (end < text.size() && !IsExtensionSeparator(text[end]))
                ++end;
            items.emplace_back(text.substr(i, end - i));
            i = end;
        }
    }
    return items;
}

std::string NormaliseExtension(std::string_view extension) {
    // " BIN " becomes ".bin". An empty or all-blank item stays empty, so callers can drop it.
    std::string result(TrimBlanks(LowerAscii(extension)));
    if (!result.empty() && result.front() != '.')
        result.insert(result.begin(), '.');
    return result;
}

std::string ItemAt(const std::vector<std::string>& list, std::int32_t index) {
    // Negative and out-of-range indices both give an empty string rather than failing.
    if (index < 0 || static_cast<std::size_t>(index) >= list.size())
        return {};
    return list[static_cast<std::size_t>(index)];
}

} // namespace

TSettings::TSettings() : TSettings(DefaultConfigPath()) {}

TSettings::TSettings(std::string configPath) : ConfigPath(std::move(configPath)) {
    LoadDefaults();
}

void TSettings::LoadDefaults() {
    // With no INI every loader takes its key's default. The path still feeds derived values such
    // as the default log file beside it.
    LoadSettingKeys(*this, {nullptr, ConfigPath});
}

bool TSettings::LoadDefault(std::string* error, std::vector<TConfigWarning>* warnings) {
    if (DirectoryExists(ConfigPath)) {
        LoadDefaults();
        if (error != nullptr)
            error->clear();
        if (warnings != nullptr)
            warnings->clear();
        return true;
    }
    return LoadFromFile(ConfigPath, error, warnings);
}

bool TSettings::LoadFromFile(const std::string& path, std::string* error, std::vector<TConfigWarning>* warnings) {
    if (warnings != nullptr)
        warnings->clear();
    std::string bytes;
    int errorNumber = 0;
    const TReadOutcome outcome = ReadConfigBytes(path, bytes, errorNumber);
    // Defaults are restored before returning, so a failed read never leaves values from an earlier
    // load.
    if (outcome != TReadOutcome::Read) {
        LoadDefaults();
        const bool missing = outcome == TReadOutcome::Missing;
        if (error != nullptr)
            *error = missing ? std::string()
                             : Format(Translate("Cannot read configuration file: %s (%s)"), path,
                                      std::strerror(errorNumber));
        return missing;
    }
    const TIniFile ini = TIniFile::FromBytes(bytes);
    // The INI must outlive this call only: the loaders copy what they read into the fields.
    LoadSettingKeys(*this, {&ini, path});
    // Warnings are computed after loading, against the values now in force.
    if (warnings != nullptr)
        *warnings = CollectConfigWarnings(ini, path, *this);
    if (error != nullptr)
        error->clear();
    return true;
}

void TSettings::SetAllowedExtensions(std::string_view text) {
    // The list is rebuilt from scratch. Duplicates after normalisation are dropped, so "BIN, .bin"
    // keeps one ".bin".
    AllowedExtensions.clear();
    for (const std::string& item : SplitExtensionItems(text)) {
        const std::string extension = NormaliseExtension(item);
        const bool known = std::find(AllowedExtensions.begin(), AllowedExtensions.end(), extension) !=
                           AllowedExtensions.end();
        if (!extension.empty() && !known)
            AllowedExtensions.push_back(extension);
    }
}

bool TSettings::IsExtensionAllowed(std::string_view extension) const {
    // An empty list means no restriction, including when every configured item normalised to
    // nothing.
    if (AllowedExtensions.empty())
        return true;
    const std::string normalised = NormaliseExtension(extension);
    return std::find(AllowedExtensions.begin(), AllowedExtensions.end(), normalised) !=
           AllowedExtensions.end();
}

std::int32_t TSettings::BindAddressCount() const {
    return static_cast<std::int32_t>(BindAddresses.size());
}

std::string TSettings::GetBindAddress(std::int32_t index) const {
    return ItemAt(BindAddresses, index);
}

std::int32_t TSettings::IPRuleCount() const {
    return static_cast<std::int32_t>(IPRules.size());
}

std::string TSettings::GetIPRule(std::int32_t index) const {
    return ItemAt(IPRules, index);
}

std::string TSettings::ComputeConfigPath(const std::string& executableDir, bool portableFileExists,
                                         const std::string& configDir) {
    const std::string portable = JoinPath(executableDir, kConfigFileName);
    // An unknown configuration directory falls back to the executable's directory even without a
    // portable file.
    if (portableFileExists || configDir.empty())
        return portable;
    return JoinPath(configDir, kConfigFileName);
}

std::string TSettings::DefaultConfigPath() {
    const std::string executableDir = ExecutableDirectory();
    // A directory with that name does not count as a portable installation.
    const bool portable = ExistsAndIsNotDirectory(JoinPath(executableDir, kConfigFileName));
    return ComputeConfigPath(executableDir, portable,
                             OSUtilInstance().GetConfigDir("Pellucor", "TFTP Server"));
}

} // namespace tarnvale
