/*
 * Loads a translation catalogue from an INI-style text built into the program, picks a language
 * section from the locale environment variables, and looks keys up in the chosen section. Parse
 * fills sections_, order_ and keyOrder_. SetLanguage then points current_ at one section, falling
 * back to English. Translate and TranslateView return the key unchanged when nothing is selected
 * or the key is absent. One global instance is built on first use, forced during static
 * initialisation, and the free functions all read it.
 */
#include "lang/Lang.h"

#include <cstdlib>
#include <utility>

#include "common/base/TextUtil.h"

namespace tarnvale::embedded {
extern const unsigned char LanguagesData[];
extern const std::size_t LanguagesSize;
} // namespace tarnvale::embedded

namespace tarnvale {

namespace {

struct Prefix {
    const char* text;
    const char* language;
};

// Order matters: the first prefix the value begins with decides.
constexpr Prefix LanguagePrefixes[] = {
    {"ru", "Russian"},
    {"de", "German"},
    {"fr", "French"},
    {"pl", "Polish"},
    {"cs", "Czech"},
    {"nl", "Dutch"},
    {"da", "Danish"},
    {"it", "Italian"},
    {"es", "Spanish"},
    {"pt", "Portuguese"},
    {"ja", "Japanese"},
    {"zh_cn", "Chinese (Simplified)"},
    {"zh-cn", "Chinese (Simplified)"},
    {"zh_tw", "Chinese (Traditional)"},
    {"zh-tw", "Chinese (Traditional)"},
    {"zh_hk", "Chinese (Traditional)"},
    {"zh-hk", "Chinese (Traditional)"},
    {"zh", "Chinese (Simplified)"},
    {"no", "Norwegian"},
    {"nb", "Norwegian"},
    {"nn", "Norwegian"},
    {"sv", "Swedish"},
    {"ko", "Korean"},
    {"fi", "Finnish"},
    {"el", "Greek"},
    {"uk", "Ukrainian"},
    {"tr", "Turkish"},
    {"ro", "Romanian"},
    {"hu", "Hungarian"},
    {"bg", "Bulgarian"},
    {"sk", "Slovak"},
    {"sl", "Slovenian"},
};

} // namespace

// A view over the embedded bytes with static storage, so it stays valid for the whole run.
std::string_view EmbeddedLanguages() {
    return {reinterpret_cast<const char*>(embedded::LanguagesData), embedded::LanguagesSize};
}

bool TLanguage::LoadFromResource(std::string& error) {
    if (!Parse(EmbeddedLanguages(), error))
        return false;
    SetLanguage(DetectLanguage());
    return true;
}

bool TLanguage::Parse(std::string_view text, std::string& error) {
    // Skips a UTF-8 byte order mark so the first section header is still recognised.
    if (text.substr(0, 3) == "\xEF\xBB\xBF")
        text.remove_prefix(3);
    Section* section = nullptr;
    std::vector<std::string>* keys = nullptr;
    std::size_t lineNumber = 0;
    while (!text.empty()) {
        ++lineNumber;
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // With no newline left the rest of the text is the last line. A trailing newline ends the
        // loop without counting an extra empty line.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.empty() || line.front() == ';')
            continue;
        if (line.front() == '[') {
            // Drops the first and last characters, so "[German]" gives "German" and a lone "["
            // gives the empty name.
            std::string name(line.size() >= 2 ? line.substr(1, line.size() - 2) : std::string_view());
            auto [it, added] = sections_.try_emplace(name);
            if (!added) {
                error = "Duplicate language section [" + name + "] at line " + std::to_string(lineNumber);
                return false;
            }
            order_.push_back(name);
            section = &it->second;
            keys = &keyOrder_[name];
            continue;
        }
        const std::size_t equals = line.find('=');
        // Lines without '=', and keys that come before any section header, are skipped without an
        // error.
        if (equals == std::string_view::npos || section == nullptr)
            continue;
        // Only the first '=' splits, so values may contain '='. For example, "  a = b=c " gives
        // key "a" and value "b=c".
        std::string key(TrimBlanks(line.substr(0, equals)));
        std::string value(TrimBlanks(line.substr(equals + 1)));
        if (!section->try_emplace(key, std::move(value)).second) {
            // order_.back() is the current section, since a section becomes current only right
            // after being pushed.
            error = "Duplicate key \"" + key + "\" in section [" + order_.back() + "] at line " +
                    std::to_string(lineNumber);
            return false;
        }
        keys->push_back(std::move(key));
    }
    // Sections may have been added: re-resolve the selection, whose pointer must stay valid.
    if (!currentName_.empty())
        current_ = FindSection(currentName_);
    return true;
}

void TLanguage::SetLanguage(const std::string& name) {
    // A null current_ means nothing is selected yet, so the same name is looked up again, for
    // example after a later Parse.
    if (current_ != nullptr && name == currentName_)
        return;
    std::string used = name;
    const Section* section = FindSection(used);
    if (section == nullptr) {
        used = "English";
        section = FindSection(used);
        // With neither the named section nor English present, the previous selection stays
        // untouched.
        if (section == nullptr)
            return;
    }
    currentName_ = used;
    current_ = section;
}

std::string_view TLanguage::TranslateView(std::string_view key) const {
    if (current_ != nullptr) {
        const auto it = current_->find(key);
        if (it != current_->end())
            return it->second;
    }
    return key;
}

std::string TLanguage::Translate(std::string_view key) const {
    constexpr std::string_view Dots = "...";
    // A trailing "..." is kept out of the lookup and added back afterwards, so "Save..." uses the
    // entry for "Save". A key of just "..." looks up the empty key.
    const bool dotted = key.size() >= Dots.size() && key.substr(key.size() - Dots.size()) == Dots;
    std::string result(TranslateView(dotted ? key.substr(0, key.size() - Dots.size()) : key));
    if (dotted)
        result += Dots;
    return result;
}

std::string TLanguage::DetectLanguage() {
    return DetectLanguageFrom(std::getenv("LC_ALL"), std::getenv("LANG"), std::getenv("LC_MESSAGES"));
}

std::string TLanguage::DetectLanguageFrom(const char* lcAll, const char* lang, const char* lcMessages) {
    const char* value = nullptr;
    // The first variable that is set and non-empty wins, in the order LC_ALL, LANG, LC_MESSAGES.
    for (const char* candidate : {lcAll, lang, lcMessages}) {
        if (candidate != nullptr && *candidate != '\0') {
            value = candidate;
            break;
        }
    }
    if (value == nullptr)
        return "English";
    const std::string lower = LowerAscii(value);
    // Matching ignores case. "zh_TW.UTF-8" becomes "zh_tw.utf-8" and meets the zh_tw entry before
    // the bare "zh" one, while "C" matches no entry and yields English.
    for (const Prefix& prefix : LanguagePrefixes)
        if (lower.starts_with(prefix.text))
            return prefix.language;
    return "English";
}

const TLanguage::Section* TLanguage::FindSection(const std::string& name) const {
    auto it = sections_.find(name);
    return it == sections_.end() ? nullptr : &it->second;
}

std::vector<std::string> TLanguage::KeysInOrder(const std::string& name) const {
    auto it = keyOrder_.find(name);
    // Returns a copy, or an empty list for an unknown section.
    return it == keyOrder_.end() ? std::vector<std::string>{} : it->second;
}

namespace {

struct GlobalTranslator {
    TLanguage language;
    std::string error;
    bool loaded = false;

    // A failed load is only recorded. Nothing gets selected, so lookups then return their keys.
    GlobalTranslator() { loaded = language.LoadFromResource(error); }
};

GlobalTranslator& Global() {
    // A function-local static is initialised once, even when first reached from several threads.
    static GlobalTranslator instance;
    return instance;
}

// Load the catalogue during static initialisation, before main runs, as the program's own start-up
// code expects the environment's language to be in force already.
[[maybe_unused]] const bool EarlyLoad = (Global(), true);

} // namespace

TLanguage& GlobalLanguage() {
    return Global().language;
}

bool InitGlobalLanguage(std::string& error) {
    // Reports the outcome of the single load. Calling this again does not retry it.
    error = Global().error;
    return Global().loaded;
}

std::string Translate(std::string_view key) {
    return GlobalLanguage().Translate(key);
}

std::string_view TranslateView(std::string_view key) {
    return GlobalLanguage().TranslateView(key);
}

} // namespace tarnvale
