// Feeds arbitrary datagrams to every packet parser and checks what the codec promises: parsers never
// read past the datagram, a refused request leaves nothing behind, negotiated options stay within the
// server's limits, every packet built from parsed fields reads back the same, and block numbers that
// follow a reference within a window extend to the right 32-bit number across an epoch boundary.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/protocol/Packet.h"
#include "fuzz/FuzzCheck.h"

using namespace tarnvale;

namespace {

struct TLimits {
    std::uint16_t MaxBlock;
    std::uint8_t MaxTimeout;
    std::uint16_t MaxWindow;
};

// The transfers' own limits, the smallest ones and a few in between.
constexpr TLimits FixedLimits[] = {
    {MaxNegotiatedBlockSize, 255, 8},
    {8, 1, 1},
    {1428, 5, 64},
    {MaxNegotiatedBlockSize, 255, 65535},
};

std::uint32_t ReadUInt32(std::string_view bytes, std::size_t offset) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i)
        value = (value << 8) | static_cast<unsigned char>(offset + i < bytes.size() ? bytes[offset + i] : 0);
    return value;
}

bool SameOptions(const TTFTPOptions& a, const TTFTPOptions& b) {
    return a.HasBlockSize == b.HasBlockSize && a.HasTransferSize == b.HasTransferSize &&
           a.HasTimeout == b.HasTimeout && a.HasWindowSize == b.HasWindowSize && a.BlockSize == b.BlockSize &&
           a.TransferSize == b.TransferSize && a.Timeout == b.Timeout && a.WindowSize == b.WindowSize;
}

bool IsCleared(const TRequest& request) {
    return request.Filename.empty() && request.Mode.empty() && SameOptions(request.Options, TTFTPOptions{});
}

void CheckParsedOptions(const TTFTPOptions& options) {
    if (options.HasBlockSize)
        FUZZ_CHECK(options.BlockSize >= 8);
    else
        FUZZ_CHECK(options.BlockSize == 512);
    if (options.HasTransferSize)
        FUZZ_CHECK(options.TransferSize >= 0);
    else
        FUZZ_CHECK(options.TransferSize == 0);
    if (options.HasTimeout)
        FUZZ_CHECK(options.Timeout >= 1);
    else
        FUZZ_CHECK(options.Timeout == 3);
    if (options.HasWindowSize)
        FUZZ_CHECK(options.WindowSize >= 1);
    else
        FUZZ_CHECK(options.WindowSize == 1);
}

// The OACK's pairs, in the fixed order, read back through the request parser.
void CheckOAck(const TTFTPOptions& negotiated) {
    std::string oack;
    BuildOAckPacket(oack, negotiated);
    FUZZ_CHECK(GetOpcode(oack) == opOACK);

    std::size_t position = 2;
    const char* const order[] = {"blksize", "tsize", "timeout", "windowsize"};
    std::size_t next = 0;
    while (position < oack.size()) {
        const std::string name = ExtractZString(oack, position);
        const std::string value = ExtractZString(oack, position);
        while (next < 4 && name != order[next])
            ++next;
        FUZZ_CHECK(next < 4);
        FUZZ_CHECK(!value.empty() && value.find_first_not_of("0123456789") == std::string::npos);
        FUZZ_CHECK(value.size() == 1 || value[0] != '0');
        ++next;
    }
    FUZZ_CHECK(oack.back() == '\0' || oack.size() == 2);

    std::string request("\0\1f\0octet\0", 10);
    request.append(oack, 2);
    TRequest reparsed;
    FUZZ_CHECK(ParseReadRequest(request, reparsed));
    FUZZ_CHECK(SameOptions(reparsed.Options, negotiated));
}

void CheckNegotiation(const TTFTPOptions& requested, const TLimits& limits) {
    const TTFTPOptions result =
        NegotiateOptions(requested, limits.MaxBlock, limits.MaxTimeout, limits.MaxWindow);
    FUZZ_CHECK(result.HasBlockSize == requested.HasBlockSize);
    FUZZ_CHECK(result.HasTransferSize == requested.HasTransferSize);
    FUZZ_CHECK(result.HasTimeout == requested.HasTimeout);
    FUZZ_CHECK(result.HasWindowSize == requested.HasWindowSize);
    if (result.HasBlockSize) {
        FUZZ_CHECK(result.BlockSize >= 8 && result.BlockSize <= MaxNegotiatedBlockSize);
        FUZZ_CHECK(result.BlockSize <= limits.MaxBlock);
        FUZZ_CHECK(result.BlockSize == std::min(requested.BlockSize, limits.MaxBlock));
    } else {
        FUZZ_CHECK(result.BlockSize == 512);
    }
    FUZZ_CHECK(result.TransferSize == (requested.HasTransferSize ? requested.TransferSize : 0));
    if (result.HasTimeout) {
        FUZZ_CHECK(result.Timeout >= 1 && result.Timeout <= limits.MaxTimeout);
        FUZZ_CHECK(result.Timeout == std::min(requested.Timeout, limits.MaxTimeout));
    } else {
        FUZZ_CHECK(result.Timeout == 3);
    }
    if (result.HasWindowSize) {
        FUZZ_CHECK(result.WindowSize >= 1 && result.WindowSize <= limits.MaxWindow);
        FUZZ_CHECK(result.WindowSize == std::min(requested.WindowSize, limits.MaxWindow));
    } else {
        FUZZ_CHECK(result.WindowSize == 1);
    }
    CheckOAck(result);
}

