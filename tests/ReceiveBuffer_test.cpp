#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <string>

#include "common/base/UniqueFd.h"
#include "net/ReceiveBuffer.h"
#include "net/UDPSocket.h"
#include "support/TestSupport.h"

namespace tarnvale::test {
namespace {

TEST(ReceiveBufferTest, WindowThatFitsTheGrantedQueue) {
    struct Case {
        std::size_t granted;
        std::uint16_t blockSize;
        std::uint16_t asked;
        std::uint16_t expected;
    };
    const std::size_t largeBlock = DataDatagramCharge(65464);
    const Case cases[] = {
        // Debian's default maximum (212,992 bytes, granted twice over) holds three blocks of 64 KiB.
        {2 * 212992, 65464, 8, 3},
        {8 * 1024 * 1024, 65464, 8, 8},
        {8 * 1024 * 1024, 65464, 64, 63},
        {8 * largeBlock, 65464, 8, 8},
        {8 * largeBlock - 1, 65464, 8, 7},
        // A single datagram is always taken into an empty queue: lock-step is never refused.
        {100000, 65464, 8, 1},
        {0, 512, 1, 1},
        {212992, 1428, 16, 16},
        {212992, 512, 65535, static_cast<std::uint16_t>(212992 / DataDatagramCharge(512))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.granted) + " bytes, blksize " + std::to_string(c.blockSize) +
                     ", windowsize " + std::to_string(c.asked));
        EXPECT_EQ(WindowThatFits(c.granted, c.blockSize, c.asked), c.expected);
    }
}

TEST(ReceiveBufferTest, AReservedQueueHoldsAWholeWindowSentBackToBack) {
    // The charge counted per datagram must cover what this kernel really charges: a window sent
    // unread into a queue sized for it arrives whole. Blocks around the allocator's powers of two
    // and the largest block, which a 64 KiB link MTU carries unfragmented.
    struct Case {
        std::uint16_t blockSize;
        std::uint16_t window;
    };
    const Case cases[] = {{512, 64},   {1428, 64}, {4092, 32}, {8192, 16},
                          {16384, 16}, {65464, 8}, {65464, 16}};
    for (const Case& c : cases) {
        SCOPED_TRACE("blksize " + std::to_string(c.blockSize) + ", windowsize " + std::to_string(c.window));
        TUDPBlockSocket receiver;
        ASSERT_TRUE(receiver.BindTo("127.0.0.1", "0"));
        const std::size_t needed = ReceiveQueueForWindow(c.blockSize, c.window);
        const std::size_t granted = receiver.ReserveReceiveQueue(needed);
        if (granted < needed) {
            // The system's maximum is below the window: the window taken is the one that fits.
            EXPECT_LT(WindowThatFits(granted, c.blockSize, c.window), c.window);
            continue;
        }
        UniqueFd sender(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        socklen_t length = 0;
        const sockaddr_storage to = SocketAddress("127.0.0.1", receiver.LocalPort(), length);
        const std::string datagram = Data(1, std::string(c.blockSize, 'x'));
        for (std::uint16_t i = 0; i < c.window; ++i)
            ASSERT_EQ(::sendto(sender.Get(), datagram.data(), datagram.size(), 0,
                               reinterpret_cast<const sockaddr*>(&to), length),
                      static_cast<ssize_t>(datagram.size()));
        // Loopback delivers at once as a rule; a datagram still on its way is waited for briefly,
        // one that was dropped never comes.
        std::string buffer(MaxDatagramSize, '\0');
        int received = 0;
        for (int wait = 0; wait < 10 && received < c.window; ++wait) {
            while (receiver.Receive(buffer.data(), buffer.size()))
                ++received;
            pollfd ready{receiver.Handle(), POLLIN, 0};
            if (received < c.window)
                ::poll(&ready, 1, 50);
        }
        EXPECT_EQ(received, c.window);
    }
}

TEST(ReceiveBufferTest, AQueueIsNeverAskedSmaller) {
    TUDPBlockSocket socket;
    ASSERT_TRUE(socket.BindTo("127.0.0.1", "0"));
    const std::size_t initial = socket.ReceiveQueueBytes();
    ASSERT_GT(initial, 0u);
    EXPECT_EQ(socket.ReserveReceiveQueue(initial / 4), initial);
    EXPECT_EQ(socket.ReceiveQueueBytes(), initial);
}

} // namespace
} // namespace tarnvale::test
