#include "common/SettingsTable.h"

#include <unistd.h>

#include <algorithm>
#include <vector>

#include "common/Settings.h"
#include "common/base/FileSystem.h"
#include "common/base/IniFile.h"
#include "common/base/IntParse.h"
#include "common/base/TextUtil.h"
#include "lang/Lang.h"

namespace tarnvale {

namespace {

constexpr const char* kLogFileName = "TFTPServer.log";

std::string ReadText(const TSettingsSource& source, const TSettingKey& key) {
    return source.Ini != nullptr ? source.Ini->ReadString(key.Section, key.Name, key.Default) : key.Default;
}

std::int32_t ReadNumber(const TSettingsSource& source, const TSettingKey& key) {
    std::int32_t fallback = 0;
    TryStrToInt(key.Default, fallback);
    return source.Ini != nullptr ? source.Ini->ReadInteger(key.Section, key.Name, fallback) : fallback;
}

bool ReadFlag(const TSettingsSource& source, const TSettingKey& key) {
    const bool fallback = key.Default[0] == '1';
    return source.Ini != nullptr ? source.Ini->ReadBool(key.Section, key.Name, fallback) : fallback;
}

std::int64_t NoNumber(const TSettings&) { return 0; }

bool IsQuoted(std::string_view value) {
    return value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
           value.back() == value.front();
}

// Separated by commas or blanks (a run of blanks is one separator); double quotes keep blanks and
// commas inside an item, and a doubled quote inside them stands for one. Commas at the start, at
// the end and directly after another comma each give an empty entry.
std::vector<std::string> ParseCommaList(std::string_view text) {
    std::vector<std::string> items;
    std::size_t i = 0;
    auto skipBlanks = [&] {
        while (i < text.size() && IsBlank(text[i]))
            ++i;
    };
    bool afterComma = false;
    for (;;) {
        skipBlanks();
        if (i >= text.size()) {
            if (afterComma)
                items.emplace_back();
            break;
        }
        if (text[i] == ',') {
            items.emplace_back();
            ++i;
            afterComma = true;
            continue;
        }
        std::string item;
        if (text[i] == '"') {
            for (++i; i < text.size(); ++i) {
                if (text[i] != '"') {
                    item += text[i];
                } else if (i + 1 < text.size() && text[i + 1] == '"') {
                    item += '"';
                    ++i;
                } else {
                    ++i;
                    break;
                }
            }
        } else {
            while (i < text.size() && !IsBlank(text[i]) && text[i] != ',')
                item += text[i++];
        }
        items.push_back(std::move(item));
        afterComma = false;
        skipBlanks();
        if (i < text.size() && text[i] == ',') {
            ++i;
            afterComma = true;
        }
    }
    return items;
}

std::string BindAddressesText(const TSettings& s) {
    std::string text;
    for (const std::string& item : s.BindAddresses) {
        if (!text.empty())
            text += ", ";
        const bool plain = !item.empty() && std::none_of(item.begin(), item.end(), [](char c) {
            return IsBlank(c) || c == ',' || c == '"';
        });
        if (plain) {
            text += item;
            continue;
        }
        // Inside quotes a doubled quote stands for one.
        text += '"';
        for (char c : item)
            text += c == '"' ? std::string("\"\"") : std::string(1, c);
        text += '"';
    }
    return QuotedForIni(text);
}

std::string ExtensionsText(const TSettings& s) {
    std::string text;
    for (const std::string& item : s.AllowedExtensions) {
        if (!text.empty())
            text += ", ";
        const bool plain = std::none_of(item.begin(), item.end(),
                                        [](char c) { return IsBlank(c) || c == ',' || c == ';'; });
        text += plain ? item : "\"" + item + "\"";
    }
    return QuotedForIni(text);
}

// The transfers clamp the retransmission timeout to what the "timeout" option can carry.
std::int64_t TimeoutInForce(const TSettings& s) { return std::clamp<std::int64_t>(s.TimeoutSeconds, 1, 255); }

void LoadLanguage(TSettings& s, const TSettingsSource& source, const TSettingKey& key) {
    // Without the key the environment's language stays, as it was before any file was read; a key
    // with an empty value names no language and means English.
    const bool written = source.Ini != nullptr && source.Ini->HasKey(key.Section, key.Name);
    s.Language = written ? ReadText(source, key) : TLanguage::DetectLanguage();
}

// The directory of the file loaded, absolute, with its trailing "/".
std::string AbsoluteDirectoryOf(std::string_view path) {
    std::string directory = DirectoryPart(std::string(path));
    if (!directory.empty() && directory.front() == '/')
        return directory;
    char buffer[4096];
    if (::getcwd(buffer, sizeof buffer) == nullptr)
        return directory;
    return std::string(buffer) + "/" + directory;
}

void LoadRootDirectory(TSettings& s, const TSettingsSource& source, const TSettingKey& key) {
    const bool written = source.Ini != nullptr && source.Ini->HasKey(key.Section, key.Name);
    const std::string text = ReadText(source, key);
    s.RootDirectoryAsWritten = written ? text : std::string();
    s.RootDirectory = written && !text.empty() && text.front() != '/' ? AbsoluteDirectoryOf(source.Path) + text : text;
}

// The one key with two defaults: off in the built-in settings, on for a loaded file that lacks it.
void LoadMinimiseToTray(TSettings& s, const TSettingsSource& source, const TSettingKey& key) {
    s.MinimiseToTray = source.Ini != nullptr && ReadFlag(source, key);
}

void LoadRules(TSettings& s, const TSettingsSource& source, const TSettingKey& key) {
    const std::int32_t count = ReadNumber(source, key);
    s.IPRules.clear();
    if (source.Ini == nullptr)
        return;
    for (std::int32_t i = 0; i < count && i < TSettings::kMaxIPRules; ++i)
        s.IPRules.push_back(source.Ini->ReadString(kRuleSectionPrefix + std::to_string(i), kRuleKey, ""));
}

// A number: `stored` (of the value read, v) goes into the field, `shown` (of the settings s) is the
// value in force.
#define TV_INTEGER(section, name, defaultValue, stored, shown)                                            \
    {section, #name, TKeyType::Integer, #defaultValue,                                                    \
     [](TSettings& s, const TSettingsSource& source, const TSettingKey& key) {                           \
         const std::int32_t v = ReadNumber(source, key);                                                  \
         s.name = static_cast<decltype(s.name)>(stored);                                                  \
     },                                                                                                   \
     [](const TSettings& s) { return std::to_string(static_cast<std::int64_t>(shown)); },                 \
     [](const TSettings& s) { return static_cast<std::int64_t>(shown); }}
#define TV_BOOLEAN(section, name, defaultValue)                                                           \
    {section, #name, TKeyType::Boolean, #defaultValue,                                                    \
     [](TSettings& s, const TSettingsSource& source, const TSettingKey& key) { s.name = ReadFlag(source, key); }, \
     [](const TSettings& s) { return std::string(s.name ? "1" : "0"); },                                  \
     [](const TSettings& s) { return static_cast<std::int64_t>(s.name); }}
// A text: `stored` (of the text read) goes into the field, `shown` (of the settings s) is the value in force.
#define TV_TEXT(section, name, defaultValue, stored, shown)                                               \
    {section, #name, TKeyType::Text, defaultValue,                                                        \
     [](TSettings& s, const TSettingsSource& source, const TSettingKey& key) {                           \
         [[maybe_unused]] const std::string_view path = source.Path;                                      \
         const std::string text = ReadText(source, key);                                                  \
         stored;                                                                                          \
     },                                                                                                   \
     [](const TSettings& s) { return shown; }, &NoNumber}

const TSettingKey kSettingKeys[] = {
    {"General", "Language", TKeyType::Language, "", &LoadLanguage,
     [](const TSettings& s) { return QuotedForIni(LanguageInForce(s.Language)); }, &NoNumber},
    {"General", "RootDirectory", TKeyType::Text, "/srv/tftp", &LoadRootDirectory,
     [](const TSettings& s) { return QuotedForIni(s.RootDirectory); }, &NoNumber},
    TV_INTEGER("General", Port, 69, v, s.Port),
    TV_BOOLEAN("General", BindAll, 1),
    TV_TEXT("General", BindAddresses, "", s.BindAddresses = ParseCommaList(text), BindAddressesText(s)),
    TV_BOOLEAN("General", AutoStartServer, 0),
    TV_BOOLEAN("General", StartMinimised, 0),
    {"General", "MinimiseToTray", TKeyType::Boolean, "1", &LoadMinimiseToTray,
     [](const TSettings& s) { return std::string(s.MinimiseToTray ? "1" : "0"); },
     [](const TSettings& s) { return static_cast<std::int64_t>(s.MinimiseToTray); }},
    TV_INTEGER("Transfers", TransferMode, 0, v, s.TransferMode),
    TV_INTEGER("Transfers", TimeoutSeconds, 3, v, TimeoutInForce(s)),
    TV_INTEGER("Transfers", RetryCount, 5, v, s.RetryCount),
    TV_INTEGER("Transfers", FileConflictMode, 0, v, s.FileConflictMode),
    TV_INTEGER("Transfers", MaxFileSizeMB, 0, v, s.MaxFileSizeMB),
    TV_INTEGER("Transfers", MaxWindowSize, 8, std::clamp(v, 1, 65535), s.MaxWindowSize),
    // 0 is "fit the path MTU"; otherwise no block can be smaller than the protocol's minimum of 8 or
    // larger than the largest a UDP datagram carries.
    TV_INTEGER("Transfers", MaxBlockSize, 65464, v == 0 ? 0 : std::clamp(v, 8, 65464), s.MaxBlockSize),
    TV_INTEGER("Transfers", PortRangeStart, 0, std::clamp(v, 0, 65535), s.PortRangeStart),
    TV_INTEGER("Transfers", PortRangeEnd, 0, std::clamp(v, 0, 65535), s.PortRangeEnd),
    TV_BOOLEAN("Transfers", SinglePort, 0),
    TV_TEXT("Transfers", AllowedExtensions, "", s.SetAllowedExtensions(text), ExtensionsText(s)),
    TV_INTEGER("Security", MaxConnections, 50, v, s.MaxConnections),
    TV_INTEGER("Security", MaxConnectionsPerIP, 5, v, s.MaxConnectionsPerIP),
    TV_INTEGER("Security", AccessMode, 0, v, s.AccessMode),
    {"Security", "IPRuleCount", TKeyType::Integer, "0", &LoadRules,
     [](const TSettings& s) { return std::to_string(s.IPRules.size()); },
     [](const TSettings& s) { return static_cast<std::int64_t>(s.IPRules.size()); }},
    TV_BOOLEAN("Logging", LogToFile, 0),
    // Empty: beside the file actually loaded (which need not be the default one), or beside the
    // default configuration path when there is no file.
    TV_TEXT("Logging", LogFilePath, "",
            s.LogFilePath = text.empty() ? DirectoryPart(std::string(path)) + kLogFileName : text,
            QuotedForIni(s.LogFilePath)),
    TV_INTEGER("Logging", LogLevel, 1, v, s.LogLevel),
    TV_TEXT("Service", ServiceName, "TFTPServer", s.ServiceName = text, QuotedForIni(s.ServiceName)),
    TV_TEXT("Service", MetricsAddress, "", s.MetricsAddress = text, QuotedForIni(s.MetricsAddress)),
    TV_TEXT("Names", RemapFile, "",
            s.RemapFile = text.empty() || text.front() == '/' ? text : DirectoryPart(std::string(path)) + text,
            QuotedForIni(s.RemapFile)),
    TV_BOOLEAN("Names", CaseInsensitive, 0),
    TV_BOOLEAN("Names", ClientDirectories, 0),
};

#undef TV_INTEGER
#undef TV_BOOLEAN
#undef TV_TEXT

} // namespace

std::span<const TSettingKey> SettingKeys() {
    return kSettingKeys;
}

void LoadSettingKeys(TSettings& settings, const TSettingsSource& source) {
    for (const TSettingKey& key : kSettingKeys)
        key.Load(settings, source, key);
}

std::string LanguageInForce(const std::string& name) {
    return GlobalLanguage().FindSection(name) != nullptr ? name : std::string("English");
}

std::string QuotedForIni(const std::string& value) {
    if (!value.empty() && (IsBlank(value.front()) || IsBlank(value.back()) || IsQuoted(value)))
        return "\"" + value + "\"";
    return value;
}

} // namespace tarnvale
