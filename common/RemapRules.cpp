/*
 * Loads and applies rules that rewrite a requested file name. LoadRemapFile reads a regular file
 * of at most 1 MiB and passes it to Parse. Parse splits each line into operation letters, a POSIX
 * extended expression and, for replacing rules, a replacement broken into pieces. Apply runs the
 * rules in order over the name: a matching rule may rewrite it, refuse it, end the run or restart
 * from the first rule, within caps on length and match count. RemapFailureText turns a failed
 * parse's line and error into a translated message.
 */
#include "common/RemapRules.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/base/FileSystem.h"
#include "common/base/Format.h"
#include "common/base/UniqueFd.h"
#include "lang/Lang.h"

namespace tarnvale {

// ---- Compiled expression ----

TCompiledRegex::~TCompiledRegex() {
    // compiled_ records whether regex_ holds a compiled expression, because regfree on one never
    // compiled or already freed is undefined.
    if (compiled_)
        ::regfree(&regex_);
}

bool TCompiledRegex::Compile(const std::string& pattern, int flags, std::string& error) {
    // Recompiling frees the previous expression first, so a failed compile leaves the object
    // uncompiled rather than still holding the old expression.
    if (compiled_) {
        ::regfree(&regex_);
        compiled_ = false;
    }
    const int status = ::regcomp(&regex_, pattern.c_str(), flags);
    if (status != 0) {
        char text[256];
        ::regerror(status, &regex_, text, sizeof text);
        error = text;
        return false;
    }
    compiled_ = true;
    return true;
}

// ---- Rules ----

namespace {

// Bits for the letters of a rule's first field. 'g' sets both rfReplace and rfGlobal, so a global
// rule always replaces.
enum TRuleFlag : std::uint16_t {
    rfReplace = 1 << 0,
    rfGlobal = 1 << 1,
    rfIgnoreCase = 1 << 2,
    rfEnd = 1 << 3,
    rfRestart = 1 << 4,
    rfRefuse = 1 << 5,
    rfDownloadsOnly = 1 << 6,
    rfUploadsOnly = 1 << 7,
};

// A piece of a replacement: literal text, a group of the match, or one of the client's values.
struct TPiece {
    enum Kind : std::uint8_t { Literal, Group, Address, HexAddress } Type = Literal;
    std::string Text;
    int Index = 0;
};

bool IsFieldSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// The next field of a line: bytes up to an unescaped space or "#"; a backslash and the byte after it
// are kept as they are (the expression or the replacement reads the escape). Empty at the line's end
// or its comment.
std::string_view NextField(std::string_view& line) {
    std::size_t start = 0;
    while (start < line.size() && IsFieldSpace(line[start]))
        ++start;
    std::size_t end = start;
    while (end < line.size() && !IsFieldSpace(line[end]) && line[end] != '#')
        end += line[end] == '\\' && end + 1 < line.size() ? 2 : 1;
    const std::string_view field = line.substr(start, end - start);
    // line is left just past the field. After a "#", every further call returns empty, because the
    // "#" itself is never consumed.
    line.remove_prefix(end);
    return field;
}

bool ParseOperations(std::string_view field, std::uint16_t& flags, std::string& unknown) {
    flags = 0;
    for (char letter : field) {
        switch (letter) {
        case 'r': flags |= rfReplace; break;
        case 'g': flags |= rfReplace | rfGlobal; break;
        case 'i': flags |= rfIgnoreCase; break;
        case 'e': flags |= rfEnd; break;
        case 's': flags |= rfRestart; break;
        case 'a': flags |= rfRefuse; break;
        case 'G': flags |= rfDownloadsOnly; break;
        case 'P': flags |= rfUploadsOnly; break;
        // The first unknown letter stops parsing and is handed back as one-character text for the
        // message. Repeated letters are harmless: "rr" is the same as "r".
        default:
            unknown.assign(1, letter);
            return false;
        }
    }
    return true;
}

// False with the failure filled in.
bool ParseReplacement(std::string_view field, std::size_t groups, std::vector<TPiece>& pieces,
                      TRemapParseFailure& failure) {
    // Consecutive literal bytes, escaped ones included, join into one Literal piece. A new piece
    // starts only after a group or address piece.
    auto literal = [&pieces]() -> std::string& {
        if (pieces.empty() || pieces.back().Type != TPiece::Literal)
            pieces.emplace_back();
        return pieces.back().Text;
    };
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] != '\\') {
            literal() += field[i];
            continue;
        }
        if (++i == field.size()) {
            failure.Error = TRemapParseError::UnfinishedEscape;
            return false;
        }
        const char escaped = field[i];
        if (escaped >= '0' && escaped <= '9') {
            const int index = escaped - '0';
            // groups is the expression's group count capped at 9, so "\0" (the whole match) is
            // always allowed. "\3" against "(a)(b)" fails with Group 3.
            if (static_cast<std::size_t>(index) > groups) {
                failure.Error = TRemapParseError::MissingGroup;
                failure.Group = index;
                return false;
            }
            pieces.push_back({TPiece::Group, {}, index});
        } else if (escaped == 'i') {
            pieces.push_back({TPiece::Address, {}, 0});
        } else if (escaped == 'x') {
            pieces.push_back({TPiece::HexAddress, {}, 0});
        } else {
            // Any other escaped byte stands for itself: "\n" gives the letter n, not a line end.
            literal() += escaped;
        }
    }
    return true;
}

