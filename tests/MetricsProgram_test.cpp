// The metrics endpoint of the real program, scraped with curl and read with the Prometheus client
// library's own text parser, while and after the program serves.

#include <gtest/gtest.h>

#include <civetweb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace tarnvale::test {
namespace {

using namespace std::chrono_literals;
using Sections = std::vector<std::pair<std::string, std::vector<std::string>>>;
// Samples by name and labels, written as name{label="value",...} with the labels sorted.
using Samples = std::map<std::string, double>;

// Prints every sample the parser finds; the parser refuses anything that is not the text format.
const char* const ParserScript = R"(import sys
from prometheus_client.parser import text_string_to_metric_families
for family in text_string_to_metric_families(sys.stdin.read()):
    for sample in family.samples:
        labels = ",".join('%s="%s"' % (k, v) for k, v in sorted(sample.labels.items()))
        print("%s{%s} %r" % (sample.name, labels, sample.value))
)";

// A TCP port free on the loopback address at the moment of the call.
std::uint16_t FreeTcpPort(const std::string& address) {
    socklen_t length = 0;
    sockaddr_storage bound = SocketAddress(address, 0, length);
    UniqueFd fd(::socket(bound.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd || ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&bound), length) != 0 ||
        ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0)
        return 0;
    return ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                             : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
}

class MetricsProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = dir_.File("root");
        ::mkdir(root_.c_str(), 0755);
        tftpPort_ = FreeUdpPort();
        WriteFile(dir_.File("parse.py"), ParserScript);
    }

    std::string Config(const std::string& metricsAddress, const Sections& extra = {}) {
        Sections sections = {{"General",
                              {"RootDirectory=" + root_, "Port=" + std::to_string(tftpPort_), "BindAll=0",
                               "BindAddresses=127.0.0.1"}},
                             {"Service", {"MetricsAddress=" + metricsAddress}}};
        sections.insert(sections.end(), extra.begin(), extra.end());
        return WriteIni(dir_, "server.ini", sections);
    }

    // Starts the program and waits until it serves TFTP and metrics; the metrics URL is read from
    // its console line, so that port 0 (any free port) can be asked for.
    void Start(const std::string& config, const std::string& urlPrefix) {
        server_ = std::make_unique<ServerProcess>(std::vector<std::string>{config}, NeutralEnvironment());
        ASSERT_TRUE(server_->WaitForOutput("Server started")) << server_->Output();
        const std::regex line("Serving metrics on (" + urlPrefix + R"(\d+/metrics))");
        std::smatch match;
        const std::string output = server_->Output();
        ASSERT_TRUE(std::regex_search(output, match, line)) << output;
        url_ = match[1];
    }

    // One scrape, parsed; nullopt when curl or the parser failed.
    std::optional<Samples> Scrape() {
        const std::string out = dir_.File("samples.txt");
        if (RunCommand("curl -sfg --max-time 5 " + url_ + " | /usr/bin/python3 " + dir_.File("parse.py") +
                           " > " + out,
                       10s) != 0)
            return std::nullopt;
        Samples samples;
        for (const std::string& text : Lines(ReadFile(out))) {
            const std::size_t space = text.rfind(' ');
            samples[text.substr(0, space)] = std::stod(text.substr(space + 1));
        }
        return samples;
    }

    // Scrapes until the samples pass the check (the server counts an end once it has seen the
    // client's last packet, which may be a moment after the client is done); the last scrape.
    Samples ScrapeUntil(const std::function<bool(const Samples&)>& done) {
        Samples last;
        const auto end = std::chrono::steady_clock::now() + 5s;
        for (int attempt = 0; attempt < 100 && std::chrono::steady_clock::now() < end; ++attempt) {
            if (auto samples = Scrape()) {
                last = std::move(*samples);
                if (done(last))
                    break;
            }
        }
        return last;
    }

    TempDir dir_;
    std::string root_;
    std::uint16_t tftpPort_ = 0;
    std::unique_ptr<ServerProcess> server_;
    std::string url_;
};

double Value(const Samples& samples, const std::string& key) {
    const auto found = samples.find(key);
    return found == samples.end() ? -1 : found->second;
}

