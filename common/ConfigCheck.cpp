#include "common/ConfigCheck.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>

#include "common/Format.h"
#include "common/IniFile.h"
#include "common/IntParse.h"
#include "common/ListenAddress.h"
#include "common/Settings.h"
#include "common/SettingsTable.h"
#include "common/TextUtil.h"
#include "lang/Lang.h"

namespace tarnvale {

namespace {

bool IsQuoted(std::string_view value) {
    return value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
           value.back() == value.front();
}

std::string_view Unquoted(std::string_view value) {
    return IsQuoted(value) ? value.substr(1, value.size() - 2) : value;
}

constexpr const char* kRulesFollow = "Security";
// Offering IPRule.0 .. IPRule.n as near names is only worth it for a handful of rules.
constexpr std::size_t kRuleNamesSuggested = 64;
constexpr std::size_t kNearEnough = 2;

bool SameName(std::string_view a, std::string_view b) { return LowerAscii(a) == LowerAscii(b); }

// The n of a section named IPRule.n as the loader writes it (decimal, no leading zero), if it is one.
std::optional<std::int64_t> RuleIndexOf(std::string_view section) {
    const std::string prefix = LowerAscii(kRuleSectionPrefix);
    if (LowerAscii(section.substr(0, prefix.size())) != prefix)
        return std::nullopt;
    const std::string_view digits = section.substr(prefix.size());
    if (digits.empty() || digits.size() > 10 || (digits.size() > 1 && digits.front() == '0') ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return std::stoll(std::string(digits));
}

std::vector<std::string> KnownSectionNames(const TSettings& s) {
    std::vector<std::string> names;
    for (const TSettingKey& key : SettingKeys())
        if (names.empty() || names.back() != key.Section)
            names.push_back(key.Section);
    for (std::size_t i = 0; i < s.IPRules.size() && i < kRuleNamesSuggested; ++i)
        names.push_back(kRuleSectionPrefix + std::to_string(i));
    return names;
}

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
    auto consider = [&](std::string_view candidateSection, std::string_view candidate) {
        const bool here = SameName(candidateSection, section);
        const std::size_t distance = NameDistance(name, candidate) + (here ? 0 : 1);
        if (distance < bestDistance) {
            best = here ? std::string(candidate) : "[" + std::string(candidateSection) + "] " + std::string(candidate);
            bestDistance = distance;
        }
    };
    for (const TSettingKey& key : SettingKeys())
        consider(key.Section, key.Name);
    if (RuleIndexOf(section))
        consider(section, kRuleKey);
    return best;
}

const TSettingKey* FindKnownKey(std::string_view section, std::string_view name) {
    for (const TSettingKey& key : SettingKeys())
        if (SameName(key.Section, section) && SameName(key.Name, name))
            return &key;
    return nullptr;
}

// A value warning for a known key, or nothing when the value reads as its type and is used as read.
std::optional<TConfigWarningKind> CheckValue(const TSettingKey& key, std::string_view written, const TSettings& s) {
    const std::string_view value = Unquoted(written);
    // An empty value means the default, as documented.
    if (value.empty())
        return std::nullopt;
    switch (key.Type) {
    case TKeyType::Text:
        if (SameName(key.Name, "MetricsAddress") && !ParseListenAddress(value))
            return TConfigWarningKind::NotAnAddress;
        return std::nullopt;
    case TKeyType::Language:
        if (GlobalLanguage().FindSection(std::string(value)) == nullptr)
            return TConfigWarningKind::UnknownLanguage;
        return std::nullopt;
    case TKeyType::Boolean:
        if (value != "0" && value != "1")
            return TConfigWarningKind::NotABoolean;
        return std::nullopt;
    case TKeyType::Integer: {
        std::int32_t number = 0;
        if (!TryStrToInt(value, number))
            return TConfigWarningKind::NotANumber;
        if (number != key.Number(s))
            return TConfigWarningKind::OutOfRange;
        return std::nullopt;
    }
    }
    return std::nullopt;
}

struct TCollector {
    const std::string& File;
    const TSettings& Settings;
    std::vector<TConfigWarning> Warnings;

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
            if (ruleSection && SameName(line.Name, kRuleKey))
                continue;
            const TSettingKey* known = ruleSection ? nullptr : FindKnownKey(section.Name, line.Name);
            if (known == nullptr) {
                TConfigWarning& warning = Add(TConfigWarningKind::UnknownKey, line.Line, section.Name);
                warning.Key = line.Name;
                warning.Value = line.Value;
                warning.Suggestion = NearestKey(section.Name, line.Name);
                continue;
            }
            if (const auto kind = CheckValue(*known, line.Value, Settings)) {
                TConfigWarning& warning = Add(*kind, line.Line, section.Name);
                warning.Key = line.Name;
                warning.Value = line.Value;
                warning.InForce = known->Shown(Settings);
            }
        }
    }

