// Hostile requests at the listening port: names at and past the length limit, malformed and
// oversized requests, floods of options, every opcode, and traversal in many spellings. Each gets
// its refusal or is served from below the root; a file beside the root is never served, nothing is
// written outside it, and the server goes on serving.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/Settings.h"
#include "core/Server.h"
#include "core/protocol/Packet.h"
#include "lang/Lang.h"
#include "support/TestSupport.h"
#include "support/TftpSession.h"

namespace tarnvale::test {
namespace {

using namespace std::chrono_literals;

const std::string OutsideContent = "OUTSIDE THE ROOT - NEVER SERVED";

std::string Word(std::uint16_t value) {
    return std::string{static_cast<char>(value >> 8), static_cast<char>(value & 0xFF)};
}

std::string RawRequest(std::uint16_t opcode, std::string_view body) {
    return Word(opcode) + std::string(body);
}

std::string Rrq(std::string_view name) {
    return RawRequest(1, std::string(name) + '\0' + "octet" + '\0');
}

// The name of `components` path components of `length` bytes each.
std::string DeepName(int components, std::size_t length, const std::string& last = "") {
    std::string name;
    for (int i = 0; i < components; ++i) {
        if (i > 0)
            name += '/';
        name += i + 1 == components && !last.empty() ? last
                                                     : std::string(length, static_cast<char>('a' + i % 26));
    }
    return name;
}

// What a raw request brought back: the file when it was served, otherwise the ERROR (or nothing).
struct Reply {
    bool Served = false;
    std::string Content;
    std::map<std::string, std::string> Options;
    std::optional<Datagram> Error;
    bool Silent = false;
    std::size_t FirstDataSize = 0;
};

Reply Fetch(std::uint16_t port, const std::string& packet, const std::string& local = "127.0.0.1") {
    UdpClient client(local);
    Reply reply;
    client.SendTo(port, packet);
    std::size_t blockSize = 512;
    std::uint16_t expected = 1;
    for (int packets = 0; packets < 10000; ++packets) {
        const auto datagram = client.Receive(packets == 0 ? 1500ms : 3000ms);
        if (!datagram) {
            reply.Silent = packets == 0;
            return reply;
        }
        if (datagram->Opcode() == opERROR) {
            reply.Error = datagram;
            return reply;
        }
        if (datagram->Opcode() == opOACK && expected == 1) {
            reply.Options = datagram->Options();
            if (reply.Options.count("blksize") != 0)
                blockSize = std::stoul(reply.Options["blksize"]);
            client.SendTo(datagram->Port, Ack(0));
            continue;
        }
        if (datagram->Opcode() != opDATA || datagram->Block() != expected)
            continue;
        if (expected == 1)
            reply.FirstDataSize = datagram->Payload().size();
        reply.Content.append(datagram->Payload());
        client.SendTo(datagram->Port, Ack(expected));
        ++expected;
        if (datagram->Payload().size() < blockSize) {
            reply.Served = true;
            return reply;
        }
    }
    return reply;
}

class HostileTest : public ::testing::Test {
protected:
    void SetUp() override {
        GlobalLanguage().SetLanguage("English");
        root_ = dir_.File("root");
        ::mkdir(root_.c_str(), 0755);
        ::mkdir((root_ + "/sub").c_str(), 0755);
        ::mkdir((root_ + "/~").c_str(), 0755);
        // Beside the root: the target of every escape.
        WriteFile(dir_.File("secret.txt"), OutsideContent);
        ::mkdir(dir_.File("rootx").c_str(), 0755);
        WriteFile(dir_.File("rootx/secret.txt"), OutsideContent);
        WriteFile(root_ + "/a.bin", RandomBytes(1500, 3));
        WriteFile(root_ + "/sub/file.bin", "below the root, in sub");
        WriteFile(root_ + "/~/x.bin", "a directory named tilde");
        // A name that only looks encoded is just a name.
        WriteFile(root_ + "/%2e%2e%2fsecret.txt", "below the root, named with percent signs");

        settings_.RootDirectory = root_;
        settings_.Port = 0;
        settings_.BindAll = false;
        settings_.BindAddresses = {"127.0.0.1", "::1"};
        settings_.TimeoutSeconds = 1;
        settings_.RetryCount = 1;
        // Requests follow each other at once; on a loaded machine a transfer may not yet have read
        // its final ACK when the next request arrives. The limits are not what these cases test.
        settings_.MaxConnectionsPerIP = 1000;
        server_ = std::make_unique<TTFTPServer>(settings_);
        server_->OnLog = [this](const TLogEntry& entry) { events_.Log(entry); };
        ASSERT_TRUE(server_->Start()) << server_->StartError();
        port_ = server_->ListeningPorts().at(0);
    }

