// Downloads carried out by a transfer against a scripted client over loopback.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lang/Lang.h"
#include "support/TftpSession.h"
#include "support/TransferHarness.h"

using namespace tarnvale;
using namespace tarnvale::test;

namespace {

// A file in the temporary directory and a transfer serving it to the client. The time-out is one no
// case waits out unless it asks for a shorter one.
struct DownloadFixture {
    explicit DownloadFixture(std::size_t size, std::chrono::milliseconds timeout = 2s,
                             std::int32_t retryCount = 1, const std::string& clientAddress = "127.0.0.1")
        : settings(FastSettings(dir, 1, retryCount)), timeout(timeout), content(RandomBytes(size, 7)),
          client(clientAddress) {
        WriteFile(path, content);
    }

    TTransferPolicy Policy() const { return PolicyWith(settings, timeout); }

    TransferRun& Run(const OptionList& options = {}, const std::string& clientIP = "127.0.0.1") {
        run = std::make_unique<TransferRun>(Policy(), tdGet, path, client, options, clientIP);
        run->Start();
        return *run;
    }

    // Reads the OACK and acknowledges it.
    std::map<std::string, std::string> AcceptOAck() {
        const auto oack = client.Receive(2s);
        if (!oack || oack->Opcode() != opOACK) {
            ADD_FAILURE() << "no OACK";
            return {};
        }
        client.SendTo(run->Port(), Ack(0));
        return oack->Options();
    }

    TempDir dir;
    TSettings settings;
    std::chrono::milliseconds timeout; // zero: the configured TimeoutSeconds
    std::string path = dir.File("file.bin");
    std::string content;
    UdpClient client;
    std::unique_ptr<TransferRun> run;
};

void ExpectCompleted(TransferRun& run, std::size_t size) {
    const auto outcome = run.Wait();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->Stats.State, tsCompleted) << outcome->Stats.ErrorMessage;
    EXPECT_EQ(outcome->Stats.FileSize, static_cast<std::int64_t>(size));
    EXPECT_EQ(outcome->Stats.BytesTransferred, static_cast<std::int64_t>(size));
}

TEST(DownloadTransfer, LockStepIsByteExactWithAndWithoutOptions) {
    struct Variant {
        const char* name;
        OptionList options;
        std::size_t blockSize;
    };
    const std::vector<Variant> variants = {
        {"no options", {}, 512},
        {"tsize only", {{"tsize", "0"}}, 512},
        {"blksize 1024 and tsize", {{"blksize", "1024"}, {"tsize", "0"}}, 1024},
    };
    for (const Variant& variant : variants) {
        for (const std::size_t size : {0u, 1u, 511u, 512u, 1024u, 1536u, 5000u}) {
            SCOPED_TRACE(std::string(variant.name) + ", " + std::to_string(size) + " bytes");
            DownloadFixture f(size);
            TransferRun& run = f.Run(variant.options);
            if (!variant.options.empty()) {
                std::map<std::string, std::string> expected(variant.options.begin(), variant.options.end());
                expected["tsize"] = std::to_string(size);
                EXPECT_EQ(f.AcceptOAck(), expected);
            }
            const ReceivedFile file = ReceiveFile(f.client, run.Port(), variant.blockSize, 1);
            EXPECT_TRUE(file.Complete);
            EXPECT_TRUE(file.Content == f.content);
            EXPECT_EQ(file.BlockSizes, ExpectedBlockSizes(size, variant.blockSize));
            EXPECT_EQ(file.DataPackets, static_cast<int>(file.BlockSizes.size()));
            ExpectCompleted(run, size);
            EXPECT_EQ(run.Wait()->Stats.BlockCount, file.BlockSizes.size());
        }
    }
}

TEST(DownloadTransfer, WindowedIsByteExact) {
    for (const unsigned window : {4u, 8u}) {
        for (const std::size_t size : {0u, 511u, 2048u, 4096u, 9000u}) {
            SCOPED_TRACE("window " + std::to_string(window) + ", " + std::to_string(size) + " bytes");
            DownloadFixture f(size);
            TransferRun& run = f.Run({{"blksize", "512"}, {"windowsize", std::to_string(window)}});
            EXPECT_EQ(f.AcceptOAck()["windowsize"], std::to_string(window));
            const ReceivedFile file = ReceiveFile(f.client, run.Port(), 512, window);
            EXPECT_TRUE(file.Complete);
            EXPECT_TRUE(file.Content == f.content);
            EXPECT_EQ(file.BlockSizes, ExpectedBlockSizes(size, 512));
            EXPECT_EQ(file.DataPackets, static_cast<int>(file.BlockSizes.size())) << "nothing sent twice";
            ExpectCompleted(run, size);
        }
    }
}

