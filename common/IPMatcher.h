#pragma once
// Client access control: an ordered list of address rules (single address, CIDR block or range), each
// allowing or denying, and a default for addresses no rule matches.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "net/NetUtil.h"

namespace tarnvale {

enum TIPRuleKind : std::uint8_t {
    rkSingle = 0,
    rkCIDR = 1,
    rkRange = 2,
};

enum TIPAction : std::uint8_t {
    iaAllow = 0,
    iaDeny = 1,
};

struct TIPRule {
    TIPRuleKind Kind = rkSingle;
    TIPAction Action = iaAllow;
    TIPAddr StartAddr;          // a CIDR block's network address (host bits cleared)
    TIPAddr EndAddr;            // equal to StartAddr for a single address; inclusive
    std::uint8_t PrefixLen = 0; // CIDR rules only
    std::string Description;
    std::string RuleText; // exactly as given, untrimmed
};

using TIPRuleList = std::vector<TIPRule>;

// Trims the text and parses it as an address. The zero address is accepted only when written exactly
// "0.0.0.0" or "::", because the address parser returns it for malformed texts too.
bool TryParseAddress(std::string_view text, TIPAddr& addr);
// "address/prefix" with the prefix at most 32 (IPv4) or 128 (IPv6).
bool ParseCIDR(std::string_view text, TIPAddr& addr, std::uint8_t& prefixLen);
// The first and the last address of the block.
bool CIDRToRange(const TIPAddr& addr, std::uint8_t prefixLen, TIPAddr& low, TIPAddr& high);
// A CIDR block, else a range "from-to" (same family, ascending), else a single address. A rule that
// failed to parse holds partial results and must not be used.
bool ParseRule(std::string_view text, TIPRule& rule);
bool RuleMatches(const TIPRule& rule, const TIPAddr& addr);

// Filled on one thread before the listeners start and only read afterwards, so the read operations are
// const, take no lock and may run on several threads at once.
class TIPMatcher {
public:
    TIPAction DefaultAction = iaAllow;

    // False, and nothing added, when the text is not a valid rule.
    bool AddRule(std::string_view ruleText, TIPAction action, std::string_view description);
    // Removes the rules; DefaultAction is kept.
    void Clear();

    // The action of the first matching rule, else DefaultAction.
    TIPAction GetAction(const TIPAddr& addr) const;
    // An address text that does not parse is denied whatever the rules and the default say.
    TIPAction GetActionForText(std::string_view addrText) const;
    bool IsAllowed(std::string_view addrText) const;

    const TIPRuleList& Rules() const { return rules_; }

private:
    TIPRuleList rules_;
};

// Access modes: 0 allows everyone (no rules), 1 denies the listed clients, 2 allows only the listed
// clients. The matcher is cleared first; texts that are not valid rules are skipped silently. Any other
// mode leaves the matcher empty with its previous default.
void ApplyAccessMode(TIPMatcher& matcher, std::uint8_t accessMode, const std::vector<std::string>& ruleTexts);

} // namespace tarnvale
