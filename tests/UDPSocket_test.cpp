// The UDP endpoint over loopback: binding, peers, the outcomes of a receive and the error texts.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "net/ReplyEndpoint.h"
#include "net/UDPSocket.h"
#include "support/TestSupport.h"

using namespace tarnvale;
using namespace std::chrono_literals;

namespace {

// Waits, as the event loop does, until a datagram is queued at the endpoint.
bool WaitReadable(const TUDPBlockSocket& socket) {
    pollfd ready{socket.Handle(), POLLIN, 0};
    return ::poll(&ready, 1, 2000) == 1;
}

TReceiveResult ReceiveText(TUDPBlockSocket& socket, std::string& payload) {
    payload.resize(MaxDatagramSize);
    const TReceiveResult result = socket.Receive(payload.data(), payload.size());
    payload.resize(result.Length);
    return result;
}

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
        std::string payload;
        ASSERT_TRUE(WaitReadable(socket));
        const TReceiveResult received = ReceiveText(socket, payload);
        EXPECT_EQ(received.Status, TReceiveStatus::Datagram);
        EXPECT_EQ(received.Length, 5u);
        EXPECT_EQ(payload, "hello");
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

TEST(UDPSocket, NothingQueuedEmptyDatagramsAndErrorsAreTypedResults) {
    TUDPBlockSocket socket;
    socket.SelectFamily(TAddrFamily::IPv4);
    ASSERT_TRUE(socket.BindTo("127.0.0.1", "0"));
    test::UdpClient client;
    std::string payload = "stale";

    // Nothing queued: at once, never a wait.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ReceiveText(socket, payload).Status, TReceiveStatus::NothingQueued);
    EXPECT_EQ(payload, "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);

    // A zero-length datagram is an outcome of its own.
    client.SendTo(socket.LocalPort(), "");
    ASSERT_TRUE(WaitReadable(socket));
    EXPECT_EQ(ReceiveText(socket, payload).Status, TReceiveStatus::EmptyDatagram);
    ASSERT_TRUE(socket.SetPeer("127.0.0.1", std::to_string(client.Port())));
    EXPECT_TRUE(socket.SendDatagram("bye"));
    const auto bye = client.Receive(2s);
    ASSERT_TRUE(bye);
    EXPECT_EQ(bye->Bytes, "bye");

    // A closed endpoint is an error of the system's, with its number.
    socket.Close();
    const TReceiveResult closed = ReceiveText(socket, payload);
    EXPECT_EQ(closed.Status, TReceiveStatus::Error);
    EXPECT_EQ(closed.Errno, EBADF);
}

TEST(UDPSocket, ResultTextsAreTheSystems) {
    struct Case {
        TReceiveResult result;
        const char* text;
    } cases[] = {
        {{TReceiveStatus::Datagram, 4}, ""},
        {{TReceiveStatus::NothingQueued}, "Resource temporarily unavailable"},
        {{TReceiveStatus::EmptyDatagram}, "No data available"},
        {{TReceiveStatus::Error, 0, ECONNREFUSED}, "Connection refused"},
        {{TReceiveStatus::Error, 0, ETIMEDOUT}, "Connection timed out"},
        {{TReceiveStatus::Error, 0, ECONNRESET}, "Connection reset by peer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.result.Text(), c.text);
        EXPECT_EQ(static_cast<bool>(c.result), c.result.Status == TReceiveStatus::Datagram);
    }

    // A receive leaves the endpoint's last error alone: the result says everything.
    TUDPBlockSocket socket;
    socket.SelectFamily(TAddrFamily::IPv4);
    ASSERT_TRUE(socket.BindTo("127.0.0.1", "0"));
    char buffer[16];
    EXPECT_EQ(socket.Receive(buffer, sizeof buffer).Status, TReceiveStatus::NothingQueued);
    test::UdpClient client;
    client.SendTo(socket.LocalPort(), "ping");
    ASSERT_TRUE(WaitReadable(socket));
    const TReceiveResult received = socket.Receive(buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer, received.Length), "ping");
    EXPECT_EQ(socket.LastError(), 0);
    EXPECT_EQ(socket.LastErrorText(), "");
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

    // Addresses that are no address of the family, and ports that are no port, are invalid arguments.
    struct Case {
        TAddrFamily family;
        const char* address;
        const char* port;
    } cases[] = {{TAddrFamily::IPv4, "localhost", "0"},
                 {TAddrFamily::IPv4, "::1", "0"},
                 {TAddrFamily::IPv6, "127.0.0.1", "0"},
                 {TAddrFamily::IPv4, "127.0.0.1", "65536"},
                 {TAddrFamily::IPv4, "127.0.0.1", ""},
                 {TAddrFamily::IPv4, "127.0.0.1", "99999"},
                 {TAddrFamily::IPv4, "127.0.0.1", "000065536"},
                 {TAddrFamily::IPv4, "127.0.0.1", "12a"},
                 {TAddrFamily::IPv4, "127.0.0.1", "-1"},
                 {TAddrFamily::IPv4, "127.0.0.1", "0x10"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.address) + " port " + c.port);
        TUDPBlockSocket socket;
        socket.SelectFamily(c.family);
        EXPECT_FALSE(socket.BindTo(c.address, c.port));
        EXPECT_EQ(socket.LastError(), EINVAL);
        EXPECT_EQ(socket.LastErrorText(), "Invalid argument");
    }
    // Without a peer there is nowhere to send to.
    TUDPBlockSocket lonely;
    EXPECT_FALSE(lonely.SendDatagram("x"));
    EXPECT_EQ(lonely.LastErrorText(), "Destination address required");
}

// An address is written out for every request and every log line: each part without leading zeros,
// as inet_ntop writes it, for every width of a part.
TEST(UDPSocket, AddressTextOfIPv4ReadsAsInetNtop) {
    for (const char* text : {"0.0.0.0", "127.0.0.1", "10.20.30.40", "192.168.100.9", "255.255.255.255", "1.99.100.254"}) {
        SCOPED_TRACE(text);
        sockaddr_storage address{};
        auto* ipv4 = reinterpret_cast<sockaddr_in*>(&address);
        ipv4->sin_family = AF_INET;
        ASSERT_EQ(::inet_pton(AF_INET, text, &ipv4->sin_addr), 1);
        EXPECT_EQ(AddressText(address), text);
    }
    sockaddr_storage address{};
    auto* ipv6 = reinterpret_cast<sockaddr_in6*>(&address);
    ipv6->sin6_family = AF_INET6;
    ASSERT_EQ(::inet_pton(AF_INET6, "2001:db8::7", &ipv6->sin6_addr), 1);
    EXPECT_EQ(AddressText(address), "2001:db8::7");
}

// A transfer on the listening port ends by sending its client's datagrams on to the listener before
// it looks at its queue for the last time: what was queued stays to be read, what comes later reaches
// the listener, and nothing can fall between the last read and the close.
TEST(UDPSocket, StoppingTakingFromThePeerKeepsWhatIsQueuedAndSendsTheRestToTheListener) {
    for (const auto& [family, loopback] : {std::tuple{TAddrFamily::IPv4, "127.0.0.1"},
                                           std::tuple{TAddrFamily::IPv6, "::1"}}) {
        SCOPED_TRACE(loopback);
        TUDPBlockSocket listener;
        listener.SelectFamily(family);
        ASSERT_TRUE(listener.BindTo(loopback, "0")) << listener.LastErrorText();
        ASSERT_TRUE(listener.SharePort());
        test::UdpClient client(loopback);
        TUDPBlockSocket transfer;
        transfer.SelectFamily(family);
        ASSERT_EQ(OpenSharedPortEndpoint(transfer, loopback, listener.LocalPort(), loopback, client.Port()),
                  TReplyEndpoint::Ready)
            << transfer.LastErrorText();
        client.SendTo(listener.LocalPort(), "final ack");
        ASSERT_TRUE(WaitReadable(transfer));
        transfer.StopTakingFromPeer();
        client.SendTo(listener.LocalPort(), "next request");
        std::string payload;
        ASSERT_TRUE(WaitReadable(listener));
        EXPECT_EQ(ReceiveText(listener, payload).Status, TReceiveStatus::Datagram);
        EXPECT_EQ(payload, "next request");
        EXPECT_EQ(ReceiveText(transfer, payload).Status, TReceiveStatus::Datagram);
        EXPECT_EQ(payload, "final ack");
        EXPECT_TRUE(transfer.SenderIsPeer());
        EXPECT_NE(ReceiveText(transfer, payload).Status, TReceiveStatus::Datagram);
    }
}
