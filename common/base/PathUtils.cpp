#include "common/base/PathUtils.h"

#include <algorithm>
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

// Backslashes become slashes; leading and trailing separators are left out.
void AppendNormalized(std::string& out, std::string_view path) {
    while (!path.empty() && IsSeparator(path.front()))
        path.remove_prefix(1);
    while (!path.empty() && IsSeparator(path.back()))
        path.remove_suffix(1);
    const std::size_t start = out.size();
    out.append(path);
    std::replace(out.begin() + static_cast<std::ptrdiff_t>(start), out.end(), '\\', '/');
}

// Hands each "/"-separated segment of path to visit in order, empty ones included, until visit
// returns false; false when it did.
template <typename Visit>
bool ForEachSegment(std::string_view path, Visit visit) {
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        if (!visit(path.substr(start, end - start)))
            return false;
        start = end + 1;
    }
    return true;
}

// Segments that expansion keeps as they are: none empty, "." or "..", no backslash.
bool IsPlainRelative(std::string_view path) {
    if (path.empty() || path.find('\\') != std::string_view::npos)
        return false;
    return ForEachSegment(path, [](std::string_view segment) {
        return !segment.empty() && segment != "." && segment != "..";
    });
}

// The root joined with a name of plain segments expands to the expanded root followed by those
// segments, which lies strictly below the root: no expansion is needed. Any other name is
// expanded in full, against the directories the root was expanded with.
bool IsWithinServedRoot(const TServedRoot& root, std::string_view combined, std::string_view normalized) {
    if (IsPlainRelative(normalized))
        return true;
    return TPathUtils::ExpandPath(combined, root.CurrentDir(), root.HomeDir()).starts_with(root.Expanded());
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
    return ValidatePath(TServedRoot(rootDir), requestedPath, resolvedPath, errorMessage);
}

TPathValidationResult TPathUtils::ValidatePath(const TServedRoot& root, std::string_view requestedPath,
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

    // The root joined with the normalised name, built in place: the name's part of it is the
    // normalised name that the remaining checks judge.
    std::string combined;
    combined.reserve(root.Text().size() + 1 + name.size());
    combined.append(root.Text());
    if (combined.empty() || !IsSeparator(combined.back()))
        combined.push_back('/'); // as CombinePath joins them
    const std::size_t nameStart = combined.size();
    AppendNormalized(combined, name);
    const std::string_view normalized = std::string_view(combined).substr(nameStart);
    if (ContainsInvalidChars(normalized))
        return Refuse(pvInvalidChars, "Invalid characters in path", resolvedPath, errorMessage);
    if (const char* refusal = CheckComponents(normalized))
        return Refuse(pvTooLong, refusal, resolvedPath, errorMessage);

    // The checks above should already make escaping impossible; this last test guards the result
    // itself, so that a flaw in them cannot hand out a path beyond the root.
    if (!IsWithinServedRoot(root, combined, normalized))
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
    if (path.find("..") != std::string_view::npos)
        return true;
    // "/" and "\" count alike: two separators in a row make an empty component, and a "." between
    // separators (or the name's ends) is a "." component.
    for (std::size_t i = 0; i < path.size(); ++i) {
        const bool nextIsEnd = i + 1 == path.size();
        if (IsSeparator(path[i]) && !nextIsEnd && IsSeparator(path[i + 1]))
            return true;
        if (path[i] == '.' && (i == 0 || IsSeparator(path[i - 1])) && (nextIsEnd || IsSeparator(path[i + 1])))
            return true;
    }
    return false;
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
    std::string result;
    result.reserve(rootDir.size() + 1 + relPath.size());
    result.append(rootDir);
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
    ForEachSegment(full, [&](std::string_view segment) {
        if (segment == "..") {
            if (!segments.empty())
                segments.pop_back();
        } else if (!segment.empty() && segment != ".") {
            segments.push_back(segment);
        }
        return true;
    });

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

TServedRoot::TServedRoot(std::string_view rootDir)
    : TServedRoot(rootDir,
                  // The working and home directories matter only for a root that is relative or starts
                  // with "~"; an absolute root spares the system calls.
                  !rootDir.empty() && IsSeparator(rootDir.front()) ? std::string("/")
                                                                   : TPathUtils::CurrentDirectory(),
                  !rootDir.empty() && rootDir.front() == '~' ? TPathUtils::HomeDirectory() : std::string("/")) {}

TServedRoot::TServedRoot(std::string_view rootDir, std::string_view currentDir, std::string_view homeDir)
    : text_(rootDir), currentDir_(currentDir), homeDir_(homeDir),
      expanded_(TPathUtils::ExpandPath(TPathUtils::CombinePath(rootDir, ""), currentDir, homeDir)) {}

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