// Files are read as they are sent while the page cache holds them, and read ahead once it does not:
// a file pushed out of the cache again and again while it is sent still arrives whole, and so does
// one that the kernel reads back in meanwhile (as its own read-ahead or another reader does), so
// that bytes a moment ago missing are there at the next look.
TEST(DownloadTransfer, AFileLeavingThePageCacheMidTransferArrivesWhole) {
    // The race of a miss and a read back in is the kernel's to time: the second case runs a few times.
    for (const int readBackIn : {0, 1, 2, 3})
    for (const unsigned window : {1u, 8u}) {
        SCOPED_TRACE(std::string(readBackIn != 0 ? "read back in, " : "") + "window " + std::to_string(window));
        DownloadFixture f(3 * 1024 * 1024 + 77);
        std::atomic<bool> done{false};
        std::thread evict([&] {
            const int fd = ::open(f.path.c_str(), O_RDONLY | O_CLOEXEC);
            for (int round = 0; round < 20000 && !done.load(); ++round) {
                ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
                if (readBackIn != 0)
                    ::posix_fadvise(fd, 0, 0, POSIX_FADV_WILLNEED);
                std::this_thread::sleep_for(1ms);
            }
            ::close(fd);
        });
        TransferRun& run = f.Run({{"blksize", "1428"}, {"windowsize", std::to_string(window)}});
        f.AcceptOAck();
        const ReceivedFile file = ReceiveFile(f.client, run.Port(), 1428, window);
        done = true;
        evict.join();
        EXPECT_TRUE(file.Complete);
        EXPECT_TRUE(file.Content == f.content);
        ExpectCompleted(run, f.content.size());
    }
}

TEST(DownloadTransfer, LargeWindowsSendEachBlockOnceOnACleanPath) {
    // A window is held to what a client's receive queue of the system's default size takes (two
    // blocks of 65464 bytes; 64 of 1428 bytes fit whole) and goes out at once. A client that loses
    // nothing and answers in its own time gets no block twice but the last of the first window,
    // which the server keeps to 64 KiB until the client has answered.
    struct Case {
        std::size_t blockSize;
        unsigned window;
        unsigned granted;
        std::size_t size;
    };
    for (const Case& c : {Case{65464, 8, 2, 65464 * 40 + 123}, Case{1428, 64, 64, 1428 * 64 * 3 + 5}}) {
        SCOPED_TRACE("blksize " + std::to_string(c.blockSize) + ", window " + std::to_string(c.window));
        DownloadFixture f(c.size, 2s, 2);
        f.settings.MaxWindowSize = 64;
        EnlargeReceiveBuffer(f.client.Handle(), 8 * 1024 * 1024);
        TransferRun& run = f.Run({{"blksize", std::to_string(c.blockSize)},
                                  {"windowsize", std::to_string(c.window)},
                                  {"tsize", "0"}});
        EXPECT_EQ(f.AcceptOAck()["windowsize"], std::to_string(c.granted));
        const ReceivedFile file = ReceiveFile(f.client, run.Port(), c.blockSize, c.granted);
        EXPECT_TRUE(file.Complete);
        EXPECT_TRUE(file.Content == f.content);
        EXPECT_EQ(file.BlockSizes, ExpectedBlockSizes(c.size, c.blockSize));
        EXPECT_EQ(file.DataPackets, static_cast<int>(file.BlockSizes.size()) + 1) << "nothing else sent twice";
        ExpectCompleted(run, c.size);
        EXPECT_EQ(run.Wait()->Stats.Retries, 0u);
        EXPECT_FALSE(f.client.Receive(Quiet)) << "no probe after the end";
    }
}

TEST(DownloadTransfer, AWindowArrivesWholeInAClientsDefaultReceiveQueue) {
    // A client that reads each window only once it has arrived (one sharing the server's CPU, or
    // slower than the link) and keeps the system's default receive queue loses nothing: the window
    // granted fits in that queue. Before the window was held to it, 8 blocks of 65464 bytes lost
    // their tail there every time (three such datagrams fit) and the transfer crawled on re-sends.
    if (std::stoul(ReadFile("/proc/sys/net/core/rmem_default")) < 212992)
        GTEST_SKIP() << "the system's default receive queue is smaller than Linux's own default";
#if defined(__SANITIZE_THREAD__)
    // Under the thread sanitizer the server takes longer over a window than the client's pause,
    // so the count of re-sends says nothing about the queue; the other builds run it.
    GTEST_SKIP() << "timing under the thread sanitizer";
#endif
    struct Case {
        std::size_t blockSize;
        unsigned asked;
    };
    for (const Case& c : {Case{65464, 8}, Case{8192, 64}, Case{1468, 64}}) {
        SCOPED_TRACE("blksize " + std::to_string(c.blockSize) + ", window " + std::to_string(c.asked));
        const std::size_t size = c.blockSize * 24 + 7;
        DownloadFixture f(size, 2s, 2);
        f.settings.MaxWindowSize = 64;
        TransferRun& run =
            f.Run({{"blksize", std::to_string(c.blockSize)}, {"windowsize", std::to_string(c.asked)}});
        const unsigned window = static_cast<unsigned>(std::stoul(f.AcceptOAck()["windowsize"]));
        EXPECT_LE(window, c.asked);
        const ReceivedFile file = ReceiveFile(f.client, run.Port(), c.blockSize, window, 1, 3s, 30ms);
        EXPECT_TRUE(file.Complete);
        EXPECT_TRUE(file.Content == f.content);
        ExpectCompleted(run, size);
        EXPECT_EQ(run.Wait()->Stats.Retries, 0u);
        // Besides the first window's repeated last block, only probes of the first late answers.
        const int blocks = static_cast<int>(file.BlockSizes.size());
        EXPECT_LE(file.DataPackets, blocks + 1 + 4) << "blocks lost and sent again";
    }
}

