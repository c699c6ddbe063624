/*
 * Tests TTFTPServer over real UDP sockets on loopback, using hand-built TFTP packets. Each fixture
 * test adjusts TSettings, starts a server on a free port, and records its log, state and transfer
 * events in an EventRecorder. A UdpClient then plays the client. The tests cover refusals (error
 * code, text, log entry and refusal metric), access rules, binding, start and stop, the address
 * and port answers come from, repeated requests, the single-port mode and the transfer port range.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/Settings.h"
#include "common/base/Format.h"
#include "core/Server.h"
#include "lang/Lang.h"
#include "support/TestSupport.h"

namespace tarnvale::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Whole milliseconds on the steady clock since start; the timing bounds below compare against it.
long long MillisecondsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}


// Opcode 5 is the TFTP ERROR packet. As a ReceiveUntil predicate it skips every datagram that is
// not an error.
bool IsError(const Datagram& d) {
    return d.Opcode() == 5;
}

class ServerTest : public ::testing::Test {
protected:
    // Every test starts from a temporary root, a free UDP port, a 5 s time-out and a 2000-byte
    // random a.bin. At the default 512-byte blocks that file is four DATA blocks, the last of 464
    // bytes; at blksize 1024 it is two, of 1024 and 976.
    void SetUp() override {
        GlobalLanguage().SetLanguage("English");
        settings_.RootDirectory = dir_.Path();
        settings_.Port = FreeUdpPort();
        settings_.TimeoutSeconds = 5;
        WriteFile(dir_.File("a.bin"), RandomBytes(2000));
    }

    // The server is destroyed before the language is reset to English, because some tests switch
    // the log language to German.
    void TearDown() override {
        server_.reset();
        GlobalLanguage().SetLanguage("English");
    }

    // Builds a new server from the current settings_ on each call, which destroys any earlier one.
    // The callbacks are attached before Start so that the Starting state and the first log lines
    // are recorded. server_ is kept even when Start fails, so tests can read StartError and State.
    bool StartServer() {
        server_ = std::make_unique<TTFTPServer>(settings_);
        server_->OnLog = [this](const TLogEntry& entry) { events_.Log(entry); };
        server_->OnStateChange = [this](TServerState state) { events_.State(state); };
        server_->OnTransferStart = [this](const TTransferStats& stats) { events_.Started(stats); };
        server_->OnTransferEnd = [this](const TTransferStats& stats) { events_.Ended(stats); };
        return server_->Start();
    }

    // Entries about requests from one client address.
    std::vector<TLogEntry> EntriesFrom(const std::string& address) const {
        std::vector<TLogEntry> found;
        for (const TLogEntry& entry : events_.Logs())
            if (entry.ClientIP == address)
                found.push_back(entry);
        return found;
    }

    // Sends a request for a file that does not exist; true when the answer is "File not found"
    // (the request got past the access test), false for "Access denied".
    std::optional<bool> Admitted(UdpClient& client) {
        // A fresh request for a missing file tells the two outcomes apart by the TFTP error code
        // that Block returns for an ERROR packet.
        client.SendTo(settings_.Port, Request(1, "missing.bin"));
        const auto reply = client.ReceiveUntil(2s, IsError);
        if (!reply)
            return std::nullopt;
        // Code 1 with "File not found" means the request passed the access test and failed only on
        // the missing file; code 2 with "Access denied" means the access rules refused it. Any
        // other answer is recorded as a failure and gives nullopt, like silence.
        if (reply->Block() == 1 && reply->ErrorText() == "File not found")
            return true;
        if (reply->Block() == 2 && reply->ErrorText() == "Access denied")
            return false;
        ADD_FAILURE() << "unexpected reply " << reply->Block() << " " << reply->ErrorText();
        return std::nullopt;
    }

    // Waits until no transfer is exchanging data any more.
    bool WaitUntilIdle() {
        // Polls Pool().RunningCount every 5 ms for up to 3 s. It returns false if some transfer is
        // still exchanging data at the end.
        for (const auto end = Clock::now() + 3s; Clock::now() < end; std::this_thread::sleep_for(5ms))
            if (server_->Pool().RunningCount() == 0)
                return true;
        return false;
    }

    // Starts the server and checks that every kind of answer a client can get comes from the
    // address it sent its request to: a refusal, an OACK and the DATA after it, DATA at once, an
    // upload's acknowledgements and a refusal by the pool. The client talks to the transfer at that
    // address too, which only works when the transfer's endpoint is bound to it.
    void ExpectEveryAnswerFrom(const std::string& server, const std::string& clientAddress) {
        // A single connection per address is what lets the last block's second client, from the
        // same address, be refused by the pool.
        settings_.MaxConnectionsPerIP = 1;
        ASSERT_TRUE(StartServer());
        // In single-port mode every answer must come from the listening port; otherwise it must
        // come from a transfer port, which is never the listening one. The address must always be
        // the one the request was sent to.
        const auto expect = [&](const std::optional<Datagram>& reply, std::uint16_t opcode,
                                const char* what) {
            SCOPED_TRACE(what);
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->Opcode(), opcode) << reply->ErrorText();
            EXPECT_EQ(reply->Address, server);
            if (settings_.SinglePort) {
                EXPECT_EQ(reply->Port, settings_.Port);
            } else {
                EXPECT_NE(reply->Port, settings_.Port);
            }
        };
        // Each block below uses its own UdpClient, so every request comes from a new client port
        // and is a new transfer.
        const std::uint16_t port = settings_.Port;
        {
            UdpClient client(clientAddress);
            client.SendTo(port, Request(1, "missing.bin"), server);
            expect(client.Receive(2s), 5, "refusal");
        }
        {
            UdpClient client(clientAddress);
            // With blksize 1024 the 2000-byte a.bin goes as OACK, then DATA 1 and DATA 2. ACK 0
            // accepts the OACK and asks for block 1, ACK 1 asks for block 2, and the closing
            // Ack(2) after the loop acknowledges the final short block.
            client.SendTo(port, Request(1, "a.bin", "octet", {{"blksize", "1024"}}), server);
            const auto oack = client.Receive(2s);
            expect(oack, 6, "OACK");
            ASSERT_TRUE(oack);
            for (std::uint16_t block = 1; block <= 2; ++block) {
                client.SendTo(oack->Port, Ack(block - 1), server);
                const auto data = client.Receive(2s);
                expect(data, 3, "DATA after the OACK");
                ASSERT_TRUE(data);
                EXPECT_EQ(data->Port, oack->Port);
                EXPECT_EQ(data->Block(), block);
            }
            client.SendTo(oack->Port, Ack(2), server);
        }
        // With one connection per address, the next block could be refused if the finished
        // download were still counted, so the test waits for the pool to go idle.
        ASSERT_TRUE(WaitUntilIdle());
        {
            UdpClient client(clientAddress);
            // A WRQ without options is answered with ACK 0. The 4-byte DATA 1 is shorter than 512
            // bytes, so it is the last block and is answered with the final ACK 1.
            client.SendTo(port, Request(2, "up.bin"), server);
            const auto ack = client.Receive(2s);
            expect(ack, 4, "ACK of an upload");
            ASSERT_TRUE(ack);
            client.SendTo(ack->Port, Data(1, "tiny"), server);
            expect(client.Receive(2s), 4, "final ACK of an upload");
        }
        ASSERT_TRUE(WaitUntilIdle());
        {
            // The holder's download takes the one connection its address may have. The second
            // client, from the same address, is refused by the pool, and the holder then ends its
            // own transfer with an ERROR packet.
            UdpClient holder(clientAddress);
            holder.SendTo(port, Request(1, "a.bin"), server);
            const auto data = holder.Receive(2s);
            expect(data, 3, "DATA at once");
            UdpClient refused(clientAddress);
            refused.SendTo(port, Request(1, "a.bin"), server);
            const auto full = refused.Receive(2s);
            expect(full, 5, "refusal by the pool");
            if (full) {
                EXPECT_EQ(full->ErrorText(), "Maximum connections per IP reached (1)");
            }
            if (data)
                holder.SendTo(data->Port, Error(0, "enough"), server);
        }
        // up.bin is checked only after the server is destroyed; it must hold exactly the four
        // bytes uploaded above.
        server_.reset();
        EXPECT_EQ(ReadFile(dir_.File("up.bin")), "tiny");
    }

    // Members are built in declaration order, so dir_ exists before settings_ uses dir_.File for
    // its absent ini file.
    TempDir dir_;
    TSettings settings_{dir_.File("absent.ini")};
    EventRecorder events_;
    // Declared last, so server_ is destroyed first, while events_, which its callbacks reach
    // through this, still exists.
    std::unique_ptr<TTFTPServer> server_;
};

// Every case restarts the server from the baseline settings plus its own change, and sends one
// packet. Packets that are not requests get no answer, only a log line. Malformed requests get
// code 4, policy refusals code 2, missing files and bad names code 1, and size refusals code 0.
// Every answered case must come from a transfer port to the client's address, with exactly one
// warning entry and no transfer started.
TEST_F(ServerTest, EachRefusalIsLoggedAndAnsweredOnce) {
    struct Case {
        const char* name;
        std::function<void(TSettings&)> configure;
        std::string packet;
        bool answered;
        std::uint16_t code;
        std::string text;
        std::string logMessage;
        std::string logFilename;
        TTransferDirection logDirection;
        // Requests come from IPv4 loopback unless a case names another address, as the IPv6 case
        // does with "::1".
        std::string from = "127.0.0.1";
    };
    const auto nothing = [](TSettings&) {};
    // An OACK with a blksize option, sent to the listening port, where only requests belong.
    const std::string oack = std::string("\0\6blksize\0"
                                         "512\0",
                                         13);
    const Case cases[] = {
        {"DATA", nothing, Data(1, "x"), false, 0, "", "Invalid opcode 3 on port 69", "", tdGet},
        {"ACK", nothing, Ack(1), false, 0, "", "Invalid opcode 4 on port 69", "", tdGet},
        {"ERROR", nothing, Error(0, "x"), false, 0, "", "Invalid opcode 5 on port 69", "", tdGet},
        {"OACK", nothing, oack, false, 0, "", "Invalid opcode 6 on port 69", "", tdGet},
        {"unknown opcode", nothing,
         std::string("\0\x09"
                     "abcd",
                     6),
         false, 0, "", "Invalid opcode 0 on port 69", "", tdGet},
        {"RRQ without mode", nothing,
         std::string("\0\1"
                     "a.bin\0",
                     8),
         true, 4, "Invalid request", "Invalid RRQ packet", "", tdGet},
        {"RRQ with unknown mode", nothing, Request(1, "a.bin", "mail"), true, 4, "Invalid request",
         "Invalid RRQ packet", "", tdGet},
        {"WRQ without name", nothing, Request(2, ""), true, 4, "Invalid request", "Invalid WRQ packet", "",
         tdPut},
        {"blocked address, missing file",
         [](TSettings& s) {
             // Block-list mode with the client's own address in the rules. The expected "Access
             // denied" for a missing file shows the address test comes before the file lookup.
             s.AccessMode = 1;
             s.IPRules = {"127.0.0.1"};
         },
         Request(1, "missing.bin"), true, 2, "Access denied", "IP address blocked", "missing.bin", tdGet},
        {"uploads not permitted", [](TSettings& s) { s.TransferMode = 1; }, Request(2, "up.bin"), true, 2,
         "Operation not permitted", "PUT not allowed", "up.bin", tdPut},
        {"downloads not permitted", [](TSettings& s) { s.TransferMode = 2; }, Request(1, "a.bin"), true, 2,
         "Operation not permitted", "GET not allowed", "a.bin", tdGet},
        {"unknown transfer mode", [](TSettings& s) { s.TransferMode = 3; }, Request(2, "up.bin"), true, 2,
         "Operation not permitted", "PUT not allowed", "up.bin", tdPut},
        {"traversal", nothing, Request(1, "../a.bin"), true, 2, "Access denied",
         "Invalid path: Path traversal detected", "../a.bin", tdGet},
        {"network share", nothing, Request(2, "//tmp/x.bin"), true, 2, "Access denied",
         "Invalid path: Absolute paths not allowed", "//tmp/x.bin", tdPut},
        {"missing file named from the root", nothing, Request(1, "/sub/missing.bin"), true, 1,
         "File not found", "File not found", "/sub/missing.bin", tdGet},
        {"bad characters", nothing, Request(1, "a*b.bin"), true, 1, "Invalid filename",
         "Invalid path: Invalid characters in path", "a*b.bin", tdGet},
        {"extension not allowed", [](TSettings& s) { s.SetAllowedExtensions(".bin"); }, Request(2, "up.txt"),
         true, 2, "File type not allowed", "File extension not allowed", "up.txt", tdPut},
        {"extension before existence", [](TSettings& s) { s.SetAllowedExtensions("bin"); },
         Request(1, "missing.txt"), true, 2, "File type not allowed", "File extension not allowed",
         "missing.txt", tdGet},
        {"missing file", nothing, Request(1, "missing.bin"), true, 1, "File not found", "File not found",
         "missing.bin", tdGet},
        {"missing file over IPv6", nothing, Request(1, "missing.bin"), true, 1, "File not found",
         "File not found", "missing.bin", tdGet, "::1"},
        {"directory", nothing, Request(1, "sub"), true, 1, "File not found", "File not found", "sub", tdGet},
        {"file over the size limit", [](TSettings& s) { s.MaxFileSizeMB = 1; }, Request(1, "big.bin"), true,
         0, "File too large", "File exceeds size limit (1 MB)", "big.bin", tdGet},
        {"announced upload over the size limit", [](TSettings& s) { s.MaxFileSizeMB = 1; },
         Request(2, "up.bin", "octet", {{"tsize", "1048577"}}), true, 0, "File too large",
         "Transfer size exceeds limit (1 MB)", "up.bin", tdPut},
    };
    ::mkdir(dir_.File("sub").c_str(), 0755);
    // big.bin is 1048577 bytes, one byte over the 1 MB limit of 1048576 bytes. The
    // announced-upload case uses the same tsize.
    WriteFile(dir_.File("big.bin"), std::string(1048577, 'b'));
    // Each case starts from this copy, so one case's changes never carry into the next.
    const TSettings baseline = settings_;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        settings_ = baseline;
        c.configure(settings_);
        events_.Clear();
        ASSERT_TRUE(StartServer());
        UdpClient client(c.from);
        client.SendTo(settings_.Port, c.packet);
        if (c.answered) {
            const auto reply = client.Receive(2s);
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->Opcode(), 5);
            EXPECT_EQ(reply->Block(), c.code);
            EXPECT_EQ(reply->ErrorText(), c.text);
            // A refusal is sent from a port other than the listening one, to the address the
            // request came from.
            EXPECT_NE(reply->Port, settings_.Port);
            EXPECT_EQ(reply->Address, c.from);
        }
        // The listening port is named as it is, not as the protocol's usual 69.
        std::string logMessage = c.logMessage;
        // 11 is the length of " on port 69". The expected text is rewritten to the port the server
        // really listens on.
        if (const std::size_t at = logMessage.find(" on port 69"); at != std::string::npos)
            logMessage.replace(at, 11, " on port " + std::to_string(settings_.Port));
        ASSERT_TRUE(events_.WaitForLog(logMessage, 2s));
        // Once the log entry is seen, a further 300 ms must pass with no datagram, so a second
        // answer would be caught.
        EXPECT_FALSE(client.Receive(300ms)) << "a second reply, or a reply where none belongs";
        const auto entries = EntriesFrom(c.from);
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].Level, llWarning);
        EXPECT_EQ(entries[0].Message, logMessage);
        EXPECT_EQ(entries[0].Filename, c.logFilename);
        EXPECT_EQ(entries[0].Direction, c.logDirection);
        EXPECT_TRUE(events_.StartedTransfers().empty());
        server_.reset();
    }
    // No refused upload may leave a file behind, whether its name was allowed or not.
    EXPECT_FALSE(FileExists(dir_.File("up.bin")));
    EXPECT_FALSE(FileExists(dir_.File("up.txt")));
}

// The limit is inclusive: a file of exactly 1048576 bytes is served. Both uploads, one announcing
// exactly that size, are accepted, with an OACK when tsize is sent and ACK 0 without it.
TEST_F(ServerTest, SizeLimitLetsTheLimitItselfPass) {
    settings_.MaxFileSizeMB = 1;
    const std::string exact = RandomBytes(1048576, 7);
    WriteFile(dir_.File("exact.bin"), exact);
    ASSERT_TRUE(StartServer());

    UdpClient reader;
    const auto download = reader.Get(settings_.Port, "exact.bin", {{"blksize", "8192"}});
    ASSERT_TRUE(download.Ok);
    EXPECT_TRUE(download.Content == exact);

    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> options;
        std::uint16_t opcode; // OACK with options, ACK 0 without
    };
    const Case cases[] = {
        {"announced size at the limit", {{"tsize", "1048576"}}, 6},
        {"no announced size", {}, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UdpClient writer;
        writer.SendTo(settings_.Port, Request(2, "up.bin", "octet", c.options));
        const auto reply = writer.Receive(2s);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->Opcode(), c.opcode) << reply->ErrorText();
        // Each writer ends the upload it began with an ERROR packet, so no upload stays open into
        // the next case.
        writer.SendTo(reply->Port, Error(0, "enough"));
    }
}

TEST_F(ServerTest, FullPoolAnswersInEnglishWhateverTheLogLanguage) {
    struct Case {
        const char* name;
        std::int32_t maxConnections;
        std::int32_t maxPerAddress;
        std::string secondFrom;
        std::string text;
        std::string logged;
    };
    const Case cases[] = {
        {"global", 1, 5, "127.0.0.2", "Maximum connections reached (1)",
         "Maximale Anzahl an Verbindungen erreicht (1)"},
        {"per address", 5, 1, "127.0.0.1", "Maximum connections per IP reached (1)",
         "Maximale Anzahl an Verbindungen pro IP erreicht (1)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GlobalLanguage().SetLanguage("German");
        settings_.MaxConnections = c.maxConnections;
        settings_.MaxConnectionsPerIP = c.maxPerAddress;
        events_.Clear();
        ASSERT_TRUE(StartServer());

        UdpClient first;
        first.SendTo(settings_.Port, Request(1, "a.bin"));
        const auto data = first.Receive(2s);
        ASSERT_TRUE(data);
        // The first client never acknowledges, so its transfer holds its connection for the rest
        // of the case.
        ASSERT_EQ(data->Opcode(), 3); // running, and deliberately never acknowledged

        UdpClient second(c.secondFrom);
        second.SendTo(settings_.Port, Request(1, "a.bin"));
        const auto reply = second.Receive(2s);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->Opcode(), 5);
        EXPECT_EQ(reply->Block(), 0);
        EXPECT_EQ(reply->ErrorText(), c.text);
        EXPECT_NE(reply->Port, settings_.Port);
        EXPECT_FALSE(second.Receive(300ms));
        std::vector<std::string> warnings;
        for (const TLogEntry& entry : EntriesFrom(c.secondFrom))
            if (entry.Level == llWarning)
                warnings.push_back(entry.Message);
        EXPECT_EQ(warnings, std::vector<std::string>{c.logged});
        // The refused request started no transfer; only the first did.
        EXPECT_EQ(events_.StartedTransfers().size(), 1u);
        server_.reset();
    }
}

// Seven datagrams of 0 to 3 bytes, each too short to be a request, are neither answered nor
// logged. A valid request sent right after them is answered within 250 ms, and its "File not
// found" is the only log entry.
TEST_F(ServerTest, ShortAndEmptyDatagramsAreDroppedSilentlyAndWithoutPause) {
    ASSERT_TRUE(StartServer());
    UdpClient client;
    for (const std::string& junk : {std::string(), std::string("\0", 1), std::string("\0\1", 2),
                                    std::string("\0\1a", 3), std::string(), std::string(), std::string()})
        client.SendTo(settings_.Port, junk);
    const auto start = Clock::now();
    client.SendTo(settings_.Port, Request(1, "missing.bin"));
    const auto reply = client.Receive(2s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->ErrorText(), "File not found");
    // A pause of 100 ms per empty datagram would add at least 400 ms here.
    EXPECT_LT(MillisecondsSince(start), 250);
    EXPECT_FALSE(client.Receive(300ms));
    const auto entries = EntriesFrom("127.0.0.1");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].Message, "File not found");
}

TEST_F(ServerTest, AccessRules) {
    struct Case {
        const char* name;
        std::uint8_t mode;
        std::vector<std::string> rules;
        std::vector<bool> admitted; // 127.0.0.2, 127.0.0.3, ::1
    };
    const Case cases[] = {
        {"no rules in force", 0, {"127.0.0.2", "127.0.0.3", "::1"}, {true, true, true}},
        {"block list, single address", 1, {"127.0.0.2"}, {false, true, true}},
        {"block list, CIDR", 1, {"127.0.0.2/31"}, {false, false, true}},
        {"block list, range", 1, {"127.0.0.3-127.0.0.9"}, {true, false, true}},
        {"block list, IPv6", 1, {"::1"}, {true, true, false}},
        {"allow list, single address", 2, {"127.0.0.3"}, {false, true, false}},
        {"allow list, CIDR", 2, {"127.0.0.2/32", "::1/128"}, {true, false, true}},
        {"allow list, range", 2, {"127.0.0.1-127.0.0.2"}, {true, false, false}},
        {"allow list of nothing usable", 2, {"nonsense"}, {false, false, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        settings_.AccessMode = c.mode;
        settings_.IPRules = c.rules;
        events_.Clear();
        ASSERT_TRUE(StartServer());
        const char* addresses[] = {"127.0.0.2", "127.0.0.3", "::1"};
        // The three addresses are in the same order as each case's admitted flags, and each
        // request leaves exactly one log entry.
        for (std::size_t i = 0; i < 3; ++i) {
            SCOPED_TRACE(addresses[i]);
            UdpClient client(addresses[i]);
            EXPECT_EQ(Admitted(client), std::optional<bool>(c.admitted[i]));
            const auto entries = EntriesFrom(addresses[i]);
            ASSERT_EQ(entries.size(), 1u);
            EXPECT_EQ(entries[0].Message, c.admitted[i] ? "File not found" : "IP address blocked");
        }
        server_.reset();
    }
}

// A second Start fails with a StartError but emits no state change or log line. The running server
// keeps serving, as the final download shows.
TEST_F(ServerTest, StartTwiceIsRefusedWithoutEvents) {
    ASSERT_TRUE(StartServer());
    EXPECT_EQ(events_.States(), (std::vector<TServerState>{ssStarting, ssRunning}));
    events_.Clear();
    EXPECT_FALSE(server_->Start());
    EXPECT_EQ(server_->StartError(), "Server is already running");
    EXPECT_EQ(server_->State(), ssRunning);
    EXPECT_TRUE(events_.States().empty());
    EXPECT_TRUE(events_.Logs().empty());
    UdpClient client;
    EXPECT_EQ(client.Get(settings_.Port, "a.bin").Content, ReadFile(dir_.File("a.bin")));
}

// A missing root makes Start fail, with the state going Starting then Stopped and nothing logged.
// Once the directory exists, the same server object starts, and StartError is empty again.
TEST_F(ServerTest, MissingRootRefusesToStartUntilItExists) {
    settings_.RootDirectory = dir_.File("root");
    EXPECT_FALSE(StartServer());
    EXPECT_EQ(server_->StartError(), "Root directory does not exist: " + dir_.File("root"));
    EXPECT_EQ(server_->State(), ssStopped);
    EXPECT_EQ(events_.States(), (std::vector<TServerState>{ssStarting, ssStopped}));
    EXPECT_TRUE(events_.Logs().empty());

    ::mkdir(dir_.File("root").c_str(), 0755);
    events_.Clear();
    EXPECT_TRUE(server_->Start());
    EXPECT_EQ(server_->StartError(), "");
    EXPECT_EQ(events_.States(), (std::vector<TServerState>{ssStarting, ssRunning}));
}

// BindAll and an empty address list give the same result: one IPv4 and one IPv6 wildcard endpoint
// on the same port, logged in that order before "Server started". Each family then serves a
// download.
TEST_F(ServerTest, WildcardsServeBothFamiliesOnOnePort) {
    struct Case {
        const char* name;
        bool bindAll;
    };
    for (const Case& c : {Case{"BindAll", true}, Case{"empty address list", false}}) {
        SCOPED_TRACE(c.name);
        settings_.BindAll = c.bindAll;
        settings_.BindAddresses.clear();
        events_.Clear();
        ASSERT_TRUE(StartServer());
        const std::string port = std::to_string(settings_.Port);
        EXPECT_EQ(events_.Messages(),
                  (std::vector<std::string>{"Listening on 0.0.0.0:" + port, "Listening on :::" + port,
                                            "Server started"}));
        for (const char* address : {"127.0.0.1", "::1"}) {
            SCOPED_TRACE(address);
            UdpClient client(address);
            EXPECT_EQ(client.Get(settings_.Port, "a.bin").Content, ReadFile(dir_.File("a.bin")));
        }
        server_.reset();
    }
}

TEST_F(ServerTest, AnAddressThatCannotBeBoundCostsOnlyAWarning) {
    const UniqueFd taken = OccupyPort("127.0.0.1", settings_.Port);
    settings_.BindAll = false;
    settings_.BindAddresses = {"127.0.0.1", "::1"};
    ASSERT_TRUE(StartServer());
    const std::string port = std::to_string(settings_.Port);
    const auto logs = events_.Logs();
    ASSERT_EQ(logs.size(), 3u);
    EXPECT_EQ(logs[0].Level, llWarning);
    EXPECT_EQ(logs[0].Message, "Cannot bind to 127.0.0.1:" + port + " - Address already in use");
    EXPECT_EQ(logs[1].Message, "Listening on ::1:" + port);
    EXPECT_EQ(logs[2].Message, "Server started");
    UdpClient client("::1");
    EXPECT_TRUE(client.Get(settings_.Port, "a.bin").Ok);
    server_.reset();

    // With nothing left to bind the start fails.
    settings_.BindAddresses = {"127.0.0.1"};
    events_.Clear();
    EXPECT_FALSE(StartServer());
    EXPECT_EQ(server_->StartError(), "Could not bind to any address");
    EXPECT_EQ(events_.States(), (std::vector<TServerState>{ssStarting, ssStopped}));
    EXPECT_EQ(events_.Messages(),
              std::vector<std::string>{"Cannot bind to 127.0.0.1:" + port + " - Address already in use"});
}

// Only the log and state callbacks are attached. Stop before any Start, and Stop after Stop, must
// emit nothing.
TEST_F(ServerTest, StopOfAStoppedServerDoesNothing) {
    server_ = std::make_unique<TTFTPServer>(settings_);
    server_->OnLog = [this](const TLogEntry& entry) { events_.Log(entry); };
    server_->OnStateChange = [this](TServerState state) { events_.State(state); };
    server_->Stop();
    ASSERT_TRUE(server_->Start());
    server_->Stop();
    events_.Clear();
    server_->Stop();
    EXPECT_TRUE(events_.States().empty());
    EXPECT_TRUE(events_.Logs().empty());
}

// Stopping an idle server takes under 300 ms and emits Stopping then Stopped with their two log
// lines. Wildcard ports on both families can then be taken again.
TEST_F(ServerTest, StopOfAnIdleServerIsPromptAndReleasesThePort) {
    ASSERT_TRUE(StartServer());
    events_.Clear();
    const auto start = Clock::now();
    server_->Stop();
    EXPECT_LT(MillisecondsSince(start), 300);
    EXPECT_EQ(server_->State(), ssStopped);
    EXPECT_EQ(events_.States(), (std::vector<TServerState>{ssStopping, ssStopped}));
    EXPECT_EQ(events_.Messages(), (std::vector<std::string>{"Server stopping", "Server stopped"}));
    // Both endpoints are closed: the port can be taken again on both families.
    OccupyPort("0.0.0.0", settings_.Port);
    OccupyPort("::", settings_.Port);
}

// The 30 s time-out keeps the transfers from ending on their own. The upload first sends one full
// 512-byte block, so its next block is still awaited. Stop must finish within a second, send each
// client an ERROR from its transfer port, and record one cancelled transfer. The final directory
// listing shows the partial up.bin is gone.
TEST_F(ServerTest, StopCancelsRunningTransfersAndTellsTheirClients) {
    struct Case {
        const char* name;
        std::uint16_t opcode;
        std::string file;
        std::string message;
    };
    const Case cases[] = {
        {"download", 1, "a.bin", "Transfer: GET cancelled"},
        {"upload", 2, "up.bin", "Transfer: PUT cancelled"},
    };
    settings_.TimeoutSeconds = 30;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        events_.Clear();
        ASSERT_TRUE(StartServer());
        UdpClient client;
        client.SendTo(settings_.Port, Request(c.opcode, c.file));
        const auto first = client.Receive(2s);
        ASSERT_TRUE(first);
        ASSERT_NE(first->Opcode(), 5) << first->ErrorText();
        if (c.opcode == 2) {
            client.SendTo(first->Port, Data(1, std::string(512, 'p')));
            ASSERT_TRUE(client.ReceiveUntil(2s, [](const Datagram& d) { return d.Opcode() == 4; }));
        }

        const auto start = Clock::now();
        server_->Stop();
        EXPECT_LT(MillisecondsSince(start), 1000);
        const auto error = client.ReceiveUntil(1s, IsError);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->Port, first->Port);
        const auto ended = events_.EndedTransfers();
        ASSERT_EQ(ended.size(), 1u);
        EXPECT_EQ(ended[0].State, tsCancelled);
        const auto messages = events_.Messages();
        ASSERT_GE(messages.size(), 2u);
        EXPECT_EQ(std::count(messages.begin(), messages.end(), c.message), 1);
        EXPECT_EQ(std::count(messages.begin(), messages.end(), "Some transfers did not complete in time"), 0);
        EXPECT_EQ(messages.back(), "Server stopped");
        EXPECT_EQ(server_->Pool().ActiveCount(), 0);
        server_.reset();
    }
    EXPECT_EQ(ListDirectory(dir_.Path()), std::vector<std::string>{"a.bin"});
}

// ---- Where answers come from ----

TEST_F(ServerTest, AnswersLeaveFromTheAddressTheRequestWasSentTo) {
    struct Case {
        const char* name;
        bool bindAll;
        std::vector<std::string> addresses;
        std::string server;
    };
    const Case cases[] = {
        {"wildcard listener, a second address", true, {}, "127.0.0.2"},
        {"listener on that address alone", false, {"127.0.0.3"}, "127.0.0.3"},
    };
    for (const bool singlePort : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (singlePort ? ", single port" : ""));
            settings_.BindAll = c.bindAll;
            settings_.BindAddresses = c.addresses;
            settings_.SinglePort = singlePort;
            ExpectEveryAnswerFrom(c.server, "127.0.0.1");
        }
    }
}

// Skips when a network namespace cannot be made. Inside one, fd00::2 is added beside ::1, and the
// client at ::1 talks to the server at fd00::2.
TEST_F(ServerTest, AnswersLeaveFromTheAddressTheRequestWasSentToOverIPv6) {
    // A second IPv6 address beside ::1 exists only in a namespace of the test's own.
    NetworkNamespace space;
    if (!space.Failure().empty())
        GTEST_SKIP() << "no network namespace for a second IPv6 address: " << space.Failure();
    ASSERT_TRUE(space.AddLoopbackAddress("fd00::2/128"));
    struct Case {
        const char* name;
        bool bindAll;
        std::vector<std::string> addresses;
    };
    const Case cases[] = {
        {"wildcard listener", true, {}},
        {"listener on that address alone", false, {"fd00::2"}},
    };
    for (const bool singlePort : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (singlePort ? ", single port" : ""));
            settings_.BindAll = c.bindAll;
            settings_.BindAddresses = c.addresses;
            settings_.SinglePort = singlePort;
            ExpectEveryAnswerFrom("fd00::2", "::1");
        }
    }
}

// "sub" exists as a directory, so the upload cannot open its target. The error text must be
// non-empty and must not contain the server's root path.
TEST_F(ServerTest, ErrorTextsNameNoServerPath) {
    // The upload's target is a directory: the transfer fails, and its text for the client names the
    // file as the client asked for it.
    ::mkdir(dir_.File("sub").c_str(), 0755);
    ASSERT_TRUE(StartServer());
    UdpClient client;
    client.SendTo(settings_.Port, Request(2, "sub"));
    const auto reply = client.ReceiveUntil(2s, IsError);
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->ErrorText().empty());
    EXPECT_EQ(reply->ErrorText().find(dir_.Path()), std::string::npos) << reply->ErrorText();
}

// ---- Repeated requests and refusals ----

TEST_F(ServerTest, RequestRepeatedBeforeTheClientAnswersIsDropped) {
    // The first answer is DATA for a plain download, OACK with an option, and ACK 0 for an upload.
    // The client then repeats its request three times from the same port. Within 500 ms nothing
    // may come from another port, only one transfer may start, and exactly one Debug entry is
    // logged at once. The other two repeats appear later in one summary line.
    struct Case {
        const char* name;
        std::string request;
        std::uint16_t firstOpcode;
    };
    const Case cases[] = {
        {"download", Request(1, "a.bin"), 3},
        {"download with options", Request(1, "a.bin", "octet", {{"blksize", "1024"}}), 6},
        {"upload", Request(2, "up.bin"), 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        events_.Clear();
        ASSERT_TRUE(StartServer());
        UdpClient client;
        client.SendTo(settings_.Port, c.request);
        const auto first = client.Receive(2s);
        ASSERT_TRUE(first);
        ASSERT_EQ(first->Opcode(), c.firstOpcode) << first->ErrorText();
        // The answer was late, as far as the client knows: it asks again, from the same port.
        for (int i = 0; i < 3; ++i)
            client.SendTo(settings_.Port, c.request);
        EXPECT_FALSE(client.ReceiveUntil(500ms, [&](const Datagram& d) { return d.Port != first->Port; }))
            << "a second transfer, or a refusal";
        EXPECT_EQ(events_.StartedTransfers().size(), 1u);
        const std::string ignored = "Repeated request ignored: its transfer is running";
        const auto repeats = EntriesFrom("127.0.0.1");
        EXPECT_EQ(
            std::count_if(repeats.begin(), repeats.end(),
                          [&](const TLogEntry& e) { return e.Message == ignored && e.Level == llDebug; }),
            1);
        EXPECT_TRUE(events_.WaitForLog(ignored + " ... and 2 more in the last second", 3s));

        // Once the client has answered, a request from its port is a new one.
        client.SendTo(first->Port, c.firstOpcode == 4 ? Data(1, "tiny") : Ack(c.firstOpcode == 6 ? 0 : 1));
        ASSERT_TRUE(client.Receive(2s));
        client.SendTo(settings_.Port, Request(1, "a.bin"));
        const auto next = client.ReceiveUntil(2s, [&](const Datagram& d) { return d.Port != first->Port; });
        ASSERT_TRUE(next);
        EXPECT_EQ(next->Opcode(), 3) << next->ErrorText();
        EXPECT_EQ(events_.StartedTransfers().size(), 2u);
        server_.reset();
    }
}

// small.bin fits in one block, so ACK 1 is final, and the next request is sent straight after it.
// MaxConnectionsPerIP of 200 keeps a transfer that has not yet finished from causing a refusal.
// Every round must be served, in both port modes.
TEST_F(ServerTest, ClientKeepingItsPortGetsEachNextFileAtOnce) {
    // A client that keeps its port sends its final ACK and its next request back to back; the
    // listener may see the request before the transfer has read the ACK (on a single port, the
    // request is queued behind the ACK at the transfer's own endpoint), and the request is still a
    // new one, not a repeat to drop.
    constexpr int Rounds = 200;
    WriteFile(dir_.File("small.bin"), RandomBytes(100, 9));
    settings_.MaxConnectionsPerIP = Rounds;
    for (const bool singlePort : {false, true}) {
        SCOPED_TRACE(singlePort ? "single port" : "a port per transfer");
        settings_.SinglePort = singlePort;
        ASSERT_TRUE(StartServer());
        UdpClient client;
        client.SendTo(settings_.Port, Request(1, "small.bin"));
        int served = 0;
        for (int round = 0; round < Rounds; ++round) {
            const auto data = client.ReceiveUntil(2s, [](const Datagram& d) { return d.Opcode() == 3; });
            if (!data)
                break;
            ++served;
            client.SendTo(data->Port, Ack(1));
            if (round + 1 < Rounds)
                client.SendTo(settings_.Port, Request(1, "small.bin"));
        }
        EXPECT_EQ(served, Rounds);
        server_.reset();
    }
}

// ---- A single port for every transfer ----

TEST_F(ServerTest, SinglePortKeepsSimultaneousClientsApart) {
    // Eight clients download at once in jthreads, which join at the end of the inner scope. Each
    // file has its own size and seed, and odd-numbered clients ask for blksize 1428. Every
    // download must arrive intact with its last packet from the listening port, and nothing may be
    // logged at Warning or above.
    constexpr int Clients = 8;
    settings_.SinglePort = true;
    settings_.MaxConnectionsPerIP = Clients;
    std::vector<std::string> contents;
    for (int i = 0; i < Clients; ++i) {
        contents.push_back(RandomBytes(100000 + 1000 * i, 20 + i));
        WriteFile(dir_.File(std::string("f").append(std::to_string(i))), contents.back());
    }
    ASSERT_TRUE(StartServer());
    std::vector<UdpClient::Download> downloads(Clients);
    {
        std::vector<std::jthread> threads;
        for (int i = 0; i < Clients; ++i)
            threads.emplace_back([&, i] {
                UdpClient client;
                downloads[i] = client.Get(settings_.Port, std::string("f").append(std::to_string(i)),
                                          i % 2 == 0 ? std::vector<std::pair<std::string, std::string>>{}
                                                     : std::vector<std::pair<std::string, std::string>>{
                                                           {"blksize", "1428"}});
            });
    }
    for (int i = 0; i < Clients; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(downloads[i].Ok);
        EXPECT_TRUE(downloads[i].Content == contents[i]) << downloads[i].Content.size() << " bytes";
        EXPECT_EQ(downloads[i].LastPacket.Port, settings_.Port);
    }
    ASSERT_TRUE(WaitUntilIdle());
    EXPECT_EQ(events_.StartedTransfers().size(), static_cast<std::size_t>(Clients));
    for (const TLogEntry& entry : events_.Logs())
        EXPECT_LT(entry.Level, llWarning) << entry.Message;
}

// 200 requests are sent before any answer is read, with the connection limits raised to match.
// Each client must get its single DATA block, with the file's content, from the listening port. It
// then acknowledges it there.
TEST_F(ServerTest, SinglePortServesEachOfABurstOfRequests) {
    // Each transfer's endpoint is bound to the listening port a moment before it is connected to its
    // client; a request from another client that lands on it in that moment is still served.
    constexpr int Clients = 200;
    settings_.SinglePort = true;
    settings_.MaxConnections = Clients;
    settings_.MaxConnectionsPerIP = Clients;
    const std::string content = RandomBytes(100, 9);
    WriteFile(dir_.File("small.bin"), content);
    ASSERT_TRUE(StartServer());
    std::vector<std::unique_ptr<UdpClient>> clients;
    for (int i = 0; i < Clients; ++i) {
        clients.push_back(std::make_unique<UdpClient>());
        clients.back()->SendTo(settings_.Port, Request(1, "small.bin"));
    }
    int served = 0;
    for (auto& client : clients) {
        const auto data = client->ReceiveUntil(3s, [](const Datagram& d) { return d.Opcode() == 3 || d.Opcode() == 5; });
        ASSERT_TRUE(data);
        EXPECT_EQ(data->Opcode(), 3) << data->ErrorText();
        EXPECT_EQ(data->Port, settings_.Port);
        if (data->Opcode() == 3 && data->Payload() == content)
            ++served;
        client->SendTo(settings_.Port, Ack(1));
    }
    EXPECT_EQ(served, Clients);
    ASSERT_TRUE(WaitUntilIdle());
    EXPECT_EQ(events_.StartedTransfers().size(), static_cast<std::size_t>(Clients));
}

// In single-port mode, repeats sent to the listening port reach the running transfer's endpoint.
// No answer other than DATA 1 may come, and only one transfer starts.
TEST_F(ServerTest, SinglePortDropsARepeatedRequestAndServesTheNextOne) {
    settings_.SinglePort = true;
    ASSERT_TRUE(StartServer());
    UdpClient client;
    client.SendTo(settings_.Port, Request(1, "a.bin"));
    const auto first = client.Receive(2s);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->Opcode(), 3);
    // The answer was late, as far as the client knows: it asks again from the same port, and the
    // request reaches the transfer's endpoint, not the listener's.
    for (int i = 0; i < 3; ++i)
        client.SendTo(settings_.Port, Request(1, "a.bin"));
    EXPECT_FALSE(client.ReceiveUntil(500ms, [](const Datagram& d) { return d.Opcode() != 3 || d.Block() != 1; }))
        << "a second transfer, or a refusal";
    EXPECT_EQ(events_.StartedTransfers().size(), 1u);
    EXPECT_TRUE(events_.WaitForLog("Repeated request ignored: its transfer is running", 2s));

    // The rest of the file, then the next request from the same port at once.
    std::uint16_t block = 1;
    // Acknowledges each full 512-byte block and waits for the next. For 2000 bytes the loop ends
    // after block 4, of 464 bytes, with block set to 4.
    for (std::optional<Datagram> data = first; data && data->Payload().size() == 512;) {
        client.SendTo(settings_.Port, Ack(block));
        data = client.ReceiveUntil(2s, [&](const Datagram& d) { return d.Opcode() == 3 && d.Block() == block + 1; });
        ASSERT_TRUE(data);
        ++block;
    }
    // The final ACK and the next request from the same port go back to back, and the request still
    // starts a second transfer.
    client.SendTo(settings_.Port, Ack(block));
    client.SendTo(settings_.Port, Request(1, "a.bin"));
    const auto next = client.ReceiveUntil(2s, [](const Datagram& d) { return d.Opcode() == 3 && d.Block() == 1; });
    ASSERT_TRUE(next);
    EXPECT_EQ(events_.StartedTransfers().size(), 2u);
}

// The client sends the upload's only block, then asks for a file from the same port. DATA 1 must
// arrive within 2 s, well before a dally tied to the 10 s time-out would end. up.bin must still
// hold the uploaded bytes.
TEST_F(ServerTest, SinglePortEndsAnUploadsDallyWhenItsClientMovesOn) {
    // After its final ACK an upload stays to answer a repeated final block; on a single port a
    // client that keeps its port and asks for the next file must not wait for that to end.
    settings_.SinglePort = true;
    settings_.TimeoutSeconds = 10;
    ASSERT_TRUE(StartServer());
    UdpClient client;
    client.SendTo(settings_.Port, Request(2, "up.bin"));
    const auto ack = client.Receive(2s);
    ASSERT_TRUE(ack);
    ASSERT_EQ(ack->Opcode(), 4);
    client.SendTo(settings_.Port, Data(1, "tiny"));
    const auto last = client.Receive(2s);
    ASSERT_TRUE(last);
    ASSERT_EQ(last->Opcode(), 4);
    client.SendTo(settings_.Port, Request(1, "a.bin"));
    // Well within the dally of a 10 s time-out.
    const auto data = client.ReceiveUntil(2s, [](const Datagram& d) { return d.Opcode() == 3; });
    ASSERT_TRUE(data) << "the next file waited for the dally";
    EXPECT_EQ(data->Block(), 1);
    client.SendTo(settings_.Port, Error(0, "enough"));
    server_.reset();
    EXPECT_EQ(ReadFile(dir_.File("up.bin")), "tiny");
}

// 40 identical requests, plus one for another name after the 21st, give 41 answers, each with the
// case's text. MaxConnections 0 makes the pool refuse every request. One log entry appears at
// once, under the first name. The other 40, including the differently named one, are counted in
// summary lines under that first name, and their counts must add up to 40.
TEST_F(ServerTest, IdenticalRefusalsAreSummarisedAndEachIsAnswered) {
    struct Case {
        const char* name;
        std::int32_t maxConnections;
        std::string file;
        std::string logged;
        std::string answer;
    };
    const Case cases[] = {
        {"refused at intake", 50, "missing.bin", "File not found", "File not found"},
        {"refused by the pool", 0, "a.bin", "Maximum connections reached (0)",
         "Maximum connections reached (0)"},
    };
    constexpr int Burst = 40;
    WriteFile(dir_.File("other-a.bin"), "another file");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        settings_.MaxConnections = c.maxConnections;
        events_.Clear();
        ASSERT_TRUE(StartServer());
        UdpClient client;
        for (int i = 0; i < Burst; ++i) {
            client.SendTo(settings_.Port, Request(1, c.file));
            if (i == Burst / 2) // another name from the same address: a scan, counted with the repeats
                client.SendTo(settings_.Port, Request(1, "other-" + c.file));
        }
        int answers = 0;
        while (const auto reply = client.ReceiveUntil(2s, IsError)) {
            EXPECT_EQ(reply->ErrorText(), c.answer);
            ++answers;
        }
        EXPECT_EQ(answers, Burst + 1);

        // One line at once; the repeats, whatever their names, are counted in lines of their own when
        // their second ends.
        const auto written = EntriesFrom("127.0.0.1");
        std::vector<std::string> names;
        for (const TLogEntry& entry : written)
            if (entry.Message == c.logged)
                names.push_back(entry.Filename);
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{c.file}));
        // The parentheses of texts such as "(0)" are escaped, since "$&" inserts the matched
        // character after a backslash. The summary's count is captured as group 1.
        const std::regex summary(std::regex_replace(c.logged, std::regex(R"([()])"), R"(\$&)") +
                                 R"( \.\.\. and (\d+) more in the last second)");
        int repeats = 0;
        // Summary lines are written only when their second ends, so the test polls every 50 ms for
        // up to 4 s and recounts until all 40 are found.
        for (const auto end = Clock::now() + 4s; repeats < Burst && Clock::now() < end;
             std::this_thread::sleep_for(50ms)) {
            repeats = 0;
            for (const TLogEntry& entry : EntriesFrom("127.0.0.1")) {
                std::smatch match;
                if (std::regex_match(entry.Message, match, summary)) {
                    EXPECT_EQ(entry.Filename, c.file);
                    EXPECT_EQ(entry.Level, llWarning);
                    repeats += std::stoi(match[1]);
                }
            }
        }
        EXPECT_EQ(repeats, Burst);
        server_.reset();
    }
}

// ---- Transfer port range ----

TEST_F(ServerTest, TransfersAndRefusalsUseTheConfiguredPortRange) {
    // The range is 16 ports from a free one, capped at 65535. Three running downloads must each
    // use a distinct port in the range, and so must a refusal, which is sent from a transfer port
    // too.
    const std::uint16_t first = FreeUdpPort();
    const auto last = static_cast<std::uint16_t>(std::min(65535, first + 15));
    settings_.PortRangeStart = first;
    settings_.PortRangeEnd = last;
    settings_.TimeoutSeconds = 30;
    ASSERT_TRUE(StartServer());
    const auto inRange = [&](std::uint16_t port) { return port >= first && port <= last; };

    std::vector<std::unique_ptr<UdpClient>> clients;
    std::vector<std::uint16_t> ports;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<UdpClient>());
        clients.back()->SendTo(settings_.Port, Request(1, "a.bin"));
        const auto data = clients.back()->Receive(2s);
        ASSERT_TRUE(data);
        ASSERT_EQ(data->Opcode(), 3) << data->ErrorText();
        EXPECT_TRUE(inRange(data->Port)) << data->Port;
        ports.push_back(data->Port);
    }
    std::sort(ports.begin(), ports.end());
    EXPECT_EQ(std::unique(ports.begin(), ports.end()), ports.end()) << "two transfers on one port";

    events_.Clear();
    UdpClient refused;
    refused.SendTo(settings_.Port, Request(1, "missing.bin"));
    const auto error = refused.Receive(2s);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->ErrorText(), "File not found");
    EXPECT_TRUE(inRange(error->Port)) << error->Port;
    for (std::size_t i = 0; i < clients.size(); ++i)
        clients[i]->SendTo(ports[i], Error(0, "enough"));
}

// The range holds only one port, and the first download keeps it. A refusal still reaches its
// client once, from the listening port, and is logged beside the exhausted-range message. A
// download that arrives meanwhile is not answered while the port is held. It is served from that
// port once the holder sends ERROR.
TEST_F(ServerTest, ExhaustedPortRangeRefusesFromTheListeningPortAndLetsTransfersWait) {
    // One port: the first transfer holds it. A refusal must still be heard; a transfer waits for the
    // port and is served once the holder ends.
    const std::uint16_t only = FreeUdpPort();
    settings_.PortRangeStart = only;
    settings_.PortRangeEnd = only;
    settings_.TimeoutSeconds = 30;
    ASSERT_TRUE(StartServer());
    UdpClient holder;
    holder.SendTo(settings_.Port, Request(1, "a.bin"));
    const auto data = holder.Receive(2s);
    ASSERT_TRUE(data);
    ASSERT_EQ(data->Opcode(), 3) << data->ErrorText();
    ASSERT_EQ(data->Port, only);

    const std::string exhausted = Format("No free port in the transfer port range %d-%d", only, only);
    events_.Clear();
    UdpClient refused;
    refused.SendTo(settings_.Port, Request(1, "missing.bin"));
    const auto reply = refused.Receive(2s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Opcode(), 5);
    EXPECT_EQ(reply->Block(), 1);
    EXPECT_EQ(reply->ErrorText(), "File not found");
    EXPECT_EQ(reply->Port, settings_.Port);
    EXPECT_EQ(reply->Address, "127.0.0.1");
    EXPECT_FALSE(refused.Receive(300ms)) << "answered twice";
    std::vector<std::string> messages;
    for (const TLogEntry& entry : EntriesFrom("127.0.0.1"))
        messages.push_back(entry.Message);
    EXPECT_EQ(messages, (std::vector<std::string>{"File not found", exhausted}));

    UdpClient waiting;
    waiting.SendTo(settings_.Port, Request(1, "a.bin"));
    EXPECT_FALSE(waiting.Receive(500ms)) << "answered while the port is held";
    holder.SendTo(only, Error(0, "enough"));
    const auto served = waiting.Receive(5s);
    ASSERT_TRUE(served);
    EXPECT_EQ(served->Opcode(), 3) << served->ErrorText();
    EXPECT_EQ(served->Port, only);
    waiting.SendTo(only, Error(0, "enough"));
}

TEST(RequestedExtension, LastComponentFromItsLastDot) {
    const std::pair<const char*, const char*> cases[] = {
        {"a.bin", ".bin"},
        {"boot/pxelinux.0", ".0"},
        {"a.tar.gz", ".gz"},
        {"dir.d/name", ""},
        {".profile", ""},
        {"dir/.profile", ""},
        {"dir\\.profile", ""},
        {"a.", "."},
        {"dir\\sub.d\\f.Img", ".Img"},
        {"a.b\\c", ""},
        {"noext", ""},
        {"", ""},
        {"x/y/..z", ".z"},
    };
    for (const auto& [name, extension] : cases)
        EXPECT_EQ(RequestedExtension(name), extension) << name;
}

// Each refusal is counted once, under its own reason and no other, and no transfer of either
// direction starts. An allow list with no rules refuses everyone, and a 7-byte read request that
// stops inside its file name is counted as Other.
TEST_F(ServerTest, EveryRefusalIsCountedUnderItsReason) {
    struct Case {
        TRefusalReason reason;
        std::function<void(TSettings&)> configure;
        std::string request;
    };
    const Case cases[] = {
        {TRefusalReason::Limits, [](TSettings& s) { s.MaxConnections = 0; }, Request(1, "a.bin")},
        // Allow-list mode without rules allows nobody.
        {TRefusalReason::Access, [](TSettings& s) { s.AccessMode = 2; }, Request(1, "a.bin")},
        {TRefusalReason::Mode, [](TSettings& s) { s.TransferMode = 1; }, Request(2, "new.bin")},
        {TRefusalReason::Extension, [](TSettings& s) { s.SetAllowedExtensions(".cfg"); }, Request(1, "a.bin")},
        {TRefusalReason::Size, [](TSettings& s) { s.MaxFileSizeMB = 1; },
         Request(2, "new.bin", "octet", {{"tsize", "2000000"}})},
        {TRefusalReason::Path, [](TSettings&) {}, Request(1, "../a.bin")},
        {TRefusalReason::NotFound, [](TSettings&) {}, Request(1, "missing.bin")},
        // A read request that ends inside its file name.
        {TRefusalReason::Other, [](TSettings&) {}, std::string("\0\1a.bin", 7)},
    };
    const TSettings original = settings_;
    for (const Case& c : cases) {
        SCOPED_TRACE(RefusalReasonLabel(c.reason));
        settings_ = original;
        c.configure(settings_);
        ASSERT_TRUE(StartServer());
        UdpClient client;
        client.SendTo(settings_.Port, c.request);
        ASSERT_TRUE(client.ReceiveUntil(2s, IsError));
        const TMetricsSnapshot snapshot = server_->Pool().Metrics().Snapshot();
        // Goes through all kRefusalReasons entries by index, so a count under the wrong reason
        // fails as well as a missing one.
        for (std::size_t r = 0; r < kRefusalReasons; ++r)
            EXPECT_EQ(snapshot.Refused[r], static_cast<TRefusalReason>(r) == c.reason ? 1u : 0u)
                << RefusalReasonLabel(static_cast<TRefusalReason>(r));
        EXPECT_EQ(snapshot.Started[0] + snapshot.Started[1], 0u);
        server_.reset();
    }
}

} // namespace
} // namespace tarnvale::test