// regmatch_t slots for regexec: the whole match plus groups 1 to 9. This is why Parse caps group
// references at MaxGroups - 1.
constexpr std::size_t MaxGroups = 10;

} // namespace

struct TRemapRules::TRule {
    std::uint16_t Flags = 0;
    std::int32_t Line = 0;
    TCompiledRegex Regex;
    std::vector<TPiece> Replacement;

    // G limits a rule to downloads and P to uploads, so a rule with both letters never applies.
    bool AppliesTo(const TRemapClient& client) const {
        if ((Flags & rfDownloadsOnly) && client.Upload)
            return false;
        if ((Flags & rfUploadsOnly) && !client.Upload)
            return false;
        return true;
    }

    void Expand(const char* subject, const regmatch_t* match, const TRemapClient& client, std::string& out) const {
        for (const TPiece& piece : Replacement) {
            switch (piece.Type) {
            case TPiece::Literal:
                out += piece.Text;
                break;
            case TPiece::Group:
                // A group that took no part in the match has rm_so -1 and adds nothing.
                if (match[piece.Index].rm_so >= 0)
                    out.append(subject + match[piece.Index].rm_so,
                               static_cast<std::size_t>(match[piece.Index].rm_eo - match[piece.Index].rm_so));
                break;
            case TPiece::Address:
                out += client.Address;
                break;
            case TPiece::HexAddress:
                out += RemapHexAddress(client.Address);
                break;
            }
        }
    }

    // Matches once (r) or every match left to right (g); true when anything matched. An empty match
    // moves on by one byte, so "g" over an expression that matches nothing ends.
    bool Rewrite(std::string& name, const TRemapClient& client) const {
        regmatch_t match[MaxGroups];
        std::string out;
        std::size_t offset = 0;
        bool matched = false;
        while (offset <= name.size()) {
            // REG_NOTBOL after the first pass keeps "^" from matching again at the start of the
            // remaining text.
            const int flags = offset > 0 ? REG_NOTBOL : 0;
            if (::regexec(Regex.Get(), name.c_str() + offset, MaxGroups, match, flags) != 0)
                break;
            matched = true;
            const char* subject = name.c_str() + offset;
            // Text before the match is copied unchanged. Without r the match is copied too, so a
            // rule such as "a" or "e" only tests for a match.
            out.append(subject, static_cast<std::size_t>(match[0].rm_so));
            if (Flags & rfReplace)
                Expand(subject, match, client, out);
            else
                out.append(subject + match[0].rm_so, static_cast<std::size_t>(match[0].rm_eo - match[0].rm_so));
            std::size_t next = offset + static_cast<std::size_t>(match[0].rm_eo);
            // Trace of "g" with "x*" over "ab": an empty match at 0 copies "a" and moves to 1.
            // Another empty match at 1 copies "b" and moves to 2. The empty match at 2 sets offset
            // 3, which ends the loop.
            if (match[0].rm_eo == match[0].rm_so) {
                if (next < name.size())
                    out += name[next];
                ++next;
            }
            offset = next;
            // Global rewriting also stops once the output passes MaxRemappedLength, so Apply's
            // length check catches a runaway expansion.
            if (!(Flags & rfGlobal) || out.size() > MaxRemappedLength)
                break;
        }
        if (!matched)
            return false;
        // The tail after the last match is kept. offset can be size()+1 after an empty match at
        // the end, hence the test.
        if (offset < name.size())
            out.append(name, offset, std::string::npos);
        name = std::move(out);
        return true;
    }
};