TEST(DownloadTransfer, LateAnswersToLargeWindowsAreProbedRarelyAndOnlyAtFirst) {
    // A client that takes 20 ms over each window of 2 x 65464 bytes (as one writing to slow storage
    // does) loses nothing. The tail of a window is probed only when its ACK is overdue against the
    // round trips measured so far, so at most the first windows see their last block twice, not
    // every one of the 32.
    constexpr std::size_t blockSize = 65464;
    constexpr unsigned window = 2;
    constexpr std::size_t size = blockSize * window * 32 + 99;
    DownloadFixture f(size, 2s, 2);
    EnlargeReceiveBuffer(f.client.Handle(), 8 * 1024 * 1024);
    TransferRun& run = f.Run({{"blksize", std::to_string(blockSize)}, {"windowsize", "4"}});
    ASSERT_EQ(f.AcceptOAck()["windowsize"], std::to_string(window));
    int dataPackets = 0;
    std::uint32_t expected = 1;
    unsigned sinceAck = 0;
    std::string content;
    for (int packets = 0; packets < 1000 && content.size() <= size; ++packets) {
        const auto datagram = f.client.Receive(3s);
        ASSERT_TRUE(datagram) << "stalled at block " << expected;
        ASSERT_EQ(datagram->Opcode(), opDATA);
        ++dataPackets;
        if (datagram->Block() != Wire(expected)) {
            // Out of sequence (the repeated end of the first, shorter window): where this side stands.
            f.client.SendTo(run.Port(), Ack(Wire(expected - 1)));
            sinceAck = 0;
            continue;
        }
        content.append(datagram->Payload());
        const bool final = datagram->Payload().size() < blockSize;
        if (final || ++sinceAck == window) {
            std::this_thread::sleep_for(20ms);
            f.client.SendTo(run.Port(), Ack(Wire(expected)));
            sinceAck = 0;
        }
        ++expected;
        if (final)
            break;
    }
    EXPECT_TRUE(content == f.content);
    ExpectCompleted(run, size);
    const int blocks = static_cast<int>(size / blockSize + 1);
    EXPECT_GE(dataPackets, blocks);
    EXPECT_LE(dataPackets, blocks + 5) << "probed again and again";
    EXPECT_EQ(run.Wait()->Stats.Retries, 0u);
}

