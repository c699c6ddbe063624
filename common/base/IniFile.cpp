/*
 * Parses INI text into two views. sections_ is a case-insensitive map used by every lookup;
 * layout_ holds every section header and key line in file order, with line numbers. FromBytes
 * first converts UTF-8 or UTF-16 text that starts with a byte-order mark into plain UTF-8, and
 * ParseLines then splits it into lines. Lookups lower-case both names and find the first
 * occurrence of a key in the first occurrence of its section; later duplicates are kept only in
 * layout_. The typed readers all go through ReadString, so surrounding quotes are removed before a
 * number or Boolean is read.
 */
#include "common/base/IniFile.h"

#include "common/base/IntParse.h"
#include "common/base/TextUtil.h"

namespace tarnvale {

namespace {

constexpr char32_t kReplacementChar = 0xFFFD;

// U+00E9 becomes the bytes 0xC3 0xA9. The largest value passed here is 0x10FFFF, from a surrogate
// pair, so four bytes are enough.
void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Every unit is read only after its bounds were checked: an odd trailing byte and unpaired
// surrogates become U+FFFD instead of being dropped silently or read past the end.
std::string Utf16ToUtf8(std::string_view bytes, bool bigEndian) {
    auto unitAt = [&](std::size_t offset) -> char32_t {
        const auto first = static_cast<unsigned char>(bytes[offset]);
        const auto second = static_cast<unsigned char>(bytes[offset + 1]);
        return bigEndian ? (char32_t{first} << 8 | second) : (char32_t{second} << 8 | first);
    };
    std::string out;
    // Each 2-byte unit gives at most 3 UTF-8 bytes, and a 4-byte pair gives 4, so one and a half
    // times the input is enough.
    out.reserve(bytes.size() + bytes.size() / 2);
    std::size_t i = 0;
    // The test i + 1 < size ensures both bytes of the unit exist before unitAt reads them.
    while (i + 1 < bytes.size()) {
        const char32_t unit = unitAt(i);
        i += 2;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (i + 1 < bytes.size()) {
                const char32_t next = unitAt(i);
                if (next >= 0xDC00 && next <= 0xDFFF) {
                    i += 2;
                    // The pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                    AppendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
                    continue;
                }
            }
            // A high surrogate with no low one after it becomes U+FFFD. The unit after it is not
            // consumed and is decoded on the next pass.
            AppendUtf8(out, kReplacementChar);
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            AppendUtf8(out, kReplacementChar);
        } else {
            AppendUtf8(out, unit);
        }
    }
    // An odd trailing byte can't form a unit and becomes U+FFFD.
    if (i < bytes.size())
        AppendUtf8(out, kReplacementChar);
    return out;
}

std::string DecodeToUtf8(std::string_view bytes) {
    // A UTF-8 mark is just dropped, the two UTF-16 marks select the byte order, and text with no
    // mark is taken as UTF-8 unchanged.
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF")
        return std::string(bytes.substr(3));
    if (bytes.substr(0, 2) == "\xFF\xFE")
        return Utf16ToUtf8(bytes.substr(2), false);
    if (bytes.substr(0, 2) == "\xFE\xFF")
        return Utf16ToUtf8(bytes.substr(2), true);
    return std::string(bytes);
}

// Quotes count only when the same kind of quote is at both ends: "'a'" is quoted, while "'a\"" and
// a lone "\"" are not.
bool IsQuoted(std::string_view value) {
    return value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
           value.back() == value.front();
}

} // namespace

TIniFile TIniFile::FromBytes(std::string_view bytes) {
    TIniFile ini;
    ini.ParseLines(DecodeToUtf8(bytes));
    return ini;
}

void TIniFile::ParseLines(std::string_view text) {
    // Null while outside any section, and while inside a repeated section, whose keys are not seen.
    TKeys* current = nullptr;
    std::size_t pos = 0;
    int lineNumber = 0;
    while (pos < text.size()) {
        ++lineNumber;
        const std::size_t end = text.find_first_of("\r\n", pos);
        const std::size_t lineEnd = end == std::string_view::npos ? text.size() : end;
        // Blanks are trimmed before the tests, so indented comments, headers and keys are
        // recognised.
        const std::string_view line = TrimBlanks(text.substr(pos, lineEnd - pos));
        pos = lineEnd;
        if (pos < text.size())
            pos += (text[pos] == '\r' && pos + 1 < text.size() && text[pos + 1] == '\n') ? 2 : 1;

        if (line.empty() || line.front() == ';')
            continue;
        if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
            const std::string_view name = line.substr(1, line.size() - 2);
            // Only the first header of a name gets a map entry. A repeated header leaves current
            // null, so its keys reach layout_ alone.
            auto [it, inserted] = sections_.try_emplace(LowerAscii(name));
            current = inserted ? &it->second : nullptr;
            layout_.push_back({std::string(name), lineNumber, {}});
            continue;
        }
        // The line is split at the first "=", so a value may itself contain "=".
        const std::size_t equals = line.find('=');
        // Lines without "=", and keys before any header, are dropped from both views.
        if (layout_.empty() || equals == std::string_view::npos)
            continue;
        const std::string_view name = TrimBlanks(line.substr(0, equals));
        const std::string_view value = TrimBlanks(line.substr(equals + 1));
        layout_.back().Keys.push_back({std::string(name), std::string(value), lineNumber});
        // try_emplace keeps the first value of a key that is repeated within its section.
        if (current != nullptr)
            current->try_emplace(LowerAscii(name), TValue{std::string(value), lineNumber});
    }
}

const TIniFile::TValue* TIniFile::FindValue(std::string_view section, std::string_view key) const {
    const auto sectionIt = sections_.find(LowerAscii(section));
    if (sectionIt == sections_.end())
        return nullptr;
    const auto keyIt = sectionIt->second.find(LowerAscii(key));
    return keyIt == sectionIt->second.end() ? nullptr : &keyIt->second;
}

std::string TIniFile::ReadString(std::string_view section, std::string_view key,
                                 std::string_view defaultValue) const {
    const TValue* value = FindValue(section, key);
    if (value == nullptr)
        return std::string(defaultValue);
    if (IsQuoted(value->Text))
        return value->Text.substr(1, value->Text.size() - 2);
    return value->Text;
}

std::int32_t TIniFile::ReadInteger(std::string_view section, std::string_view key,
                                   std::int32_t defaultValue) const {
    std::int32_t value = 0;
    // A value that TryStrToInt rejects, including the empty text a missing key yields here, gives
    // defaultValue.
    return TryStrToInt(ReadString(section, key, ""), value) ? value : defaultValue;
}

bool TIniFile::ReadBool(std::string_view section, std::string_view key, bool defaultValue) const {
    const std::string value = ReadString(section, key, "");
    // Only a leading "1" means true: "1" and "10" are true, while "true", "yes" and "0" are false.
    // A missing key or an empty value gives defaultValue.
    return value.empty() ? defaultValue : value.front() == '1';
}

bool TIniFile::HasKey(std::string_view section, std::string_view key) const {
    return FindValue(section, key) != nullptr;
}

int TIniFile::LineOf(std::string_view section, std::string_view key) const {
    const TValue* value = FindValue(section, key);
    // Parsed lines are numbered from 1, so 0 means the key wasn't found.
    return value == nullptr ? 0 : value->Line;
}

} // namespace tarnvale