TRemapRules::TRemapRules() = default;
TRemapRules::~TRemapRules() = default;

std::size_t TRemapRules::Count() const {
    return rules_.size();
}

std::unique_ptr<TRemapRules> TRemapRules::Parse(std::string_view text, TRemapParseFailure& failure) {
    failure = {};
    auto rules = std::make_unique<TRemapRules>();
    std::int32_t lineNumber = 0;
    // Lines end at LF. A CR before it stays in the line, where NextField treats it as a space. A
    // last line without LF is still read.
    while (!text.empty()) {
        ++lineNumber;
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        // Set before every check so that any error names its line; the successful path clears
        // failure again at the end.
        failure.Line = lineNumber;
        // regcomp reads a NUL-terminated string, so a NUL would cut the expression short unseen;
        // such a line is refused instead.
        if (line.find('\0') != std::string_view::npos) {
            failure.Error = TRemapParseError::NulByte;
            return nullptr;
        }
        const std::string_view operations = NextField(line);
        if (operations.empty())
            continue; // blank or a comment
        auto rule = std::make_unique<TRule>();
        rule->Line = lineNumber;
        if (!ParseOperations(operations, rule->Flags, failure.Detail)) {
            failure.Error = TRemapParseError::UnknownOperation;
            return nullptr;
        }
        const std::string_view expression = NextField(line);
        if (expression.empty()) {
            failure.Error = TRemapParseError::MissingExpression;
            return nullptr;
        }
        const int compileFlags = REG_EXTENDED | ((rule->Flags & rfIgnoreCase) ? REG_ICASE : 0);
        if (!rule->Regex.Compile(std::string(expression), compileFlags, failure.Detail)) {
            failure.Error = TRemapParseError::BadExpression;
            return nullptr;
        }
        if (rule->Flags & rfReplace) {
            const std::string_view replacement = NextField(line);
            if (replacement.empty()) {
                failure.Error = TRemapParseError::MissingReplacement;
                return nullptr;
            }
            // An expression with 12 groups still lets the replacement name only \0 to \9, the
            // slots Rewrite fills.
            const std::size_t groups = std::min(rule->Regex.GroupCount(), MaxGroups - 1);
            if (!ParseReplacement(replacement, groups, rule->Replacement, failure))
                return nullptr;
        }
        // Whatever follows the fields (a trailing comment, mostly) is no part of the rule.
        rules->rules_.push_back(std::move(rule));
    }
    failure = {};
    return rules;
}

TRemapResult TRemapRules::Apply(std::string_view name, const TRemapClient& client) const {
    TRemapResult result;
    result.Name.assign(name);
    int matches = 0;
    // The index moves on when a rule does not apply or does not match. A matching rule moves it
    // on, restarts at 0 (s) or ends the run (e).
    for (std::size_t index = 0; index < rules_.size();) {
        const TRule& rule = *rules_[index];
        if (!rule.AppliesTo(client) || !rule.Rewrite(result.Name, client)) {
            ++index;
            continue;
        }
        // Line keeps the last rule that matched, so a refusal or the final name can be traced to
        // its rule.
        result.Line = rule.Line;
        if (rule.Flags & rfRefuse) {
            result.Outcome = TRemapOutcome::Refused;
            return result;
        }
        if (result.Name.size() > MaxRemappedLength) {
            result.Outcome = TRemapOutcome::TooLong;
            return result;
        }
        // Counting every match bounds an s rule that keeps matching its own output. The run ends
        // TooManySteps at the MaxRuleMatches-th match.
        if (++matches >= MaxRuleMatches) {
            result.Outcome = TRemapOutcome::TooManySteps;
            return result;
        }
        if (rule.Flags & rfEnd)
            break;
        index = (rule.Flags & rfRestart) ? 0 : index + 1;
    }
    return result;
}