TEST(DownloadTransfer, BlockSizeIsCappedByMaxBlockSizeOrTheRouteMtu) {
    // MaxBlockSize 0 fits the block to the route's MTU; on loopback that MTU is large, so the
    // cases below it are covered by the calculation's own test.
    const int loopbackMtu = std::stoi(ReadFile("/sys/class/net/lo/mtu"));
    struct Case {
        const char* name;
        std::uint16_t maxBlockSize;
        const char* requested;
        const char* address;
        TTransferDirection direction;
        std::uint16_t expected;
    };
    const std::vector<Case> cases = {
        {"below the cap", 1024, "512", "127.0.0.1", tdGet, 512},
        {"capped", 1024, "1428", "127.0.0.1", tdGet, 1024},
        {"capped upload", 1024, "1428", "127.0.0.1", tdPut, 1024},
        {"default cap", 65464, "65535", "127.0.0.1", tdGet, 65464},
        {"cap below the protocol's minimum", 3, "1428", "127.0.0.1", tdGet, 8},
        {"route MTU, IPv4", 0, "65535", "127.0.0.1", tdGet, BlockSizeForMtu(loopbackMtu, false)},
        {"route MTU, IPv6", 0, "65535", "::1", tdGet, BlockSizeForMtu(loopbackMtu, true)},
        {"route MTU, upload", 0, "65535", "::1", tdPut, BlockSizeForMtu(loopbackMtu, true)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DownloadFixture f(3000, 2s, 1, c.address);
        f.settings.MaxBlockSize = c.maxBlockSize;
        TransferRun run(f.Policy(), c.direction, c.direction == tdGet ? f.path : f.dir.File("up.bin"),
                        f.client, {{"blksize", c.requested}}, c.address);
        run.Start();
        const auto oack = f.client.Receive(2s);
        ASSERT_TRUE(oack);
        ASSERT_EQ(oack->Opcode(), opOACK);
        EXPECT_EQ(oack->Options()["blksize"], std::to_string(c.expected));
        EXPECT_EQ(run.Transfer().Negotiated().BlockSize, c.expected);
        if (c.direction == tdPut) {
            run.Transfer().Cancel();
            ASSERT_TRUE(run.Wait(2s));
            continue;
        }
        f.client.SendTo(run.Port(), Ack(0), c.address);
        const ReceivedFile file = ReceiveFile(f.client, run.Port(), c.expected, 1);
        EXPECT_TRUE(file.Complete);
        EXPECT_TRUE(file.Content == f.content);
        EXPECT_EQ(file.BlockSizes, ExpectedBlockSizes(3000, c.expected));
    }
}

TEST(DownloadTransfer, AckInsideTheWindowStartsTheNextWindowJustAfterIt) {
    DownloadFixture f(19 * 512 + 100); // blocks 1..20
    TransferRun& run = f.Run({{"windowsize", "8"}});
    f.AcceptOAck();
    auto receiveBlocks = [&](int count) {
        std::vector<std::uint16_t> blocks;
        for (int i = 0; i < count; ++i)
            if (const auto datagram = f.client.Receive(2s); datagram && datagram->Opcode() == opDATA)
                blocks.push_back(datagram->Block());
        return blocks;
    };
    EXPECT_EQ(receiveBlocks(8), (std::vector<std::uint16_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    f.client.SendTo(run.Port(), Ack(5)); // as if blocks 6 to 8 were lost
    EXPECT_EQ(receiveBlocks(8), (std::vector<std::uint16_t>{6, 7, 8, 9, 10, 11, 12, 13}));
    f.client.SendTo(run.Port(), Ack(13));
    const ReceivedFile rest = ReceiveFile(f.client, run.Port(), 512, 8, 14);
    EXPECT_TRUE(rest.Complete);
    EXPECT_EQ(rest.DataPackets, 7);
    EXPECT_TRUE(rest.Content == f.content.substr(13 * 512));
    ExpectCompleted(run, f.content.size());
}

TEST(DownloadTransfer, BlockNumbersRollOverPast65535) {
    // A window of 15 divides 65535, so that block 65535 is acknowledged and the next window's wire
    // numbers 0, 1, ... are read against it; a window of 64 acknowledges 65472 and crosses inside.
    constexpr std::size_t size = 8 * 65549 + 5; // blocks 1..65550
    RunRowsAtOnce(std::vector<unsigned>{15u, 64u}, [&](unsigned window) {
        SCOPED_TRACE("window " + std::to_string(window));
        DownloadFixture f(size);
        f.settings.MaxWindowSize = 64;
        // The client's time-out fixes the retransmission interval: over a thousand windows, a
        // client slowed down (by a sanitizer, say) could otherwise outlast an interval measured on
        // its quicker answers once, and this test counts every packet.
        TransferRun& run =
            f.Run({{"blksize", "8"}, {"windowsize", std::to_string(window)}, {"timeout", "2"}});
        f.AcceptOAck();
        const ReceivedFile file = ReceiveFile(f.client, run.Port(), 8, window);
        EXPECT_TRUE(file.Complete);
        EXPECT_EQ(file.BlockSizes.size(), 65550u);
        EXPECT_TRUE(file.Content == f.content);
        EXPECT_EQ(file.DataPackets, 65550);
        ExpectCompleted(run, size);
        EXPECT_EQ(run.Wait()->Stats.BlockCount, 65550u);
    });
}

TEST(DownloadTransfer, SilenceRetransmitsThenTimesOut) {
    // RetryCount 1: every block of the window goes out twice, then two waits have failed. The
    // windowed row also asks for options without "timeout", so the configured time-out applies.
    RunRowsAtOnce(std::vector<unsigned>{1u, 4u}, [&](unsigned window) {
        SCOPED_TRACE("window " + std::to_string(window));
        DownloadFixture f(5000, ShortTimeout, 1);
        // Before the window can have gone out: waits measured from here are never too short.
        auto asked = Clock::now();
        TransferRun& run = window == 1 ? f.Run() : f.Run({{"windowsize", std::to_string(window)}});
        if (window > 1) {
            asked = Clock::now();
            f.AcceptOAck();
        }
        std::vector<std::uint16_t> blocks;
        std::vector<Clock::time_point> arrivals;
        while (blocks.size() < 2 * window) {
            const auto datagram = f.client.Receive(ShortTimeout + Slack);
            if (!datagram)
                break;
            EXPECT_EQ(datagram->Opcode(), opDATA);
            blocks.push_back(datagram->Block());
            arrivals.push_back(Clock::now());
        }
        std::vector<std::uint16_t> expected;
        for (int send = 0; send < 2; ++send)
            for (std::uint16_t block = 1; block <= window; ++block)
                expected.push_back(block);
        EXPECT_EQ(blocks, expected);
        ASSERT_EQ(arrivals.size(), expected.size());
        EXPECT_GE(arrivals[window] - asked, ShortTimeout * 4 / 5);
        EXPECT_LE(arrivals[window] - arrivals[0], ShortTimeout + Slack);
        const auto outcome = run.Wait();
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->Stats.State, tsTimedOut);
        EXPECT_EQ(outcome->Stats.Retries, 2u);
        EXPECT_FALSE(f.client.Receive(Quiet)) << "no third send";
        EXPECT_GE(outcome->At - asked, 2 * ShortTimeout - ShortTimeout / 5);
        EXPECT_LE(outcome->At - arrivals[0], 2 * ShortTimeout + Slack);
    });
}

TEST(DownloadTransfer, UnacknowledgedOAckEndsWithNegotiationTimeout) {
    DownloadFixture f(100, ShortTimeout, 1);
    TransferRun& run = f.Run({{"tsize", "0"}});
    int oacks = 0;
    std::optional<Datagram> error;
    while (const auto datagram = f.client.Receive(ShortTimeout + Slack)) {
        if (datagram->Opcode() == opOACK)
            ++oacks;
        if (datagram->Opcode() == opERROR) {
            error = datagram;
            break;
        }
    }
    EXPECT_EQ(oacks, 3); // once, and again after each of the two failed waits
    ASSERT_TRUE(error);
    EXPECT_EQ(error->Block(), 0);
    EXPECT_EQ(error->ErrorText(), "Option negotiation timeout");
    const auto outcome = run.Wait();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->Stats.State, tsFailed);
    EXPECT_EQ(outcome->Stats.ErrorMessage, "Option negotiation timeout");
}

TEST(DownloadTransfer, ClientErrorEndsTheTransferWithItsText) {
    DownloadFixture f(5000, 5s);
    TransferRun& run = f.Run();
    ASSERT_TRUE(f.client.Receive(2s));
    f.client.SendTo(run.Port(), Error(3, "Disk full on the client"));
    const auto outcome = run.Wait(2s);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->Stats.State, tsFailed);
    EXPECT_EQ(outcome->Stats.ErrorCode, 3);
    EXPECT_EQ(outcome->Stats.ErrorMessage, "Disk full on the client");
    EXPECT_FALSE(f.client.Receive(Quiet)) << "nothing is sent after the client's error";
}

