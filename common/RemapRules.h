#pragma once
// Rules that rewrite requested names before they are validated, in the map-file format operators
// already keep for other TFTP servers: one rule a line, "#" starts a comment, and each rule is an
// operation string, a POSIX extended regular expression and (for rewriting rules) a replacement.
//
//   operations  r replace the first match     g replace every match    i ignore case
//               e end after this rule if it matched                      s start over if it matched
//               a refuse the request if it matched                       G downloads only  P uploads only
//   replacement \0-\9 the match and its groups, \i the client's address, \x the client's IPv4 address
//               as eight hex digits, "\\" a backslash, "\ " a space (any other escaped byte stands for
//               itself, as the format has it)
//
// In the expression and the replacement a backslash keeps the byte after it from ending the field, so
// "\ " and "\#" belong to it.
//
// Parsing and rewriting are pure: the rules hold nothing but their compiled expressions, which any
// number of threads may match at once.

#include <regex.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tarnvale {

// Owns one compiled expression.
class TCompiledRegex {
public:
    TCompiledRegex() = default;
    TCompiledRegex(const TCompiledRegex&) = delete;
    TCompiledRegex& operator=(const TCompiledRegex&) = delete;
    ~TCompiledRegex();

    // False with the library's reason in error.
    bool Compile(const std::string& pattern, int flags, std::string& error);
    const regex_t* Get() const { return compiled_ ? &regex_ : nullptr; }
    std::size_t GroupCount() const { return compiled_ ? regex_.re_nsub : 0; }

private:
    regex_t regex_{};
    bool compiled_ = false;
};

enum class TRemapParseError : std::uint8_t {
    None,
    UnknownOperation, // Detail: the letter
    MissingExpression,
    MissingReplacement,
    BadExpression,    // Detail: the library's reason
    MissingGroup,     // Group: the group named
    UnfinishedEscape,
    NulByte,
};

struct TRemapParseFailure {
    TRemapParseError Error = TRemapParseError::None;
    std::int32_t Line = 0;
    std::string Detail;
    std::int32_t Group = 0;
};

// Who asks, as far as the rules can tell.
struct TRemapClient {
    std::string_view Address; // as the endpoint reports it
    bool Upload = false;
};

enum class TRemapOutcome : std::uint8_t {
    Rewritten,    // Name holds the result (possibly unchanged)
    Refused,      // an "a" rule matched; Line names it
    TooManySteps, // the rules kept restarting or matching beyond the bound
    TooLong,      // the name grew beyond MaxRemappedLength
};

struct TRemapResult {
    TRemapOutcome Outcome = TRemapOutcome::Rewritten;
    std::string Name;
    std::int32_t Line = 0;
};

class TRemapRules {
public:
    // Rules that matched, per request, before the request is refused: a file of rules that restart
    // each other must not hold a request forever.
    static constexpr int MaxRuleMatches = 256;
    // Longer than any name the validator accepts; bounds what "g" rules can build.
    static constexpr std::size_t MaxRemappedLength = 16384;

    TRemapRules();
    ~TRemapRules();
    TRemapRules(const TRemapRules&) = delete;
    TRemapRules& operator=(const TRemapRules&) = delete;

    // Parses a whole file's text. On failure returns null and says where and why.
    static std::unique_ptr<TRemapRules> Parse(std::string_view text, TRemapParseFailure& failure);

    std::size_t Count() const;
    TRemapResult Apply(std::string_view name, const TRemapClient& client) const;

private:
    struct TRule;
    std::vector<std::unique_ptr<TRule>> rules_;
};

// The English text of a parse failure, looked up in the catalogue; fileName names the file.
std::string RemapFailureText(const std::string& fileName, const TRemapParseFailure& failure);

// Reads and parses a rules file. On failure returns null with the translated reason in error.
std::unique_ptr<TRemapRules> LoadRemapFile(const std::string& path, std::string& error);

// \x of the format: an IPv4 address (also one mapped into IPv6) as eight upper-case hex digits; an
// IPv6 address as thirty-two; the text itself when it is no address.
std::string RemapHexAddress(std::string_view address);

} // namespace tarnvale
