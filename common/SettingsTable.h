#pragma once
// Every configuration key, once: its section and name, how its text is read, its default, the field
// it fills and how the value in force is written back. Loading a file, the built-in defaults, the
// configuration warnings and the effective settings all walk this one table, so that a key added or
// a default changed here is right everywhere.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tarnvale {

class TIniFile;
class TSettings;

enum class TKeyType { Text, Integer, Boolean, Language };

// Where the values come from.
struct TSettingsSource {
    const TIniFile* Ini = nullptr; // null: no file at all, every key takes its default
    std::string_view Path;         // the file loaded, or the default configuration path without one
};

struct TSettingKey {
    const char* Section;
    const char* Name;
    TKeyType Type;
    // In force when the key (or its section) is missing, written as in the file.
    const char* Default;
    // Reads the key from the source into its field; reading is all it does.
    void (*Load)(TSettings&, const TSettingsSource&, const TSettingKey&);
    // The value in force, written so that it loads back to the same value.
    std::string (*Shown)(const TSettings&);
    // For numbers and Booleans the value in force as a number, so that a value the reader took
    // differently from what was written can be told apart; 0 for texts.
    std::int64_t (*Number)(const TSettings&);
};

// In the order of the effective settings; the IPRule sections follow Security there.
std::span<const TSettingKey> SettingKeys();

// Every field from the source, key by key. Fields that no key fills (ConfigPath) are left alone.
void LoadSettingKeys(TSettings& settings, const TSettingsSource& source);

// The language a text in force names: the name itself when the catalogue has it, else English.
std::string LanguageInForce(const std::string& name);

// A value that the reader would trim or unquote, wrapped in double quotes, which it removes again.
std::string QuotedForIni(const std::string& value);

constexpr const char* kRuleSectionPrefix = "IPRule.";
constexpr const char* kRuleKey = "Rule";

} // namespace tarnvale
