/*
 * Tests the language catalogue. The embedded catalogue must hold its sections in a fixed order,
 * map every English key to itself, and give each translation the full key set with the same printf
 * placeholders. Hand-written text checks the parser's line rules, its duplicate errors and how
 * Translate falls back. Direction names must follow the selected language on every thread. The
 * detected language comes from the three locale variables.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

#include "common/TypeNames.h"
#include "lang/Lang.h"

using namespace tarnvale;

namespace {

// The expected section order; the translation test treats its last five entries differently.
const char* const LanguageOrder[] = {
    "English",   "French",  "Spanish",   "Italian", "Portuguese", "Polish",    "German",
    "Russian",   "Dutch",   "Swedish",   "Norwegian", "Danish",   "Finnish",   "Czech",
    "Hungarian", "Romanian", "Bulgarian", "Slovak",  "Slovenian", "Greek",     "Turkish",
    "Ukrainian", "Japanese", "Korean",   "Chinese (Simplified)",  "Chinese (Traditional)",
};

// These keys sit in the English section but are left out of the expected key set of every
// translation.
const std::set<std::string> EnglishOnlyKeys = {"Listening on %s:%d", "Could not bind to any address",
                                               "Server started"};
// Added to the expected key set only for the last five sections, Ukrainian through Chinese
// (Traditional).
const std::string RestartKey = "Language changed. Please restart the application for the change to take effect.";

// Lists %s, %d and %f placeholders, with an optional precision such as %.2f, in the order they
// appear. "Listening on %s:%d" gives {"%s", "%d"}, so a translation that drops or swaps one fails
// the comparison.
std::vector<std::string> Placeholders(const std::string& text) {
    static const std::regex placeholder("%(\\.[0-9]+)?[sdf]");
    std::vector<std::string> found;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), placeholder); it != std::sregex_iterator(); ++it)
        found.push_back(it->str());
    return found;
}

// A failed parse is reported with EXPECT, because ASSERT cannot be used in a function that returns
// a value; the test then goes on with whatever was loaded.
TLanguage LoadEmbedded() {
    TLanguage language;
    std::string error;
    EXPECT_TRUE(language.Parse(EmbeddedLanguages(), error)) << error;
    return language;
}

} // namespace

// Comparing to a vector checks that SectionNames keeps the order in which sections appear.
TEST(EmbeddedCatalogue, SectionsInOrder) {
    const TLanguage language = LoadEmbedded();
    const std::vector<std::string> expected(std::begin(LanguageOrder), std::end(LanguageOrder));
    EXPECT_EQ(language.SectionNames(), expected);
}

TEST(EmbeddedCatalogue, EnglishMapsEveryKeyToItself) {
    const TLanguage language = LoadEmbedded();
    const auto keys = language.KeysInOrder("English");
    // The 188 original keys come first; the program's later messages follow them.
    ASSERT_GT(keys.size(), 188u);
    const auto* english = language.FindSection("English");
    for (const auto& key : keys)
        EXPECT_EQ(english->at(key), key);
    // The first key and the key at index 187 pin both ends of the first 188 keys.
    EXPECT_EQ(keys.front(), "Pellucor TFTP Server");
    EXPECT_EQ(keys[187], "Log cleared");
}

TEST(EmbeddedCatalogue, EveryTranslationHasTheKeySetAndKeepsPlaceholders) {
    const TLanguage language = LoadEmbedded();
    const auto englishKeys = language.KeysInOrder("English");
    // Starts at 1 so that English, the reference, is not compared with itself.
    for (std::size_t index = 1; index < std::size(LanguageOrder); ++index) {
        const std::string name = LanguageOrder[index];
        SCOPED_TRACE(name);
        std::set<std::string> expected;
        for (const auto& key : englishKeys)
            if (!EnglishOnlyKeys.count(key))
                expected.insert(key);
        // With 26 names this is true for indices 21 to 25.
        const bool lastFive = index >= std::size(LanguageOrder) - 5;
        if (lastFive)
            expected.insert(RestartKey);
        const auto keys = language.KeysInOrder(name);
        // The size check also catches a key listed twice, which the set comparison below would
        // hide.
        EXPECT_EQ(keys.size(), expected.size());
        EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()), expected);

        const auto* section = language.FindSection(name);
        std::size_t copies = 0;
        for (const auto& [key, value] : *section) {
            SCOPED_TRACE(key);
            EXPECT_FALSE(value.empty());
            EXPECT_EQ(Placeholders(value), Placeholders(key));
            // The bool adds 0 or 1 for each value that is identical to its key.
            copies += value == key;
        }
        // A few words really are the same (OK, Port, the size units); a section that copies more
        // than a tenth of its keys has not been translated.
        EXPECT_LT(copies, keys.size() / 10);
    }
}

// Shows the parse rules. A leading UTF-8 byte order mark and CRLF endings are accepted. An entry
// before any section is dropped. Lines starting with ';' and lines without '=' are ignored. Key
// and value are trimmed and split at the first '='. A bracket after leading space does not open a
// section, as the two-name list shows.
TEST(Catalogue, ParseRules) {
    TLanguage language;
    std::string error;
    const std::string text = "\xEF\xBB\xBF"
                             "Orphan = ignored\r\n"
                             "[Test]\r\n"
                             "; a comment = not an entry\n"
                             "   Key   =   Value = x   \n"
                             " [NotASection]\n"
                             "no equals sign\n"
                             "[Other]\n"
                             "Key = Other value\n";
    ASSERT_TRUE(language.Parse(text, error)) << error;
    EXPECT_EQ(language.SectionNames(), (std::vector<std::string>{"Test", "Other"}));
    const auto* test = language.FindSection("Test");
    ASSERT_NE(test, nullptr);
    EXPECT_EQ(test->size(), 1u);
    EXPECT_EQ(test->at("Key"), "Value = x");
}

// A repeated section header and a repeated key within one section each make Parse fail with a
// message.
TEST(Catalogue, RepeatsAreLoadErrors) {
    for (const char* text : {"[A]\nx = 1\n[A]\ny = 2\n", "[A]\nx = 1\nx = 2\n"}) {
        SCOPED_TRACE(text);
        TLanguage language;
        std::string error;
        EXPECT_FALSE(language.Parse(text, error));
        EXPECT_FALSE(error.empty());
    }
}

// An unknown key comes back unchanged. A key ending in "..." is looked up without the dots, and
// the dots are added back: "Saving..." gives "Speichern...". An unknown language name leaves
// English selected.
TEST(Catalogue, TranslateAndSelect) {
    TLanguage language;
    std::string error;
    ASSERT_TRUE(language.Parse("[English]\nSaving = Saving\nFile not found = File not found\n"
                               "[German]\nSaving = Speichern\nFile not found = Datei nicht gefunden\n",
                               error));
    language.SetLanguage("German");
    EXPECT_EQ(language.CurrentName(), "German");
    EXPECT_EQ(language.Translate("File not found"), "Datei nicht gefunden");
    EXPECT_EQ(language.Translate("Saving..."), "Speichern...");
    EXPECT_EQ(language.Translate("No such key"), "No such key");
    EXPECT_EQ(language.Translate("No such key..."), "No such key...");
    language.SetLanguage("Klingon");
    EXPECT_EQ(language.CurrentName(), "English");
}

// The German check afterwards shows the loop did not pass just because nothing is translated.
TEST(Catalogue, ServerStartedStaysEnglishEverywhere) {
    TLanguage language = LoadEmbedded();
    for (const char* name : LanguageOrder) {
        language.SetLanguage(name);
        EXPECT_EQ(language.Translate("Server started"), "Server started") << name;
    }
    language.SetLanguage("German");
    EXPECT_NE(language.Translate("File not found"), "File not found");
}

// The direction names are kept per thread for the language in force: selecting another one must
// show at once, on this thread and on a fresh one.
TEST(Catalogue, DirectionNamesFollowTheSelectedLanguage) {
    std::string error;
    ASSERT_TRUE(GlobalLanguage().Parse("[Direction test]\nGET = HOLEN\nPUT = SENDEN\n", error)) << error;
    // Builds the names through both DirectionNameView and DirectionName, so both accessors are
    // checked.
    const auto names = [] { return std::string(DirectionNameView(tdGet)) + "/" + DirectionName(tdPut); };
    GlobalLanguage().SetLanguage("English");
    EXPECT_EQ(names(), "GET/PUT");
    GlobalLanguage().SetLanguage("Direction test");
    EXPECT_EQ(names(), "HOLEN/SENDEN");
    std::string elsewhere;
    // A new thread has no names of its own yet, so its result shows what it gets when it first
    // asks.
    std::thread([&] { elsewhere = names(); }).join();
    EXPECT_EQ(elsewhere, "HOLEN/SENDEN");
    // The names read GET/PUT again, so the "Direction test" names are not kept once another
    // language is selected.
    GlobalLanguage().SetLanguage("German");
    EXPECT_EQ(names(), "GET/PUT");
    GlobalLanguage().SetLanguage("English");
    EXPECT_EQ(names(), "GET/PUT");
}

// LC_ALL wins if set and non-empty, even as "C"; otherwise LANG comes before LC_MESSAGES. Matching
// ignores case and accepts '-' or '_'. zh_TW and zh_HK map to Traditional and zh_SG and zh_CN to
// Simplified, nb and nn both map to Norwegian, and "C", POSIX or nothing set gives English.
TEST(DetectLanguage, EnvironmentOrderAndPrefixes) {
    struct Case {
        const char* lcAll;
        const char* lang;
        const char* lcMessages;
        const char* expected;
    } cases[] = {
        {nullptr, "de_DE.UTF-8", "fr_FR", "German"},
        {"", "de_DE.UTF-8", "fr_FR", "German"},
        {"C", "de_DE", nullptr, "English"},
        {nullptr, nullptr, "fr_FR", "French"},
        {"ZH_TW.UTF-8", nullptr, nullptr, "Chinese (Traditional)"},
        {"zh_HK", nullptr, nullptr, "Chinese (Traditional)"},
        {"zh_SG", nullptr, nullptr, "Chinese (Simplified)"},
        {"zh-CN", nullptr, nullptr, "Chinese (Simplified)"},
        {"nb_NO", nullptr, nullptr, "Norwegian"},
        {"nn_NO", nullptr, nullptr, "Norwegian"},
        {"uk_UA", nullptr, nullptr, "Ukrainian"},
        {"sl_SI", nullptr, nullptr, "Slovenian"},
        {"en_US", nullptr, nullptr, "English"},
        {"POSIX", nullptr, nullptr, "English"},
        {nullptr, nullptr, nullptr, "English"},
    };
    for (const auto& c : cases) {
        // Prints "-" for a null variable, since building a std::string from a null pointer is
        // undefined.
        SCOPED_TRACE(std::string(c.lcAll ? c.lcAll : "-") + "/" + (c.lang ? c.lang : "-"));
        EXPECT_EQ(TLanguage::DetectLanguageFrom(c.lcAll, c.lang, c.lcMessages), c.expected);
    }
}