TEST(DownloadTransfer, StrangerIsToldUnknownTransferIdAndChangesNothing) {
    struct Case {
        const char* clientAddress;
        const char* strangerAddress;
    };
    const std::vector<Case> cases = {{"127.0.0.1", "127.0.0.1"}, {"127.0.0.1", "127.0.0.2"}, {"::1", "::1"}};
    RunRowsAtOnce(cases, [&](const Case& c) {
        SCOPED_TRACE(std::string("client ") + c.clientAddress + ", stranger " + c.strangerAddress);
        DownloadFixture f(1300, 2s, 1, c.clientAddress);
        UdpClient stranger(c.strangerAddress);
        TransferRun& run = f.Run({}, c.clientAddress);
        const auto first = f.client.Receive(2s);
        ASSERT_TRUE(first);
        EXPECT_EQ(first->Block(), 1);
        // The stranger acknowledges block 1 for the client, and then errs.
        stranger.SendTo(run.Port(), Ack(1), c.clientAddress);
        const auto rejection = stranger.Receive(1s);
        ASSERT_TRUE(rejection);
        EXPECT_EQ(rejection->Opcode(), opERROR);
        EXPECT_EQ(rejection->Block(), 5);
        EXPECT_EQ(rejection->ErrorText(), "Unknown transfer ID");
        EXPECT_EQ(rejection->Port, run.Port());
        stranger.SendTo(run.Port(), Error(0, "stranger's error"), c.clientAddress);
        const auto second = stranger.Receive(1s);
        ASSERT_TRUE(second);
        EXPECT_EQ(second->Block(), 5) << "a stranger's ERROR is answered, not taken as the client's";
        EXPECT_FALSE(f.client.Receive(Quiet)) << "block 2 must wait for the client's own ACK";
        f.client.SendTo(run.Port(), Ack(1));
        const ReceivedFile rest = ReceiveFile(f.client, run.Port(), 512, 1, 2);
        EXPECT_TRUE(rest.Complete);
        EXPECT_TRUE(f.content.substr(0, 512) + rest.Content == f.content);
        ExpectCompleted(run, f.content.size());
        EXPECT_EQ(run.Wait()->Stats.Retries, 0u);
    });
}

