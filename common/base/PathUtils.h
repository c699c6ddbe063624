#pragma once
// Lexical validation of the file names that TFTP clients request, against the served root directory.
// Only the text of a name is examined: the file system is never consulted and no symbolic link is
// followed (where links lead is the business of common/base/RootDirectory.h, which every open goes
// through). Names are byte strings; bytes from 0x80 up pass through untouched.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarnvale {

enum TPathValidationResult : std::uint8_t {
    pvOK,
    pvEmpty,
    pvTraversal,
    pvAbsolute,
    pvInvalidChars,
    pvTooLong, // the whole name, the depth or one component
    pvOutsideRoot,
    pvNullByte,
};

// The served root as every request is measured against it: expanded once, when the server starts
// (and opens the root), not once per requested name. The working and home directories are read
// then, and only when the root's text needs them.
class TServedRoot {
public:
    TServedRoot() : TServedRoot("") {}
    explicit TServedRoot(std::string_view rootDir);
    TServedRoot(std::string_view rootDir, std::string_view currentDir, std::string_view homeDir);

    const std::string& Text() const { return text_; }
    // With its trailing separator, as a path below it begins.
    const std::string& Expanded() const { return expanded_; }
    const std::string& CurrentDir() const { return currentDir_; }
    const std::string& HomeDir() const { return homeDir_; }

private:
    std::string text_;
    std::string currentDir_;
    std::string homeDir_;
    std::string expanded_;
};

class TPathUtils {
public:
    TPathUtils() = delete;

    static constexpr std::size_t MaxPathLength = 4096;
    static constexpr std::size_t MaxPathDepth = 20;
    static constexpr std::size_t MaxComponentLength = 255;

    // On pvOK, resolvedPath is the root joined with the normalised name and errorMessage is empty;
    // otherwise resolvedPath is empty and errorMessage holds a fixed English text.
    static TPathValidationResult ValidatePath(std::string_view rootDir, std::string_view requestedPath,
                                              std::string& resolvedPath, std::string& errorMessage);
    static TPathValidationResult ValidatePath(const TServedRoot& root, std::string_view requestedPath,
                                              std::string& resolvedPath, std::string& errorMessage);

    // The name without the one leading "/" or "\" by which a client names a file from the root.
    static std::string_view WithoutRootSeparator(std::string_view path);
    static bool ContainsNullByte(std::string_view path);
    // A leading separator, a drive letter form ("C:", "C:x") or a network share ("\\host").
    static bool IsAbsolutePath(std::string_view path);
    // Any "..", an empty component, or a "." component.
    static bool ContainsTraversal(std::string_view path);
    // Backslashes become slashes; leading and trailing slashes are removed.
    static std::string NormalizePath(std::string_view path);
    // Control bytes and the characters that are unsafe in file names or in shell commands.
    static bool ContainsInvalidChars(std::string_view path);
    // The root, a "/" unless the root already ends in a separator, then the relative path.
    static std::string CombinePath(std::string_view rootDir, std::string_view relPath);

    // An absolute, normalised form of path, purely by text: a leading "~" alone or before a
    // separator stands for homeDir, a relative path is taken against currentDir, "\" counts as "/",
    // "." segments vanish and ".." removes the segment before it. A trailing separator is kept.
    static std::string ExpandPath(std::string_view path, std::string_view currentDir,
                                  std::string_view homeDir);
    // Whether the expanded resolvedPath begins with the expanded root (with its trailing separator).
    static bool IsWithinRoot(std::string_view rootDir, std::string_view resolvedPath,
                             std::string_view currentDir, std::string_view homeDir);

    // The process's working directory, or "/" when it cannot be determined.
    static std::string CurrentDirectory();
    // $HOME, else the password database's entry for the user, else "/".
    static std::string HomeDirectory();
};

} // namespace tarnvale