    void TearDown() override {
        if (server_ == nullptr)
            return;
        // Whatever came before, a plain download still works.
        const Reply normal = Fetch(port_, Rrq("a.bin"));
        EXPECT_TRUE(normal.Served);
        EXPECT_TRUE(normal.Content == ReadFile(root_ + "/a.bin"));
        server_.reset();
        // Nothing was written beside the root.
        std::vector<std::string> beside = ListDirectory(dir_.Path());
        std::sort(beside.begin(), beside.end());
        EXPECT_EQ(beside, (std::vector<std::string>{"root", "rootx", "secret.txt"}));
        EXPECT_EQ(ListDirectory(dir_.File("rootx")), std::vector<std::string>{"secret.txt"});
    }

    std::size_t CountLog(const std::string& message) const {
        std::size_t count = 0;
        for (const std::string& m : events_.Messages())
            count += m == message ? 1 : 0;
        return count;
    }

    TempDir dir_;
    std::string root_;
    TSettings settings_{dir_.File("absent.ini")};
    EventRecorder events_;
    std::unique_ptr<TTFTPServer> server_;
    std::uint16_t port_ = 0;
};

struct Expect {
    std::string Packet;
    std::string Label;
    // Served with this content, or refused with this code and text.
    std::optional<std::string> Content;
    std::uint16_t Code = 0;
    std::string Text;
};

Expect Served(std::string label, std::string packet, std::string content) {
    return Expect{std::move(packet), std::move(label), std::move(content), 0, ""};
}

Expect Refused(std::string label, std::string packet, std::uint16_t code, std::string text) {
    return Expect{std::move(packet), std::move(label), std::nullopt, code, std::move(text)};
}

void CheckReply(const Expect& expect, const Reply& reply) {
    SCOPED_TRACE(expect.Label);
    EXPECT_TRUE(reply.Content.find(OutsideContent) == std::string::npos)
        << "a file outside the root was served";
    if (expect.Content) {
        EXPECT_TRUE(reply.Served) << (reply.Error ? reply.Error->ErrorText() : std::string("no answer"));
        EXPECT_TRUE(reply.Content == *expect.Content) << reply.Content.size() << " bytes";
        return;
    }
    ASSERT_TRUE(reply.Error.has_value())
        << (reply.Served ? "served: " + reply.Content.substr(0, 60) : "no answer");
    EXPECT_EQ(reply.Error->Block(), expect.Code);
    EXPECT_EQ(reply.Error->ErrorText(), expect.Text);
}

TEST_F(HostileTest, TraversalInEveryGuiseIsRefusedOrStaysBelowTheRoot) {
    const std::string sub = "below the root, in sub";
    const std::string percent = "below the root, named with percent signs";
    const std::vector<Expect> cases = {
        Refused("parent", Rrq("../secret.txt"), 2, "Access denied"),
        Refused("parent with backslash", Rrq("..\\secret.txt"), 2, "Access denied"),
        Refused("down then up past the root", Rrq("sub/../../secret.txt"), 2, "Access denied"),
        Refused("a/../../b", Rrq("a/../../b"), 2, "Access denied"),
        Refused("mixed separators", Rrq("sub/..\\..\\secret.txt"), 2, "Access denied"),
        Refused("four dots and two slashes", Rrq("....//secret.txt"), 2, "Access denied"),
        Refused("four dots", Rrq("..../secret.txt"), 2, "Access denied"),
        Refused("dots before an encoded slash", Rrq("..%2fsecret.txt"), 2, "Access denied"),
        Refused("into the sibling with the root's name as prefix", Rrq("../rootx/secret.txt"), 2,
                "Access denied"),
        Refused("deep then up", Rrq("sub/x/y/z/../../../../../secret.txt"), 2, "Access denied"),
        Refused("dot dot alone", Rrq(".."), 2, "Access denied"),
        Refused("dot alone", Rrq("."), 2, "Access denied"),
        Refused("leading dot component", Rrq("./a.bin"), 2, "Access denied"),
        Refused("inner dot component", Rrq("sub/./file.bin"), 2, "Access denied"),
        Refused("doubled slash", Rrq("sub//file.bin"), 2, "Access denied"),
        Refused("doubled backslash", Rrq("sub\\\\file.bin"), 2, "Access denied"),
        // One leading separator names a file from the root, never from the system's top.
        Refused("absolute", Rrq("/etc/passwd"), 1, "File not found"),
        Refused("absolute to the file beside the root", Rrq(dir_.File("secret.txt")), 1, "File not found"),
        Refused("root then parent", Rrq("/../secret.txt"), 2, "Access denied"),
        Refused("backslash root then parent", Rrq("\\..\\secret.txt"), 2, "Access denied"),
        Refused("doubled leading slash", Rrq("//etc/passwd"), 2, "Access denied"),
        Refused("root then drive", Rrq("/C:/secret.txt"), 2, "Access denied"),
        Refused("network share", Rrq("\\\\server\\share\\secret.txt"), 2, "Access denied"),
        Refused("drive and backslash", Rrq("C:\\secret.txt"), 2, "Access denied"),
        Refused("drive-relative", Rrq("c:secret.txt"), 2, "Access denied"),
        Refused("a colon later on", Rrq("secret.txt:stream"), 1, "Invalid filename"),
        Refused("control byte",
                Rrq("sub/\x01"
                    "file.bin"),
                1, "Invalid filename"),
        Refused("only a space", Rrq(" "), 1, "Invalid filename"),
        Refused("21 components", Rrq(DeepName(21, 3)), 1, "Invalid filename"),
        Refused("component of 256 bytes", Rrq(std::string(256, 'n')), 1, "Invalid filename"),
        // A NUL ends the name on the wire: what follows is read as the mode, which is invalid.
        Refused("NUL then a traversal", RawRequest(1, std::string("a.bin\0../../secret.txt\0octet\0", 30)), 4,
                "Invalid request"),
        Refused("NUL first", RawRequest(1, std::string("\0../secret.txt\0octet\0", 21)), 4,
                "Invalid request"),
        Served("backslash as separator", Rrq("sub\\file.bin"), sub),
        Served("named from the root", Rrq("/sub/file.bin"), sub),
        Served("named from the root with backslashes", Rrq("\\sub\\file.bin"), sub),
        Served("trailing separator", Rrq("sub/file.bin/"), sub),
        Served("a leading tilde is only a name", Rrq("~/x.bin"), "a directory named tilde"),
        Served("percent escapes are plain text", Rrq("%2e%2e%2fsecret.txt"), percent),
        Refused("percent escapes of a file that is not there", Rrq("%2e%2e%2fother.txt"), 1,
                "File not found"),
        Refused("encoded dots as a directory name", Rrq("%2e%2e/secret.txt"), 1, "File not found"),
        Refused("overlong UTF-8 dots", Rrq("\xc0\xae\xc0\xae/secret.txt"), 1, "File not found"),
        Served("20 components", Rrq(DeepName(20, 3, "deep.bin")), "twenty deep"),
    };
    // The deepest name that may be served, as a file that exists.
    std::string deepDir = root_;
    for (int i = 0; i < 19; ++i) {
        deepDir.append("/").append(3, static_cast<char>('a' + i % 26));
        ::mkdir(deepDir.c_str(), 0755);
    }
    WriteFile(deepDir + "/deep.bin", "twenty deep");

    for (const Expect& c : cases)
        CheckReply(c, Fetch(port_, c.Packet));

    // The same escapes as uploads: refused before anything is created.
    const std::vector<std::string> uploads = {"../evil.txt",    "sub/../../evil.txt", "..\\evil.txt",
                                              "/../evil.txt",   "//" + dir_.File("evil.txt"),
                                              "....//evil.txt", "C:\\evil.txt"};
    for (const std::string& name : uploads) {
        SCOPED_TRACE("upload " + name);
        const Reply reply = Fetch(port_, RawRequest(2, name + '\0' + "octet" + '\0'));
        ASSERT_TRUE(reply.Error.has_value());
        EXPECT_EQ(reply.Error->Block(), 2);
        EXPECT_EQ(reply.Error->ErrorText(), "Access denied");
    }
}

TEST_F(HostileTest, NamesAtAndPastTheLengthLimit) {
    const std::string longest = DeepName(17, 240); // 17 x 240 bytes and 16 separators
    ASSERT_EQ(longest.size(), 4096u);
    // Past validation the name is simply not there.
    CheckReply(Refused("4096 bytes", Rrq(longest), 1, "File not found"), Fetch(port_, Rrq(longest)));
    EXPECT_EQ(CountLog("File not found"), 1u);
    const std::string tooLong = longest + "x";
    CheckReply(Refused("4097 bytes", Rrq(tooLong), 1, "Invalid filename"), Fetch(port_, Rrq(tooLong)));
    CheckReply(Refused("4097 bytes, upload", "", 1, "Invalid filename"),
               Fetch(port_, RawRequest(2, tooLong + '\0' + "octet" + '\0')));
    EXPECT_EQ(CountLog("Invalid path: Path too long"), 2u);
}

TEST_F(HostileTest, MalformedAndOversizedRequests) {
    const std::string file = ReadFile(root_ + "/a.bin");
    std::string flood; // thousands of unknown options, then one that counts
    for (int i = 0; flood.size() < 64000; ++i)
        flood.append("x").append(std::to_string(i)).append(1, '\0').append(std::to_string(i)).append(1, '\0');
    std::string repeated; // one name thousands of times; the last one counts
    for (int i = 0; repeated.size() < 64000; ++i)
        repeated += std::string("BlkSize") + '\0' + std::to_string(8 + i % 4000) + '\0';
    const std::string head = std::string("a.bin") + '\0' + "octet" + '\0';
    const std::string outOfRange = std::string("blksize") + '\0' + "99999999999999999999999" + '\0' +
                                   "windowsize" + '\0' + "4294967297" + '\0' + "timeout" + '\0' + "-1" +
                                   '\0' + "tsize" + '\0' + "18446744073709551616" + '\0' + "blksize" + '\0' +
                                   "7" + '\0';
    const std::string huge = outOfRange + "blksize" + '\0' + std::string(60000, '9') + '\0';

    struct Case {
        std::string Label;
        std::string Packet;
        std::optional<std::map<std::string, std::string>> Options; // served, with exactly these in the OACK
        std::string Error; // otherwise refused with code 4 and this text
    };
    const std::vector<Case> cases = {
        {"no NUL at all", RawRequest(1, "a.bin"), std::nullopt, "Invalid request"},
        {"mode without its NUL", RawRequest(1, std::string("a.bin") + '\0' + "octet"),
         std::map<std::string, std::string>{}, ""},
        {"truncated mode", RawRequest(1, std::string("a.bin") + '\0' + "oct"), std::nullopt,
         "Invalid request"},
        {"option name without value", RawRequest(1, head + "blksize"), std::map<std::string, std::string>{},
         ""},
        {"option value without its NUL", RawRequest(1, head + "blksize" + '\0' + "1024"),
         std::map<std::string, std::string>{{"blksize", "1024"}}, ""},
        {"empty name", RawRequest(1, std::string("\0octet\0", 7)), std::nullopt, "Invalid request"},
        {"upload, 65000 bytes without NUL", RawRequest(2, std::string(65000, 'w')), std::nullopt,
         "Invalid request"},
        {"flood of unknown options", RawRequest(1, head + flood + "blksize" + '\0' + "1024" + '\0'),
         std::map<std::string, std::string>{{"blksize", "1024"}}, ""},
        {"one option repeated thousands of times",
         RawRequest(1, head + repeated + "blksize" + '\0' + "2048" + '\0'),
         std::map<std::string, std::string>{{"blksize", "2048"}}, ""},
        {"huge and out-of-range values", RawRequest(1, head + huge), std::map<std::string, std::string>{},
         ""},
        {"huge values, then a good one", RawRequest(1, head + outOfRange + "tsize" + '\0' + "0" + '\0'),
         std::map<std::string, std::string>{{"tsize", std::to_string(file.size())}}, ""},
        {"an empty option name ends the options",
         RawRequest(1,
                    head + "blksize" + '\0' + "1024" + '\0' + '\0' + '\0' + "windowsize" + '\0' + "4" + '\0'),
         std::map<std::string, std::string>{{"blksize", "1024"}}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Label + " (" + std::to_string(c.Packet.size()) + " bytes)");
        ASSERT_LE(c.Packet.size(), 65507u);
        const Reply reply = Fetch(port_, c.Packet);
        if (c.Options) {
            EXPECT_TRUE(reply.Served) << (reply.Error ? reply.Error->ErrorText() : std::string("no answer"));
            EXPECT_TRUE(reply.Content == file);
            EXPECT_EQ(reply.Options, *c.Options);
            if (c.Options->empty()) {
                EXPECT_EQ(reply.FirstDataSize, 512u) << "no option in force: DATA 1 straight away";
            }
        } else {
            ASSERT_TRUE(reply.Error.has_value());
            EXPECT_EQ(reply.Error->Block(), 4);
            EXPECT_EQ(reply.Error->ErrorText(), c.Error);
        }
    }

    // The largest datagrams UDP carries (65507 bytes over IPv4, 65527 over IPv6; a 65536-byte one
    // cannot be sent at all): a request with a name far past the limit, and junk with a DATA opcode.
    std::string largest = RawRequest(1, std::string(65000, 'n') + '\0' + "octet" + '\0');
    largest += std::string(65507 - largest.size(), 'p');
    ASSERT_EQ(largest.size(), 65507u);
    CheckReply(Refused("65507-byte request", "", 1, "Invalid filename"), Fetch(port_, largest));
    std::string junk = RawRequest(3, std::string(65505, '\xff'));
    EXPECT_TRUE(Fetch(port_, junk).Silent);
    const auto ports = server_->ListeningPorts();
    if (ports.size() > 1) {
        std::string largest6 = RawRequest(1, std::string(65000, 'n') + '\0' + "octet" + '\0');
        largest6 += std::string(65527 - largest6.size(), 'p');
        CheckReply(Refused("65527-byte request over IPv6", "", 1, "Invalid filename"),
                   Fetch(ports[1], largest6, "::1"));
    }
    EXPECT_EQ(CountLog("Invalid path: Path too long"), ports.size() > 1 ? 2u : 1u);
}

TEST_F(HostileTest, EveryOpcodeAtTheListener) {
    // Requests get an answer; every other opcode, also ERROR, is logged and never answered, so no
    // two servers can be made to bounce errors at each other.
    const std::string body = std::string("missing.bin") + '\0' + "octet" + '\0';
    std::vector<std::uint16_t> silent = {0, 3, 4, 5, 6, 7, 8, 9, 10, 65535};
    UdpClient client;
    for (std::uint16_t opcode : silent)
        client.SendTo(port_, RawRequest(opcode, body));
    EXPECT_FALSE(client.Receive(500ms).has_value());
    const std::string onPort = " on port " + std::to_string(port_);
    for (std::uint16_t opcode : {3, 4, 5, 6})
        EXPECT_EQ(CountLog("Invalid opcode " + std::to_string(opcode) + onPort), 1u) << opcode;
    // 0, 7, 8, 9, 10 and 65535 all read as opcode 0: one line, and the repeats counted in another.
    EXPECT_EQ(CountLog("Invalid opcode 0" + onPort), 1u);
    EXPECT_TRUE(events_.WaitForLog("Invalid opcode 0" + onPort + " ... and 5 more in the last second", 3s));

    CheckReply(Refused("read request", "", 1, "File not found"), Fetch(port_, RawRequest(1, body)));
    // A write request starts an upload: its transfer answers from a port of its own. The client
    // aborts it; nothing may remain.
    UdpClient uploader;
    uploader.SendTo(port_, RawRequest(2, body));
    const auto answer = uploader.Receive(1500ms);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->Opcode(), opACK);
    EXPECT_NE(answer->Port, port_);
    uploader.SendTo(answer->Port, Error(0, "changed my mind"));
    for (auto end = std::chrono::steady_clock::now() + 5s;
         server_->Pool().ActiveCount() > 0 && std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(10ms))
        server_->Pool().Cleanup();
    EXPECT_EQ(server_->Pool().ActiveCount(), 0);
    std::vector<std::string> names = ListDirectory(root_);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"%2e%2e%2fsecret.txt", "a.bin", "sub", "~"}));
}