TEST(DownloadTransfer, OlderAckIsIgnoredWithoutRetransmission) {
    RunRowsAtOnce(std::vector<unsigned>{1u, 4u}, [&](unsigned window) {
        SCOPED_TRACE("window " + std::to_string(window));
        DownloadFixture f(2 * window * 512 + 100); // two full windows and a final block
        TransferRun& run = window == 1 ? f.Run() : f.Run({{"windowsize", std::to_string(window)}});
        if (window > 1)
            f.AcceptOAck();
        int dataPackets = 0;
        auto receiveWindow = [&] {
            for (unsigned i = 0; i < window; ++i)
                if (const auto datagram = f.client.Receive(2s); datagram && datagram->Opcode() == opDATA)
                    ++dataPackets;
        };
        receiveWindow();
        // A client that takes its time over its first window: the retransmission interval measured
        // from it (three round trips) stays well above the time watched below.
        std::this_thread::sleep_for(Quiet * 3 / 2);
        f.client.SendTo(run.Port(), Ack(static_cast<std::uint16_t>(window)));
        receiveWindow();
        f.client.SendTo(run.Port(), Ack(static_cast<std::uint16_t>(window))); // again: now old
        EXPECT_FALSE(f.client.Receive(Quiet)) << "an old ACK must not re-send the window";
        f.client.SendTo(run.Port(), Ack(static_cast<std::uint16_t>(2 * window)));
        const ReceivedFile rest = ReceiveFile(f.client, run.Port(), 512, window, 2 * window + 1);
        EXPECT_TRUE(rest.Complete);
        EXPECT_EQ(dataPackets + rest.DataPackets, static_cast<int>(2 * window + 1));
        ExpectCompleted(run, f.content.size());
        EXPECT_EQ(run.Wait()->Stats.Retries, 0u);
    });
}

TEST(DownloadTransfer, CancelEndsAtOnceAndTellsTheClient) {
    enum Moment { DuringOAckWait, LockStepData, WindowedData };
    for (const Moment moment : {DuringOAckWait, LockStepData, WindowedData}) {
        SCOPED_TRACE("moment " + std::to_string(moment));
        DownloadFixture f(20000, 5s, 3);
        TransferRun& run = moment == LockStepData ? f.Run() : f.Run({{"windowsize", "4"}});
        ASSERT_TRUE(f.client.Receive(2s)); // the OACK or DATA 1
        if (moment == WindowedData) {
            f.client.SendTo(run.Port(), Ack(0));
            for (int i = 0; i < 4; ++i)
                ASSERT_TRUE(f.client.Receive(2s));
        }
        const auto cancelled = Clock::now();
        run.Transfer().Cancel();
        const auto error = f.client.ReceiveUntil(1s, [](const Datagram& d) { return d.Opcode() == opERROR; });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->Block(), 0);
        const auto outcome = run.Wait(1s);
        ASSERT_TRUE(outcome);
        EXPECT_LT(outcome->At - cancelled, 1s);
        EXPECT_EQ(outcome->Stats.State, tsCancelled);
        EXPECT_EQ(outcome->Stats.ErrorCode, 0);
    }
}