void CheckRequest(std::string_view packet, bool write, const TLimits& inputLimits) {
    TRequest request;
    request.Filename = "stale";
    request.Options.HasTimeout = true;
    const bool parsed = write ? ParseWriteRequest(packet, request) : ParseReadRequest(packet, request);
    if (!parsed) {
        FUZZ_CHECK(IsCleared(request));
        return;
    }
    FUZZ_CHECK(GetOpcode(packet) == (write ? opWRQ : opRRQ));
    FUZZ_CHECK(!request.Filename.empty());
    FUZZ_CHECK(request.Filename.find('\0') == std::string::npos);
    FUZZ_CHECK(request.Mode.find('\0') == std::string::npos);
    FUZZ_CHECK(IsValidMode(request.Mode));
    // The name is the bytes right after the opcode.
    FUZZ_CHECK(packet.substr(2, request.Filename.size()) == request.Filename);
    CheckParsedOptions(request.Options);

    // The same request written out again, with the accepted options only, reads back identically.
    std::string rebuilt(2, '\0');
    EncodeWord(write ? opWRQ : opRRQ, rebuilt.data());
    rebuilt.append(request.Filename).push_back('\0');
    rebuilt.append(request.Mode).push_back('\0');
    BuildOptionString(rebuilt, request.Options);
    TRequest reread;
    FUZZ_CHECK(write ? ParseWriteRequest(rebuilt, reread) : ParseReadRequest(rebuilt, reread));
    FUZZ_CHECK(reread.Filename == request.Filename && reread.Mode == request.Mode);
    FUZZ_CHECK(SameOptions(reread.Options, request.Options));

    for (const TLimits& limits : FixedLimits)
        CheckNegotiation(request.Options, limits);
    CheckNegotiation(request.Options, inputLimits);
}

void CheckZStringWalk(std::string_view packet) {
    std::size_t position = 0;
    std::size_t steps = 0;
    while (position < packet.size()) {
        const std::size_t before = position;
        const std::string text = ExtractZString(packet, position);
        FUZZ_CHECK(position > before && position <= packet.size());
        FUZZ_CHECK(text.find('\0') == std::string::npos);
        FUZZ_CHECK(packet.substr(before, text.size()) == text);
        // Either the NUL that ended the text was consumed, or the text ran to the end.
        FUZZ_CHECK(position == before + text.size() + 1 || position == packet.size());
        if (position == before + text.size() + 1)
            FUZZ_CHECK(packet[before + text.size()] == '\0');
        FUZZ_CHECK(++steps <= packet.size());
    }
    std::size_t beyond = packet.size() + 5;
    FUZZ_CHECK(ExtractZString(packet, beyond).empty() && beyond == packet.size());
}

