// Feeds arbitrary catalogue texts to the translation catalogue reader, then selects every section it
// produced and translates every key in it, a few fixed keys and the lines of the text. Beyond memory
// safety it checks that a refused text says why, that each key translates to its own value (with and
// without a trailing "..."), that unknown keys come back unchanged and that reading the same text
// again is refused as a duplicate while the selected section stays usable.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "lang/Lang.h"

using namespace tarnvale;

namespace {

constexpr std::string_view FixedKeys[] = {
    "Press Ctrl+C to stop the server",
    "File not found",
    "Transfer: %s started",
    "Settings...",
    "...",
    "",
    "Invalid path: %s",
};

bool EndsWithDots(std::string_view key) {
    return key.ends_with("...");
}

void CheckSection(TLanguage& language, const std::string& name) {
    language.SetLanguage(name);
    FUZZ_CHECK(language.CurrentName() == name);
    const TLanguage::Section* section = language.FindSection(name);
    FUZZ_CHECK(section != nullptr);
    const std::vector<std::string> keys = language.KeysInOrder(name);
    FUZZ_CHECK(keys.size() == section->size());
    for (const std::string& key : keys) {
        const auto it = section->find(key);
        FUZZ_CHECK(it != section->end());
        if (EndsWithDots(key))
            continue;
        FUZZ_CHECK(language.Translate(key) == it->second);
        FUZZ_CHECK(language.Translate(key + "...") == it->second + "...");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::AsText(data, size);
    TLanguage language;
    std::string error;
    const bool parsed = language.Parse(text, error);
    if (!parsed)
        FUZZ_CHECK(!error.empty());

    for (const std::string& name : language.SectionNames())
        CheckSection(language, name);

    // An unknown name falls back to English when there is one, and otherwise keeps the selection.
    const std::string unknown = "\x01no such language";
    if (language.FindSection(unknown) == nullptr) {
        const std::string before = language.CurrentName();
        language.SetLanguage(unknown);
        if (language.FindSection("English") != nullptr)
            FUZZ_CHECK(language.CurrentName() == "English");
        else
            FUZZ_CHECK(language.CurrentName() == before);
    }

    // Every section was selected above, so one is selected exactly when there are any; its name may
    // be empty, as "[x" names the section "".
    const TLanguage::Section* current =
        language.SectionNames().empty() ? nullptr : language.FindSection(language.CurrentName());
    FUZZ_CHECK(current != nullptr || language.SectionNames().empty());
    for (const std::string_view key : FixedKeys) {
        const std::string translated = language.Translate(key);
        if (current == nullptr)
            FUZZ_CHECK(translated == key);
    }
    std::size_t start = 0;
    for (int lines = 0; start < text.size() && lines < 64; ++lines) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view line = text.substr(start, end - start);
        const std::string translated = language.Translate(line);
        const std::string lookup(EndsWithDots(line) ? line.substr(0, line.size() - 3) : line);
        if (current == nullptr || current->find(lookup) == current->end())
            FUZZ_CHECK(translated == line);
        start = end + 1;
    }

    // The same sections again are duplicates; the selection must survive the refusal.
    if (parsed && !language.SectionNames().empty()) {
        std::string again;
        FUZZ_CHECK(!language.Parse(text, again));
        FUZZ_CHECK(!again.empty());
        for (const std::string_view key : FixedKeys)
            (void)language.Translate(key);
    }
    return 0;
}