TEST(DownloadTransfer, ConfiguredTimeoutIsClampedAndUsedWithoutTimeoutOption) {
    struct Case {
        std::int32_t configured;
        OptionList options;
        int expected;
    };
    const std::vector<Case> cases = {
        {-5, {}, 1},
        {0, {}, 1},
        {1, {}, 1},
        {255, {}, 255},
        {256, {}, 255},
        {1000, {}, 255},
        {7, {{"tsize", "0"}}, 7},
        {300, {{"blksize", "600"}}, 255},
        {7, {{"timeout", "2"}}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("TimeoutSeconds " + std::to_string(c.configured) + ", " +
                     std::to_string(c.options.size()) + " options");
        DownloadFixture f(100, 0ms);
        f.settings.TimeoutSeconds = c.configured;
        if (c.options.empty()) {
            // Without options the wait is settled at construction.
            TransferRun run(f.Policy(), tdGet, f.path, f.client);
            EXPECT_EQ(run.Transfer().Negotiated().Timeout, c.expected);
            continue;
        }
        TransferRun& run = f.Run(c.options);
        const auto oack = f.AcceptOAck();
        EXPECT_EQ(oack.size(), 1u) << "the OACK lists only what the client asked";
        ASSERT_TRUE(f.client.Receive(2s)); // DATA 1: the negotiation is over
        run.Transfer().Cancel();
        ASSERT_TRUE(run.Wait(2s));
        EXPECT_EQ(run.Transfer().Negotiated().Timeout, c.expected);
    }
}

TEST(DownloadTransfer, OutOfRangeTimeoutAndRetryCountStillRetryOnceASecond) {
    // TimeoutSeconds 0 acts as 1 and a negative RetryCount as 0: one send, one wait of a second.
    // The wait itself is run at a short time-out.
    RunRowsAtOnce(std::vector<OptionList>{{}, {{"tsize", "0"}}}, [&](const OptionList& options) {
        SCOPED_TRACE(options.empty() ? "no options" : "tsize");
        DownloadFixture f(100, 0ms, -3);
        f.settings.TimeoutSeconds = 0;
        EXPECT_EQ(f.Policy().TimeoutUs, 1'000'000u);
        EXPECT_EQ(f.Policy().RetryCount, 0u);
        f.timeout = ShortTimeout;
        TransferRun& run = f.Run(options);
        const auto outcome = run.Wait(3s);
        ASSERT_TRUE(outcome);
        int sends = 0;
        while (const auto datagram = f.client.Receive(50ms))
            if (datagram->Opcode() != opERROR)
                ++sends;
        // The OACK goes out once more after its only failed wait; a DATA block only once.
        EXPECT_EQ(sends, options.empty() ? 1 : 2);
        EXPECT_EQ(outcome->Stats.State, options.empty() ? tsTimedOut : tsFailed);
        EXPECT_EQ(outcome->Stats.Retries, 1u);
        EXPECT_GE(outcome->At - run.Started(), ShortTimeout * 9 / 10);
        EXPECT_LT(outcome->At - run.Started(), ShortTimeout + Slack);
    });
}

TEST(DownloadTransfer, OptionsWithoutTimeoutWaitTheConfiguredTime) {
    DownloadFixture f(2000, ShortTimeout, 1);
    TransferRun& run = f.Run({{"tsize", "0"}, {"blksize", "1000"}});
    const auto acknowledged = Clock::now(); // before ACK 0, so before DATA 1
    const auto oack = f.AcceptOAck();
    EXPECT_EQ(oack, (std::map<std::string, std::string>{{"blksize", "1000"}, {"tsize", "2000"}}));
    const auto first = f.client.Receive(2s);
    ASSERT_TRUE(first);
    const auto sent = Clock::now();
    const auto again = f.client.Receive(ShortTimeout + Slack);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->Block(), 1);
    EXPECT_GE(Since(acknowledged), ShortTimeout * 4 / 5);
    EXPECT_LT(Since(sent), ShortTimeout + Slack) << "the configured time-out applies, not the default of 3 s";
    f.client.SendTo(run.Port(), Ack(1));
    EXPECT_TRUE(ReceiveFile(f.client, run.Port(), 1000, 1, 2).Complete);
    ExpectCompleted(run, 2000);
}

TEST(DownloadTransfer, ClientTimeoutShortensRetransmissionButNeverExtendsTheBudget) {
    // The OACK echoes a time-out no longer than the server's, which is then the interval both ends
    // use, and leaves out a longer one, which the server does not take. Either way RetryCount + 1
    // waits never exceed the server's own budget.
    struct Case {
        const char* name;
        std::chrono::milliseconds serverTimeout;
        std::int32_t retryCount;
        const char* clientTimeout;
        const char* acknowledged;
        bool acknowledgeOAck; // silent from the first DATA block on, else from the OACK on
        std::chrono::milliseconds interval;
    };
    // The option counts whole seconds, so the shortened row keeps to a single wait: its time-out
    // after one second, not the server's two, shows the interval taken.
    const std::vector<Case> cases = {
        {"timeout 255, silent after the OACK", ShortTimeout, 1, "255", "", false, ShortTimeout},
        {"timeout 255, silent after ACK 0", ShortTimeout, 1, "255", "", true, ShortTimeout},
        {"timeout 1 below the server's 2", 2s, 0, "1", "1", true, 1000ms},
    };
    RunRowsAtOnce(cases, [&](const Case& c) {
        SCOPED_TRACE(c.name);
        DownloadFixture f(5000, c.serverTimeout, c.retryCount);
        TransferRun& run = f.Run({{"timeout", c.clientTimeout}, {"tsize", "0"}});
        const auto oack = f.client.Receive(2s);
        ASSERT_TRUE(oack);
        EXPECT_EQ(oack->Options()["timeout"], c.acknowledged);
        // Before the first of the sends counted below: waits measured from here are never too short.
        auto asked = run.Started();
        if (c.acknowledgeOAck) {
            asked = Clock::now();
            f.client.SendTo(run.Port(), Ack(0));
        }
        std::vector<Clock::time_point> sends;
        std::optional<Datagram> error;
        for (const auto until = Clock::now() + 6s; Clock::now() < until;) {
            const auto datagram = f.client.Receive(Quiet);
            if (!datagram) {
                if (run.HasFinished())
                    break;
                continue;
            }
            if (datagram->Opcode() == opERROR) {
                error = datagram;
                break;
            }
            sends.push_back(Clock::now());
        }
        const auto outcome = run.Wait(1s);
        ASSERT_TRUE(outcome) << "the transfer outlived the server's budget";
        const std::size_t waits = static_cast<std::size_t>(c.retryCount) + 1;
        // One send per wait but the last: DATA 1 (or the OACK) and its re-sends.
        ASSERT_EQ(sends.size(), waits);
        if (waits > 1) {
            EXPECT_GE(sends[1] - asked, c.interval - c.interval / 5);
            EXPECT_LE(sends[1] - sends[0], c.interval + Slack);
        }
        EXPECT_GE(outcome->At - asked, waits * c.interval - c.interval / 5);
        EXPECT_LE(outcome->At - (c.acknowledgeOAck ? sends[0] : run.Started()), waits * c.interval + Slack);
        EXPECT_LE(outcome->At - run.Started(), waits * c.serverTimeout + Slack);
        EXPECT_EQ(outcome->Stats.State, c.acknowledgeOAck ? tsTimedOut : tsFailed);
        EXPECT_EQ(error.has_value(), !c.acknowledgeOAck) << "ERROR 0 only for the unacknowledged OACK";
    });
}

