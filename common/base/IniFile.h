#pragma once
// A read-only INI document parsed from the bytes of a file. The reader never touches the file
// system: the caller reads the file (and decides what an unreadable one means) and hands over the bytes.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tarnvale {

class TIniFile {
public:
    // A byte-order mark selects UTF-8 (EF BB BF), UTF-16 LE (FF FE) or UTF-16 BE (FE FF); UTF-16 is
    // converted to UTF-8. Without a mark the bytes are taken as UTF-8 unchanged.
    static TIniFile FromBytes(std::string_view bytes);

    // Section and key names are compared ignoring ASCII case. A present key with an empty value
    // yields the empty string. A value enclosed in a matching pair of " or ' loses the pair.
    std::string ReadString(std::string_view section, std::string_view key,
                           std::string_view defaultValue) const;
    // Missing, empty, malformed or out-of-range numbers yield the default.
    std::int32_t ReadInteger(std::string_view section, std::string_view key, std::int32_t defaultValue) const;
    // Missing or empty yields the default; otherwise true exactly when the value starts with "1".
    bool ReadBool(std::string_view section, std::string_view key, bool defaultValue) const;
    bool HasKey(std::string_view section, std::string_view key) const;
    // The 1-based line of the key that the readers use, or 0 when it is missing.
    int LineOf(std::string_view section, std::string_view key) const;

    // A key line as written: name and value trimmed, quotes kept.
    struct TLine {
        std::string Name;
        std::string Value;
        int Line = 0;
    };
    struct TSectionLines {
        std::string Name; // between the brackets, as written
        int Line = 0;
        std::vector<TLine> Keys;
    };
    // Every section header and key line in file order, repeats included, so that a check can name
    // what the readers ignore. Key lines before the first header and lines without "=" are not kept.
    const std::vector<TSectionLines>& Layout() const { return layout_; }

private:
    struct TValue {
        std::string Text;
        int Line = 0;
    };
    using TKeys = std::unordered_map<std::string, TValue>;

    void ParseLines(std::string_view text);
    const TValue* FindValue(std::string_view section, std::string_view key) const;

    // Keyed by the ASCII-lower-cased names.
    std::unordered_map<std::string, TKeys> sections_;
    std::vector<TSectionLines> layout_;
};

} // namespace tarnvale