std::string RemapHexAddress(std::string_view address) {
    const std::string text(address);
    unsigned char bytes[16];
    std::size_t length = 0;
    if (::inet_pton(AF_INET, text.c_str(), bytes) == 1) {
        length = 4;
    } else if (::inet_pton(AF_INET6, text.c_str(), bytes) == 1) {
        static constexpr unsigned char MappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        const bool mapped = std::equal(std::begin(MappedPrefix), std::end(MappedPrefix), bytes);
        if (mapped)
            std::copy(bytes + 12, bytes + 16, bytes);
        length = mapped ? 4 : 16;
    } else {
        return text;
    }
    static constexpr char Digits[] = "0123456789ABCDEF";
    std::string hex;
    for (std::size_t i = 0; i < length; ++i) {
        hex += Digits[bytes[i] >> 4];
        hex += Digits[bytes[i] & 0x0f];
    }
    return hex;
}

std::string RemapFailureText(const std::string& fileName, const TRemapParseFailure& failure) {
    std::string reason;
    switch (failure.Error) {
    case TRemapParseError::None:
        return {};
    case TRemapParseError::UnknownOperation:
        reason = Format(Translate("Unknown operation letter %s"), failure.Detail);
        break;
    case TRemapParseError::MissingExpression:
        reason = Translate("Regular expression missing");
        break;
    case TRemapParseError::MissingReplacement:
        reason = Translate("Replacement missing");
        break;
    case TRemapParseError::BadExpression:
        reason = Format(Translate("Regular expression does not compile: %s"), failure.Detail);
        break;
    case TRemapParseError::MissingGroup:
        reason = Format(Translate("Replacement names group %d, which the expression does not have"), failure.Group);
        break;
    case TRemapParseError::UnfinishedEscape:
        reason = Translate("Replacement ends inside an escape");
        break;
    case TRemapParseError::NulByte:
        reason = Translate("Rule contains a NUL byte");
        break;
    }
    return Format(Translate("Remap file %s, line %d: %s"), fileName, failure.Line, reason);
}

namespace {

// Rules files are a few lines; anything larger is a mistaken path (a device, a log file).
constexpr std::size_t MaxRemapFileBytes = 1024 * 1024;

bool ReadRemapFile(const std::string& path, std::string& bytes, int& errorNumber) {
    // Without blocking, so that a FIFO with no writer cannot stall the start or a reload.
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    struct stat info {};
    if (!file || ::fstat(file.Get(), &info) != 0) {
        errorNumber = errno;
        return false;
    }
    // Directories report EISDIR, and other non-regular files (FIFOs, devices, sockets) report
    // EINVAL, before anything is read.
    if (!S_ISREG(info.st_mode)) {
        errorNumber = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
        return false;
    }
    return ReadAtMost(file.Get(), MaxRemapFileBytes, bytes, errorNumber);
}

} // namespace

// Returns either rules with error untouched, or nullptr with error set. A read failure gives the
// system error text; a parse failure gives the file, line and reason.
std::unique_ptr<TRemapRules> LoadRemapFile(const std::string& path, std::string& error) {
    std::string bytes;
    int errorNumber = 0;
    if (!ReadRemapFile(path, bytes, errorNumber)) {
        error = Format(Translate("Cannot read remap file %s: %s"), path, SystemErrorText(errorNumber));
        return nullptr;
    }
    TRemapParseFailure failure;
    auto rules = TRemapRules::Parse(bytes, failure);
    if (!rules)
        error = RemapFailureText(path, failure);
    return rules;
}

} // namespace tarnvale