TEST(DownloadTransfer, MissingFileGetsFileNotFound) {
    DownloadFixture f(0);
    TransferRun run(f.Policy(), tdGet, f.dir.File("absent.bin"), f.client);
    run.Start();
    const auto error = f.client.Receive(2s);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->Opcode(), opERROR);
    EXPECT_EQ(error->Block(), 1);
    EXPECT_EQ(error->ErrorText(), Translate("File not found"));
    const auto outcome = run.Wait(2s);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->Stats.State, tsFailed);
    EXPECT_EQ(outcome->Stats.ErrorCode, 1);
    EXPECT_EQ(outcome->Stats.ErrorMessage, Translate("File not found"));
}

TEST(DownloadTransfer, DirectoryOrFifoIsNotServed) {
    for (const bool fifo : {false, true}) {
        SCOPED_TRACE(fifo ? "FIFO" : "directory");
        DownloadFixture f(0);
        const std::string path = f.dir.File("special");
        ASSERT_EQ(fifo ? ::mkfifo(path.c_str(), 0600) : ::mkdir(path.c_str(), 0700), 0);
        TransferRun run(f.Policy(), tdGet, path, f.client);
        run.Start();
        const auto reply = f.client.Receive(2s);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->Opcode(), opERROR);
        EXPECT_EQ(reply->Block(), 1);
        const auto outcome = run.Wait(2s);
        ASSERT_TRUE(outcome) << "opening must not block";
        EXPECT_EQ(outcome->Stats.State, tsFailed);
    }
}

TEST(DownloadTransfer, ManyTransfersInterleaveOnOneLoop) {
    // One loop serves every transfer: each waits for its own client while the others go on, and
    // the clients answer in turns, so that all of them are under way at the same time.
    constexpr int Clients = 24;
    TempDir dir;
    const TSettings settings = FastSettings(dir, 2, 1);
    const std::string content = RandomBytes(512 * 5 + 100, 9);
    WriteFile(dir.File("file.bin"), content);
    TTransferEngine engine(1);
    std::vector<std::unique_ptr<UdpClient>> clients;
    std::vector<std::unique_ptr<TransferRun>> runs;
    for (int i = 0; i < Clients; ++i) {
        clients.push_back(std::make_unique<UdpClient>());
        runs.push_back(std::make_unique<TransferRun>(TransferPolicyFrom(settings), tdGet, dir.File("file.bin"),
                                                     *clients.back()));
        runs.back()->Start(&engine);
    }
    std::vector<std::string> received(Clients);
    for (std::uint16_t block = 1; block <= 6; ++block) {
        for (int i = 0; i < Clients; ++i) {
            SCOPED_TRACE(i);
            const auto data = clients[i]->Receive(2s);
            ASSERT_TRUE(data);
            ASSERT_EQ(data->Opcode(), opDATA);
            ASSERT_EQ(data->Block(), block);
            received[i].append(data->Payload());
        }
        for (int i = 0; i < Clients; ++i)
            clients[i]->SendTo(runs[i]->Port(), Ack(block));
    }
    for (int i = 0; i < Clients; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(received[i] == content);
        ExpectCompleted(*runs[i], content.size());
    }
}

} // namespace
