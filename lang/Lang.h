#pragma once
// The translation catalogue: every user-visible text is looked up by its English wording.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tarnvale {

class TLanguage {
public:
    // Looked up by a view of the key, so that a translation costs no copy of it.
    struct KeyHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
    };
    using Section = std::unordered_map<std::string, std::string, KeyHash, std::equal_to<>>;

    TLanguage() = default;

    // Reads the catalogue embedded in the executable, then selects the environment's language.
    bool LoadFromResource(std::string& error);
    // Adds the sections of a catalogue text. A repeated section or key is an error.
    bool Parse(std::string_view text, std::string& error);
    // Selects a section by name; an unknown name selects "English".
    void SetLanguage(const std::string& name);
    // The looked-up text, or the key itself when the current section lacks it. A trailing "..." is
    // looked up without the dots and put back afterwards.
    std::string Translate(std::string_view key) const;
    // The same for a key without the trailing dots, as a view of the catalogue (or of the key itself),
    // valid while the catalogue and the key are: for text that is composed at once.
    std::string_view TranslateView(std::string_view key) const;

    static std::string DetectLanguage();
    // The same decision from given variable values (null or empty means unset).
    static std::string DetectLanguageFrom(const char* lcAll, const char* lang, const char* lcMessages);

    const std::string& CurrentName() const { return currentName_; }
    // The section in force; null before one is selected. The process-wide catalogue only ever
    // gains sections, so a text found in it may be kept for as long as this stays the same.
    const Section* CurrentSection() const { return current_; }
    const std::vector<std::string>& SectionNames() const { return order_; }
    const Section* FindSection(const std::string& name) const;
    // Keys of a section in catalogue order (for checks of the delivered catalogue).
    std::vector<std::string> KeysInOrder(const std::string& name) const;

private:
    std::unordered_map<std::string, Section> sections_;
    std::unordered_map<std::string, std::vector<std::string>> keyOrder_;
    std::vector<std::string> order_;
    std::string currentName_;
    const Section* current_ = nullptr;
};

// The catalogue text compiled into the executable.
std::string_view EmbeddedLanguages();

// The process-wide translator. Created and loaded on first use; InitGlobalLanguage does that early
// and reports a broken catalogue.
TLanguage& GlobalLanguage();
bool InitGlobalLanguage(std::string& error);

std::string Translate(std::string_view key);
std::string_view TranslateView(std::string_view key);

} // namespace tarnvale