    void Collect(const TIniFile& ini) {
        std::map<std::string, int> firstLines;
        for (const TIniFile::TSectionLines& section : ini.Layout()) {
            const auto [first, isFirst] = firstLines.try_emplace(LowerAscii(section.Name), section.Line);
            if (!isFirst) {
                Add(TConfigWarningKind::RepeatedSection, section.Line, section.Name).Reference = first->second;
                continue;
            }
            if (const auto index = RuleIndexOf(section.Name)) {
                if (*index >= static_cast<std::int64_t>(Settings.IPRules.size())) {
                    Add(TConfigWarningKind::UnreadRuleSection, section.Line, section.Name).Reference =
                        static_cast<int>(Settings.IPRules.size());
                    continue;
                }
                CheckKeys(section, true);
                continue;
            }
            const bool known = std::any_of(SettingKeys().begin(), SettingKeys().end(),
                                           [&](const TSettingKey& key) { return SameName(key.Section, section.Name); });
            if (!known) {
                Add(TConfigWarningKind::UnknownSection, section.Line, section.Name).Suggestion =
                    NearestSection(section.Name, Settings);
                continue;
            }
            CheckKeys(section, false);
        }
    }
};

} // namespace

std::string TConfigWarning::Text() const {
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
    }
    return {};
}

bool IsFatal(const TConfigWarning& warning) {
    return warning.Kind == TConfigWarningKind::NotAnAddress;
}

std::vector<TConfigWarning> CollectConfigWarnings(const TIniFile& ini, const std::string& file,
                                                  const TSettings& loaded) {
    TCollector collector{file, loaded, {}};
    collector.Collect(ini);
    return std::move(collector.Warnings);
}

std::string EffectiveSettingsText(const TSettings& settings) {
    std::string text;
    std::string_view section;
    auto rules = [&] {
        for (std::size_t i = 0; i < settings.IPRules.size(); ++i)
            text += "\n[" + std::string(kRuleSectionPrefix) + std::to_string(i) + "]\n" + kRuleKey + "=" +
                    QuotedForIni(settings.IPRules[i]) + "\n";
    };
    for (const TSettingKey& key : SettingKeys()) {
        if (section != key.Section) {
            if (section == kRulesFollow)
                rules();
            text += std::string(section.empty() ? "" : "\n") + "[" + key.Section + "]\n";
            section = key.Section;
        }
        text += std::string(key.Name) + "=" + key.Shown(settings) + "\n";
    }
    return text;
}

std::size_t NameDistance(std::string_view a, std::string_view b) {
    const std::string x = LowerAscii(a);
    const std::string y = LowerAscii(b);
    // Three rows of the optimal-string-alignment table are enough.
    std::vector<std::size_t> before(y.size() + 1), previous(y.size() + 1), current(y.size() + 1);
    for (std::size_t j = 0; j <= y.size(); ++j)
        previous[j] = j;
    for (std::size_t i = 1; i <= x.size(); ++i) {
        current[0] = i;
        for (std::size_t j = 1; j <= y.size(); ++j) {
            const std::size_t substitution = previous[j - 1] + (x[i - 1] == y[j - 1] ? 0 : 1);
            current[j] = std::min({previous[j] + 1, current[j - 1] + 1, substitution});
            if (i > 1 && j > 1 && x[i - 1] == y[j - 2] && x[i - 2] == y[j - 1])
                current[j] = std::min(current[j], before[j - 2] + 1);
        }
        std::swap(before, previous);
        std::swap(previous, current);
    }
    return previous[y.size()];
}

} // namespace tarnvale
