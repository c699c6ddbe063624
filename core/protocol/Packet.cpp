/*
 * Turns raw TFTP datagrams into requests, block numbers and payloads, and builds the replies back
 * into caller-owned strings. A request flows through ParseRequest, which reads NUL-terminated
 * fields with ExtractZString and hands each option pair to ApplyOption, where anything unknown or
 * out of range is silently dropped. The builders share AppendWord and AppendOption, so every
 * multi-byte field goes out high byte first and every option value as plain ASCII decimal.
 * NegotiateOptions then clamps the options a request carried to the server's limits.
 * ExtendBlockNumber lifts the 16-bit wire numbers into a 32-bit count for transfers longer than
 * 65535 blocks.
 */
#include "core/protocol/Packet.h"

#include <algorithm>
#include <cstring>

#include "common/base/IntParse.h"
#include "common/base/TextUtil.h"

namespace tarnvale {

namespace {

// The bounds a received option must fall within to be kept at all; a value outside them is
// discarded, not clamped.
constexpr std::int64_t MinBlockSize = 8;
constexpr std::int64_t MaxBlockSize = 65535;
constexpr std::int64_t MinTimeout = 1;
constexpr std::int64_t MaxTimeout = 255;
constexpr std::int64_t MinWindowSize = 1;
constexpr std::int64_t MaxWindowSize = 65535;

// Near the top of an epoch a small wire number is a block that has rolled over.
constexpr std::uint32_t EpochTopThreshold = 60000;
// With these thresholds and a reference of 65530, the expected number is 65531, so a wire number
// of 5 counts as block 65541 of the next epoch, while 65000 stays in the current one.
constexpr std::uint16_t EpochStartThreshold = 1000;

bool InRange(std::int64_t value, std::int64_t low, std::int64_t high) {
    return value >= low && value <= high;
}

// Stores one option pair if its name is known and its value reads and lies in range; everything
// else is dropped without a trace, as a client may send options this server does not know.
void ApplyOption(std::string_view name, std::string_view valueText, TTFTPOptions& options) {
    std::int64_t value = 0;
    // A value that does not read as a decimal number leaves the option unset, whatever its name.
    if (!TryStrToInt64Decimal(valueText, value))
        return;
    if (name == "blksize") {
        if (InRange(value, MinBlockSize, MaxBlockSize)) {
            // The range check has already kept the value within 16 bits, so the cast loses
            // nothing.
            options.BlockSize = static_cast<std::uint16_t>(value);
            options.HasBlockSize = true;
        }
    } else if (name == "tsize") {
        // Zero is kept, so a request carrying tsize 0 still has the option flagged and can be
        // answered with the real size.
        if (value >= 0) {
            options.TransferSize = value;
            options.HasTransferSize = true;
        }
    } else if (name == "timeout") {
        if (InRange(value, MinTimeout, MaxTimeout)) {
            options.Timeout = static_cast<std::uint8_t>(value);
            options.HasTimeout = true;
        }
    } else if (name == "windowsize") {
        if (InRange(value, MinWindowSize, MaxWindowSize)) {
            options.WindowSize = static_cast<std::uint16_t>(value);
            options.HasWindowSize = true;
        }
    }
}

void ParseOptions(std::string_view packet, std::size_t& position, TTFTPOptions& options) {
    while (position < packet.size()) {
        // An empty name ends the list, so any bytes after two NULs in a row are ignored; a name
        // with no value gets an empty text, fails to parse and is dropped.
        const std::string name = LowerAscii(ExtractZString(packet, position));
        if (name.empty())
            return;
        const std::string value = ExtractZString(packet, position);
        ApplyOption(name, value, options);
    }
}

bool ParseRequest(std::string_view packet, std::uint16_t expectedOpcode, TRequest& request) {
    // Cleared first so that no field left over from a previous use of the same object survives
    // either outcome.
    request = TRequest{};
    // Four bytes is the least that can hold the opcode, a one-byte filename and its terminator.
    if (packet.size() < 4 || DecodeWord(packet, 0) != expectedOpcode)
        return false;
    std::size_t position = 2;
    request.Filename = ExtractZString(packet, position);
    if (!request.Filename.empty()) {
        request.Mode = ExtractZString(packet, position);
        if (IsValidMode(request.Mode)) {
            if (position < packet.size())
                ParseOptions(packet, position, request.Options);
            return true;
        }
    }
    // Cleared again so that a rejected packet never leaves a filename or mode half-filled.
    request = TRequest{};
    return false;
}

void AppendWord(std::string& out, std::uint16_t value) {
    char bytes[2];
    EncodeWord(value, bytes);
    out.append(bytes, 2);
}

// Written by hand so that no locale can add grouping and no temporary string is needed.
void AppendDecimal(std::string& out, std::uint64_t value) {
    // Twenty places hold the 20 digits of the largest 64-bit value; the do-while writes a single
    // "0" for zero, and the digits are collected last first and then emitted in reverse.
    char digits[20];
    std::size_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (count > 0)
        out.push_back(digits[--count]);
}

void AppendOption(std::string& out, std::string_view name, std::uint64_t value) {
    out.append(name);
    out.push_back('\0');
    AppendDecimal(out, value);
    out.push_back('\0');
}

} // namespace

std::uint16_t DecodeWord(std::string_view packet, std::size_t offset) {
    // The offset is checked first so that size minus offset cannot wrap around.
    if (offset > packet.size() || packet.size() - offset < 2)
        return 0;
    const auto high = static_cast<unsigned char>(packet[offset]);
    const auto low = static_cast<unsigned char>(packet[offset + 1]);
    // For example, the bytes 0x01 0x02 give 258.
    return static_cast<std::uint16_t>((high << 8) | low);
}

void EncodeWord(std::uint16_t value, char* out) {
    out[0] = static_cast<char>(value >> 8);
    out[1] = static_cast<char>(value & 0xFF);
}

std::string ExtractZString(std::string_view packet, std::size_t& position) {
    // A position past the end is pulled back to the end, so a caller looping while position is
    // below the size always stops.
    if (position >= packet.size()) {
        position = packet.size();
        return {};
    }
    const std::size_t end = packet.find('\0', position);
    if (end == std::string_view::npos) {
        std::string rest(packet.substr(position));
        position = packet.size();
        return rest;
    }
    std::string text(packet.substr(position, end - position));
    position = end + 1;
    return text;
}

std::uint16_t GetOpcode(std::string_view packet) {
    const std::uint16_t opcode = DecodeWord(packet, 0);
    // Zero and anything from 7 upward both come out as opNone.
    return (opcode >= opRRQ && opcode <= opOACK) ? opcode : static_cast<std::uint16_t>(opNone);
}

bool IsValidMode(std::string_view mode) {
    const std::string lowered = LowerAscii(TrimBlanks(mode));
    return lowered == "octet" || lowered == "netascii";
}

bool ParseReadRequest(std::string_view packet, TRequest& request) {
    return ParseRequest(packet, opRRQ, request);
}

bool ParseWriteRequest(std::string_view packet, TRequest& request) {
    return ParseRequest(packet, opWRQ, request);
}

bool ParseDataPacket(std::string_view packet, std::uint16_t& block, std::string_view& payload) {
    block = 0;
    payload = {};
    // A packet of exactly four bytes is accepted with an empty payload, which is how a transfer
    // ends on a block that carries no data.
    if (packet.size() < DataHeaderSize || DecodeWord(packet, 0) != opDATA)
        return false;
    block = DecodeWord(packet, 2);
    payload = packet.substr(DataHeaderSize);
    return true;
}

bool ParseAckPacket(std::string_view packet, std::uint16_t& block) {
    block = 0;
    if (packet.size() < 4 || DecodeWord(packet, 0) != opACK)
        return false;
    block = DecodeWord(packet, 2);
    return true;
}

bool ParseErrorPacket(std::string_view packet, std::uint8_t& code, std::string& message) {
    code = 0;
    message.clear();
    // Five bytes is the opcode, the code and at least the message's terminator; a message without
    // its NUL is still taken whole.
    if (packet.size() < 5 || DecodeWord(packet, 0) != opERROR)
        return false;
    const std::uint16_t wireCode = DecodeWord(packet, 2);
    // Codes above 8 fold to 0, so the value always fits the error enum.
    code = wireCode <= errOptionRefused ? static_cast<std::uint8_t>(wireCode) : std::uint8_t{errUndefined};
    std::size_t position = 4;
    message = ExtractZString(packet, position);
    return true;
}

void WriteDataHeader(char* out, std::uint16_t block) {
    EncodeWord(opDATA, out);
    EncodeWord(block, out + 2);
}

void BuildDataPacket(std::string& out, std::uint16_t block, std::string_view payload) {
    // Resizing rather than appending keeps the string's capacity and overwrites any earlier packet
    // in place.
    out.resize(DataHeaderSize + payload.size());
    WriteDataHeader(out.data(), block);
    if (!payload.empty())
        std::memcpy(out.data() + DataHeaderSize, payload.data(), payload.size());
}

void BuildAckPacket(std::string& out, std::uint16_t block) {
    out.clear();
    AppendWord(out, opACK);
    AppendWord(out, block);
}

void BuildErrorPacket(std::string& out, std::uint8_t code, std::string_view message) {
    const std::size_t nul = message.find('\0');
    if (nul != std::string_view::npos)
        message = message.substr(0, nul);
    out.clear();
    AppendWord(out, opERROR);
    AppendWord(out, code);
    out.append(message);
    out.push_back('\0');
}

void BuildOptionString(std::string& out, const TTFTPOptions& options) {
    if (options.HasBlockSize)
        AppendOption(out, "blksize", options.BlockSize);
    // The field carries no sign; a negative size never comes from a parsed request or a file.
    if (options.HasTransferSize)
        AppendOption(out, "tsize",
                     static_cast<std::uint64_t>(std::max<std::int64_t>(options.TransferSize, 0)));
    if (options.HasTimeout)
        AppendOption(out, "timeout", options.Timeout);
    if (options.HasWindowSize)
        AppendOption(out, "windowsize", options.WindowSize);
}

void BuildOAckPacket(std::string& out, const TTFTPOptions& options) {
    out.clear();
    AppendWord(out, opOACK);
    BuildOptionString(out, options);
}

TTFTPOptions NegotiateOptions(const TTFTPOptions& requested, std::uint16_t maxBlock, std::uint8_t maxTimeout,
                              std::uint16_t maxWindow) {
    TTFTPOptions result;
    InitTFTPOptions(result);
    if (requested.HasBlockSize) {
        // The request is capped at the server's maximum and then raised to at least 8: asking for
        // 1468 against a maximum of 1024 gives 1024.
        result.BlockSize = std::max<std::uint16_t>(std::min(requested.BlockSize, maxBlock), MinBlockSize);
        result.HasBlockSize = true;
    }
    if (requested.HasTransferSize) {
        // Passed through unchanged; a caller that knows the file's real size replaces it
        // afterwards.
        result.TransferSize = requested.TransferSize;
        result.HasTransferSize = true;
    }
    if (requested.HasTimeout) {
        result.Timeout = std::max<std::uint8_t>(std::min(requested.Timeout, maxTimeout), MinTimeout);
        result.HasTimeout = true;
    }
    if (requested.HasWindowSize) {
        result.WindowSize = std::max<std::uint16_t>(std::min(requested.WindowSize, maxWindow), MinWindowSize);
        result.HasWindowSize = true;
    }
    return result;
}

std::uint16_t BlockSizeForMtu(int mtu, bool ipv6) {
    constexpr int UdpHeaderSize = 8;
    const int ipHeaderSize = ipv6 ? 40 : 20;
    // A 1500-byte MTU gives 1500 - 20 - 8 - 4 = 1468 over IPv4 and 1448 over IPv6.
    const int fits = mtu - ipHeaderSize - UdpHeaderSize - static_cast<int>(DataHeaderSize);
    return static_cast<std::uint16_t>(std::clamp<int>(fits, static_cast<int>(MinBlockSize), MaxNegotiatedBlockSize));
}

std::uint16_t WireBlock(std::uint32_t block) {
    // Block 65536 goes out as 0 and block 65537 as 1.
    return static_cast<std::uint16_t>(block & 0xFFFF);
}

std::uint32_t ExtendBlockNumber(std::uint16_t wire, std::uint32_t reference) {
    std::uint32_t high = reference >> 16;
    const std::uint32_t expected = (reference + 1) & 0xFFFF;
    // The wire number must lie below the expected one, the expected number must be near the top of
    // its epoch, and the wire number near the bottom; all three together mark a rollover.
    const bool rolledOverNearTop =
        wire < expected && expected > EpochTopThreshold && wire < EpochStartThreshold;
    // When the reference is the last block of its epoch, the expected number is 0 and the test above
    // cannot fire; without this, the blocks after it in the same window would look older than it.
    const bool rolledOverAtLast = (reference & 0xFFFF) == 0xFFFF && wire < EpochStartThreshold;
    // The epoch only ever moves forward: a reference of 65535 with a wire number of 2 gives 65538,
    // while a wire number just below the reference stays in the reference's epoch.
    if (rolledOverNearTop || rolledOverAtLast)
        ++high;
    return (high << 16) + wire;
}

} // namespace tarnvale
