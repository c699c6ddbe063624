/*
 * Checks the TFTP packet helpers, each test case-driven. They cover two-byte big-endian words,
 * NUL-terminated strings, opcodes, read and write requests with blksize, tsize, timeout and
 * windowsize options, the building and parsing of DATA, ACK, ERROR and OACK packets, option
 * negotiation, block size from an MTU, and the widening of 16-bit wire block numbers. Parsers read
 * ExactBuffer copies, and truncation tests cut a valid packet at every length, so a read past the
 * end is a real heap overrun. Builders write into a string that holds an older, longer packet,
 * which shows they replace it rather than append.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/protocol/Packet.h"

using namespace tarnvale;

namespace {

using namespace std::string_literals;

// An opcode followed by each text and its NUL; the last NUL is left out on request.
std::string Packet(std::uint16_t opcode, std::initializer_list<std::string_view> texts,
                   bool finalNul = true) {
    // Two zero bytes reserve the opcode's place, which EncodeWord then fills high byte first.
    std::string packet(2, '\0');
    EncodeWord(opcode, packet.data());
    for (const std::string_view text : texts) {
        packet.append(text);
        packet.push_back('\0');
    }
    // With no texts there is no NUL to drop, so the opcode is never shortened.
    if (!finalNul && texts.size() > 0)
        packet.pop_back();
    return packet;
}

// An ERROR packet as it must appear on the wire.
std::string ErrorWire(std::uint8_t code, std::string_view message) {
    // The ERROR opcode and a two-byte code whose high byte is zero, then the message and its NUL.
    std::string packet = {'\0', '\5', '\0', static_cast<char>(code)};
    packet.append(message);
    packet.push_back('\0');
    return packet;
}

// A copy in a heap block of exactly the given length, so that a read past its end is a real
// out-of-bounds access that a sanitizer build reports.
class ExactBuffer {
public:
    // An empty input still gets a one-byte block, but size_ stays 0, so view() is empty.
    explicit ExactBuffer(std::string_view bytes)
        : bytes_(new char[bytes.size() ? bytes.size() : 1]), size_(bytes.size()) {
        if (size_ > 0)
            std::memcpy(bytes_.get(), bytes.data(), size_);
    }
    std::string_view view() const { return {bytes_.get(), size_}; }

private:
    std::unique_ptr<char[]> bytes_;
    std::size_t size_;
};

struct ExpectedOptions {
    int blockSize = -1; // -1: not present
    std::int64_t transferSize = -1;
    int timeout = -1;
    int windowSize = -1;
};

// Absent options must carry the defaults: block size 512, transfer size 0, timeout 3, window size
// 1. Each Has flag must match whether a value was expected.
void ExpectOptions(const TTFTPOptions& options, const ExpectedOptions& expected) {
    EXPECT_EQ(options.HasBlockSize, expected.blockSize >= 0);
    EXPECT_EQ(options.BlockSize, expected.blockSize >= 0 ? expected.blockSize : 512);
    EXPECT_EQ(options.HasTransferSize, expected.transferSize >= 0);
    EXPECT_EQ(options.TransferSize, expected.transferSize >= 0 ? expected.transferSize : 0);
    EXPECT_EQ(options.HasTimeout, expected.timeout >= 0);
    EXPECT_EQ(options.Timeout, expected.timeout >= 0 ? expected.timeout : 3);
    EXPECT_EQ(options.HasWindowSize, expected.windowSize >= 0);
    EXPECT_EQ(options.WindowSize, expected.windowSize >= 0 ? expected.windowSize : 1);
}

// -1 leaves an option unflagged at its default. The casts narrow to the field widths, so callers
// pass only values in range.
TTFTPOptions MakeOptions(int blockSize, std::int64_t transferSize, int timeout, int windowSize) {
    TTFTPOptions options;
    if (blockSize >= 0) {
        options.BlockSize = static_cast<std::uint16_t>(blockSize);
        options.HasBlockSize = true;
    }
    if (transferSize >= 0) {
        options.TransferSize = transferSize;
        options.HasTransferSize = true;
    }
    if (timeout >= 0) {
        options.Timeout = static_cast<std::uint8_t>(timeout);
        options.HasTimeout = true;
    }
    if (windowSize >= 0) {
        options.WindowSize = static_cast<std::uint16_t>(windowSize);
        options.HasWindowSize = true;
    }
    return options;
}

} // namespace

TEST(PacketWords, BigEndianAndBoundsChecked) {
    char bytes[2];
    EncodeWord(0x1234, bytes);
    EXPECT_EQ(std::string_view(bytes, 2), "\x12\x34");
    EncodeWord(0xFF01, bytes);
    EXPECT_EQ(std::string_view(bytes, 2), "\xFF\x01");

    // Five bytes: offset 3 reads the last two as 0xFE80. Offsets 4 and up have fewer than two
    // bytes left and decode as 0. SIZE_MAX must give 0 too, although offset + 2 wraps around to 1.
    const std::string packet = "\x00\x04\xFF\xFE\x80"s;
    struct Case {
        std::size_t offset;
        std::uint16_t value;
    } cases[] = {
        {0, 0x0004}, {2, 0xFFFE}, {3, 0xFE80}, {4, 0}, {5, 0}, {6, 0}, {static_cast<std::size_t>(-1), 0},
    };
    const ExactBuffer buffer(packet);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset);
        EXPECT_EQ(DecodeWord(buffer.view(), c.offset), c.value);
    }
}

TEST(PacketZString, StopsAtNulOrEnd) {
    struct Case {
        std::string packet;
        std::size_t start;
        std::string text;
        std::size_t next;
    } cases[] = {
        {"ab\0cd\0"s, 0, "ab", 3}, {"ab\0cd\0"s, 3, "cd", 6},
        {"ab\0cd"s, 3, "cd", 5}, // no NUL left: the rest, and the position moves to the end
        {"ab\0\0"s, 3, "", 4},   // an empty text between two NULs
        {"ab"s, 2, "", 2},       // already at the end
        {"ab"s, 9, "", 2},       // beyond the end: nothing is read
        {""s, 0, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.packet) + " from " + std::to_string(c.start));
        const ExactBuffer buffer(c.packet);
        std::size_t position = c.start;
        EXPECT_EQ(ExtractZString(buffer.view(), position), c.text);
        // The position ends just past the NUL, or at the packet's end when no NUL follows or the
        // start already lay beyond it.
        EXPECT_EQ(position, c.next);
    }
}

// A word from 1 to 6 with a zero high byte is known. Input under two bytes, 0, 7, and any nonzero
// high byte give opNone.
TEST(PacketOpcode, OnlyOneToSixAreKnown) {
    struct Case {
        std::string packet;
        std::uint16_t opcode;
    } cases[] = {
        {""s, opNone},         {"\x00"s, opNone},     {"\x00\x01"s, opRRQ},   {"\x00\x02xyz"s, opWRQ},
        {"\x00\x03"s, opDATA}, {"\x00\x04"s, opACK},  {"\x00\x05"s, opERROR}, {"\x00\x06"s, opOACK},
        {"\x00\x00"s, opNone}, {"\x00\x07"s, opNone}, {"\x01\x01"s, opNone},  {"\xFF\xFF"s, opNone},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.packet));
        const ExactBuffer buffer(c.packet);
        EXPECT_EQ(GetOpcode(buffer.view()), c.opcode);
    }
}

// Modes compare case-insensitively after blanks are trimmed from both ends. A leading NUL counts
// as a blank, while 0xA0, an inner space or extra letters make the mode invalid.
TEST(PacketMode, OctetAndNetasciiInAnyCaseWithBlanksAround) {
    struct Case {
        std::string mode;
        bool valid;
    } cases[] = {
        {"octet", true},       {"OCTET", true},      {"netascii", true}, {" NetASCII ", true},
        {"\toctet\r\n", true}, {"\x00octet"s, true}, {"mail", false},    {"", false},
        {"   ", false},        {"oct et", false},    {"octets", false},  {"binary", false},
        {"\xA0octet", false}, // a byte from 0x80 up is not a blank
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.mode));
        EXPECT_EQ(IsValidMode(c.mode), c.valid);
    }
}

TEST(PacketRequest, ParsesNameAndModeOrFails) {
    struct Case {
        const char* label;
        std::string packet;
        bool ok;
        std::string filename;
        std::string mode;
    } cases[] = {
        {"plain", Packet(opRRQ, {"boot/pxelinux.0", "octet"}), true, "boot/pxelinux.0", "octet"},
        {"mode kept as received", Packet(opRRQ, {"f", " NetASCII "}), true, "f", " NetASCII "},
        {"mode without NUL", Packet(opRRQ, {"f", "octet"}, false), true, "f", "octet"},
        {"8-bit name", Packet(opRRQ, {"caf\xC3\xA9.bin", "octet"}), true, "caf\xC3\xA9.bin", "octet"},
        {"invalid mode", Packet(opRRQ, {"f", "mail"}), false, "", ""},
        {"missing mode", Packet(opRRQ, {"f"}), false, "", ""},
        {"name without NUL", Packet(opRRQ, {"file"}, false), false, "", ""},
        {"empty name", Packet(opRRQ, {"", "octet"}), false, "", ""},
        {"write request", Packet(opWRQ, {"f", "octet"}), false, "", ""},
        {"data packet", Packet(opDATA, {"f", "octet"}), false, "", ""},
        {"too short", "\x00\x01\x66"s, false, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TRequest request;
        // The stale name and block size flag show that the parser resets the request. After a
        // failure the name is empty, and without option pairs the options are defaults.
        request.Filename = "stale";
        request.Options.HasBlockSize = true;
        const ExactBuffer buffer(c.packet);
        // A mode without its final NUL is accepted, but a name running to the packet's end is not.
        // The mode is stored as received even though it is checked trimmed and in any case.
        EXPECT_EQ(ParseReadRequest(buffer.view(), request), c.ok);
        EXPECT_EQ(request.Filename, c.filename);
        EXPECT_EQ(request.Mode, c.mode);
        ExpectOptions(request.Options, {});
    }
}

TEST(PacketRequest, OptionsAreCaseInsensitiveRangeCheckedAndOverridable) {
    struct Case {
        const char* label;
        std::vector<std::string_view> pairs;
        ExpectedOptions options;
        bool finalNul = true;
    } cases[] = {
        {"all", {"blksize", "1428", "tsize", "0", "timeout", "5", "windowsize", "16"}, {1428, 0, 5, 16}},
        {"any case", {"BLKSIZE", "1428", "TSize", "77", "TimeOut", "9", "WindowSIZE", "4"}, {1428, 77, 9, 4}},
        {"lower limits", {"blksize", "8", "timeout", "1", "windowsize", "1"}, {8, -1, 1, 1}},
        {"upper limits",
         {"blksize", "65535", "timeout", "255", "windowsize", "65535"},
         {65535, -1, 255, 65535}},
        {"below range", {"blksize", "7", "tsize", "-1", "timeout", "0", "windowsize", "0"}, {}},
        {"above range", {"blksize", "65536", "timeout", "256", "windowsize", "65536"}, {}},
        {"not numbers", {"blksize", "abc", "tsize", "", "timeout", " 5", "windowsize", "0x10"}, {}},
        {"sign", {"blksize", "+1024"}, {1024}},
        {"largest tsize", {"tsize", "9223372036854775807"}, {-1, 9223372036854775807LL}},
        {"tsize beyond 64 bits", {"tsize", "9223372036854775808"}, {}},
        {"later pair overrides", {"blksize", "1024", "BLKSIZE", "1428"}, {1428}},
        {"invalid later pair keeps earlier", {"blksize", "1024", "blksize", "9999999"}, {1024}},
        {"unknown name skipped", {"multicast", "", "timeout", "4"}, {-1, -1, 4}},
        {"empty name ends options", {"", "blksize", "1428"}, {}},
        {"name without value", {"blksize"}, {}},
        {"last value without NUL", {"blksize", "1428"}, {1428}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case appends name/value pairs after a valid name and mode. The parse must succeed
        // whatever the options, since a bad pair is only ignored. Out of range are blksize 7 and
        // 65536, timeout 0 and 256, windowsize 0 and 65536, tsize -1 and one past the largest
        // 64-bit signed value. Also rejected are a leading space, hexadecimal, and an empty value.
        std::string packet = Packet(opRRQ, {"f", "octet"});
        for (const std::string_view text : c.pairs) {
            packet.append(text);
            packet.push_back('\0');
        }
        if (!c.finalNul)
            packet.pop_back();
        TRequest request;
        const ExactBuffer buffer(packet);
        ASSERT_TRUE(ParseReadRequest(buffer.view(), request));
        ExpectOptions(request.Options, c.options);
    }
}

// Both requests share one layout, so only the opcode tells them apart; each parser refuses the
// other's.
TEST(PacketRequest, EachParserTakesOnlyItsOwnOpcode) {
    const std::string read = Packet(opRRQ, {"up.bin", "octet", "tsize", "4096"});
    const std::string write = Packet(opWRQ, {"up.bin", "octet", "tsize", "4096"});
    TRequest request;
    EXPECT_FALSE(ParseWriteRequest(read, request));
    EXPECT_FALSE(ParseReadRequest(write, request));
    ASSERT_TRUE(ParseWriteRequest(write, request));
    EXPECT_EQ(request.Filename, "up.bin");
    ExpectOptions(request.Options, {-1, 4096});
}

TEST(PacketRequest, TruncationNeverSucceedsWronglyOrReadsBeyondTheEnd) {
    // Single-digit values: a value is either complete or absent, never a shorter number.
    const std::string full = Packet(opRRQ, {"boot/pxelinux.0", "octet", "tsize", "0", "timeout", "5"});
    // modeEnd lies just past "octet", before its NUL, so success starts even when that NUL is cut
    // off. The value searches begin at the option names because the filename also contains a '0'.
    const std::size_t modeEnd = full.find("octet") + 5;
    const std::size_t tsizeValueEnd = full.find('0', full.find("tsize")) + 1;
    const std::size_t timeoutValueEnd = full.find('5', full.find("timeout")) + 1;
    for (std::size_t length = 0; length <= full.size(); ++length) {
        SCOPED_TRACE(length);
        const ExactBuffer buffer(std::string_view(full).substr(0, length));
        TRequest request;
        const bool ok = ParseReadRequest(buffer.view(), request);
        // Below modeEnd the parse fails and the name stays empty. From there on, each option
        // appears as soon as its one digit is present, with or without its NUL.
        ASSERT_EQ(ok, length >= modeEnd);
        if (!ok) {
            EXPECT_TRUE(request.Filename.empty());
            continue;
        }
        EXPECT_EQ(request.Filename, "boot/pxelinux.0");
        EXPECT_EQ(request.Mode, "octet");
        ExpectOptions(request.Options,
                      {-1, length >= tsizeValueEnd ? 0 : -1, length >= timeoutValueEnd ? 5 : -1});
    }
}

TEST(PacketData, RoundTrip) {
    struct Case {
        std::uint16_t block;
        std::string payload;
    } cases[] = {
        {1, "hello"},
        {0, ""},
        {65535, std::string(512, 'x')},
        {7, "a\0b\0"s},
        {300, std::string(MaxNegotiatedBlockSize, '\xAB')},
    };
    // A longer earlier packet in out shows that BuildDataPacket replaces the buffer.
    std::string out = "a previous, longer packet that must not leak into the next one";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.block);
        BuildDataPacket(out, c.block, c.payload);
        // A DATA packet is the header plus the payload, for payloads from empty up to
        // MaxNegotiatedBlockSize bytes, embedded NULs included.
        ASSERT_EQ(out.size(), DataHeaderSize + c.payload.size());
        EXPECT_EQ(GetOpcode(out), opDATA);
        std::uint16_t block = 0;
        std::string_view payload;
        ASSERT_TRUE(ParseDataPacket(out, block, payload));
        EXPECT_EQ(block, c.block);
        EXPECT_EQ(payload, c.payload);
    }
}

TEST(PacketData, HeaderWrittenInPlaceMatchesTheBuiltPacket) {
    std::string built;
    BuildDataPacket(built, 0x1234, "payload");
    // WriteDataHeader fills a DataHeaderSize slot, four bytes here, in front of a payload already
    // placed after it.
    std::string inPlace(DataHeaderSize, '?');
    WriteDataHeader(inPlace.data(), 0x1234);
    inPlace += "payload";
    EXPECT_EQ(inPlace, built);
    EXPECT_EQ(built, "\x00\x03\x12\x34payload"s);
}

TEST(PacketData, TruncationAndForeignOpcodes) {
    const std::string full = "\x00\x03\x01\x02hello"s;
    for (std::size_t length = 0; length <= full.size(); ++length) {
        SCOPED_TRACE(length);
        const ExactBuffer buffer(std::string_view(full).substr(0, length));
        std::uint16_t block = 99;
        std::string_view payload = "stale";
        const bool ok = ParseDataPacket(buffer.view(), block, payload);
        // From four bytes on, a bare header is a valid empty DATA. Shorter input fails and resets
        // block to 0 and payload to empty.
        ASSERT_EQ(ok, length >= 4);
        EXPECT_EQ(block, ok ? 0x0102 : 0);
        EXPECT_EQ(payload, ok ? std::string_view(full).substr(4, length - 4) : "");
    }
    std::uint16_t block = 0;
    std::string_view payload;
    // An ACK opcode, and a nonzero high byte before 3, are both refused.
    EXPECT_FALSE(ParseDataPacket("\x00\x04\x00\x01"s, block, payload));
    EXPECT_FALSE(ParseDataPacket("\x01\x03\x00\x01"s, block, payload));
}

TEST(PacketAck, RoundTripTruncationAndForeignOpcodes) {
    std::string out = "something longer than an ACK";
    for (const std::uint16_t value : {0, 1, 256, 65535}) {
        SCOPED_TRACE(value);
        BuildAckPacket(out, value);
        ASSERT_EQ(out.size(), 4u);
        std::uint16_t block = 12345;
        ASSERT_TRUE(ParseAckPacket(out, block));
        EXPECT_EQ(block, value);
    }
    // Each build overwrote out, so it now holds only the ACK for 65535.
    EXPECT_EQ(out, "\x00\x04\xFF\xFF"s);

    const std::string full = "\x00\x04\xAB\xCD"s;
    // Lengths 0 to 3 all fail and zero the block. Trailing bytes after a full ACK are accepted, so
    // only a minimum length is required.
    for (std::size_t length = 0; length < full.size(); ++length) {
        SCOPED_TRACE(length);
        const ExactBuffer buffer(std::string_view(full).substr(0, length));
        std::uint16_t block = 99;
        EXPECT_FALSE(ParseAckPacket(buffer.view(), block));
        EXPECT_EQ(block, 0);
    }
    std::uint16_t block = 0;
    EXPECT_TRUE(ParseAckPacket("\x00\x04\xAB\xCD trailing"s, block));
    EXPECT_EQ(block, 0xABCD);
    EXPECT_FALSE(ParseAckPacket("\x00\x03\x00\x01"s, block));
}

TEST(PacketError, BuildAndParse) {
    struct Case {
        std::uint8_t code;
        std::string message;
        std::string wire;
    } cases[] = {
        {errFileNotFound, "File not found", ErrorWire(1, "File not found")},
        {errUndefined, "", ErrorWire(0, "")},
        {errFileExists, "File already exists", ErrorWire(6, "File already exists")},
        {errOptionRefused, "x", ErrorWire(8, "x")},
        // An embedded NUL would end the message on the client's side: cut there.
        {errAccessViolation, "Access\0 denied"s, ErrorWire(2, "Access")},
    };
    std::string out = "an earlier and much longer packet in the same buffer";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        BuildErrorPacket(out, c.code, c.message);
        EXPECT_EQ(out, c.wire);
        std::uint8_t code = 99;
        std::string message = "stale";
        ASSERT_TRUE(ParseErrorPacket(out, code, message));
        EXPECT_EQ(code, c.code);
        // The parsed message ends at the first NUL, like the built one.
        EXPECT_EQ(message, c.message.substr(0, c.message.find('\0')));
    }
}

// Codes 0 to 8 are kept, while 9, 255 and 257 read as 0. A message without a NUL runs to the end;
// one with a NUL stops there.
TEST(PacketError, UnknownCodesReadAsUndefined) {
    struct Case {
        std::string packet;
        std::uint8_t code;
        std::string message;
    } cases[] = {
        {"\x00\x05\x00\x08m\x00"s, 8, "m"},
        {"\x00\x05\x00\x09m\x00"s, 0, "m"},
        {"\x00\x05\x00\xFFm\x00"s, 0, "m"},
        {"\x00\x05\x01\x01m\x00"s, 0, "m"}, // 257: the high byte counts too
        {"\x00\x05\x00\x03no nul"s, 3, "no nul"},
        {"\0\5\0\3a\0b"s, 3, "a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.packet));
        std::uint8_t code = 99;
        std::string message;
        ASSERT_TRUE(ParseErrorPacket(c.packet, code, message));
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(message, c.message);
    }
}

TEST(PacketError, TruncationNeedsFiveBytes) {
    const std::string full = ErrorWire(1, "File not found");
    for (std::size_t length = 0; length <= full.size(); ++length) {
        SCOPED_TRACE(length);
        const ExactBuffer buffer(std::string_view(full).substr(0, length));
        std::uint8_t code = 99;
        std::string message = "stale";
        const bool ok = ParseErrorPacket(buffer.view(), code, message);
        // Five bytes are needed: opcode, code, and at least one message byte. Shorter input fails
        // and resets code to 0 and message to empty. The expected message leaves out the final NUL
        // once the cut reaches it.
        ASSERT_EQ(ok, length >= 5);
        EXPECT_EQ(code, ok ? 1 : 0);
        EXPECT_EQ(message, ok ? full.substr(4, std::min<std::size_t>(length, full.size() - 1) - 4) : "");
    }
    std::uint8_t code = 0;
    std::string message;
    // An ACK opcode is refused even with an error-shaped body.
    EXPECT_FALSE(ParseErrorPacket("\x00\x04\x00\x01m\x00"s, code, message));
}

// Options are written in the fixed order blksize, tsize, timeout, windowsize, and only the flagged
// ones. With none, the packet is the bare two-byte opcode.
TEST(PacketOAck, FixedOrderAndOnlyFlaggedOptions) {
    struct Case {
        const char* label;
        TTFTPOptions options;
        std::string wire;
    } cases[] = {
        {"none", MakeOptions(-1, -1, -1, -1), Packet(opOACK, {})},
        {"tsize only", MakeOptions(-1, 0, -1, -1), Packet(opOACK, {"tsize", "0"})},
        {"all", MakeOptions(1428, 1048576, 5, 16),
         Packet(opOACK, {"blksize", "1428", "tsize", "1048576", "timeout", "5", "windowsize", "16"})},
        {"largest values", MakeOptions(65535, 9223372036854775807LL, 255, 65535),
         Packet(opOACK, {"blksize", "65535", "tsize", "9223372036854775807", "timeout", "255", "windowsize",
                         "65535"})},
        {"window and timeout", MakeOptions(-1, -1, 1, 2),
         Packet(opOACK, {"timeout", "1", "windowsize", "2"})},
    };
    std::string out = "an older and much longer packet that must be replaced completely";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        BuildOAckPacket(out, c.options);
        EXPECT_EQ(out, c.wire);
        EXPECT_EQ(GetOpcode(out), opOACK);
    }
}

TEST(PacketOAck, OptionStringAppendsAndParsesBack) {
    const TTFTPOptions options = MakeOptions(1024, 33, 7, 8);
    std::string request = Packet(opWRQ, {"f", "octet"});
    // BuildOptionString appends pairs to a request that already has its name and mode, and parsing
    // reads back every value.
    BuildOptionString(request, options);
    TRequest parsed;
    ASSERT_TRUE(ParseWriteRequest(request, parsed));
    ExpectOptions(parsed.Options, {1024, 33, 7, 8});
}

// Each flagged option is clamped to its maximum, and tsize passes through unchanged. A maximum
// below the floor is raised to it: 8 for block size and 1 for timeout and window, as the last case
// shows with 4, 0 and 0. Block size 65535 comes down to 65464, the largest the "at the limits"
// case accepts.
TEST(PacketNegotiation, ClampsRequestedOptionsOnly) {
    struct Case {
        const char* label;
        TTFTPOptions requested;
        ExpectedOptions result;
        std::uint16_t maxBlock = MaxNegotiatedBlockSize;
        std::uint8_t maxTimeout = 255;
        std::uint16_t maxWindow = 8;
    } cases[] = {
        {"nothing requested", MakeOptions(-1, -1, -1, -1), {}},
        {"tsize only keeps defaults", MakeOptions(-1, 4096, -1, -1), {-1, 4096}},
        {"within limits", MakeOptions(1428, 0, 5, 4), {1428, 0, 5, 4}},
        {"at the limits", MakeOptions(65464, -1, 255, 8), {65464, -1, 255, 8}},
        {"blksize above datagram", MakeOptions(65535, -1, -1, -1), {65464}},
        {"window above maximum", MakeOptions(-1, -1, -1, 64), {-1, -1, -1, 8}},
        {"timeout above maximum", MakeOptions(-1, -1, 200, -1), {-1, -1, 30}, MaxNegotiatedBlockSize, 30},
        {"limits below minimum raise", MakeOptions(1024, -1, 5, 4), {8, -1, 1, 1}, 4, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ExpectOptions(NegotiateOptions(c.requested, c.maxBlock, c.maxTimeout, c.maxWindow), c.result);
    }
}

TEST(PacketNegotiation, UnrequestedOptionsIgnoreTheirRequestedValues) {
    TTFTPOptions requested = MakeOptions(-1, -1, -1, -1);
    requested.BlockSize = 1428; // a value without its flag was not requested
    requested.Timeout = 9;
    requested.WindowSize = 4;
    requested.TransferSize = 100;
    ExpectOptions(NegotiateOptions(requested, MaxNegotiatedBlockSize, 255, 8), {});
}

// The block size is the MTU minus 4 bytes of TFTP header, 8 of UDP and 20 or 40 of IPv4 or IPv6
// header. So 1500 gives 1468 over IPv4 and 1448 over IPv6. Results stop at 65464: IPv6 at 65516
// gives 65464, at 65515 gives 65463. They never go below 8, as for MTU 40, 0 and -1.
TEST(PacketNegotiation, BlockSizeForMtuFitsOneUnfragmentedDatagram) {
    struct Case {
        int mtu;
        bool ipv6;
        std::uint16_t blockSize;
    } cases[] = {
        {1500, false, 1468},  {1500, true, 1448},   {1280, true, 1228},       {576, false, 544},
        {9000, false, 8968},  {9000, true, 8948},   {65535, false, 65464},    {65536, false, 65464},
        {65536, true, 65464}, {65516, true, 65464}, {65515, true, 65463},     {68, false, 36},
        {40, false, 8},       {0, true, 8},         {-1, false, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("MTU " + std::to_string(c.mtu) + (c.ipv6 ? " IPv6" : " IPv4"));
        const std::uint16_t blockSize = BlockSizeForMtu(c.mtu, c.ipv6);
        EXPECT_EQ(blockSize, c.blockSize);
        // The floor and the cap do not fill the MTU, so only results strictly between them are
        // checked for an exact fit.
        if (blockSize > 8 && blockSize < MaxNegotiatedBlockSize) {
            // The whole datagram fills the MTU exactly.
            EXPECT_EQ(blockSize + 4 + 8 + (c.ipv6 ? 40 : 20), c.mtu);
        }
    }
}

// Only the low 16 bits survive: 65536 gives 0, 65537 gives 1, and 0xFFFFFFFF gives 65535.
TEST(PacketBlocks, WireBlockKeepsTheLow16Bits) {
    struct Case {
        std::uint32_t block;
        std::uint16_t wire;
    } cases[] = {
        {1, 1}, {65535, 65535}, {65536, 0}, {65537, 1}, {131072, 0}, {0xFFFFFFFF, 65535},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.block);
        EXPECT_EQ(WireBlock(c.block), c.wire);
    }
}

// A wire number becomes the 32-bit block nearest the reference. In these cases a wire number below
// 1000 moves to the next epoch when the reference's low 16 bits are 60000 or more. So 3 near 65534
// gives 65536 + 3 = 65539. 70 near 131000, whose low part is 65464, gives 131072 + 70 = 131142.
// 1000 near 65000 stays a stale 1000.
TEST(PacketBlocks, ExtendBlockNumberNearEpochEdges) {
    struct Case {
        std::uint16_t wire;
        std::uint32_t reference;
        std::uint32_t block;
    } cases[] = {
        {1, 0, 1},
        {3, 65534, 65539},
        {0, 65535, 65536},
        {70, 131000, 131142},
        {65535, 65534, 65535},
        {999, 65000, 66535}, // the last small number that counts as rolled over
        {1000, 65000, 1000}, // beyond the threshold: same epoch, hence stale
        {500, 60000, 66036}, // expected 60001 is above the 60000 threshold
        {500, 59999, 500},   // expected 60000 is not: no epoch change
        // The reference is the epoch's last block: every small number follows it.
        {1, 65535, 65537},
        {998, 65535, 66534},
        {999, 65535, 66535},
        {1000, 65535, 1000},
        {5, 3 * 65536 + 65535, 4 * 65536 + 5},
        {65535, 65535, 65535}, // the reference itself again
        {65530, 65535, 65530}, // an older block stays older
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.wire) + " near " + std::to_string(c.reference));
        EXPECT_EQ(ExtendBlockNumber(c.wire, c.reference), c.block);
    }
}

// Every low part of the reference in three epochs is tried, with blocks up to 999 ahead, just
// under the 1000 rollover bound. Each must come back exactly. The test stops at the first
// mismatch, so a fault yields one failure instead of up to about 1.2 million.
TEST(PacketBlocks, EveryBlockWithinAWindowAfterTheReferenceComesOutAboveIt) {
    for (const std::uint32_t epoch : {0u, 1u, 7u}) {
        for (std::uint32_t low = 0; low <= 65535; ++low) {
            const std::uint32_t reference = epoch * 65536 + low;
            for (const std::uint32_t ahead : {1u, 2u, 16u, 500u, 998u, 999u}) {
                const std::uint32_t block = reference + ahead;
                if (ExtendBlockNumber(WireBlock(block), reference) != block) {
                    ADD_FAILURE() << "block " << block << " after reference " << reference;
                    return;
                }
            }
        }
    }
}