void CheckFixedLayouts(std::string_view packet) {
    const std::uint16_t opcode = GetOpcode(packet);
    FUZZ_CHECK(opcode <= opOACK);
    if (packet.size() < 2)
        FUZZ_CHECK(opcode == opNone);
    for (std::size_t offset = 0; offset <= packet.size() + 2 && offset < 16; ++offset) {
        if (offset + 2 > packet.size())
            FUZZ_CHECK(DecodeWord(packet, offset) == 0);
    }

    std::uint16_t block = 1;
    std::string_view payload = "x";
    if (ParseDataPacket(packet, block, payload)) {
        FUZZ_CHECK(packet.size() >= 4 && opcode == opDATA && block == DecodeWord(packet, 2));
        FUZZ_CHECK(payload.data() == packet.data() + 4 && payload.size() == packet.size() - 4);
        std::string rebuilt;
        BuildDataPacket(rebuilt, block, payload);
        FUZZ_CHECK(rebuilt == packet);
    } else {
        FUZZ_CHECK(block == 0 && payload.empty());
        FUZZ_CHECK(packet.size() < 4 || opcode != opDATA);
    }

    block = 1;
    if (ParseAckPacket(packet, block)) {
        FUZZ_CHECK(packet.size() >= 4 && opcode == opACK);
        std::string rebuilt;
        BuildAckPacket(rebuilt, block);
        FUZZ_CHECK(rebuilt == packet.substr(0, 4));
    } else {
        FUZZ_CHECK(block == 0);
        FUZZ_CHECK(packet.size() < 4 || opcode != opACK);
    }

    std::uint8_t code = 1;
    std::string message = "stale";
    if (ParseErrorPacket(packet, code, message)) {
        FUZZ_CHECK(packet.size() >= 5 && opcode == opERROR);
        FUZZ_CHECK(code <= errOptionRefused);
        FUZZ_CHECK(message.find('\0') == std::string::npos);
        std::string rebuilt;
        BuildErrorPacket(rebuilt, code, message);
        std::uint8_t code2 = 0;
        std::string message2;
        FUZZ_CHECK(ParseErrorPacket(rebuilt, code2, message2));
        FUZZ_CHECK(code2 == code && message2 == message);
    } else {
        FUZZ_CHECK(code == 0 && message.empty());
        FUZZ_CHECK(packet.size() < 5 || opcode != opERROR);
    }

    // A message with a NUL inside is cut there and still reads back.
    std::string error;
    BuildErrorPacket(error, static_cast<std::uint8_t>(packet.size()), packet);
    std::uint8_t errorCode = 0;
    std::string errorText;
    FUZZ_CHECK(ParseErrorPacket(error, errorCode, errorText));
    FUZZ_CHECK(errorText == packet.substr(0, packet.find('\0')));
}

// The callers hand over the last block acknowledged or written and expect every block that follows it
// within a window to come out above it, across the top of an epoch too. A window never spans 1000
// blocks, so forward distances up to 999 are guaranteed; so is a repeated block (distance 0) and a
// stale block from earlier in the same epoch. A stale block from the previous epoch is not: the
// design never moves a number back an epoch.
void CheckBlockNumbers(std::string_view bytes) {
    const std::uint32_t reference = ReadUInt32(bytes, 0);
    const std::uint32_t raw = ReadUInt32(bytes, 4);
    const std::uint32_t forward = 1 + raw % 999;
    const std::uint32_t ahead = reference + forward;
    FUZZ_CHECK(ExtendBlockNumber(WireBlock(ahead), reference) == ahead);
    FUZZ_CHECK(ExtendBlockNumber(WireBlock(reference), reference) == reference);
    const std::uint32_t back = 1 + (raw >> 16) % 999;
    if ((reference & 0xFFFF) >= back)
        FUZZ_CHECK(ExtendBlockNumber(WireBlock(reference - back), reference) == reference - back);

    // Whatever the wire number, the result carries it and lies in the reference's epoch or the next.
    const auto wire = static_cast<std::uint16_t>(raw & 0xFFFF);
    const std::uint32_t extended = ExtendBlockNumber(wire, reference);
    FUZZ_CHECK(WireBlock(extended) == wire);
    FUZZ_CHECK((extended >> 16) == (reference >> 16) ||
               (extended >> 16) == ((reference >> 16) + 1) % 0x10000);
    FUZZ_CHECK(WireBlock(extended) == static_cast<std::uint16_t>(extended));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view packet = fuzz::AsText(data, size);

    // Limits picked by the input's tail, kept within what the transfers may pass.
    const std::uint32_t tail = size >= 4 ? ReadUInt32(packet, size - 4) : 0;
    const TLimits inputLimits = {
        static_cast<std::uint16_t>(8 + (tail & 0xFFFF) % (MaxNegotiatedBlockSize - 7)),
        static_cast<std::uint8_t>(1 + ((tail >> 16) & 0xFF) % 255),
        static_cast<std::uint16_t>(1 + (tail >> 24) * 257 % 65535),
    };

    CheckFixedLayouts(packet);
    CheckRequest(packet, false, inputLimits);
    CheckRequest(packet, true, inputLimits);
    CheckZStringWalk(packet);
    // The same bytes with the other request opcode, so that every corpus entry exercises both parsers.
    if (size >= 2 && (GetOpcode(packet) == opRRQ || GetOpcode(packet) == opWRQ)) {
        std::string swapped(packet);
        swapped[1] = static_cast<char>(GetOpcode(packet) == opRRQ ? opWRQ : opRRQ);
        CheckRequest(swapped, GetOpcode(packet) == opRRQ, inputLimits);
    }
    CheckBlockNumbers(packet);
    return 0;
}
