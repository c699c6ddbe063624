// Feeds arbitrary texts to the address parsers and the rule parser, then builds a matcher from the
// lines of the input and matches the lines against it. Beyond memory safety it checks that a parsed
// address keeps the bytes outside its family zero, that the strict parsers agree with the system's
// own address parser on every text the system accepts, and that every accepted rule is a non-empty
// block of one family that contains its own ends.

#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/IPMatcher.h"
#include "fuzz/FuzzCheck.h"
#include "net/NetUtil.h"

using namespace tarnvale;

namespace {

void CheckFamilyBytes(const TIPAddr& addr) {
    FUZZ_CHECK(addr.AddrType == atIPv4 || addr.AddrType == atIPv6);
    if (addr.AddrType == atIPv4) {
        for (std::size_t i = 4; i < addr.Bytes.size(); ++i)
            FUZZ_CHECK(addr.Bytes[i] == 0);
    }
}

void CheckAddressParsers(std::string_view text) {
    TIPAddr addr;
    std::string error;
    if (TIPAddr::Parse(text, addr, &error)) {
        CheckFamilyBytes(addr);
        FUZZ_CHECK(addr.AddrType == (text.find(':') != std::string_view::npos ? atIPv6 : atIPv4));
    } else {
        FUZZ_CHECK(text.find(':') == std::string_view::npos && text.find('.') == std::string_view::npos);
        FUZZ_CHECK(!error.empty());
    }

    TIPv4Bytes v4{};
    const bool isV4 = TryParseIPv4(text, v4);
    if (isV4) {
        const TIPAddr parsed = StrToIPv4(text);
        FUZZ_CHECK(parsed.AddrType == atIPv4 && std::memcmp(parsed.Bytes.data(), v4.data(), 4) == 0);
    } else {
        FUZZ_CHECK(StrToIPv4(text) == IPv4ZeroAddr);
    }
    TIPv6Bytes v6{};
    const bool isV6 = TryParseIPv6(text, v6);
    if (isV6) {
        const TIPAddr parsed = StrToIPv6(text);
        FUZZ_CHECK(parsed.AddrType == atIPv6 && parsed.Bytes == v6);
    } else {
        FUZZ_CHECK(StrToIPv6(text) == IPv6ZeroAddr);
    }

    // Whatever the system's parser accepts in plain dotted-quad or colon-hex form, these accept too,
    // with the same bytes. (They accept more: white space, radix prefixes and leading zeros.)
    if (text.size() < 64 && text.find('\0') == std::string_view::npos) {
        const std::string terminated(text);
        unsigned char system[16];
        if (inet_pton(AF_INET, terminated.c_str(), system) == 1) {
            FUZZ_CHECK(isV4);
            FUZZ_CHECK(std::memcmp(system, v4.data(), 4) == 0);
        }
        if (terminated.find('.') == std::string::npos &&
            inet_pton(AF_INET6, terminated.c_str(), system) == 1) {
            FUZZ_CHECK(isV6);
            FUZZ_CHECK(std::memcmp(system, v6.data(), 16) == 0);
        }
    }
}

void CheckRule(std::string_view text) {
    TIPRule rule;
    if (!ParseRule(text, rule))
        return;
    FUZZ_CHECK(rule.RuleText == text);
    CheckFamilyBytes(rule.StartAddr);
    CheckFamilyBytes(rule.EndAddr);
    FUZZ_CHECK(rule.StartAddr.AddrType == rule.EndAddr.AddrType);
    FUZZ_CHECK(!GreaterThan(rule.StartAddr, rule.EndAddr));
    FUZZ_CHECK(InRange(rule.StartAddr, rule.StartAddr, rule.EndAddr));
    FUZZ_CHECK(RuleMatches(rule, rule.StartAddr));
    FUZZ_CHECK(RuleMatches(rule, rule.EndAddr));
    switch (rule.Kind) {
    case rkSingle:
        FUZZ_CHECK(rule.StartAddr == rule.EndAddr && rule.PrefixLen == 0);
        break;
    case rkRange:
        FUZZ_CHECK(rule.PrefixLen == 0);
        break;
    case rkCIDR: {
        const std::size_t bits = rule.StartAddr.AddrType == atIPv4 ? 32 : 128;
        FUZZ_CHECK(rule.PrefixLen <= bits);
        // The host bits are clear at the start and set at the end; the network bits agree.
        for (std::size_t bit = 0; bit < bits; ++bit) {
            const int start = (rule.StartAddr.Bytes[bit / 8] >> (7 - bit % 8)) & 1;
            const int end = (rule.EndAddr.Bytes[bit / 8] >> (7 - bit % 8)) & 1;
            if (bit < rule.PrefixLen)
                FUZZ_CHECK(start == end);
            else
                FUZZ_CHECK(start == 0 && end == 1);
        }
        break;
    }
    default:
        FUZZ_CHECK(false);
    }
    // The other family never matches.
    TIPAddr other = rule.StartAddr;
    other.AddrType = rule.StartAddr.AddrType == atIPv4 ? atIPv6 : atIPv4;
    if (other.AddrType == atIPv4)
        std::memset(other.Bytes.data() + 4, 0, 12);
    FUZZ_CHECK(!RuleMatches(rule, other));
}

std::vector<std::string_view> Lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start <= text.size() && lines.size() < 32) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

void CheckMatcher(const std::vector<std::string_view>& lines, std::uint8_t accessMode) {
    std::vector<std::string> texts(lines.begin(), lines.end());
    TIPMatcher matcher;
    ApplyAccessMode(matcher, accessMode, texts);
    FUZZ_CHECK(matcher.DefaultAction == (accessMode == 2 ? iaDeny : iaAllow));
    if (accessMode == 0 || accessMode > 2)
        FUZZ_CHECK(matcher.Rules().empty());

    for (const TIPRule& rule : matcher.Rules()) {
        FUZZ_CHECK(rule.Action == (accessMode == 1 ? iaDeny : iaAllow));
        FUZZ_CHECK(RuleMatches(rule, rule.StartAddr));
    }
    if (!matcher.Rules().empty()) {
        const TIPRule& first = matcher.Rules().front();
        FUZZ_CHECK(matcher.GetAction(first.StartAddr) == first.Action);
        FUZZ_CHECK(matcher.GetAction(first.EndAddr) == first.Action);
    }
    for (const std::string_view line : lines) {
        TIPAddr addr;
        const TIPAction action = matcher.GetActionForText(line);
        FUZZ_CHECK(matcher.IsAllowed(line) == (action == iaAllow));
        if (!TryParseAddress(line, addr)) {
            FUZZ_CHECK(action == iaDeny);
            continue;
        }
        CheckFamilyBytes(addr);
        FUZZ_CHECK(action == matcher.GetAction(addr));
        bool matched = false;
        for (const TIPRule& rule : matcher.Rules())
            matched = matched || RuleMatches(rule, addr);
        if (!matched)
            FUZZ_CHECK(action == matcher.DefaultAction);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::AsText(data, size);
    const std::vector<std::string_view> lines = Lines(text);
    CheckAddressParsers(text);
    CheckRule(text);
    for (const std::string_view line : lines) {
        CheckAddressParsers(line);
        CheckRule(line);
    }
    CheckMatcher(lines, static_cast<std::uint8_t>(size % 4));
    return 0;
}
