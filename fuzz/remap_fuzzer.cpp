// Feeds arbitrary rules files and names to the remap rules. The input is a rules text, a NUL, and
// names one a line; the first byte of the names picks the client (IPv4 or IPv6) and the direction.
// Parsing must fail with a line inside the text or succeed; rewriting must end within its bounds,
// and whatever name it produces is then refused or kept beneath the root by the path validator.

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/RemapRules.h"
#include "common/base/PathUtils.h"
#include "fuzz/FuzzCheck.h"

using namespace tarnvale;

namespace {

constexpr std::string_view Root = "/srv/tftp";
constexpr std::size_t MaxRulesText = 1024;

// Bounded repetitions nested in each other make the expression library build automata whose size is
// the product of the counts: the operator's own file may do that, but it only makes the fuzzer slow.
bool HasLargeRepetition(std::string_view rules) {
    if (std::count(rules.begin(), rules.end(), '{') > 2)
        return true;
    std::size_t digits = 0;
    for (const char c : rules) {
        digits = std::isdigit(static_cast<unsigned char>(c)) ? digits + 1 : 0;
        if (digits > 2)
            return true;
    }
    return false;
}

// A quantifier applied to a quantifier ("T++", "a*{2}") nests the expression library's repetitions
// again: a few dozen of them took more than 2 GiB. Like the counts above, that is the operator's own
// file to write; the fuzzer leaves it alone.
bool HasStackedQuantifier(std::string_view rules) {
    for (std::size_t i = 1; i < rules.size(); ++i)
        if (std::string_view("+*?}").find(rules[i - 1]) != std::string_view::npos &&
            std::string_view("+*{").find(rules[i]) != std::string_view::npos)
            return true;
    return false;
}

void CheckName(const TRemapRules& rules, std::string_view name, const TRemapClient& client) {
    const TRemapResult result = rules.Apply(name, client);
    switch (result.Outcome) {
    case TRemapOutcome::Rewritten: {
        FUZZ_CHECK(result.Name.size() <= TRemapRules::MaxRemappedLength);
        std::string resolved, message;
        if (TPathUtils::ValidatePath(Root, result.Name, resolved, message) == pvOK)
            FUZZ_CHECK(resolved.starts_with(TPathUtils::CombinePath(Root, "")) &&
                       TPathUtils::IsWithinRoot(Root, resolved, "/", "/root"));
        else
            FUZZ_CHECK(resolved.empty());
        break;
    }
    case TRemapOutcome::Refused:
        FUZZ_CHECK(result.Line >= 1);
        break;
    case TRemapOutcome::TooManySteps:
    case TRemapOutcome::TooLong:
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = fuzz::AsText(data, size);
    const std::size_t split = input.find('\0');
    const std::string_view rulesText = input.substr(0, split);
    std::string_view names = split == std::string_view::npos ? std::string_view() : input.substr(split + 1);
    if (rulesText.size() > MaxRulesText || HasLargeRepetition(rulesText) || HasStackedQuantifier(rulesText))
        return 0;

    TRemapParseFailure failure;
    const auto rules = TRemapRules::Parse(rulesText, failure);
    if (!rules) {
        FUZZ_CHECK(failure.Error != TRemapParseError::None);
        const auto lines = static_cast<std::int32_t>(std::count(rulesText.begin(), rulesText.end(), '\n')) + 1;
        FUZZ_CHECK(failure.Line >= 1 && failure.Line <= lines);
        FUZZ_CHECK(!RemapFailureText("rules", failure).empty());
        return 0;
    }
    FUZZ_CHECK(failure.Error == TRemapParseError::None);

    const std::uint8_t choice = names.empty() ? 0 : static_cast<std::uint8_t>(names.front());
    if (!names.empty())
        names.remove_prefix(1);
    const TRemapClient client{(choice & 1) ? std::string_view("fd00::15") : std::string_view("192.0.2.15"),
                              (choice & 2) != 0};
    for (int count = 0; !names.empty() && count < 8; ++count) {
        const std::size_t end = names.find('\n');
        CheckName(*rules, names.substr(0, std::min(end, std::size_t{512})), client);
        names.remove_prefix(end == std::string_view::npos ? names.size() : end + 1);
    }
    return 0;
}