TEST_F(MetricsProgramTest, CountsWhatTheServerDidWhileAndAfterItServes) {
    const std::string content = RandomBytes(100000);
    WriteFile(root_ + "/boot.bin", content);
    WriteFile(root_ + "/notes.txt", "not served");
    Start(Config("127.0.0.1:0", {{"Transfers", {"AllowedExtensions=.bin"}}}), R"(http://127\.0\.0\.1:)");

    // Refusals of two kinds.
    UdpClient refused;
    refused.SendTo(tftpPort_, Request(1, "missing.bin"));
    ASSERT_TRUE(refused.Receive(5s).has_value());
    refused.SendTo(tftpPort_, Request(1, "notes.txt"));
    ASSERT_TRUE(refused.Receive(5s).has_value());

    // A download in progress: the first block is never acknowledged while the endpoint is read.
    UdpClient stalled;
    stalled.SendTo(tftpPort_, Request(1, "boot.bin"));
    const auto first = stalled.Receive(5s);
    ASSERT_TRUE(first && first->Opcode() == 3);
    Samples during = ScrapeUntil(
        [](const Samples& s) { return Value(s, R"(tarnvale_transfers_running{direction="get"})") == 1; });
    EXPECT_EQ(Value(during, R"(tarnvale_transfers_running{direction="get"})"), 1);
    EXPECT_EQ(Value(during, R"(tarnvale_transfers_started_total{direction="get"})"), 1);
    EXPECT_EQ(Value(during, R"(tarnvale_requests_refused_total{reason="not_found"})"), 1);
    EXPECT_EQ(Value(during, R"(tarnvale_requests_refused_total{reason="extension"})"), 1);
    EXPECT_EQ(Value(during, R"(tarnvale_requests_refused_total{reason="access"})"), 0);
    // The client gives up half-way: the transfer fails.
    stalled.SendTo(first->Port, Error(0, "gave up"));

    // A client that only wanted the size, and ends the transfer after the options' answer.
    UdpClient sizeOnly;
    sizeOnly.SendTo(tftpPort_, Request(1, "boot.bin", "octet", {{"tsize", "0"}}));
    const auto oack = sizeOnly.Receive(5s);
    ASSERT_TRUE(oack && oack->Opcode() == 6);
    sizeOnly.SendTo(oack->Port, Error(0, "size only"));

    // A whole download and a whole upload.
    UdpClient client;
    const UdpClient::Download download = client.Get(tftpPort_, "boot.bin");
    ASSERT_TRUE(download.Ok);
    ASSERT_EQ(download.Content, content);
    UdpClient uploader;
    uploader.SendTo(tftpPort_, Request(2, "up.bin"));
    auto ack = uploader.Receive(5s);
    ASSERT_TRUE(ack && ack->Opcode() == 4 && ack->Block() == 0);
    uploader.SendTo(ack->Port, Data(1, std::string(512, 'a')));
    ASSERT_TRUE(uploader.Receive(5s).has_value());
    uploader.SendTo(ack->Port, Data(2, std::string(100, 'b')));
    ASSERT_TRUE(uploader.Receive(5s).has_value());

    const Samples after = ScrapeUntil([](const Samples& s) {
        return Value(s, R"(tarnvale_transfers_ended_total{direction="get",outcome="completed"})") == 1 &&
               Value(s, R"(tarnvale_transfers_ended_total{direction="put",outcome="completed"})") == 1;
    });
    EXPECT_EQ(Value(after, R"(tarnvale_transfers_started_total{direction="get"})"), 3);
    EXPECT_EQ(Value(after, R"(tarnvale_transfers_started_total{direction="put"})"), 1);
    EXPECT_EQ(Value(after, R"(tarnvale_transfers_running{direction="get"})"), 0);
    EXPECT_EQ(Value(after, R"(tarnvale_transfers_running{direction="put"})"), 0);
    EXPECT_EQ(Value(after, R"(tarnvale_transfers_ended_total{direction="get",outcome="completed"})"), 1);
    EXPECT_EQ(Value(after, R"(tarnvale_transfers_ended_total{direction="get",outcome="failed"})"), 1);
    EXPECT_EQ(Value(after, R"(tarnvale_transfers_ended_total{direction="get",outcome="cancelled"})"), 1);
    EXPECT_EQ(Value(after, R"(tarnvale_transfers_ended_total{direction="get",outcome="timed_out"})"), 0);
    EXPECT_EQ(Value(after, R"(tarnvale_transfers_ended_total{direction="put",outcome="completed"})"), 1);
    // The whole file, and the one block the stalled client got.
    EXPECT_EQ(Value(after, "tarnvale_data_sent_bytes_total{}"), 100000 + 512);
    EXPECT_EQ(Value(after, "tarnvale_data_received_bytes_total{}"), 612);
    EXPECT_EQ(Value(after, "tarnvale_data_blocks_resent_total{}"), 0);
    EXPECT_EQ(Value(after, R"(tarnvale_transfer_duration_seconds_count{direction="get"})"), 3);
    EXPECT_EQ(Value(after, R"(tarnvale_transfer_duration_seconds_bucket{direction="get",le="+Inf"})"), 3);
    EXPECT_EQ(Value(after, R"(tarnvale_transfer_duration_seconds_count{direction="put"})"), 1);
    // Only the complete download timed its windows.
    EXPECT_GE(Value(after, "tarnvale_round_trip_seconds_count{}"), 1);
    EXPECT_EQ(Value(after, R"(tarnvale_requests_refused_total{reason="not_found"})"), 1);
    EXPECT_EQ(Value(after, R"(tarnvale_requests_refused_total{reason="extension"})"), 1);
    EXPECT_EQ(Value(after, R"(tarnvale_build_info{version=")" TARNVALE_VERSION R"("})"), 1);
    EXPECT_EQ(Value(after, R"(tarnvale_output_lines_dropped_total{output="console"})"), 0);
    EXPECT_GT(Value(after, "tarnvale_open_files_limit{}"), 0);
    EXPECT_GT(Value(after, "tarnvale_open_files_transfers_allowed{}"), 0);
    const double started = Value(after, "process_start_time_seconds{}");
    EXPECT_NEAR(started, static_cast<double>(std::time(nullptr)), 120);

    server_->Signal(SIGTERM);
    EXPECT_EQ(server_->WaitForExit(15s), std::optional<int>(0));
}

