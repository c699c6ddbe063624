// The UDP endpoint over loopback: binding, peers, time-outs, wake-ups and the error texts.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "net/UDPSocket.h"
#include "support/TestSupport.h"

using namespace tarnvale;
using namespace std::chrono_literals;

namespace {

void Bind(TUDPBlockSocket& socket, TAddrFamily family, const std::string& address) {
    socket.SelectFamily(family);
    EXPECT_TRUE(socket.BindTo(address, "0")) << socket.LastErrorText();
}

} // namespace

TEST(UDPSocket, EphemeralPortAndDatagramsFromAnySource) {
    for (const auto& [family, wildcard, loopback] : {std::tuple{TAddrFamily::IPv4, "0.0.0.0", "127.0.0.1"},
                                                     std::tuple{TAddrFamily::IPv6, "::", "::1"}}) {
        SCOPED_TRACE(wildcard);
        TUDPBlockSocket socket;
        socket.SelectFamily(family);
        ASSERT_TRUE(socket.BindTo(wildcard, "0"));
        ASSERT_NE(socket.LocalPort(), 0);
        // The peer only says where sends go; a datagram from elsewhere is still received.
        ASSERT_TRUE(socket.SetPeer(loopback, "9"));
        test::UdpClient other(loopback);
        other.SendTo(socket.LocalPort(), "hello");
        EXPECT_EQ(socket.ReceiveDatagram(2000), "hello");
        EXPECT_EQ(socket.LastError(), 0);
        EXPECT_EQ(socket.SenderAddress(), loopback);
        EXPECT_EQ(socket.SenderPort(), other.Port());
        EXPECT_FALSE(socket.SenderIsPeer());
        // Answering the sender reaches it.
        ASSERT_TRUE(socket.SendToSender("back"));
        const auto answer = other.Receive(2s);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->Bytes, "back");
    }
}

TEST(UDPSocket, TimeOutsEmptyDatagramsAndWake) {
    TUDPBlockSocket socket;
    socket.SelectFamily(TAddrFamily::IPv4);
    ASSERT_TRUE(socket.BindTo("127.0.0.1", "0"));

    // Nothing queued and no wait: at once, with the time-out code.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(socket.ReceiveDatagram(0), "");
    EXPECT_EQ(socket.LastError(), SocketErrorTimedOut);
    EXPECT_EQ(socket.LastErrorText(), "Connection timed out");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);

    // A zero-length datagram is a failure of its own.
    test::UdpClient client;
    client.SendTo(socket.LocalPort(), "");
    EXPECT_EQ(socket.ReceiveDatagram(2000), "");
    EXPECT_EQ(socket.LastError(), SocketErrorEmptyDatagram);

    // Wake ends a receive that waits on another thread long before its time-out, and every later one.
    start = std::chrono::steady_clock::now();
    std::thread waker([&socket] {
        std::this_thread::sleep_for(50ms);
        socket.Wake();
    });
    EXPECT_EQ(socket.ReceiveDatagram(10000), "");
    waker.join();
    EXPECT_EQ(socket.LastError(), SocketErrorWoken);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(socket.ReceiveDatagram(10000), "");
    EXPECT_EQ(socket.LastError(), SocketErrorWoken);
    // Sending still works after the wake, so a cancelled transfer can tell its client.
    ASSERT_TRUE(socket.SetPeer("127.0.0.1", std::to_string(client.Port())));
    EXPECT_TRUE(socket.SendDatagram("bye"));
    const auto bye = client.Receive(2s);
    ASSERT_TRUE(bye);
    EXPECT_EQ(bye->Bytes, "bye");
}

TEST(UDPSocket, GatheredDatagramsArriveWhole) {
    TUDPBlockSocket sender;
    Bind(sender, TAddrFamily::IPv4, "127.0.0.1");
    test::UdpClient receiver;
    ASSERT_TRUE(sender.SetPeer("127.0.0.1", std::to_string(receiver.Port())));
    const std::string body(1000, 'x');
    const TDatagramParts parts[] = {{"AB", body}, {"CD", ""}, {"EF", "tail"}};
    ASSERT_TRUE(sender.SendDatagrams(parts, std::size(parts)));
    for (const std::string& expected : {"AB" + body, std::string("CD"), std::string("EFtail")}) {
        const auto datagram = receiver.Receive(2s);
        ASSERT_TRUE(datagram);
        EXPECT_EQ(datagram->Bytes, expected);
    }
}

TEST(UDPSocket, BindFailuresAndErrorTexts) {
    TUDPBlockSocket first;
    Bind(first, TAddrFamily::IPv4, "127.0.0.1");
    TUDPBlockSocket second;
    second.SelectFamily(TAddrFamily::IPv4);
    EXPECT_FALSE(second.BindTo("127.0.0.1", std::to_string(first.LocalPort())));
    EXPECT_EQ(second.LastError(), 98);
    EXPECT_EQ(second.LastErrorText(), "Address already in use");

    struct Case {
        int code;
        const char* text;
    } cases[] = {{0, ""},
                 {13, "Permission denied"},
                 {99, "Can't assign requested address"},
                 {109, "Too many references:can't splice"},
                 {-6, "Valid name, no data record of requested type"},
                 {12345, "Other Winsock error (12345)"}};
    for (const auto& c : cases)
        EXPECT_EQ(SocketErrorText(c.code), c.text) << c.code;
}
