#pragma once
// What a loaded configuration file got wrong, as values: names the server does not know, values
// that do not read as their type, values changed to fit, and lines the readers skip. Collecting
// prints nothing and changes nothing; the console decides how to show the warnings. Also renders the
// settings in force as an INI text that loads back to the same settings.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tarnvale {

class TIniFile;
class TSettings;

enum class TConfigWarningKind {
    UnknownSection,
    UnknownKey,
    NotANumber,       // replaced by the key's default
    NotABoolean,      // anything but 0 or 1: read by its first character
    OutOfRange,       // clamped, or cut to the field's width
    UnknownLanguage,  // English is used instead
    UnreadRuleSection, // an [IPRule.n] at or beyond IPRuleCount
    RepeatedSection,  // only the first section of a name is read
    RepeatedKey,      // only the first occurrence of a key is read
    NotAnAddress,     // a listening address that does not read: the server does not start
    InvalidRule,      // an IP rule text that does not parse
    MissingRule,      // IPRuleCount counts a rule section that has no rule
    PortRangeEmpty,   // one end of the transfer port range missing, or the ends inverted
    PortRangeHoldsPort, // the listening port lies inside the transfer port range
    PortRangeTooSmall,  // fewer transfer ports than MaxConnections
    RootMissing,        // a root directory named in the file does not exist (it is not created)
    RootNotADirectory,
    RootNotWritable,    // uploads are enabled but the server cannot create files in the root
};

struct TConfigWarning {
    TConfigWarningKind Kind = TConfigWarningKind::UnknownKey;
    std::string File;
    int Line = 0;
    std::string Section;    // as written
    std::string Key;        // as written; empty for the section kinds
    std::string Value;      // as written, quotes kept
    std::string InForce;    // the value the server uses, as the settings text shows it
    std::string Suggestion; // the nearest known name, or empty
    int Reference = 0;      // the first line of a repeat; IPRuleCount for an unread rule section
    // Set for a policy value that cannot be read or that would stop serving: the server does not
    // start with it (a fallback could open uploads or let blocked clients in), so Allowed says what
    // the key takes.
    bool Error = false;
    std::string Allowed;

    // The translated console text.
    std::string Text() const;
};

// The warnings of a file that was loaded into `loaded`, in file order. `file` is the name to show.
std::vector<TConfigWarning> CollectConfigWarnings(const TIniFile& ini, const std::string& file,
                                                  const TSettings& loaded);

// The policy in force in two translated lines: what is served, to whom and how many at once; what
// an upload does to an existing file, the extensions and size allowed and the transfer ports.
std::vector<std::string> PolicyInForceLines(const TSettings& settings);

bool HasConfigErrors(const std::vector<TConfigWarning>& warnings);

// Every key with its value in force, section by section, one "Key=Value" per line.
std::string EffectiveSettingsText(const TSettings& settings);

// Edits (insertions, deletions, substitutions, swaps of neighbours) that turn one text into the
// other, comparing ASCII letters without case.
std::size_t NameDistance(std::string_view a, std::string_view b);

} // namespace tarnvale