TEST_F(MetricsProgramTest, ServesOnIPv6LoopbackWhenTheHttpLibraryCan) {
    const std::uint16_t port = FreeTcpPort("::1");
    ASSERT_NE(port, 0);
    const std::string address = "[::1]:" + std::to_string(port);
    const std::string config = Config(address);
    // Debian's civetweb is built without IPv6 (mg_check_feature bit 8); the program must then say
    // so and stop rather than serve without the endpoint the operator asked for.
    if (mg_check_feature(8) == 0) {
        ServerProcess process({config}, NeutralEnvironment());
        EXPECT_EQ(process.WaitForExit(10s), std::optional<int>(1));
        const std::string output = process.Output();
        EXPECT_NE(output.find("Cannot serve metrics on " + address +
                              ": the HTTP library of this build cannot listen on IPv6 addresses"),
                  std::string::npos)
            << output;
        EXPECT_EQ(output.find("Server started"), std::string::npos) << output;
        return;
    }
    Start(config, R"(http://\[::1\]:)");
    const auto samples = Scrape();
    ASSERT_TRUE(samples.has_value());
    EXPECT_EQ(Value(*samples, R"(tarnvale_transfers_running{direction="get"})"), 0);
}

TEST_F(MetricsProgramTest, AnAddressThatDoesNotReadStopsTheStart) {
    for (const char* value : {"localhost:9469", "::1:9469", "127.0.0.1", "127.0.0.1:70000"}) {
        SCOPED_TRACE(value);
        // The key on line 7 of the file: [General] and its four lines, [Service], then the key.
        const std::string config = Config(value);
        ServerProcess process({config}, NeutralEnvironment());
        EXPECT_EQ(process.WaitForExit(10s), std::optional<int>(78));
        const std::string output = process.Output();
        EXPECT_NE(output.find(config + ":7: MetricsAddress: \"" + value +
                              "\" is not an address:port or [IPv6 address]:port; the server does not start"),
                  std::string::npos)
            << output;
        EXPECT_EQ(output.find("Server started"), std::string::npos) << output;
    }
}

TEST_F(MetricsProgramTest, AListenerThatCannotBindStopsTheStart) {
    // Another program holds the port.
    socklen_t length = 0;
    sockaddr_storage bound = SocketAddress("127.0.0.1", 0, length);
    UniqueFd holder(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(holder);
    ASSERT_EQ(::bind(holder.Get(), reinterpret_cast<sockaddr*>(&bound), length), 0);
    ASSERT_EQ(::listen(holder.Get(), 1), 0);
    ASSERT_EQ(::getsockname(holder.Get(), reinterpret_cast<sockaddr*>(&bound), &length), 0);
    const std::string address =
        "127.0.0.1:" + std::to_string(ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port));
    ServerProcess process({Config(address)}, NeutralEnvironment());
    EXPECT_EQ(process.WaitForExit(10s), std::optional<int>(1));
    const std::string output = process.Output();
    EXPECT_NE(output.find("ERR   Cannot serve metrics on " + address + ": "), std::string::npos) << output;
    EXPECT_EQ(output.find("Server started"), std::string::npos) << output;
}

} // namespace
} // namespace tarnvale::test