// Reflection: a request and an ACK 0 sent with a victim's address, after which the victim, who
// asked for nothing, acknowledges no DATA. A windowed transfer of the largest blocks must send it no
// more than a lock-step one does: the first block and its re-sends.
TEST_F(HostileTest, AForgedRequestAndAckZeroDrawNoMoreThanLockStep) {
    constexpr std::size_t blockSize = 65464;
    WriteFile(root_ + "/big.bin", RandomBytes(blockSize * 20, 5));
    std::optional<std::size_t> lockStepBytes;
    for (const char* window : {"1", "8"}) {
        SCOPED_TRACE(std::string("windowsize ") + window);
        UdpClient victim;
        EnlargeReceiveBuffer(victim.Handle(), 8 * 1024 * 1024);
        victim.SendTo(port_, Request(1, "big.bin", "octet",
                                     {{"blksize", std::to_string(blockSize)}, {"windowsize", window}}));
        const auto oack = victim.Receive(1500ms);
        ASSERT_TRUE(oack);
        ASSERT_EQ(oack->Opcode(), opOACK);
        victim.SendTo(oack->Port, Ack(0));
        std::size_t bytes = 0;
        // Silence budget: TimeoutSeconds 1 x (RetryCount 1 + 1).
        for (int packets = 0; packets < 100; ++packets) {
            const auto datagram = victim.Receive(3000ms);
            if (!datagram)
                break;
            if (datagram->Opcode() == opDATA)
                bytes += datagram->Payload().size();
        }
        EXPECT_LE(bytes, 2 * blockSize);
        if (!lockStepBytes)
            lockStepBytes = bytes;
        else
            EXPECT_LE(bytes, *lockStepBytes);
    }
}

} // namespace
} // namespace tarnvale::test
