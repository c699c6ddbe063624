// Feeds arbitrary requested names to the path validator against a few fixed roots. For every name it
// accepts, the resolved path must stay below the root when expanded purely by text, carry no NUL,
// no "." or ".." component and no empty component after the root, and be exactly the root joined
// with the normalised name. For every name it refuses, no path may leak out.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/base/PathUtils.h"
#include "fuzz/FuzzCheck.h"

using namespace tarnvale;

namespace {

// Absolute with and without a trailing separator, relative, home-relative and one with a dot segment.
constexpr std::string_view Roots[] = {"/srv/tftp", "/srv/tftp/", "tftp-root", "~/tftp", "/srv/./tftp/"};

constexpr std::string_view CurrentDir = "/home/fuzz/work";
constexpr std::string_view HomeDir = "/home/fuzz";

const char* ExpectedMessage(TPathValidationResult result) {
    switch (result) {
    case pvEmpty:
        return "Empty path";
    case pvNullByte:
        return "Null byte in path";
    case pvAbsolute:
        return "Absolute paths not allowed";
    case pvTraversal:
        return "Path traversal detected";
    case pvInvalidChars:
        return "Invalid characters in path";
    case pvOutsideRoot:
        return "Path resolves outside root directory";
    default:
        return nullptr;
    }
}

void CheckAccepted(std::string_view root, std::string_view name, const std::string& resolved) {
    FUZZ_CHECK(name.size() <= TPathUtils::MaxPathLength);
    FUZZ_CHECK(resolved.find('\0') == std::string::npos);
    const std::string prefix = TPathUtils::CombinePath(root, "");
    FUZZ_CHECK(resolved.starts_with(prefix));
    FUZZ_CHECK(resolved == TPathUtils::CombinePath(root, TPathUtils::NormalizePath(name)));

    // Below the root: every component after it is a plain name.
    const std::string_view relative = std::string_view(resolved).substr(prefix.size());
    FUZZ_CHECK(!relative.empty());
    FUZZ_CHECK(relative.front() != '/' && relative.back() != '/');
    FUZZ_CHECK(relative.find('\\') == std::string_view::npos);
    std::size_t depth = 0;
    std::size_t start = 0;
    while (start <= relative.size()) {
        std::size_t end = relative.find('/', start);
        if (end == std::string_view::npos)
            end = relative.size();
        const std::string_view component = relative.substr(start, end - start);
        FUZZ_CHECK(!component.empty() && component != "." && component != "..");
        FUZZ_CHECK(component.size() <= TPathUtils::MaxComponentLength);
        FUZZ_CHECK(++depth <= TPathUtils::MaxPathDepth);
        start = end + 1;
    }
    FUZZ_CHECK(!TPathUtils::ContainsInvalidChars(relative));

    // Expanded by text, with any working and home directory, it still begins with the expanded root,
    // and adds exactly the relative components to it.
    const std::string_view dirs[][2] = {{CurrentDir, HomeDir}, {"/", "/"}, {"/a/b/c", "/root"}};
    for (const auto& dir : dirs) {
        FUZZ_CHECK(TPathUtils::IsWithinRoot(root, resolved, dir[0], dir[1]));
        const std::string expandedRoot = TPathUtils::ExpandPath(prefix, dir[0], dir[1]);
        const std::string expanded = TPathUtils::ExpandPath(resolved, dir[0], dir[1]);
        FUZZ_CHECK(expandedRoot.ends_with('/'));
        FUZZ_CHECK(expanded == expandedRoot + std::string(relative));
        FUZZ_CHECK(expanded.find("/../") == std::string::npos && expanded.find("/./") == std::string::npos);
    }
}

void CheckName(std::string_view root, std::string_view name) {
    std::string resolved = "stale";
    std::string message = "stale";
    const TPathValidationResult result = TPathUtils::ValidatePath(root, name, resolved, message);
    if (result == pvOK) {
        FUZZ_CHECK(message.empty());
        CheckAccepted(root, name, resolved);
        // What the guards promise on their own. One leading separator only says "from the root": the
        // rest of the name is never absolute.
        const std::string_view fromRoot = TPathUtils::WithoutRootSeparator(name);
        FUZZ_CHECK(!TPathUtils::ContainsNullByte(name) && !TPathUtils::IsAbsolutePath(fromRoot) &&
                   !TPathUtils::ContainsTraversal(name) && !TPathUtils::ContainsTraversal(fromRoot));
        return;
    }
    FUZZ_CHECK(resolved.empty());
    FUZZ_CHECK(!message.empty());
    if (const char* expected = ExpectedMessage(result))
        FUZZ_CHECK(message == expected);
    else
        FUZZ_CHECK(result == pvTooLong && (message == "Path too long" || message == "Path too deep" ||
                                           message == "Path component too long"));
    if (result == pvNullByte)
        FUZZ_CHECK(TPathUtils::ContainsNullByte(name));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view name = fuzz::AsText(data, size);
    for (const std::string_view root : Roots)
        CheckName(root, name);

    // The pieces on their own: texts that any of them produce stay consistent.
    const std::string normalized = TPathUtils::NormalizePath(name);
    FUZZ_CHECK(normalized.find('\\') == std::string::npos);
    FUZZ_CHECK(normalized.empty() || (normalized.front() != '/' && normalized.back() != '/'));
    const std::string expanded = TPathUtils::ExpandPath(name, CurrentDir, HomeDir);
    FUZZ_CHECK(expanded.starts_with('/'));
    FUZZ_CHECK(expanded.find("//") == std::string::npos);
    FUZZ_CHECK(TPathUtils::ExpandPath(expanded, "/elsewhere", "/other") == expanded);
    return 0;
}
