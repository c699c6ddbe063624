/*
 * Checks how TIniFile::FromBytes parses raw bytes and what its readers (ReadString, HasKey,
 * ReadInteger, ReadBool, LineOf, Layout) then report. Most tests are tables of small INI texts run
 * through ExpectStrings, where SCOPED_TRACE names the failing row. Utf16 builds byte-order-marked
 * UTF-16 input so that decoding can be tested from ordinary u"" literals. Each case parses its own
 * fresh TIniFile, so no state is shared between rows.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/base/IniFile.h"

using namespace tarnvale;

namespace {

// Sentinel passed as the ReadString default. A row whose expected text equals it is read as "key
// absent", so no real value in these tables may use this text.
constexpr const char* kDefault = "<default>";

struct StringCase {
    const char* name;
    // A std::string rather than const char*, so a row can hold embedded NUL bytes and the output
    // of Utf16.
    std::string text;
    const char* section;
    const char* key;
    std::string expected; // kDefault when the key must not be found
};

// For each row, ReadString and HasKey must agree: the key counts as found exactly when a value
// other than the sentinel is expected. That is why an empty value "" must still report HasKey
// true.
void ExpectStrings(const StringCase* begin, const StringCase* end) {
    for (const StringCase* c = begin; c != end; ++c) {
        SCOPED_TRACE(c->name);
        const TIniFile ini = TIniFile::FromBytes(c->text);
        EXPECT_EQ(ini.ReadString(c->section, c->key, kDefault), c->expected);
        EXPECT_EQ(ini.HasKey(c->section, c->key), c->expected != kDefault);
    }
}

// Prepends the mark FE FF for big-endian or FF FE for little-endian, then writes each code unit as
// two bytes in that order. For example, '[' (0x005B) becomes 5B 00 little-endian and 00 5B
// big-endian. A character above U+FFFF is already two surrogate units in a u"" literal, and a lone
// \xD800 escape yields that single unit.
std::string Utf16(std::u16string_view units, bool bigEndian) {
    std::string bytes = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
    for (char16_t unit : units) {
        const char high = static_cast<char>(unit >> 8);
        const char low = static_cast<char>(unit & 0xFF);
        bytes += bigEndian ? high : low;
        bytes += bigEndian ? low : high;
    }
    return bytes;
}

} // namespace

// Shows that LF, CRLF and a lone CR each end a line. Bytes up to 0x1F and NUL are trimmed like
// blanks, but bytes of 0x80 and above are kept. Only the first = splits key from value.
TEST(IniFile, LineEndsAndTrimming) {
    const StringCase cases[] = {
        {"LF", "[s]\nk=v\nj=w", "s", "j", "w"},
        {"CRLF", "[s]\r\nk=v\r\nj=w\r\n", "s", "k", "v"},
        {"CR only", "[s]\rk=v\rj=w", "s", "j", "w"},
        {"mixed ends, blank lines", "\r\n\n[s]\r\r\n\nk=v\n", "s", "k", "v"},
        {"spaces and tabs around everything", "  \t[s]\t \n \t k \t=\t v \t \n", "s", "k", "v"},
        {"control bytes count as blanks", "\x01[s]\x1F\n\x02k\x03=\x04v\x05", "s", "k", "v"},
        {"NUL is a blank too", std::string("[s]\nk=v\0", 8), "s", "k", "v"},
        {"UTF-8 bytes are not blanks", "[s]\nk=\xC3\xA9\xC2\xA0", "s", "k", "\xC3\xA9\xC2\xA0"},
        {"inner spaces of a value stay", "[s]\nk= a  b ", "s", "k", "a  b"},
        {"further = belong to the value", "[s]\nk=a=b==", "s", "k", "a=b=="},
        {"empty value is not the default", "[s]\nk=", "s", "k", ""},
        {"empty value after trimming", "[s]\nk=  \t", "s", "k", ""},
        {"empty key name", "[s]\n=v", "s", "", "v"},
        {"last line without line end", "[s]\nk=v", "s", "k", "v"},
    };
    ExpectStrings(std::begin(cases), std::end(cases));
}

// Only a ; that comes first after blanks makes a comment; # is ordinary key text. Keys before any
// header are dropped rather than filed under an empty-named section. A malformed header line is
// skipped and leaves the current section open, so k still lands in [a].
TEST(IniFile, CommentsAndIgnoredLines) {
    const StringCase cases[] = {
        {"semicolon comment", "[s]\n;k=v", "s", "k", kDefault},
        {"indented semicolon comment", "[s]\n   ;k=v", "s", "k", kDefault},
        {"hash is not a comment", "[s]\n#k=v", "s", "#k", "v"},
        {"semicolon inside a value is kept", "[s]\nk=v ; note", "s", "k", "v ; note"},
        {"line without = is ignored", "[s]\nk\nk=v", "s", "k", "v"},
        {"keys before the first section are ignored", "k=v\n[s]\nj=w", "s", "k", kDefault},
        {"no section of empty name before the first header", "k=v\n[s]", "", "k", kDefault},
        {"an unclosed header is no header", "[a]\n[b\nk=v", "a", "k", "v"},
        {"text after ] is no header", "[a]\n[b]x\nk=v", "a", "k", "v"},
        {"a lone [ is no header", "[a]\n[\nk=v", "a", "k", "v"},
    };
    ExpectStrings(std::begin(cases), std::end(cases));
}

// Only ASCII letters fold case. A header keeps its inner blanks and everything between the outer
// brackets, as in "[a]b]" giving a]b. The first key and the first section win. Keys under a
// repeated header are dropped, but a new section after the repeat is read normally.
TEST(IniFile, SectionsAndKeys) {
    const StringCase cases[] = {
        {"section name case", "[GeNeRaL]\nPort=1", "general", "Port", "1"},
        {"key name case", "[General]\nrootdirectory=/x", "General", "RootDirectory", "/x"},
        {"only ASCII letters fold", "[\xC3\x89]\nk=v", "\xC3\xA9", "k", kDefault},
        {"spaces inside brackets are part of the name", "[ General ]\nPort=1", "General", "Port", kDefault},
        {"and that name can be asked for", "[ General ]\nPort=1", " General ", "Port", "1"},
        {"brackets inside the name", "[a]b]\nk=v", "a]b", "k", "v"},
        {"= inside a header", "[a=b]\nk=v", "a=b", "k", "v"},
        {"empty section name", "[]\nk=v", "", "k", "v"},
        {"first key wins", "[s]\nk=1\nK=2", "s", "k", "1"},
        {"first section wins", "[s]\nk=1\n[S]\nk=2", "s", "k", "1"},
        {"a repeated section adds nothing", "[s]\nk=1\n[s]\nj=2", "s", "j", kDefault},
        {"other sections after a repeat are seen", "[s]\n[t]\n[s]\n[u]\nk=v", "u", "k", "v"},
        {"key of another section is not found", "[a]\nk=v\n[b]", "b", "k", kDefault},
        {"missing section", "[a]\nk=v", "b", "k", kDefault},
    };
    ExpectStrings(std::begin(cases), std::end(cases));
}

// After trimming, one matching outer pair of ' or " is removed. Mismatched quotes, a quote only at
// the start or a single quote character stay as written.
TEST(IniFile, QuoteStripping) {
    const StringCase cases[] = {
        {"double quotes", "[s]\nk=\"a b\"", "s", "k", "a b"},
        {"single quotes", "[s]\nk='a b'", "s", "k", "a b"},
        {"blanks inside quotes stay", "[s]\nk=\" a \"", "s", "k", " a "},
        {"empty quoted value", "[s]\nk=\"\"", "s", "k", ""},
        {"mixed quotes stay", "[s]\nk=\"a'", "s", "k", "\"a'"},
        {"single quote character stays", "[s]\nk=\"", "s", "k", "\""},
        {"quote only at the start stays", "[s]\nk=\"a", "s", "k", "\"a"},
        {"only the outer pair goes", "[s]\nk=\"a\"b\"", "s", "k", "a\"b"},
        {"quotes inside stay", "[s]\nk=a\"b\"", "s", "k", "a\"b\""},
    };
    ExpectStrings(std::begin(cases), std::end(cases));
}

// A UTF-8 mark is skipped. A UTF-16 mark makes the text decode to UTF-8. Unpaired surrogates and
// an odd trailing byte each become U+FFFD (EF BF BD). UTF-16 text without a mark yields no key.
TEST(IniFile, ByteOrderMarks) {
    const StringCase cases[] = {
        {"UTF-8 mark is skipped", "\xEF\xBB\xBF[s]\nk=v", "s", "k", "v"},
        {"no mark means UTF-8", "[s]\nk=\xE2\x82\xAC", "s", "k", "\xE2\x82\xAC"},
        {"UTF-16 LE", Utf16(u"[s]\r\nk=\u00E9\u20AC\U0001F600", false), "s", "k",
         "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"UTF-16 BE", Utf16(u"[s]\nk=\u00E9\u20AC\U0001F600", true), "s", "k",
         "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"UTF-16 with spaces and CR line ends", Utf16(u"  [s]  \r  k = v  \r", false), "s", "k", "v"},
        {"lone high surrogate", Utf16(u"[s]\nk=a\xD800z", false), "s", "k", "a\xEF\xBF\xBDz"},
        {"lone high surrogate at the end", Utf16(u"[s]\nk=a\xD83D", true), "s", "k", "a\xEF\xBF\xBD"},
        {"lone low surrogate", Utf16(u"[s]\nk=a\xDC00z", false), "s", "k", "a\xEF\xBF\xBDz"},
        {"two high surrogates", Utf16(u"[s]\nk=\xD800\xD800", false), "s", "k", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"odd trailing byte", Utf16(u"[s]\nk=a", false) + "b", "s", "k", "a\xEF\xBF\xBD"},
        {"odd trailing byte, big endian", Utf16(u"[s]\nk=a", true) + std::string(1, '\0'), "s", "k",
         "a\xEF\xBF\xBD"},
        {"a mark alone", "\xFF\xFE", "s", "k", kDefault},
        {"a mark and one byte", "\xFE\xFF[", "s", "k", kDefault},
        {"UTF-16 without a mark is not decoded", Utf16(u"[s]\nk=v", false).substr(2), "s", "k", kDefault},
    };
    ExpectStrings(std::begin(cases), std::end(cases));
}

// Accepts an optional sign and several radix prefixes: $, 0x and X read as hex (X10 gives 16), %
// as binary (%101 gives 5) and & as octal (&17 gives 15). Quotes are stripped first, but blanks
// inside them still fail. Any text that does not parse fully, or a value outside int32, returns
// the default; INT32_MIN itself is accepted.
TEST(IniFile, Integers) {
    const struct {
        const char* value;
        std::int32_t expected;
    } cases[] = {
        {"69", 69},   {"-1", -1},       {"+7", 7},      {"$FF", 255},        {"0x10", 16},
        {"X10", 16},  {"%101", 5},      {"&17", 15},    {"\"42\"", 42},      {"'42'", 42},
        {"", -99},    {"abc", -99},     {"12abc", -99}, {"2147483648", -99}, {"-2147483648", INT32_MIN},
        {"1.5", -99}, {"\" 42\"", -99}, {"4 2", -99},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const TIniFile ini = TIniFile::FromBytes(std::string("[s]\nk=") + c.value);
        EXPECT_EQ(ini.ReadInteger("s", "k", -99), c.expected);
    }
    // A key missing from an existing section also yields the default.
    EXPECT_EQ(TIniFile::FromBytes("[s]").ReadInteger("s", "k", -99), -99);
}

// Each row is read with both defaults. In these rows a non-empty value is true exactly when it
// starts with 1, and the default never matters for such a value. An empty value, including one
// empty after trimming or quote removal, and a missing key both return the default.
TEST(IniFile, Booleans) {
    const struct {
        const char* text;
        bool withDefaultFalse;
        bool withDefaultTrue;
    } cases[] = {
        {"[s]\nk=1", true, true},      {"[s]\nk=10", true, true},
        {"[s]\nk=1abc", true, true},   {"[s]\nk=0", false, false},
        {"[s]\nk=true", false, false}, {"[s]\nk=yes", false, false},
        {"[s]\nk=-1", false, false},   {"[s]\nk=2", false, false},
        {"[s]\nk=\"1\"", true, true},  {"[s]\nk=", false, true},
        {"[s]\nk=  ", false, true},    {"[s]\nk=\"\"", false, true},
        {"[s]", false, true},          {"", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const TIniFile ini = TIniFile::FromBytes(c.text);
        EXPECT_EQ(ini.ReadBool("s", "k", false), c.withDefaultFalse);
        EXPECT_EQ(ini.ReadBool("s", "k", true), c.withDefaultTrue);
    }
}

// Lines are counted from 1, and blank and comment lines count too. A CRLF pair is one line end and
// a byte-order mark adds none. For duplicates the line reported is the one the readers use, and 0
// means not found.
TEST(IniFile, LineNumbersOfTheKeysRead) {
    struct Case {
        const char* name;
        std::string text;
        const char* section;
        const char* key;
        int line; // 0 when the key is not found
    };
    const Case cases[] = {
        {"LF", "[s]\nk=v\nj=w", "s", "j", 3},
        {"CR LF is one line end", "[s]\r\nk=v\r\nj=w", "s", "j", 3},
        {"CR alone ends a line", "[s]\rk=v\rj=w", "s", "j", 3},
        {"blank and comment lines count", "\n; c\n[s]\n\n  \nk=v", "s", "k", 6},
        {"a byte-order mark is no line", "\xEF\xBB\xBF[s]\nk=v", "s", "k", 2},
        {"the first of two keys", "[s]\nk=1\nK=2", "s", "k", 2},
        {"the first of two sections", "[s]\nk=1\n[S]\nk=2", "s", "k", 2},
        {"missing key", "[s]\nk=1", "s", "j", 0},
        {"UTF-16 lines", Utf16(u"[s]\r\nx=1\r\nk=v", false), "s", "k", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TIniFile::FromBytes(c.text).LineOf(c.section, c.key), c.line);
    }
}

// Layout keeps every header in file order, including repeats and differently spelt names. It also
// keeps every key line with its trimmed but still quoted value. It drops what has no section,
// lines without = and comments, which leaves three sections here.
TEST(IniFile, LayoutKeepsWhatTheReadersSkip) {
    const TIniFile ini = TIniFile::FromBytes("before=ignored\n"
                                             "[General]\n"
                                             "  Port = \"69\" \n"
                                             "no equals sign\n"
                                             "port=70\n"
                                             "; Port=71\n"
                                             "[ general ]\n"
                                             "[GENERAL]\n"
                                             "Port=72\n");
    const auto& layout = ini.Layout();
    // ASSERT rather than EXPECT, so the indexing below never runs past a shorter vector.
    ASSERT_EQ(layout.size(), 3u);
    EXPECT_EQ(layout[0].Name, "General");
    EXPECT_EQ(layout[0].Line, 2);
    ASSERT_EQ(layout[0].Keys.size(), 2u);
    EXPECT_EQ(layout[0].Keys[0].Name, "Port");
    EXPECT_EQ(layout[0].Keys[0].Value, "\"69\"");
    EXPECT_EQ(layout[0].Keys[0].Line, 3);
    EXPECT_EQ(layout[0].Keys[1].Name, "port");
    EXPECT_EQ(layout[0].Keys[1].Line, 5);
    // The blanks make this a different name from General, so it gets its own entry with no keys.
    EXPECT_EQ(layout[1].Name, " general ");
    EXPECT_TRUE(layout[1].Keys.empty());
    EXPECT_EQ(layout[2].Name, "GENERAL");
    EXPECT_EQ(layout[2].Line, 8);
    ASSERT_EQ(layout[2].Keys.size(), 1u);
    EXPECT_EQ(layout[2].Keys[0].Line, 9);
    // The readers still see the first key of the first section only.
    EXPECT_EQ(ini.ReadInteger("General", "Port", 0), 69);
}
