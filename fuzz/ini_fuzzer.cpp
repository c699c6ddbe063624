// Feeds arbitrary bytes to the INI reader, as a configuration file, and reads back the sections and
// keys that the text names as well as the ones the settings use. Beyond memory safety it checks that
// lookups ignore ASCII case, that the typed reads agree with the string read, and that a pure ASCII
// text reads the same whether it comes as UTF-8 with or without a byte-order mark or as UTF-16 in
// either byte order. The same bytes then go to the allowed-extension list of the settings.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/Settings.h"
#include "common/base/IniFile.h"
#include "common/base/IntParse.h"
#include "fuzz/FuzzCheck.h"

using namespace tarnvale;

namespace {

struct TName {
    std::string Section;
    std::string Key;
};

// The settings' own sections and keys.
const TName KnownNames[] = {
    {"General", "RootDirectory"},
    {"General", "Port"},
    {"General", "BindAll"},
    {"General", "BindAddresses"},
    {"General", "Language"},
    {"Transfers", "TransferMode"},
    {"Transfers", "Timeout"},
    {"Transfers", "MaxWindowSize"},
    {"Transfers", "AllowedExtensions"},
    {"Security", "AccessMode"},
    {"Security", "IPRuleCount"},
    {"IPRule.0", "Rule"},
    {"Logging", "LogLevel"},
    {"Service", "ServiceName"},
};

std::string UpperAscii(std::string_view text) {
    std::string result(text);
    for (char& c : result)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return result;
}

std::string_view Trim(std::string_view text) {
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 32)
        text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 32)
        text.remove_suffix(1);
    return text;
}

// Sections and keys as a reader of the text would find them; a few stray names come along, which is
// just as well, since lookups of missing names are checked too.
std::vector<TName> NamesIn(std::string_view text) {
    std::vector<TName> names(std::begin(KnownNames), std::end(KnownNames));
    std::string section;
    std::size_t pos = 0;
    while (pos < text.size() && names.size() < 64) {
        std::size_t end = text.find_first_of("\r\n", pos);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view line = Trim(text.substr(pos, end - pos));
        pos = end + 1;
        if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
            section = std::string(line.substr(1, line.size() - 2));
            continue;
        }
        const std::size_t equals = line.find('=');
        if (equals != std::string_view::npos)
            names.push_back({section, std::string(Trim(line.substr(0, equals)))});
    }
    return names;
}

std::string WidenAscii(std::string_view text, bool bigEndian) {
    std::string out = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
    for (const char c : text) {
        if (bigEndian)
            out.push_back('\0');
        out.push_back(c);
        if (!bigEndian)
            out.push_back('\0');
    }
    return out;
}

void CheckReads(const TIniFile& ini, const TName& name) {
    constexpr std::string_view Absent = "\001absent\002";
    const std::string value = ini.ReadString(name.Section, name.Key, Absent);
    const bool present = ini.HasKey(name.Section, name.Key);
    FUZZ_CHECK(present || value == Absent);

    const std::string upper = ini.ReadString(UpperAscii(name.Section), UpperAscii(name.Key), Absent);
    FUZZ_CHECK(upper == value);
    FUZZ_CHECK(ini.HasKey(UpperAscii(name.Section), UpperAscii(name.Key)) == present);

    const std::string text = ini.ReadString(name.Section, name.Key, "");
    std::int32_t expected = 0;
    const bool number = TryStrToInt(text, expected);
    FUZZ_CHECK(ini.ReadInteger(name.Section, name.Key, -77) == (number ? expected : -77));
    if (!present || text.empty()) {
        FUZZ_CHECK(ini.ReadBool(name.Section, name.Key, true));
        FUZZ_CHECK(!ini.ReadBool(name.Section, name.Key, false));
    } else {
        FUZZ_CHECK(ini.ReadBool(name.Section, name.Key, false) == (text.front() == '1'));
    }
}

bool IsAscii(std::string_view text) {
    for (const char c : text)
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    return true;
}

void CheckExtensions(TSettings& settings, std::string_view text, const std::vector<TName>& names) {
    settings.SetAllowedExtensions(text);
    const std::vector<std::string>& list = settings.AllowedExtensions;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const std::string& extension = list[i];
        FUZZ_CHECK(!extension.empty() && extension.front() == '.');
        FUZZ_CHECK(static_cast<unsigned char>(extension.back()) > 32);
        for (const char c : extension)
            FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
        for (std::size_t j = 0; j < i; ++j)
            FUZZ_CHECK(list[j] != extension);
        // The spellings that the header promises to treat alike.
        FUZZ_CHECK(settings.IsExtensionAllowed(extension));
        FUZZ_CHECK(settings.IsExtensionAllowed(UpperAscii(extension)));
        FUZZ_CHECK(settings.IsExtensionAllowed(" " + extension + "\t"));
        if (extension.size() > 1 && extension[1] != '.' && static_cast<unsigned char>(extension[1]) > 32)
            FUZZ_CHECK(settings.IsExtensionAllowed(extension.substr(1)));
    }
    if (list.empty()) {
        FUZZ_CHECK(settings.IsExtensionAllowed(""));
        FUZZ_CHECK(settings.IsExtensionAllowed(text));
    } else {
        FUZZ_CHECK(!settings.IsExtensionAllowed(""));
    }
    for (const TName& name : names)
        (void)settings.IsExtensionAllowed(name.Key);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = fuzz::AsText(data, size);
    const TIniFile ini = TIniFile::FromBytes(bytes);
    const std::vector<TName> names = NamesIn(bytes);
    for (const TName& name : names)
        CheckReads(ini, name);

    if (IsAscii(bytes)) {
        const std::string withMark = "\xEF\xBB\xBF" + std::string(bytes);
        const TIniFile variants[] = {
            TIniFile::FromBytes(withMark),
            TIniFile::FromBytes(WidenAscii(bytes, false)),
            TIniFile::FromBytes(WidenAscii(bytes, true)),
        };
        for (const TIniFile& variant : variants) {
            for (const TName& name : names) {
                FUZZ_CHECK(variant.HasKey(name.Section, name.Key) == ini.HasKey(name.Section, name.Key));
                FUZZ_CHECK(variant.ReadString(name.Section, name.Key, "-") ==
                           ini.ReadString(name.Section, name.Key, "-"));
            }
        }
    }

    // One instance: constructing the settings applies the defaults, which creates the default root.
    static TSettings settings("/nonexistent/tarnvale-fuzz/TFTPServer.ini");
    CheckExtensions(settings, ini.ReadString("Transfers", "AllowedExtensions", ""), names);
    CheckExtensions(settings, bytes, names);
    return 0;
}
