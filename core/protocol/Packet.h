#pragma once
// The TFTP wire format: packet parsing, packet building, option negotiation and block numbering.
// Every function is pure. Parsers read through bounds checks only, so a malformed or truncated
// datagram yields a failure and never a read past its end. Builders overwrite a caller-owned
// string so that a transfer can keep reusing one buffer's capacity for every packet it sends.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/base/Types.h"

namespace tarnvale {

enum TOpcode : std::uint16_t {
    opNone = 0,
    opRRQ = 1,
    opWRQ = 2,
    opDATA = 3,
    opACK = 4,
    opERROR = 5,
    opOACK = 6,
};

enum TErrorCode : std::uint8_t {
    errUndefined = 0,
    errFileNotFound = 1,
    errAccessViolation = 2,
    errDiskFull = 3,
    errIllegalOperation = 4,
    errUnknownTransferID = 5,
    errFileExists = 6,
    errNoSuchUser = 7,
    errOptionRefused = 8,
};

// The largest block whose DATA packet still fits one UDP datagram over IPv4 and IPv6.
constexpr std::uint16_t MaxNegotiatedBlockSize = 65464;

// The two bytes at offset and offset + 1, high byte first; 0 when the packet is too short.
std::uint16_t DecodeWord(std::string_view packet, std::size_t offset);
// Writes 2 bytes, high byte first.
void EncodeWord(std::uint16_t value, char* out);

// The text from position up to the next NUL; position moves past that NUL. Without a NUL the
// rest of the packet is returned and position moves to the end.
std::string ExtractZString(std::string_view packet, std::size_t& position);

// The opcode 1..6, or opNone for a packet shorter than 2 bytes or any other value.
std::uint16_t GetOpcode(std::string_view packet);

// "octet" or "netascii", ignoring case and surrounding control bytes and spaces.
bool IsValidMode(std::string_view mode);

struct TRequest {
    std::string Filename;
    std::string Mode; // as received, neither trimmed nor lower-cased
    TTFTPOptions Options;
};

// On failure the request is left cleared.
bool ParseReadRequest(std::string_view packet, TRequest& request);
bool ParseWriteRequest(std::string_view packet, TRequest& request);
// The payload views the packet's own bytes; it stays valid as long as the packet does.
bool ParseDataPacket(std::string_view packet, std::uint16_t& block, std::string_view& payload);
bool ParseAckPacket(std::string_view packet, std::uint16_t& block);
// A code above 8 is returned as 0 (undefined).
bool ParseErrorPacket(std::string_view packet, std::uint8_t& code, std::string& message);

constexpr std::size_t DataHeaderSize = 4;
// The 4 header bytes of a DATA packet, for a payload that the caller reads in place after them.
void WriteDataHeader(char* out, std::uint16_t block);
void BuildDataPacket(std::string& out, std::uint16_t block, std::string_view payload);
void BuildAckPacket(std::string& out, std::uint16_t block);
// The message is cut at its first NUL, which would otherwise end it early on the client's side.
void BuildErrorPacket(std::string& out, std::uint8_t code, std::string_view message);
// Appends the flagged options in the fixed order blksize, tsize, timeout, windowsize.
void BuildOptionString(std::string& out, const TTFTPOptions& options);
void BuildOAckPacket(std::string& out, const TTFTPOptions& options);

// The values in force for a transfer: each requested option clamped to the server's limits and
// flagged for acknowledgement; options not requested keep their defaults.
TTFTPOptions NegotiateOptions(const TTFTPOptions& requested, std::uint16_t maxBlock, std::uint8_t maxTimeout,
                              std::uint16_t maxWindow);

// The largest block whose DATA datagram fits a link MTU without IP fragmentation (some boot firmware
// cannot reassemble fragments): the MTU less the IP header (20 bytes, 40 over IPv6), the UDP header
// and the DATA header, kept within the block sizes the protocol allows.
std::uint16_t BlockSizeForMtu(int mtu, bool ipv6);

// The low 16 bits of a transfer's 32-bit block counter, as the wire carries it.
std::uint16_t WireBlock(std::uint32_t block);
// The 32-bit block number that a wire number stands for, given the last block acknowledged or
// written: near the top of a 16-bit epoch a small wire number belongs to the next epoch.
std::uint32_t ExtendBlockNumber(std::uint16_t wire, std::uint32_t reference);

} // namespace tarnvale
