// The MTU of the route to a peer, as the kernel reports it.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "net/PathMtu.h"
#include "support/TestSupport.h"

namespace tarnvale::test {
namespace {

int LoopbackMtu() {
    return std::stoi(ReadFile("/sys/class/net/lo/mtu"));
}

TEST(PathMtu, RouteToLoopbackHasTheLoopbackMtu) {
    struct Case {
        const char* address;
        bool ipv6;
    };
    for (const Case& c : {Case{"127.0.0.1", false}, Case{"127.0.0.5", false}, Case{"::1", true},
                          Case{"::ffff:127.0.0.1", false}}) {
        SCOPED_TRACE(c.address);
        const TPathMtu path = RouteMtu(c.address);
        // An IPv4 datagram is no longer than 65535 bytes, whatever the link's MTU.
        EXPECT_EQ(path.Mtu, c.ipv6 ? LoopbackMtu() : std::min(LoopbackMtu(), 65535));
        EXPECT_EQ(path.IPv6, c.ipv6) << "an IPv4-mapped address travels as IPv4";
    }
}

TEST(PathMtu, UnusableAddressGivesNoMtu) {
    for (const char* address : {"", "not an address", "127.0.0", "fe80::1%nosuchif"}) {
        SCOPED_TRACE(address);
        EXPECT_EQ(RouteMtu(address).Mtu, 0);
    }
}

// The real program with MaxBlockSize=0, inside a network namespace of its own whose loopback has
// the MTU of an Ethernet link: a client asking for the largest block gets one that fits the link,
// and the debug level of the log says so.
TEST(PathMtu, ServerFitsTheBlockToTheRouteMtu) {
    if (::geteuid() != 0 || !HaveProgram("unshare") || !HaveProgram("ip") || !HaveProgram("curl"))
        GTEST_SKIP() << "needs root, unshare, ip and curl";
    TempDir dir;
    const std::string root = dir.File("root");
    ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
    const std::string content = RandomBytes(5000, 3);
    WriteFile(root + "/f.bin", content);
    // The namespace is empty, so the port is free there whatever this one holds.
    const std::uint16_t port = FreeUdpPort();
    const std::string ini =
        WriteIni(dir, "t.ini",
                 {{"General", {"RootDirectory=" + root, "Port=" + std::to_string(port), "BindAll=0", "BindAddresses=127.0.0.1,::1"}},
                  {"Transfers", {"MaxBlockSize=0"}},
                  {"Logging", {"LogToFile=1", "LogFilePath=" + dir.File("t.log"), "LogLevel=0"}}});
    // Everything below runs inside the namespace and ends there: the server is stopped by its PID.
    const std::string script = dir.File("run.sh");
    WriteFile(script, "ip link set lo mtu 1500 up || exit 77\n"
                      "out=\"$3/server.out\"\n"
                      "\"$1\" \"$2\" > \"$out\" 2>&1 & server=$!\n"
                      "for i in $(seq 100); do\n"
                      "  [ \"$(grep -c 'Listening on' \"$out\")\" = 2 ] && break\n"
                      "  sleep 0.05\n"
                      "done\n"
                      "curl -s --max-time 20 --tftp-blksize 65464 -o \"$3/v4.bin\" tftp://127.0.0.1:$4/f.bin &&\n"
                      "  curl -s --max-time 20 --tftp-blksize 65464 -o \"$3/v6.bin\" \"tftp://[::1]:$4/f.bin\"\n"
                      "status=$?\n"
                      "kill -TERM $server; wait $server\n"
                      "exit $status\n");
    const int status = RunCommand("unshare -n sh " + script + " " + ExecutablePath() + " " + ini + " " +
                                      dir.Path() + " " + std::to_string(port),
                                  std::chrono::seconds(60));
    if (status == 77)
        GTEST_SKIP() << "no network namespace could be set up";
    ASSERT_EQ(status, 0) << ReadFile(dir.File("server.out"));
    EXPECT_TRUE(ReadFile(dir.File("v4.bin")) == content);
    EXPECT_TRUE(ReadFile(dir.File("v6.bin")) == content);
    const std::string log = ReadFile(dir.File("t.log"));
    EXPECT_NE(log.find("Transfer: GET negotiated blksize 1468,"), std::string::npos) << log;
    EXPECT_NE(log.find("Transfer: GET negotiated blksize 1448,"), std::string::npos) << log;
}

} // namespace
} // namespace tarnvale::test
