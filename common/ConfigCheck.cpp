/*
 * Checks a parsed INI file against the table of known settings and against the settings actually
 * loaded from it, turning each problem into a warning that carries the file line and, when the
 * server must not start, the Error flag. CollectConfigWarnings builds a TCollector, whose Collect
 * walks the sections in file order: repeated sections, IPRule.n rule sections, unknown sections
 * with a near-name suggestion, and otherwise each key through CheckKeys and CheckValue. After that
 * walk it cross-checks the rules, the transfer port range and the root directory from the loaded
 * settings. TConfigWarning::Text renders a warning as a translated line, and HasConfigErrors says
 * whether any warning is fatal. PolicyInForceLines and EffectiveSettingsText describe the loaded
 * settings back in text.
 */
#include "common/ConfigCheck.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <initializer_list>
#include <climits>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>

#include "common/IPMatcher.h"
#include "common/ListenAddress.h"
#include "common/Settings.h"
#include "common/SettingsTable.h"
#include "common/base/Format.h"
#include "common/base/IniFile.h"
#include "common/base/IntParse.h"
#include "common/base/TextUtil.h"
#include "lang/Lang.h"

namespace tarnvale {

namespace {

// Both ends must hold the same quote and there must be at least two characters, so a lone `"` or a
// mixed `"a'` counts as unquoted.
bool IsQuoted(std::string_view value) {
    return value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
           value.back() == value.front();
}

// Strips exactly one pair of quotes: `"5"` becomes 5 and `""` becomes empty.
std::string_view Unquoted(std::string_view value) {
    return IsQuoted(value) ? value.substr(1, value.size() - 2) : value;
}

// EffectiveSettingsText writes the rule sections right after the section of this name ends.
constexpr const char* kRulesFollow = "Security";
// Offering IPRule.0 .. IPRule.n as near names is only worth it for a handful of rules.
constexpr std::size_t kRuleNamesSuggested = 64;
// Suggestions are offered up to this distance; the searches start one above it, so any farther
// candidate leaves the suggestion empty.
constexpr std::size_t kNearEnough = 2;

// Section and key names match regardless of ASCII case.
bool SameName(std::string_view a, std::string_view b) { return LowerAscii(a) == LowerAscii(b); }

// The n of a section named IPRule.n as the loader writes it (decimal, no leading zero), if it is one.
std::optional<std::int64_t> RuleIndexOf(std::string_view section) {
    // On a section shorter than the prefix, substr returns the whole name, which then fails the
    // comparison.
    const std::string prefix = LowerAscii(kRuleSectionPrefix);
    if (LowerAscii(section.substr(0, prefix.size())) != prefix)
        return std::nullopt;
    const std::string_view digits = section.substr(prefix.size());
    // At most ten digits always fit in int64, so stoll cannot throw; "IPRule.07" and "IPRule.x"
    // are refused, while "IPRule.0" is accepted.
    if (digits.empty() || digits.size() > 10 || (digits.size() > 1 && digits.front() == '0') ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return std::stoll(std::string(digits));
}

// Each name is compared only with the one pushed just before it, so a section appears once as long
// as its keys are adjacent in SettingKeys; a repeat would only cost a second comparison.
std::vector<std::string> KnownSectionNames(const TSettings& s) {
    std::vector<std::string> names;
    for (const TSettingKey& key : SettingKeys())
        if (names.empty() || names.back() != key.Section)
            names.push_back(key.Section);
    for (std::size_t i = 0; i < s.IPRules.size() && i < kRuleNamesSuggested; ++i)
        names.push_back(kRuleSectionPrefix + std::to_string(i));
    return names;
}

// Strict < keeps the first candidate on a tie; "Genral" is one edit from "General" and is
// suggested.
std::string NearestSection(std::string_view name, const TSettings& s) {
    std::string best;
    std::size_t bestDistance = kNearEnough + 1;
    for (const std::string& candidate : KnownSectionNames(s)) {
        const std::size_t distance = NameDistance(name, candidate);
        if (distance < bestDistance) {
            best = candidate;
            bestDistance = distance;
        }
    }
    return best;
}

// A key of the same section is named alone; one of another section costs an edit more and is named
// with its section, so that "Port" under [Transfers] points to [General].
std::string NearestKey(std::string_view section, std::string_view name) {
    std::string best;
    std::size_t bestDistance = kNearEnough + 1;
    // With a key Port under [General], "Port" written under [Transfers] scores 0+1=1 and the
    // suggestion becomes "[General] Port".
    auto consider = [&](std::string_view candidateSection, std::string_view candidate) {
        const bool here = SameName(candidateSection, section);
        const std::size_t distance = NameDistance(name, candidate) + (here ? 0 : 1);
        if (distance < bestDistance) {
            // Appended piece by piece: GCC 12 takes "literal" + std::string&& for an overlapping
            // copy in optimised builds (-Wrestrict, a known false positive).
            best.clear();
            if (!here)
                best.append("[").append(candidateSection).append("] ");
            best.append(candidate);
            bestDistance = distance;
        }
    };
    for (const TSettingKey& key : SettingKeys())
        consider(key.Section, key.Name);
    // Inside a rule section the rule key is a candidate of that same section, so it costs no extra
    // edit.
    if (RuleIndexOf(section))
        consider(section, kRuleKey);
    return best;
}

// Returns the first entry matching both section and key name, case-insensitively, or nullptr.
const TSettingKey* FindKnownKey(std::string_view section, std::string_view name) {
    for (const TSettingKey& key : SettingKeys())
        if (SameName(key.Section, section) && SameName(key.Name, name))
            return &key;
    return nullptr;
}

// The keys that decide what is served and to whom. A value of theirs that cannot be read is not
// replaced by the default, which is the least safe choice for most of them (uploads on, every
// address allowed, no limits): the server does not start.
constexpr const char* kPolicyKeys[] = {"TransferMode",       "AccessMode",     "FileConflictMode", "AllowedExtensions",
                                       "MaxFileSizeMB",      "MaxConnections", "MaxConnectionsPerIP",
                                       "PortRangeStart",     "PortRangeEnd",   "SinglePort",       "IPRuleCount"};

// Policy keys turn an unreadable value into an error rather than a warning.
bool IsPolicyKey(std::string_view name) {
    return std::any_of(std::begin(kPolicyKeys), std::end(kPolicyKeys), [&](const char* key) { return SameName(key, name); });
}

// What a number means only inside these bounds. Outside them a policy key (and the listening port,
// which would otherwise wrap to another port) stops the start; the other keys are warned about.
struct TValueRange {
    const char* Key;
    std::int64_t Low;
    std::int64_t High;
    // Whether a value outside Low..High stops the start, instead of only being warned about.
    bool Fatal;
};

constexpr TValueRange kValueRanges[] = {
    {"Port", 0, 65535, true},
    {"TransferMode", 0, 2, true},
    {"FileConflictMode", 0, 2, true},
    {"AccessMode", 0, 2, true},
    {"MaxFileSizeMB", 0, INT32_MAX, true},
    {"MaxConnections", 1, INT32_MAX, true},
    {"MaxConnectionsPerIP", 1, INT32_MAX, true},
    {"PortRangeStart", 0, 65535, true},
    {"PortRangeEnd", 0, 65535, true},
    {"IPRuleCount", 0, TSettings::kMaxIPRules, true},
    {"RetryCount", 0, INT32_MAX, false},
    {"TimeoutSeconds", 1, 255, false},
    {"LogLevel", 0, 3, false},
};

// Linear, case-insensitive lookup; keys with no entry get no range check.
const TValueRange* RangeOf(std::string_view name) {
    for (const TValueRange& range : kValueRanges)
        if (SameName(range.Key, name))
            return &range;
    return nullptr;
}

// Text for the "allowed" part of an error: "0, 1" for booleans and "Low-High" for ranged keys,
// e.g. "1-255" for TimeoutSeconds; empty when neither applies.
std::string AllowedText(const TSettingKey& key) {
    if (key.Type == TKeyType::Boolean)
        return "0, 1";
    const TValueRange* range = RangeOf(key.Name);
    if (range == nullptr)
        return {};
    return std::to_string(range->Low) + "-" + std::to_string(range->High);
}

// The kind of a value problem and whether it stops the start.
struct TValueCheck {
    TConfigWarningKind Kind;
    bool Fatal;
};

// A value warning for a known key, or nothing when the value reads as its type and is used as read.
std::optional<TValueCheck> CheckValue(const TSettingKey& key, std::string_view written, const TSettings& s) {
    // Quotes are removed first, so `""` counts as empty and falls back to the default.
    const std::string_view value = Unquoted(written);
    // An empty value means the default, as documented.
    if (value.empty())
        return std::nullopt;
    const bool policy = IsPolicyKey(key.Name);
    switch (key.Type) {
    case TKeyType::Text:
        // Of the text keys, only MetricsAddress is checked, and a bad address is always fatal.
        if (SameName(key.Name, "MetricsAddress") && !ParseListenAddress(value))
            return TValueCheck{TConfigWarningKind::NotAnAddress, true};
        return std::nullopt;
    case TKeyType::Language:
        // An unknown language is only ever a warning.
        if (GlobalLanguage().FindSection(std::string(value)) == nullptr)
            return TValueCheck{TConfigWarningKind::UnknownLanguage, false};
        return std::nullopt;
    case TKeyType::Boolean:
        // Only "0" and "1" pass, so "true" is refused; this is fatal only for policy keys.
        if (value != "0" && value != "1")
            return TValueCheck{TConfigWarningKind::NotABoolean, policy};
        return std::nullopt;
    case TKeyType::Integer: {
        std::int32_t number = 0;
        // The value must read as a 32-bit integer.
        if (!TryStrToInt(value, number))
            return TValueCheck{TConfigWarningKind::NotANumber, policy};
        const TValueRange* range = RangeOf(key.Name);
        // Uses the range's own fatality: TimeoutSeconds=300 only warns, while Port=70000 stops the
        // start.
        if (range != nullptr && (number < range->Low || number > range->High))
            return TValueCheck{TConfigWarningKind::OutOfRange, range->Fatal};
        // A number inside its range that still differs from what the loaded settings hold for the
        // key is reported as out of range too, and is fatal only for policy keys.
        if (number != key.Number(s))
            return TValueCheck{TConfigWarningKind::OutOfRange, policy};
        return std::nullopt;
    }
    }
    return std::nullopt;
}

// Holds references to the file name and the settings, so it must not outlive them;
// CollectConfigWarnings keeps it local.
struct TCollector {
    const std::string& File;
    const TSettings& Settings;
    std::vector<TConfigWarning> Warnings;

    // The returned reference points into Warnings and is invalidated by the next Add, so callers
    // fill it in before adding another warning.
    TConfigWarning& Add(TConfigWarningKind kind, int line, const std::string& section) {
        TConfigWarning warning;
        warning.Kind = kind;
        warning.File = File;
        warning.Line = line;
        warning.Section = section;
        Warnings.push_back(std::move(warning));
        return Warnings.back();
    }

    void CheckKeys(const TIniFile::TSectionLines& section, bool ruleSection) {
        // Keys are tracked in lower case, so "port" after "Port" is a repeat; the repeat is
        // reported with the first line as Reference, and its value is not checked.
        std::map<std::string, int> firstLines;
        for (const TIniFile::TLine& line : section.Keys) {
            const auto [first, isFirst] = firstLines.try_emplace(LowerAscii(line.Name), line.Line);
            if (!isFirst) {
                TConfigWarning& warning = Add(TConfigWarningKind::RepeatedKey, line.Line, section.Name);
                warning.Key = line.Name;
                warning.Value = line.Value;
                warning.Reference = first->second;
                continue;
            }
            // The rule text itself is checked later by CheckRules against the loaded rules.
            if (ruleSection && SameName(line.Name, kRuleKey))
                continue;
            // In a rule section every key other than the rule key is unknown; NearestKey can still
            // suggest the rule key.
            const TSettingKey* known = ruleSection ? nullptr : FindKnownKey(section.Name, line.Name);
            if (known == nullptr) {
                TConfigWarning& warning = Add(TConfigWarningKind::UnknownKey, line.Line, section.Name);
                warning.Key = line.Name;
                warning.Value = line.Value;
                warning.Suggestion = NearestKey(section.Name, line.Name);
                continue;
            }
            if (const auto check = CheckValue(*known, line.Value, Settings)) {
                TConfigWarning& warning = Add(check->Kind, line.Line, section.Name);
                warning.Key = line.Name;
                warning.Value = line.Value;
                // InForce shows the value the loaded settings actually use, next to the value
                // written.
                warning.InForce = known->Shown(Settings);
                warning.Error = check->Fatal;
                // Allowed is filled only for errors, since Text prints it only in the fatal value
                // message.
                if (warning.Error)
                    warning.Allowed = AllowedText(*known);
            }
        }
    }

    void Collect(const TIniFile& ini) {
        std::map<std::string, int> firstLines;
        for (const TIniFile::TSectionLines& section : ini.Layout()) {
            // Repeated sections are matched case-insensitively and skipped entirely, keys
            // included.
            const auto [first, isFirst] = firstLines.try_emplace(LowerAscii(section.Name), section.Line);
            if (!isFirst) {
                Add(TConfigWarningKind::RepeatedSection, section.Line, section.Name).Reference = first->second;
                continue;
            }
            // A rule section at or beyond the loaded rule count is reported as unread; with two
            // rules loaded, [IPRule.2] is reported with Reference 2.
            if (const auto index = RuleIndexOf(section.Name)) {
                if (*index >= static_cast<std::int64_t>(Settings.IPRules.size())) {
                    Add(TConfigWarningKind::UnreadRuleSection, section.Line, section.Name).Reference =
                        static_cast<int>(Settings.IPRules.size());
                    continue;
                }
                CheckKeys(section, true);
                continue;
            }
            // A section counts as known when any entry of the key table belongs to it.
            const bool known = std::any_of(SettingKeys().begin(), SettingKeys().end(),
                                           [&](const TSettingKey& key) { return SameName(key.Section, section.Name); });
            if (!known) {
                Add(TConfigWarningKind::UnknownSection, section.Line, section.Name).Suggestion =
                    NearestSection(section.Name, Settings);
                continue;
            }
            CheckKeys(section, false);
        }
        // The cross-checks run after the line-by-line walk, so their warnings come last.
        CheckRules(ini);
        CheckPortRange(ini);
        CheckRootDirectory(ini);
    }

    // Only a root the file names: the built-in default is created at start.
    void CheckRootDirectory(const TIniFile& ini) {
        // An empty written root means the file names none.
        if (Settings.RootDirectoryAsWritten.empty())
            return;
        const std::string& root = Settings.RootDirectory;
        // A failed stat means the root is missing, a non-directory is refused, and write plus
        // search access under the effective IDs is required only when TransferMode is not 1, the
        // mode TransferModeText names download only.
        std::optional<TConfigWarningKind> kind;
        struct stat info {};
        if (::stat(root.c_str(), &info) != 0)
            kind = TConfigWarningKind::RootMissing;
        else if (!S_ISDIR(info.st_mode))
            kind = TConfigWarningKind::RootNotADirectory;
        else if (Settings.TransferMode != 1 && ::faccessat(AT_FDCWD, root.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
            kind = TConfigWarningKind::RootNotWritable;
        if (!kind)
            return;
        TConfigWarning& warning = Add(*kind, ini.LineOf("General", "RootDirectory"), "General");
        warning.Key = "RootDirectory";
        warning.Value = root;
        // Only an unwritable root is a mere warning; a missing root or a non-directory stops the
        // start.
        warning.Error = *kind != TConfigWarningKind::RootNotWritable;
    }

    // Every rule the server reads must parse: a rule skipped would let in a client meant to be
    // blocked, or lock out one meant to be let in.
    void CheckRules(const TIniFile& ini) {
        // A count far beyond the sections written would name every missing one: the first says it.
        bool missingTold = false;
        for (std::size_t i = 0; i < Settings.IPRules.size(); ++i) {
            const std::string section = kRuleSectionPrefix + std::to_string(i);
            const std::string& text = Settings.IPRules[i];
            if (TrimBlanks(text).empty()) {
                // exchange returns the earlier flag, so only the first missing rule is reported
                // and the rest are skipped.
                if (std::exchange(missingTold, true))
                    continue;
                // Points at the IPRuleCount line, since the count is what demands the missing
                // section.
                TConfigWarning& warning =
                    Add(TConfigWarningKind::MissingRule, ini.LineOf("Security", "IPRuleCount"), section);
                warning.Reference = static_cast<int>(Settings.IPRules.size());
                warning.Error = true;
                continue;
            }
            TIPRule rule;
            // A rule that parses needs no warning; any other is fatal.
            if (ParseRule(text, rule))
                continue;
            TConfigWarning& warning = Add(TConfigWarningKind::InvalidRule, ini.LineOf(section, kRuleKey), section);
            warning.Key = kRuleKey;
            warning.Value = text;
            warning.Error = true;
        }
    }

    // A range the transfers cannot use leaves the firewall built for it closed to every transfer.
    void CheckPortRange(const TIniFile& ini) {
        const int first = Settings.PortRangeStart;
        const int last = Settings.PortRangeEnd;
        // SinglePort, or both bounds at zero, means no range is in use, so there is nothing to
        // check.
        if (Settings.SinglePort || (first == 0 && last == 0))
            return;
        // Points at the start key unless that one is zero.
        const int line = first != 0 ? ini.LineOf("Transfers", "PortRangeStart") : ini.LineOf("Transfers", "PortRangeEnd");
        // The first problem wins, in this order: an incomplete or inverted range (0-100, 200-100),
        // then the listening port inside it, then fewer ports than MaxConnections (50000-50009
        // holds 10 ports, too few for 20).
        std::optional<TConfigWarningKind> kind;
        if (first == 0 || last == 0 || first > last)
            kind = TConfigWarningKind::PortRangeEmpty;
        else if (Settings.Port != 0 && Settings.Port >= first && Settings.Port <= last)
            kind = TConfigWarningKind::PortRangeHoldsPort;
        else if (last - first + 1 < Settings.MaxConnections)
            kind = TConfigWarningKind::PortRangeTooSmall;
        if (!kind)
            return;
        TConfigWarning& warning = Add(*kind, line, "Transfers");
        warning.Value = std::to_string(first) + "-" + std::to_string(last);
        // Reference carries the listening port for the port-in-range case and MaxConnections
        // otherwise, though only the too-small message prints it.
        warning.Reference = *kind == TConfigWarningKind::PortRangeHoldsPort ? Settings.Port : Settings.MaxConnections;
        warning.Error = true;
    }
};

} // namespace

std::string TConfigWarning::Text() const {
    const bool valueKind = Kind == TConfigWarningKind::NotANumber || Kind == TConfigWarningKind::NotABoolean ||
                           Kind == TConfigWarningKind::OutOfRange;
    // Fatal number, boolean and range problems share a single "does not start" message; fatal
    // NotAnAddress keeps its own message below.
    if (Error && valueKind)
        return Format(Translate("%s:%d: %s: \"%s\" cannot be used (allowed: %s); the server does not start"), File,
                      Line, Key, Value, Allowed);
    switch (Kind) {
    case TConfigWarningKind::UnknownSection:
        if (Suggestion.empty())
            return Format(Translate("%s:%d: unknown section [%s]"), File, Line, Section);
        return Format(Translate("%s:%d: unknown section [%s], did you mean [%s]?"), File, Line, Section, Suggestion);
    case TConfigWarningKind::UnknownKey:
        if (Suggestion.empty())
            return Format(Translate("%s:%d: unknown key %s in section [%s]"), File, Line, Key, Section);
        return Format(Translate("%s:%d: unknown key %s in section [%s], did you mean %s?"), File, Line, Key,
                      Section, Suggestion);
    case TConfigWarningKind::NotANumber:
        return Format(Translate("%s:%d: %s: \"%s\" is not a number; in force: %s"), File, Line, Key, Value, InForce);
    case TConfigWarningKind::NotABoolean:
        return Format(Translate("%s:%d: %s: \"%s\" is not 0 or 1; in force: %s"), File, Line, Key, Value, InForce);
    case TConfigWarningKind::OutOfRange:
        return Format(Translate("%s:%d: %s: \"%s\" is out of range; in force: %s"), File, Line, Key, Value, InForce);
    case TConfigWarningKind::UnknownLanguage:
        return Format(Translate("%s:%d: %s: \"%s\" is not a known language; in force: %s"), File, Line, Key, Value,
                      InForce);
    case TConfigWarningKind::UnreadRuleSection:
        return Format(Translate("%s:%d: section [%s] is not read because IPRuleCount is %d"), File, Line,
                      Section, Reference);
    case TConfigWarningKind::RepeatedSection:
        return Format(Translate("%s:%d: section [%s] repeats line %d and is ignored"), File, Line, Section,
                      Reference);
    case TConfigWarningKind::RepeatedKey:
        return Format(Translate("%s:%d: key %s repeats line %d and is ignored"), File, Line, Key, Reference);
    case TConfigWarningKind::NotAnAddress:
        return Format(Translate("%s:%d: %s: \"%s\" is not an address:port or [IPv6 address]:port; the server does not start"),
                      File, Line, Key, Value);
    case TConfigWarningKind::InvalidRule:
        return Format(Translate("%s:%d: [%s] %s: \"%s\" is not an address, CIDR block or address range"), File,
                      Line, Section, Key, Value);
    case TConfigWarningKind::MissingRule:
        return Format(Translate("%s:%d: IPRuleCount is %d but section [%s] has no rule"), File, Line, Reference,
                      Section);
    case TConfigWarningKind::PortRangeEmpty:
        return Format(Translate("%s:%d: transfer port range %s is incomplete or inverted"), File, Line, Value);
    case TConfigWarningKind::PortRangeHoldsPort:
        return Format(Translate("%s:%d: transfer port range %s holds the listening port %d"), File, Line, Value,
                      Reference);
    case TConfigWarningKind::RootMissing:
        return Format(Translate("%s:%d: root directory %s does not exist; a configured root is not created"), File,
                      Line, Value);
    case TConfigWarningKind::RootNotADirectory:
        return Format(Translate("%s:%d: root directory %s is not a directory"), File, Line, Value);
    case TConfigWarningKind::RootNotWritable:
        return Format(Translate("%s:%d: uploads are enabled but the root directory %s is not writable"), File, Line,
                      Value);
    case TConfigWarningKind::PortRangeTooSmall:
        return Format(Translate("%s:%d: transfer port range %s has fewer ports than MaxConnections (%d)"), File,
                      Line, Value, Reference);
    }
    // A kind missing from the switch renders as an empty line.
    return {};
}

std::vector<TConfigWarning> CollectConfigWarnings(const TIniFile& ini, const std::string& file,
                                                  const TSettings& loaded) {
    // The collector borrows file and loaded, and its warnings are moved out once collection ends.
    TCollector collector{file, loaded, {}};
    collector.Collect(ini);
    return std::move(collector.Warnings);
}

namespace {

// The translated name of a numbered choice, or its number when it names none.
std::string ChoiceText(std::uint8_t choice, std::initializer_list<const char*> names) {
    // A value with no name prints as its number, e.g. mode 5 gives "5".
    return choice < names.size() ? Translate(names.begin()[choice]) : std::to_string(choice);
}

std::string TransferModeText(std::uint8_t mode) {
    return ChoiceText(mode, {"Download and Upload", "Download Only", "Upload Only"});
}

std::string AccessText(std::uint8_t mode) {
    return ChoiceText(mode, {"Allow all connections", "Block listed IPs (blocklist)", "Allow listed IPs only (allowlist)"});
}

std::string ConflictText(std::uint8_t mode) {
    return ChoiceText(mode, {"Overwrite existing files", "Keep the old file under a new name", "Refuse the upload"});
}

std::string ExtensionsInForce(const TSettings& s) {
    if (s.AllowedExtensions.empty())
        return Translate("any extension");
    std::string text;
    // The extensions are joined with single spaces, and no separator comes before the first.
    for (const std::string& extension : s.AllowedExtensions)
        text += (text.empty() ? "" : " ") + extension;
    return text;
}

std::string TransferPortsText(const TSettings& s) {
    if (s.SinglePort)
        return Translate("the listening port only");
    // A range as start-end, e.g. "50000-50099"; with neither a single port nor a range, any free
    // port is used.
    if (s.HasPortRange())
        return std::to_string(s.PortRangeStart) + "-" + std::to_string(s.PortRangeEnd);
    return Translate("any free port");
}

} // namespace

std::vector<std::string> PolicyInForceLines(const TSettings& s) {
    const std::string sizeLimit =
        s.MaxFileSizeMB > 0 ? std::to_string(s.MaxFileSizeMB) + " MB" : Translate("no limit");
    // Blank rule entries are left out of the count.
    const auto rules = std::count_if(s.IPRules.begin(), s.IPRules.end(),
                                     [](const std::string& rule) { return !TrimBlanks(rule).empty(); });
    return {Format(Translate("Policy in force: %s; access: %s, %d rules; at most %d transfers and %d per address"),
                   TransferModeText(s.TransferMode), AccessText(s.AccessMode), rules, s.MaxConnections,
                   s.MaxConnectionsPerIP),
            Format(Translate("On upload of an existing file: %s; allowed extensions: %s; size limit: %s; transfer ports: %s"),
                   ConflictText(s.FileConflictMode), ExtensionsInForce(s), sizeLimit, TransferPortsText(s))};
}

bool HasConfigErrors(const std::vector<TConfigWarning>& warnings) {
    return std::any_of(warnings.begin(), warnings.end(), [](const TConfigWarning& w) { return w.Error; });
}

std::string EffectiveSettingsText(const TSettings& settings) {
    std::string text;
    std::string_view section;
    // Writes each loaded rule as its own section, with the text quoted for INI.
    auto rules = [&] {
        for (std::size_t i = 0; i < settings.IPRules.size(); ++i)
            text += "\n[" + std::string(kRuleSectionPrefix) + std::to_string(i) + "]\n" + kRuleKey + "=" +
                    QuotedForIni(settings.IPRules[i]) + "\n";
    };
    for (const TSettingKey& key : SettingKeys()) {
        // Starts a new header whenever the section changes; a blank line separates it from the
        // previous section but none comes before the first.
        if (section != key.Section) {
            // The rule sections are inserted just after the section named by kRulesFollow ends.
            if (section == kRulesFollow)
                rules();
            text += std::string(section.empty() ? "" : "\n") + "[" + key.Section + "]\n";
            section = key.Section;
        }
        text += std::string(key.Name) + "=" + key.Shown(settings) + "\n";
    }
    return text;
}

// Optimal-string-alignment distance, ignoring ASCII case: insertions, deletions and substitutions
// cost one each, and so does swapping two adjacent letters, so "Prot" to "Port" is 1.
std::size_t NameDistance(std::string_view a, std::string_view b) {
    const std::string x = LowerAscii(a);
    const std::string y = LowerAscii(b);
    // Three rows of the optimal-string-alignment table are enough.
    std::vector<std::size_t> before(y.size() + 1), previous(y.size() + 1), current(y.size() + 1);
    // Row 0: turning the empty prefix of x into the first j letters of y costs j insertions.
    for (std::size_t j = 0; j <= y.size(); ++j)
        previous[j] = j;
    for (std::size_t i = 1; i <= x.size(); ++i) {
        current[0] = i;
        for (std::size_t j = 1; j <= y.size(); ++j) {
            const std::size_t substitution = previous[j - 1] + (x[i - 1] == y[j - 1] ? 0 : 1);
            current[j] = std::min({previous[j] + 1, current[j - 1] + 1, substitution});
            // A transposition reaches back two rows, which is why the "before" row is kept.
            if (i > 1 && j > 1 && x[i - 1] == y[j - 2] && x[i - 2] == y[j - 1])
                current[j] = std::min(current[j], before[j - 2] + 1);
        }
        // The rows rotate, so "previous" holds the row just finished; "current" reuses an old
        // buffer and is completely rewritten on the next pass.
        std::swap(before, previous);
        std::swap(previous, current);
    }
    // When x is empty the loop never runs, and the result is y's length.
    return previous[y.size()];
}

} // namespace tarnvale
