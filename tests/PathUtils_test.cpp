/*
 * Unit tests for path checking: they drive TPathUtils::ValidatePath with tables of client-supplied
 * names against a served root and compare the result code, the message and the resolved path. The
 * smaller helpers it is built from (absolute, traversal, refused-character and NUL tests,
 * NormalizePath, CombinePath, ExpandPath, IsWithinRoot) are also checked on their own.
 * TServedRoot, which keeps a root's text next to its expanded form, is checked with roots written
 * in many shapes. A seeded random generator then checks that every name ValidatePath accepts lands
 * strictly below the root once both are expanded against the same working and home directories.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/base/PathUtils.h"

using namespace tarnvale;

namespace {

using namespace std::string_literals;

// Resolved names in the main table are this text, one "/", then the name with separators
// normalised, e.g. "dir\\sub" gives "/srv/tftp/dir/sub".
const std::string Root = "/srv/tftp";

// count components of the given length joined by "/".
std::string Components(std::size_t count, std::size_t length) {
    // The letter cycles with the index, so Components(3, 2) is "aa/bb/cc", and the total length is
    // count*length plus count-1 separators.
    std::string path;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0)
            path.push_back('/');
        path.append(length, static_cast<char>('a' + i % 26));
    }
    return path;
}

// A name of exactly the given length, made of 20 components that stay within the component limit.
std::string NameOfLength(std::size_t length) {
    // Twenty components need nineteen separators, so only length-19 bytes are letters; length must
    // be at least 19 for this subtraction.
    const std::size_t letters = length - 19;
    std::string path;
    for (std::size_t i = 0; i < 20; ++i) {
        if (i > 0)
            path.push_back('/');
        // Letters are spread as evenly as possible: for 4096 there are 4077 letters, 4077/20 is
        // 203 remainder 17, so the first 17 components get 204 and the last 3 get 203, each well
        // under the 255-byte component limit.
        path.append(letters / 20 + (i < letters % 20 ? 1 : 0), 'n');
    }
    return path;
}

// One row of the main table; the message is empty for pvOK, and resolved is only compared on pvOK.
struct ValidationCase {
    std::string name;
    TPathValidationResult result;
    std::string message;
    std::string resolved; // expected on pvOK
};

// Both output strings are preloaded with "stale", so the checks prove that ValidatePath overwrites
// them: the message becomes empty on success and resolved becomes empty on every refusal. The
// trace is cut to 80 bytes so that the 4 KiB names do not flood the output.
void CheckValidation(const std::string& root, const ValidationCase& c) {
    SCOPED_TRACE(testing::PrintToString(c.name.size() > 80 ? c.name.substr(0, 80) + "..." : c.name));
    std::string resolved = "stale";
    std::string message = "stale";
    EXPECT_EQ(TPathUtils::ValidatePath(root, c.name, resolved, message), c.result);
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(resolved, c.result == pvOK ? c.resolved : "");
}

} // namespace

TEST(PathValidation, NamesAgainstTheRoot) {
    // The expected message on success, which is the empty string.
    const std::string ok;
    const ValidationCase cases[] = {
        // Empty after trimming bytes up to space; a NUL inside a name is refused on its own.
        {"", pvEmpty, "Empty path", ""},
        {"    ", pvEmpty, "Empty path", ""},
        {"\0"s, pvEmpty, "Empty path", ""},
        {" \t\r\n"s, pvEmpty, "Empty path", ""},
        {"a\0b"s, pvNullByte, "Null byte in path", ""},
        {" \0 a"s, pvNullByte, "Null byte in path", ""},
        {"/a\0"s, pvNullByte, "Null byte in path", ""},
        // One leading separator names a file from the root (as network boot loaders do); what follows
        // it is judged like any other name.
        {"/etc/passwd", pvOK, ok, "/srv/tftp/etc/passwd"},
        {"/grub/x86_64-efi/normal.mod", pvOK, ok, "/srv/tftp/grub/x86_64-efi/normal.mod"},
        {"\\x", pvOK, ok, "/srv/tftp/x"},
        {"\\grub\\grub.cfg", pvOK, ok, "/srv/tftp/grub/grub.cfg"},
        {"/.hidden", pvOK, ok, "/srv/tftp/.hidden"},
        {"/", pvEmpty, "Empty path", ""},
        {"\\", pvEmpty, "Empty path", ""},
        {"/ ", pvEmpty, "Empty path", ""},
        {"/../etc", pvTraversal, "Path traversal detected", ""},
        {"\\..\\x", pvTraversal, "Path traversal detected", ""},
        {"/./x", pvTraversal, "Path traversal detected", ""},
        {"/.", pvTraversal, "Path traversal detected", ""},
        {"/a//b", pvTraversal, "Path traversal detected", ""},
        {"/a$b", pvInvalidChars, "Invalid characters in path", ""},
        {"/" + Components(20, 1), pvOK, ok, "/srv/tftp/" + Components(20, 1)},
        {"/" + Components(21, 1), pvTooLong, "Path too deep", ""},
        {"/" + std::string(256, 'c'), pvTooLong, "Path component too long", ""},
        // Two leading separators, drive letters and any second-byte colon stay absolute.
        {"//etc/passwd", pvAbsolute, "Absolute paths not allowed", ""},
        {"\\\\server\\share", pvAbsolute, "Absolute paths not allowed", ""},
        {"/\\x", pvAbsolute, "Absolute paths not allowed", ""},
        {"C:boot.ini", pvAbsolute, "Absolute paths not allowed", ""},
        {"/C:boot.ini", pvAbsolute, "Absolute paths not allowed", ""},
        {"\\c:\\x", pvAbsolute, "Absolute paths not allowed", ""},
        {"x:", pvAbsolute, "Absolute paths not allowed", ""},
        {"a:b", pvAbsolute, "Absolute paths not allowed", ""},
        {"ab:", pvInvalidChars, "Invalid characters in path", ""},
        // Traversal, empty and "." components.
        {"../x", pvTraversal, "Path traversal detected", ""},
        {"a/../b", pvTraversal, "Path traversal detected", ""},
        {"a\\..\\b", pvTraversal, "Path traversal detected", ""},
        {"a..b", pvTraversal, "Path traversal detected", ""},
        {"file..txt", pvTraversal, "Path traversal detected", ""},
        {"a/...b", pvTraversal, "Path traversal detected", ""},
        {"..", pvTraversal, "Path traversal detected", ""},
        {"a//b", pvTraversal, "Path traversal detected", ""},
        {"a\\/b", pvTraversal, "Path traversal detected", ""},
        {".", pvTraversal, "Path traversal detected", ""},
        {"./a", pvTraversal, "Path traversal detected", ""},
        {".\\a", pvTraversal, "Path traversal detected", ""},
        {"a/./b", pvTraversal, "Path traversal detected", ""},
        {"a/.", pvTraversal, "Path traversal detected", ""},
        {"a/..", pvTraversal, "Path traversal detected", ""},
        {"../a$b", pvTraversal, "Path traversal detected", ""},
        // Dots at the edge of a component are ordinary characters.
        {".hidden", pvOK, ok, "/srv/tftp/.hidden"},
        {"dir/.hidden", pvOK, ok, "/srv/tftp/dir/.hidden"},
        {"a/.profile", pvOK, ok, "/srv/tftp/a/.profile"},
        {"dir./f", pvOK, ok, "/srv/tftp/dir./f"},
        {"name./x", pvOK, ok, "/srv/tftp/name./x"},
        {".a.b.", pvOK, ok, "/srv/tftp/.a.b."},
        // Separators are normalised; trailing ones vanish.
        {"boot/pxelinux.0", pvOK, ok, "/srv/tftp/boot/pxelinux.0"},
        {"dir/sub/", pvOK, ok, "/srv/tftp/dir/sub"},
        {"dir\\sub\\file.bin", pvOK, ok, "/srv/tftp/dir/sub/file.bin"},
        {"dir/sub\\\\", pvTraversal, "Path traversal detected", ""},
        // Refused characters, from the file-name and the shell sets.
        {"a$b", pvInvalidChars, "Invalid characters in path", ""},
        {"a;b", pvInvalidChars, "Invalid characters in path", ""},
        {"a`b", pvInvalidChars, "Invalid characters in path", ""},
        {"a'b", pvInvalidChars, "Invalid characters in path", ""},
        {"a&b", pvInvalidChars, "Invalid characters in path", ""},
        {"a|b", pvInvalidChars, "Invalid characters in path", ""},
        {"a*b", pvInvalidChars, "Invalid characters in path", ""},
        {"a?b", pvInvalidChars, "Invalid characters in path", ""},
        {"a<b", pvInvalidChars, "Invalid characters in path", ""},
        {"a>b", pvInvalidChars, "Invalid characters in path", ""},
        {"a\"b", pvInvalidChars, "Invalid characters in path", ""},
        {"dir/a:b", pvInvalidChars, "Invalid characters in path", ""},
        {"a\tb", pvInvalidChars, "Invalid characters in path", ""},
        {"a\nb", pvInvalidChars, "Invalid characters in path", ""},
        {"a\037b", pvInvalidChars, "Invalid characters in path", ""},
        {"a\x01", pvInvalidChars, "Invalid characters in path", ""},
        {"ab ", pvOK, ok, "/srv/tftp/ab "}, // trailing blanks only matter for the emptiness test
        {" ab", pvOK, ok, "/srv/tftp/ ab"},
        {"a b", pvOK, ok, "/srv/tftp/a b"},
        {"a#b", pvOK, ok, "/srv/tftp/a#b"},
        {"a%b", pvOK, ok, "/srv/tftp/a%b"},
        {"a~b", pvOK, ok, "/srv/tftp/a~b"},
        {"~", pvOK, ok, "/srv/tftp/~"},
        {"~/x", pvOK, ok, "/srv/tftp/~/x"},
        {"!(x)+,-=@[]{}^", pvOK, ok, "/srv/tftp/!(x)+,-=@[]{}^"},
        {"a\177b", pvOK, ok, "/srv/tftp/a\177b"},
        {"caf\xC3\xA9/\xFF\x80.bin", pvOK, ok, "/srv/tftp/caf\xC3\xA9/\xFF\x80.bin"},
        // Length, depth and component limits.
        {NameOfLength(4096), pvOK, ok, "/srv/tftp/" + NameOfLength(4096)},
        {NameOfLength(4097), pvTooLong, "Path too long", ""},
        {"/" + NameOfLength(4096), pvTooLong, "Path too long", ""},
        {Components(20, 1), pvOK, ok, "/srv/tftp/" + Components(20, 1)},
        {Components(21, 1), pvTooLong, "Path too deep", ""},
        {Components(20, 1) + "/", pvOK, ok, "/srv/tftp/" + Components(20, 1)},
        {Components(20, 1) + "/" + std::string(256, 'z'), pvTooLong, "Path too deep", ""},
        {Components(21, 1) + "/a$b", pvInvalidChars, "Invalid characters in path", ""},
        {std::string(255, 'c'), pvOK, ok, "/srv/tftp/" + std::string(255, 'c')},
        {std::string(256, 'c'), pvTooLong, "Path component too long", ""},
        {"d/" + std::string(256, 'c') + "/e", pvTooLong, "Path component too long", ""},
    };
    // Every row runs under its own trace, so one failing row does not hide the others.
    for (const auto& c : cases)
        CheckValidation(Root, c);
}

// A root ending in a separator of either kind gets no extra one, while the name's own backslashes
// are still turned into "/". A lone "/" root gives "/boot/pxelinux.0" and not "//boot/...".
TEST(PathValidation, RootSeparatorIsNeverDoubled) {
    struct Case {
        std::string root;
        std::string resolved;
    } cases[] = {
        {"/srv/tftp", "/srv/tftp/boot/pxelinux.0"},    {"/srv/tftp/", "/srv/tftp/boot/pxelinux.0"},
        {"/srv/tftp\\", "/srv/tftp\\boot/pxelinux.0"}, {"tftp", "tftp/boot/pxelinux.0"},
        {"~/tftp", "~/tftp/boot/pxelinux.0"},          {"/", "/boot/pxelinux.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.root);
        // The root text is joined as given, with no expansion of "~" or relative roots; expansion
        // only matters for containment.
        CheckValidation(c.root, {"boot/pxelinux.0", pvOK, "", c.resolved});
    }
}

// Separators of either kind are never refused characters; only their arrangement matters.
TEST(PathParts, SinglePurposeChecks) {
    struct Case {
        std::string path;
        bool absolute;
        bool traversal;
        bool invalid;
    } cases[] = {
        {"", false, false, false},     {"a", false, false, false},        {"/", true, false, false},
        {"\\", true, false, false},    {"C:", true, false, true},         {":", false, false, true},
        {"a:", true, false, true},     {"..", false, true, false},        {".", false, true, false},
        {"a\\.", false, true, false},  {".\\", false, true, false},       {"a.", false, false, false},
        {".a", false, false, false},   {"a/b\\c", false, false, false},   {"a\\\\b", false, true, false},
        {"$HOME", false, false, true}, {"\x80\xFF", false, false, false},
    };
    // The three predicates are judged independently of one another, so one path can trip several:
    // "C:" counts as absolute and also as invalid, because the colon is a refused byte.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.path));
        EXPECT_EQ(TPathUtils::IsAbsolutePath(c.path), c.absolute);
        EXPECT_EQ(TPathUtils::ContainsTraversal(c.path), c.traversal);
        EXPECT_EQ(TPathUtils::ContainsInvalidChars(c.path), c.invalid);
    }
    // The s suffix keeps the NUL inside the string's length; a plain literal would stop at it.
    EXPECT_TRUE(TPathUtils::ContainsNullByte("\0"s));
    EXPECT_TRUE(TPathUtils::ContainsNullByte("ab\0"s));
    EXPECT_FALSE(TPathUtils::ContainsNullByte("ab"));
}

// Walks all 256 byte values between two ordinary letters, so both the refused set and everything
// outside it are pinned down.
TEST(PathParts, EveryRefusedByteAndNoOther) {
    const std::string refused = "\"$&'*:;<>?`|";
    for (int byte = 0; byte <= 255; ++byte) {
        SCOPED_TRACE(byte);
        // Bytes from 0x80 up become negative chars, but find compares chars, so they are still
        // tested against the refused set correctly; byte 0 is appended as a char, which gives the
        // three-byte string "x\0y".
        const char c = static_cast<char>(byte);
        const bool expected = (byte < 0x20 || refused.find(c) != std::string::npos) && c != '/' && c != '\\';
        EXPECT_EQ(TPathUtils::ContainsInvalidChars(std::string("x") + c + "y"), expected);
    }
}

// Normalising turns backslashes into "/" and strips leading and trailing separators, but it keeps
// doubled inner separators ("a//b") and blanks, because ValidatePath judges those separately.
TEST(PathParts, NormalizeAndCombine) {
    struct NormalizeCase {
        std::string path;
        std::string normalized;
    } normalizeCases[] = {
        {"a\\b\\c", "a/b/c"}, {"//a/b//", "a/b"}, {"\\/\\", ""}, {"", ""}, {"a//b", "a//b"}, {" a/ ", " a/ "},
    };
    for (const auto& c : normalizeCases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(TPathUtils::NormalizePath(c.path), c.normalized);
    }
    // An empty root still yields a leading "/", and an empty relative part leaves only the root
    // plus one separator.
    struct CombineCase {
        std::string root;
        std::string rel;
        std::string combined;
    } combineCases[] = {
        {"/srv", "a", "/srv/a"}, {"/srv/", "a", "/srv/a"}, {"C:\\tftp\\", "a", "C:\\tftp\\a"},
        {"", "a", "/a"},         {"/srv", "", "/srv/"},
    };
    for (const auto& c : combineCases) {
        SCOPED_TRACE(c.root);
        EXPECT_EQ(TPathUtils::CombinePath(c.root, c.rel), c.combined);
    }
}

// Expansion works on text alone, with "/work" as the working directory and "/home/u" as home. A
// relative path is prefixed with the working directory, and "~" expands only as a whole first
// component. "." and ".." are folded, with ".." at the top staying at "/". Repeated separators
// collapse, and a trailing separator survives.
TEST(PathContainment, LexicalExpansion) {
    struct Case {
        std::string path;
        std::string expanded;
    } cases[] = {
        {"/srv/tftp/", "/srv/tftp/"},
        {"/srv/tftp", "/srv/tftp"},
        {"a/b", "/work/a/b"},
        {"", "/work"},
        {"~", "/home/u"},
        {"~/", "/home/u/"},
        {"~/x", "/home/u/x"},
        {"~\\x", "/home/u/x"},
        {"~x", "/work/~x"},
        {"a/~/x", "/work/a/~/x"},
        {"/a/./b/../c", "/a/c"},
        {"/../../x", "/x"},
        {"../..", "/"},
        {"/srv/tftp/../", "/srv/"},
        {"a\\b\\", "/work/a/b/"},
        {"//a///b", "/a/b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(TPathUtils::ExpandPath(c.path, "/work", "/home/u"), c.expanded);
    }
}

// Both sides are expanded before comparing, so the relative root "tftp" contains "/work/tftp/a"
// but not "/other/tftp/a". The comparison is whole components and byte-exact.
TEST(PathContainment, ResolvedPathMustStayBelowTheRoot) {
    struct Case {
        std::string root;
        std::string resolved;
        bool within;
    } cases[] = {
        {"/srv/tftp", "/srv/tftp/a", true},
        {"/srv/tftp/", "/srv/tftp/a/b", true},
        {"/srv/tftp", "/srv/tftpx/a", false}, // a sibling sharing the root's text as prefix
        {"/srv/tftp", "/srv/tftp/../etc/passwd", false},
        {"/srv/tftp", "/srv/tftp/a/../../tftp/b", true},
        {"tftp", "tftp/a", true},
        {"tftp", "/work/tftp/a", true},
        {"tftp", "/other/tftp/a", false},
        {"~", "~/a", true},
        {"~", "/home/u/a", true},
        {"/srv/../tftp", "/srv/../tftp/a", true},
        {"/srv/tftp", "/SRV/tftp/a", false}, // byte-exact comparison
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.root + " | " + c.resolved);
        EXPECT_EQ(TPathUtils::IsWithinRoot(c.root, c.resolved, "/work", "/home/u"), c.within);
    }
}

// The root is expanded once for all requests; a name is then joined to its text as given, and the
// expanded root is what that join must stay below, whatever shape the root was written in.
TEST(PathContainment, ServedRootExpandedOnceInEveryShape) {
    // Expanded always ends in "/", so a prefix test on it cannot match a sibling directory that
    // shares the root's text.
    struct Case {
        std::string root;
        std::string expanded;
        std::string resolved; // of the name "a\\b.bin"
    } cases[] = {
        {"/srv/tftp", "/srv/tftp/", "/srv/tftp/a/b.bin"},
        {"/srv/tftp/", "/srv/tftp/", "/srv/tftp/a/b.bin"},
        {"/srv/tftp//", "/srv/tftp/", "/srv/tftp//a/b.bin"},
        {"/srv/x/../tftp", "/srv/tftp/", "/srv/x/../tftp/a/b.bin"},
        {"/srv/tftp/..", "/srv/", "/srv/tftp/../a/b.bin"},
        {"/srv/./tftp/.", "/srv/tftp/", "/srv/./tftp/./a/b.bin"},
        {"/", "/", "/a/b.bin"},
        {"/..", "/", "/../a/b.bin"},
        {"tftp", "/work/tftp/", "tftp/a/b.bin"},
        {"..", "/", "../a/b.bin"},
        {"~", "/home/u/", "~/a/b.bin"},
        {"~/tftp/", "/home/u/tftp/", "~/tftp/a/b.bin"},
        {"~x", "/work/~x/", "~x/a/b.bin"},
        {"C:\\tftp\\", "/work/C:/tftp/", "C:\\tftp\\a/b.bin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.root);
        // The root is expanded once here, in the constructor; each validation below reuses it.
        const TServedRoot root(c.root, "/work", "/home/u");
        EXPECT_EQ(root.Text(), c.root);
        EXPECT_EQ(root.Expanded(), c.expanded);
        std::string resolved;
        std::string message;
        // The name's backslash is normalised, but the root's text is kept verbatim, which is why
        // "/srv/tftp//" yields "//a" in the result.
        ASSERT_EQ(TPathUtils::ValidatePath(root, "a\\b.bin", resolved, message), pvOK) << message;
        EXPECT_EQ(resolved, c.resolved);
        // Re-expanding the resolved text must land strictly inside the root, e.g.
        // "/srv/tftp/../a/b.bin" becomes "/srv/a/b.bin", which lies under the expanded root
        // "/srv/".
        const std::string expanded = TPathUtils::ExpandPath(resolved, "/work", "/home/u");
        EXPECT_TRUE(expanded.starts_with(c.expanded) && expanded.size() > c.expanded.size()) << expanded;
        // Names that must never come out from under any root.
        for (const std::string name : {"../x", "a/../../x", "/..", "a//b", "./a", "a/.", "\\\\host\\x", "C:x"}) {
            SCOPED_TRACE(testing::PrintToString(name));
            EXPECT_NE(TPathUtils::ValidatePath(root, name, resolved, message), pvOK);
            EXPECT_EQ(resolved, "");
        }
    }
}

// A property test that checks containment across many generated names and varied roots, instead of
// hand-written cases.
TEST(PathContainment, EveryAcceptedNameLiesBelowTheRoot) {
    // Names built mostly from the characters that carry meaning for paths, so that many of them
    // come close to the rules without breaking them.
    const std::string alphabet = "ab./\\~ :$\x80\xC3";
    const std::string roots[] = {"/srv/tftp", "/srv/tftp/", "relative/root",  ".", "..",
                                 "~",         "~/tftp",     "/srv/a/../tftp", "/"};
    // The real working and home directories are used here, so the expansion matches what the roots
    // containing "." and "~" mean on this machine.
    const std::string cwd = TPathUtils::CurrentDirectory();
    const std::string home = TPathUtils::HomeDirectory();
    // A fixed seed makes every run produce the same names, so a failure can be reproduced.
    std::mt19937 random(20240611);
    std::uniform_int_distribution<std::size_t> lengthOf(1, 14);
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::size_t accepted = 0;
    // 40000 names, each tried against the nine roots.
    for (int i = 0; i < 40000; ++i) {
        std::string name(lengthOf(random), ' ');
        for (char& c : name)
            c = alphabet[pick(random)];
        for (const std::string& root : roots) {
            std::string resolved;
            std::string message;
            if (TPathUtils::ValidatePath(root, name, resolved, message) != pvOK)
                continue;
            ++accepted;
            // Combining with an empty name appends a separator to the root, so "/srv/tftp" is
            // compared as "/srv/tftp/" and "/srv/tftpx" cannot pass the prefix test.
            const std::string expandedRoot =
                TPathUtils::ExpandPath(TPathUtils::CombinePath(root, ""), cwd, home);
            const std::string expanded = TPathUtils::ExpandPath(resolved, cwd, home);
            // Strictly below: an accepted name never stands for the root itself.
            if (!expanded.starts_with(expandedRoot) || expanded.size() <= expandedRoot.size() ||
                resolved != TPathUtils::CombinePath(root, TPathUtils::NormalizePath(name))) {
                ADD_FAILURE() << testing::PrintToString(name) << " under " << root << " resolved to "
                              << resolved;
                // Stops at the first bad name, so a broken rule reports one example instead of
                // thousands.
                return;
            }
        }
    }
    // The generator must actually reach the accepting side often enough to mean something.
    EXPECT_GT(accepted, 10000u);
}
