#include "common/base/PathUtils.h"

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "common/base/TextUtil.h"

namespace tarnvale {

namespace {

// Bytes that Windows refuses in file names; refused here too so that a served tree can be copied
// to any file system, and because several of them have meaning to globbing.
bool IsFileNameRefused(unsigned char c) {
    if (c <= 0x1F)
        return true;
    switch (c) {
    case '"':
    case '*':
    case ':':
    case '<':
    case '>':
    case '?':
    case '|':
        return true;
    default:
        return false;
    }
}

// Bytes that would change the meaning of a name pasted into a shell command by an operator's script.
bool IsShellRefused(unsigned char c) {
    switch (c) {
    case '"':
    case '$':
    case '&':
    case '\'':
    case ';':
    case '<':
    case '>':
    case '\\':
    case '`':
    case '|':
        return true;
    default:
        return false;
    }
}

bool IsSeparator(char c) {
    return c == '/' || c == '\\';
}

bool IsAllBlank(std::string_view text) {
    return TrimBlanks(text).empty();
}

std::string WithSlashes(std::string_view path) {
    std::string result(path);
    for (char& c : result) {
        if (c == '\\')
            c = '/';
    }
    return result;
}

std::string WithBackslashes(std::string_view path) {
    std::string result(path);
    for (char& c : result) {
        if (c == '/')
            c = '\\';
    }
    return result;
}

bool StandsForHome(std::string_view path) {
    return path == "~" || path.starts_with("~/");
}

// Checks the depth and the length of every non-empty component; returns the refusal text or
// nothing when the name is within the limits.
const char* CheckComponents(std::string_view normalized) {
    std::size_t depth = 0;
    std::size_t start = 0;
    while (start <= normalized.size()) {
        std::size_t end = normalized.find('/', start);
        if (end == std::string_view::npos)
            end = normalized.size();
        const std::size_t length = end - start;
        if (length > 0) {
            ++depth;
            // Depth first: a 21st component that is also too long is reported as too deep.
            if (depth > TPathUtils::MaxPathDepth)
                return "Path too deep";
            if (length > TPathUtils::MaxComponentLength)
                return "Path component too long";
        }
        start = end + 1;
    }
    return nullptr;
}

TPathValidationResult Refuse(TPathValidationResult result, const char* message, std::string& resolvedPath,
                             std::string& errorMessage) {
    resolvedPath.clear();
    errorMessage = message;
    return result;
}

} // namespace

TPathValidationResult TPathUtils::ValidatePath(std::string_view rootDir, std::string_view requestedPath,
                                               std::string& resolvedPath, std::string& errorMessage) {
    resolvedPath.clear();
    errorMessage.clear();
    // Trimming serves this test only: the later steps judge the name exactly as it arrived.
    if (IsAllBlank(requestedPath))
        return Refuse(pvEmpty, "Empty path", resolvedPath, errorMessage);
    if (ContainsNullByte(requestedPath))
        return Refuse(pvNullByte, "Null byte in path", resolvedPath, errorMessage);
    if (requestedPath.size() > MaxPathLength)
        return Refuse(pvTooLong, "Path too long", resolvedPath, errorMessage);
    // Network boot loaders (GRUB among them) name their files from the top of the server, as most TFTP
    // servers expect: one leading separator stands for the root directory. What follows it is judged
    // like any other name, so two separators (a network share), a drive letter or "/.." stay refused.
    const std::string_view name = WithoutRootSeparator(requestedPath);
    if (IsAllBlank(name))
        return Refuse(pvEmpty, "Empty path", resolvedPath, errorMessage);
    if (IsAbsolutePath(name))
        return Refuse(pvAbsolute, "Absolute paths not allowed", resolvedPath, errorMessage);
    if (ContainsTraversal(name))
        return Refuse(pvTraversal, "Path traversal detected", resolvedPath, errorMessage);

    const std::string normalized = NormalizePath(name);
    if (ContainsInvalidChars(normalized))
        return Refuse(pvInvalidChars, "Invalid characters in path", resolvedPath, errorMessage);
    if (const char* refusal = CheckComponents(normalized))
        return Refuse(pvTooLong, refusal, resolvedPath, errorMessage);

    std::string combined = CombinePath(rootDir, normalized);
    // The checks above should already make escaping impossible; this last test guards the result
    // itself, so that a flaw in them cannot hand out a path beyond the root.
    // The working and home directories matter only for a root that is relative or starts with "~";
    // an absolute root spares every request the system calls.
    const bool absoluteRoot = !rootDir.empty() && IsSeparator(rootDir.front());
    const bool homeRoot = !rootDir.empty() && rootDir.front() == '~';
    if (!IsWithinRoot(rootDir, combined, absoluteRoot ? std::string("/") : CurrentDirectory(),
                      homeRoot ? HomeDirectory() : std::string("/")))
        return Refuse(pvOutsideRoot, "Path resolves outside root directory", resolvedPath, errorMessage);
    resolvedPath = std::move(combined);
    return pvOK;
}

std::string_view TPathUtils::WithoutRootSeparator(std::string_view path) {
    if (!path.empty() && IsSeparator(path.front()))
        path.remove_prefix(1);
    return path;
}

bool TPathUtils::ContainsNullByte(std::string_view path) {
    return path.find('\0') != std::string_view::npos;
}

bool TPathUtils::IsAbsolutePath(std::string_view path) {
    if (path.empty())
        return false;
    if (IsSeparator(path[0]))
        return true;
    if (path.size() >= 2 && path[1] == ':')
        return true;
    return path.starts_with("\\\\");
}

bool TPathUtils::ContainsTraversal(std::string_view path) {
    const std::string copy = WithBackslashes(path);
    const std::string_view text = copy;
    if (text.find("..") != std::string_view::npos)
        return true;
    if (text.find("\\\\") != std::string_view::npos)
        return true;
    const bool mayHaveDotComponent = text == "." || text.find("\\.") != std::string_view::npos ||
                                     text.find(".\\") != std::string_view::npos;
    if (!mayHaveDotComponent)
        return false;
    return text == "." || text.find("\\.\\") != std::string_view::npos || text.starts_with(".\\") ||
           text.ends_with("\\.");
}

std::string TPathUtils::NormalizePath(std::string_view path) {
    const std::string slashed = WithSlashes(path);
    const std::size_t first = slashed.find_first_not_of('/');
    if (first == std::string::npos)
        return {};
    const std::size_t last = slashed.find_last_not_of('/');
    return slashed.substr(first, last - first + 1);
}

bool TPathUtils::ContainsInvalidChars(std::string_view path) {
    for (const char c : path) {
        if (IsSeparator(c))
            continue;
        const auto byte = static_cast<unsigned char>(c);
        if (IsFileNameRefused(byte) || IsShellRefused(byte))
            return true;
    }
    return false;
}

std::string TPathUtils::CombinePath(std::string_view rootDir, std::string_view relPath) {
    std::string result(rootDir);
    if (result.empty() || !IsSeparator(result.back()))
        result.push_back('/');
    result.append(relPath);
    return result;
}

std::string TPathUtils::ExpandPath(std::string_view path, std::string_view currentDir,
                                   std::string_view homeDir) {
    std::string full = WithSlashes(path);
    const bool trailingSeparator = full.ends_with('/');
    if (StandsForHome(full))
        full = WithSlashes(homeDir) + full.substr(1);
    if (!full.starts_with('/'))
        full = WithSlashes(currentDir) + "/" + full;

    std::vector<std::string_view> segments;
    const std::string_view text = full;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('/', start);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view segment = text.substr(start, end - start);
        if (segment == "..") {
            if (!segments.empty())
                segments.pop_back();
        } else if (!segment.empty() && segment != ".") {
            segments.push_back(segment);
        }
        start = end + 1;
    }

    std::string result;
    for (const std::string_view segment : segments) {
        result.push_back('/');
        result.append(segment);
    }
    if (result.empty() || trailingSeparator)
        result.push_back('/');
    return result;
}

bool TPathUtils::IsWithinRoot(std::string_view rootDir, std::string_view resolvedPath,
                              std::string_view currentDir, std::string_view homeDir) {
    const std::string root = ExpandPath(CombinePath(rootDir, ""), currentDir, homeDir);
    const std::string resolved = ExpandPath(resolvedPath, currentDir, homeDir);
    return resolved.starts_with(root);
}

std::string TPathUtils::CurrentDirectory() {
    std::vector<char> buffer(4096);
    while (buffer.size() <= (1u << 20)) {
        if (getcwd(buffer.data(), buffer.size()) != nullptr)
            return std::string(buffer.data());
        if (errno != ERANGE)
            break;
        buffer.resize(buffer.size() * 2);
    }
    return "/";
}

std::string TPathUtils::HomeDirectory() {
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0')
        return home;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && *found->pw_dir != '\0')
        return found->pw_dir;
    return "/";
}

} // namespace tarnvale
