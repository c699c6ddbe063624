/*
 * Parses rule texts into address rules and matches client addresses against them. ParseRule tries
 * a CIDR block first, then a "from-to" range, then a single address, and each form ends as an
 * inclusive StartAddr–EndAddr pair, so matching needs only a family check and a bounds test.
 * TIPMatcher keeps the parsed rules in the order they were added and answers with the first match,
 * and ApplyAccessMode rebuilds a matcher from an access mode and a list of rule texts.
 */
#include "common/IPMatcher.h"

#include "common/base/IntParse.h"
#include "common/base/TextUtil.h"

namespace tarnvale {

namespace {

// Every byte up to and including the space counts as padding, control characters included.

std::uint32_t IPv4Mask(std::uint8_t prefixLen) {
    // A shift by the full width is undefined, so /0 is spelt out.
    return prefixLen == 0 ? 0 : 0xFFFFFFFFu << (32 - prefixLen);
}

void IPv4BlockBounds(const TIPAddr& addr, std::uint8_t prefixLen, TIPAddr& low, TIPAddr& high) {
    const std::uint32_t value = (std::uint32_t{addr.Bytes[0]} << 24) | (std::uint32_t{addr.Bytes[1]} << 16) |
                                (std::uint32_t{addr.Bytes[2]} << 8) | std::uint32_t{addr.Bytes[3]};
    const std::uint32_t mask = IPv4Mask(prefixLen);
    const std::uint32_t first = value & mask;
    const std::uint32_t last = first | ~mask;
    const TIPv4Bytes lowBytes = {static_cast<std::uint8_t>(first >> 24),
                                 static_cast<std::uint8_t>(first >> 16),
                                 static_cast<std::uint8_t>(first >> 8), static_cast<std::uint8_t>(first)};
    const TIPv4Bytes highBytes = {static_cast<std::uint8_t>(last >> 24),
                                  static_cast<std::uint8_t>(last >> 16), static_cast<std::uint8_t>(last >> 8),
                                  static_cast<std::uint8_t>(last)};
    TIPAddr::FromBytes(lowBytes, low);
    TIPAddr::FromBytes(highBytes, high);
}

// Whole bytes get 0xFF and the leftover bits come from the top of the next byte, so /20 gives two
// 0xFF bytes and then 0xF0. With /128, fullBytes is 16 and the remainder is 0, so index 16 is
// never written.
TIPv6Bytes IPv6Mask(std::uint8_t prefixLen) {
    TIPv6Bytes mask{};
    const std::size_t fullBytes = prefixLen / 8;
    for (std::size_t i = 0; i < fullBytes; ++i)
        mask[i] = 0xFF;
    if (prefixLen % 8 != 0)
        mask[fullBytes] = static_cast<std::uint8_t>(0xFF << (8 - prefixLen % 8));
    return mask;
}

void IPv6BlockBounds(const TIPAddr& addr, std::uint8_t prefixLen, TIPAddr& low, TIPAddr& high) {
    const TIPv6Bytes mask = IPv6Mask(prefixLen);
    TIPv6Bytes lowBytes{};
    TIPv6Bytes highBytes{};
    // Each byte keeps its network bits and sets every host bit in the high bound, so /0 spans
    // all-zero to all-0xFF.
    for (std::size_t i = 0; i < mask.size(); ++i) {
        lowBytes[i] = static_cast<std::uint8_t>(addr.Bytes[i] & mask[i]);
        highBytes[i] = static_cast<std::uint8_t>(lowBytes[i] | static_cast<std::uint8_t>(~mask[i]));
    }
    TIPAddr::FromBytes(lowBytes, low);
    TIPAddr::FromBytes(highBytes, high);
}

bool TryParseCIDRRule(std::string_view text, TIPRule& rule) {
    // Only a text containing '/' is tried as a block. A failure here falls through to the range
    // and single-address attempts in ParseRule.
    if (text.find('/') == std::string_view::npos || !ParseCIDR(text, rule.StartAddr, rule.PrefixLen))
        return false;
    rule.Kind = rkCIDR;
    const TIPAddr network = rule.StartAddr;
    return CIDRToRange(network, rule.PrefixLen, rule.StartAddr, rule.EndAddr);
}

enum class TRangeOutcome { NotARange, Accepted, Refused };

// Once both ends are addresses the text is a range, and a range with mixed families or reversed ends
// is refused outright rather than tried as a single address.
TRangeOutcome TryParseRangeRule(std::string_view text, TIPRule& rule) {
    // The text is split at the first dash and each side is trimmed.
    const std::size_t dash = text.find('-');
    if (dash == std::string_view::npos)
        return TRangeOutcome::NotARange;
    if (!TryParseAddress(TrimBlanks(text.substr(0, dash)), rule.StartAddr) ||
        !TryParseAddress(TrimBlanks(text.substr(dash + 1)), rule.EndAddr))
        return TRangeOutcome::NotARange;
    if (rule.StartAddr.AddrType != rule.EndAddr.AddrType || GreaterThan(rule.StartAddr, rule.EndAddr))
        return TRangeOutcome::Refused;
    rule.Kind = rkRange;
    return TRangeOutcome::Accepted;
}

} // namespace

bool TryParseAddress(std::string_view text, TIPAddr& addr) {
    const std::string_view trimmed = TrimBlanks(text);
    TIPAddr parsed;
    if (!TIPAddr::Parse(trimmed, parsed))
        return false;
    if (IsZero(parsed) && trimmed != "0.0.0.0" && trimmed != "::")
        return false;
    addr = parsed;
    return true;
}

bool ParseCIDR(std::string_view text, TIPAddr& addr, std::uint8_t& prefixLen) {
    prefixLen = 0;
    const std::size_t slash = text.find('/');
    if (slash == std::string_view::npos)
        return false;
    if (!TryParseAddress(TrimBlanks(text.substr(0, slash)), addr))
        return false;
    std::int32_t value = 0;
    // The value is checked against the family's maximum before it is narrowed to a byte, so a
    // prefix such as 300 is refused rather than wrapping.
    if (!TryStrToInt(TrimBlanks(text.substr(slash + 1)), value) || value < 0)
        return false;
    const std::int32_t maxLen = addr.AddrType == atIPv4 ? 32 : 128;
    if (value > maxLen)
        return false;
    prefixLen = static_cast<std::uint8_t>(value);
    return true;
}

bool CIDRToRange(const TIPAddr& addr, std::uint8_t prefixLen, TIPAddr& low, TIPAddr& high) {
    if (addr.AddrType == atIPv4) {
        // This repeats the limit ParseCIDR already enforces, for callers that pass a prefix
        // directly.
        if (prefixLen > 32)
            return false;
        IPv4BlockBounds(addr, prefixLen, low, high);
        return true;
    }
    if (prefixLen > 128)
        return false;
    IPv6BlockBounds(addr, prefixLen, low, high);
    return true;
}

bool ParseRule(std::string_view text, TIPRule& rule) {
    // The rule is reset so that nothing from an earlier use survives, and RuleText keeps the
    // untrimmed input.
    rule = TIPRule{};
    rule.RuleText = std::string(text);
    const std::string_view trimmed = TrimBlanks(text);
    if (trimmed.empty())
        return false;
    if (TryParseCIDRRule(trimmed, rule))
        return true;
    // A range or single rule always carries prefix 0, whatever the CIDR attempt left behind.
    rule.PrefixLen = 0;
    switch (TryParseRangeRule(trimmed, rule)) {
    case TRangeOutcome::Accepted:
        return true;
    case TRangeOutcome::Refused:
        // A refused range is not retried as a single address.
        return false;
    case TRangeOutcome::NotARange:
        break;
    }
    if (!TryParseAddress(trimmed, rule.StartAddr))
        return false;
    rule.Kind = rkSingle;
    rule.EndAddr = rule.StartAddr;
    return true;
}

bool RuleMatches(const TIPRule& rule, const TIPAddr& addr) {
    // The family check comes first, so an IPv4 client never matches an IPv6 rule. CIDR and range
    // rules share the inclusive bounds test.
    if (addr.AddrType != rule.StartAddr.AddrType)
        return false;
    if (rule.Kind == rkSingle)
        return Equals(addr, rule.StartAddr);
    return InRange(addr, rule.StartAddr, rule.EndAddr);
}

bool TIPMatcher::AddRule(std::string_view ruleText, TIPAction action, std::string_view description) {
    TIPRule rule;
    if (!ParseRule(ruleText, rule))
        return false;
    rule.Action = action;
    rule.Description = std::string(description);
    rules_.push_back(std::move(rule));
    return true;
}

void TIPMatcher::Clear() {
    rules_.clear();
}

TIPAction TIPMatcher::GetAction(const TIPAddr& addr) const {
    // The first match wins, so order matters: a deny added before an allow for an overlapping
    // block takes effect for the shared addresses.
    for (const TIPRule& rule : rules_) {
        if (RuleMatches(rule, addr))
            return rule.Action;
    }
    return DefaultAction;
}

TIPAction TIPMatcher::GetActionForText(std::string_view addrText) const {
    TIPAddr addr;
    if (!TryParseAddress(addrText, addr))
        return iaDeny;
    return GetAction(addr);
}

bool TIPMatcher::IsAllowed(std::string_view addrText) const {
    return GetActionForText(addrText) == iaAllow;
}

void ApplyAccessMode(TIPMatcher& matcher, std::uint8_t accessMode,
                     const std::vector<std::string>& ruleTexts) {
    matcher.Clear();
    TIPAction ruleAction = iaDeny;
    switch (accessMode) {
    // Mode 0 returns before any rule is added, so the rule texts are ignored.
    case 0:
        matcher.DefaultAction = iaAllow;
        return;
    case 1:
        matcher.DefaultAction = iaAllow;
        ruleAction = iaDeny;
        break;
    case 2:
        matcher.DefaultAction = iaDeny;
        ruleAction = iaAllow;
        break;
    default:
        return;
    }
    for (const std::string& text : ruleTexts)
        (void)matcher.AddRule(text, ruleAction, "");
}

} // namespace tarnvale
