// Two servers over one shared root behind one virtual address, the way a Kubernetes service or an L4
// load balancer spreads a TFTP service: real clients (atftp, tftp-hpa, curl) download and upload
// through the virtual address, and an nftables DNAT rule sends each new flow to one of the two
// servers at random, as kube-proxy's nftables mode does.
//
// Four network namespaces, none of them the machine's own: the test's thread moves into the client's
// (the clients it starts run there), and three more are each held open by a child process that does
// nothing else: the router, which holds the virtual address's DNAT rule, and one per server. The
// router also masquerades the flows it sends to a server, as kube-proxy does for clients from outside
// the cluster, so the servers see the router's address. Replies go back through the router, whose
// connection tracking turns them into replies from the virtual address; a reply from any other port
// than the one the request was sent to belongs to no tracked flow and never reaches the client.
//
// Every child gets SIGKILL when the test process dies and is otherwise stopped by its PID, so the
// namespaces disappear with the test on every path.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/TestSupport.h"

namespace tarnvale::test {
namespace {

using namespace std::chrono_literals;

const std::string VirtualAddress = "198.51.100.10";
const std::string ClientAddress = "192.0.2.2";
const std::string RouterClientSide = "192.0.2.1";

struct Backend {
    std::string RouterSide; // the router's end of the link, the address the server sees clients from
    std::string Address;    // the server's own address, which it binds
};
const std::array<Backend, 2> Backends = {{{"203.0.113.1", "203.0.113.2"}, {"203.0.113.5", "203.0.113.6"}}};

const std::string Nsenter = "/usr/bin/nsenter";
const std::string Setpriv = "/usr/bin/setpriv";

// A file whose size is no multiple of any block size, large enough for many round trips.
constexpr std::size_t BootImageSize = 1024 * 1024 + 1234;

// A network namespace that lives as long as the child process holding it (and whatever else runs in
// it). Commands and programs enter it through nsenter.
class HeldNamespace {
public:
    HeldNamespace() {
        int ready[2] = {-1, -1};
        if (::pipe2(ready, O_CLOEXEC) != 0)
            return;
        UniqueFd reader(ready[0]);
        UniqueFd writer(ready[1]);
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            // Only async-signal-safe calls between fork and the end of the child.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent || ::unshare(CLONE_NEWNET) != 0)
                ::_exit(1);
            const char byte = 1;
            if (::write(writer.Get(), &byte, 1) != 1)
                ::_exit(1);
            for (;;)
                ::pause();
        }
        writer.Reset();
        if (pid_ < 0)
            return;
        pollfd wait{reader.Get(), POLLIN, 0};
        char byte = 0;
        ready_ = ::poll(&wait, 1, 5000) == 1 && ::read(reader.Get(), &byte, 1) == 1;
    }
    ~HeldNamespace() {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    HeldNamespace(const HeldNamespace&) = delete;
    HeldNamespace& operator=(const HeldNamespace&) = delete;

    bool Ready() const { return ready_; }
    pid_t Pid() const { return pid_; }
    std::string NetOption() const { return "--net=/proc/" + std::to_string(pid_) + "/ns/net"; }
    // A shell command run inside the namespace.
    std::string In(const std::string& command) const { return Nsenter + " " + NetOption() + " " + command; }

private:
    pid_t pid_ = -1;
    bool ready_ = false;
};

struct Client {
    std::string Program;
    std::string Get; // {remote} to {local}
    std::string Put; // {local} to {remote}
};

// Each client as an operator would run it against the virtual address.
const std::vector<Client> Clients = {
    {"atftp", "atftp --option \"blksize 1428\" --option \"windowsize 8\" -g -r {remote} -l {local} {host}",
     "atftp --option \"blksize 1428\" -p -l {local} -r {remote} {host}"},
    {"tftp", "tftp {host} -m binary -c get {remote} {local}", "tftp {host} -m binary -c put {local} {remote}"},
    {"curl", "curl -s -S -o {local} tftp://{host}/{remote}", "curl -s -S -T {local} tftp://{host}/{remote}"},
};

std::string Fill(std::string command, const std::string& remote, const std::string& local) {
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"{host}", VirtualAddress},
                                     {"{remote}", remote},
                                     {"{local}", local}})
        for (std::size_t at; (at = command.find(key)) != std::string::npos;)
            command.replace(at, key.size(), value);
    return command;
}

// One client run: its command, and where its output and exit status go.
struct Job {
    std::string Label;
    std::string Command;
    std::string Local;
    std::string Remote;
    std::string Content; // what the download must hold, or what the upload sends
    std::optional<int> Status;
    std::string Output;
};

std::size_t CountOf(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

std::vector<std::string> SortedListing(const std::string& path) {
    auto names = ListDirectory(path);
    std::sort(names.begin(), names.end());
    return names;
}

class ClusterTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "network namespaces need root";
        std::string missing;
        for (const char* program : {"ip", "nft", "atftp", "tftp", "curl", "timeout"})
            if (!HaveProgram(program))
                missing += std::string(" ") + program;
        for (const std::string& path : {Nsenter, Setpriv})
            if (!FileExists(path))
                missing += " " + path;
        if (!missing.empty())
            GTEST_SKIP() << "not installed:" << missing;
        root_ = scratch_.File("root");
        ASSERT_EQ(::mkdir(root_.c_str(), 0755), 0);

        client_ = std::make_unique<NetworkNamespace>();
        if (!client_->Failure().empty())
            GTEST_SKIP() << client_->Failure();
        router_ = std::make_unique<HeldNamespace>();
        for (auto& backend : backends_)
            backend = std::make_unique<HeldNamespace>();
        if (!router_->Ready() || !backends_[0]->Ready() || !backends_[1]->Ready())
            GTEST_SKIP() << "cannot create network namespaces";

        // Links client-router and router-server; the client knows only the way to the virtual address,
        // the servers only their way back through the router.
        std::vector<std::string> steps;
        steps.push_back("ip link add tvc0 type veth peer name tvr0");
        steps.push_back("ip link set tvr0 netns " + std::to_string(router_->Pid()));
        steps.push_back("ip addr add " + ClientAddress + "/24 dev tvc0");
        steps.push_back("ip link set tvc0 up");
        steps.push_back("ip route add " + VirtualAddress + "/32 via " + RouterClientSide);
        steps.push_back(router_->In("ip link set lo up"));
        steps.push_back(router_->In("ip addr add " + RouterClientSide + "/24 dev tvr0"));
        steps.push_back(router_->In("ip link set tvr0 up"));
        steps.push_back(router_->In("sysctl -q -w net.ipv4.ip_forward=1"));
        for (std::size_t i = 0; i < backends_.size(); ++i) {
            const std::string outer = "tvb" + std::to_string(i);
            const std::string inner = "tvs" + std::to_string(i);
            const HeldNamespace& server = *backends_[i];
            steps.push_back(router_->In("ip link add " + outer + " type veth peer name " + inner));
            steps.push_back(router_->In("ip link set " + inner + " netns " + std::to_string(server.Pid())));
            steps.push_back(router_->In("ip addr add " + Backends[i].RouterSide + "/30 dev " + outer));
            steps.push_back(router_->In("ip link set " + outer + " up"));
            steps.push_back(server.In("ip link set lo up"));
            steps.push_back(server.In("ip addr add " + Backends[i].Address + "/30 dev " + inner));
            steps.push_back(server.In("ip link set " + inner + " up"));
            steps.push_back(server.In("ip route add default via " + Backends[i].RouterSide));
        }
        std::string setup;
        for (const auto& step : steps)
            setup += (setup.empty() ? "" : " && ") + step;
        const std::string log = scratch_.File("setup.log");
        ASSERT_EQ(RunCommand("(" + setup + ") > " + log + " 2>&1", 30s), 0) << ReadFile(log);

        // kube-proxy's nftables mode: the service's address picks an endpoint per new flow with
        // "numgen random", and a flow from outside the cluster is masqueraded on its way to it.
        const std::string rules = scratch_.File("cluster.nft");
        WriteFile(rules, "table ip cluster {\n"
                         "  chain prerouting {\n"
                         "    type nat hook prerouting priority dstnat; policy accept;\n"
                         "    ip daddr " + VirtualAddress + " udp dport 69 dnat to numgen random mod 2 map { 0 : " +
                             Backends[0].Address + ", 1 : " + Backends[1].Address + " }\n"
                         "  }\n"
                         "  chain postrouting {\n"
                         "    type nat hook postrouting priority srcnat; policy accept;\n"
                         "    ct status dnat masquerade\n"
                         "  }\n"
                         "}\n");
        if (RunCommand(router_->In("nft -f " + rules) + " > " + log + " 2>&1", 30s) != 0)
            GTEST_SKIP() << "nftables cannot be used here: " << ReadFile(log);
    }

    void TearDown() override {
        // Servers first, then the namespaces they ran in, then the test's thread leaves the client's.
        for (auto& server : servers_)
            server.reset();
        for (auto& backend : backends_)
            backend.reset();
        router_.reset();
        client_.reset();
    }

    // Starts one server in each server namespace, over the shared root, and waits until both serve.
    // Behind the masquerade every client comes from the router's address, so the per-address limit
    // counts them all together.
    void StartServers(const std::vector<std::string>& transfers) {
        for (std::size_t i = 0; i < backends_.size(); ++i) {
            const std::string ini =
                WriteIni(scratch_, "server" + std::to_string(i) + ".ini",
                         {{"General", {"RootDirectory=" + root_, "Port=69", "BindAddresses=" + Backends[i].Address}},
                          {"Transfers", transfers},
                          {"Security", {"MaxConnectionsPerIP=20"}}});
            ProcessOptions options;
            // The parent-death signal survives both execs, so a killed test leaves no server behind.
            options.Launcher = {Setpriv, "--pdeathsig", "KILL", Nsenter, backends_[i]->NetOption()};
            servers_[i] = std::make_unique<ServerProcess>(std::vector<std::string>{ini}, NeutralEnvironment(),
                                                          options);
        }
        for (auto& server : servers_)
            ASSERT_TRUE(server->WaitForOutput("Press Ctrl+C to stop the server", 10s)) << server->Output();
    }

    void StopServers() {
        for (auto& server : servers_) {
            server->Signal(SIGTERM);
            EXPECT_EQ(server->WaitForExit(20s), std::optional<int>(0)) << server->Output();
        }
    }

    std::string ServerOutputs() const {
        std::string text;
        for (std::size_t i = 0; i < servers_.size(); ++i)
            text += "\n--- server " + std::to_string(i) + ":\n" + (servers_[i] ? servers_[i]->Output() : "");
        return text;
    }

    Job Download(const Client& client, const std::string& remote, const std::string& content) {
        Job job;
        job.Label = client.Program + " GET " + remote + " #" + std::to_string(++jobs_);
        job.Local = scratch_.File("got-" + std::to_string(jobs_));
        job.Remote = remote;
        job.Content = content;
        job.Command = Fill(client.Get, remote, job.Local);
        return job;
    }

    Job Upload(const Client& client, const std::string& remote, const std::string& content) {
        Job job;
        job.Label = client.Program + " PUT " + remote + " #" + std::to_string(++jobs_);
        job.Local = scratch_.File("sent-" + std::to_string(jobs_));
        WriteFile(job.Local, content);
        job.Remote = remote;
        job.Content = content;
        job.Command = Fill(client.Put, remote, job.Local);
        return job;
    }

    // Runs the clients at the same time, each for at most the given time, and collects how each ended.
    void RunTogether(std::vector<Job>& jobs, std::chrono::seconds limit) {
        std::string script;
        for (std::size_t i = 0; i < jobs.size(); ++i) {
            const std::string base = scratch_.File("job-" + std::to_string(jobs_) + "-" + std::to_string(i));
            script += "(timeout -k 1 " + std::to_string(limit.count()) + " " + jobs[i].Command + " > " + base +
                      ".out 2>&1 < /dev/null; echo $? > " + base + ".status) & ";
        }
        script += "wait";
        RunCommand(script, limit + 15s);
        for (std::size_t i = 0; i < jobs.size(); ++i) {
            const std::string base = scratch_.File("job-" + std::to_string(jobs_) + "-" + std::to_string(i));
            jobs[i].Output = ReadFile(base + ".out");
            const std::string status = ReadFile(base + ".status");
            if (!status.empty())
                jobs[i].Status = std::stoi(status);
        }
    }

    static std::string Describe(const Job& job) {
        return job.Label + ": status " + (job.Status ? std::to_string(*job.Status) : "none") + ", output: " +
               job.Output.substr(0, 500);
    }

    TempDir scratch_;
    std::string root_;
    std::unique_ptr<NetworkNamespace> client_;
    std::unique_ptr<HeldNamespace> router_;
    std::array<std::unique_ptr<HeldNamespace>, 2> backends_;
    std::array<std::unique_ptr<ServerProcess>, 2> servers_;
    int jobs_ = 0;
};

TEST_F(ClusterTest, WithoutSinglePortEveryTransferThroughTheVirtualAddressTimesOut) {
    const std::string image = RandomBytes(BootImageSize, 31);
    WriteFile(root_ + "/boot.img", image);
    // Short time-outs, so that the servers give up on the unanswered transfers within the test.
    ASSERT_NO_FATAL_FAILURE(StartServers({"SinglePort=0", "TimeoutSeconds=1", "RetryCount=2"}));

    std::vector<Job> jobs;
    for (const Client& client : Clients) {
        jobs.push_back(Download(client, "boot.img", image));
        jobs.push_back(Upload(client, "lost-" + client.Program + ".bin", RandomBytes(50000, 32)));
    }
    RunTogether(jobs, 6s);
    for (const Job& job : jobs) {
        SCOPED_TRACE(Describe(job));
        EXPECT_NE(job.Status, std::optional<int>(0));
        if (job.Label.find(" GET ") != std::string::npos)
            EXPECT_FALSE(ReadFile(job.Local) == image);
        else
            EXPECT_FALSE(FileExists(root_ + "/" + job.Remote));
    }
    // The requests reached the servers: it is their answers that are lost on the way back.
    const std::string outputs = ServerOutputs();
    EXPECT_GE(CountOf(outputs, " started"), jobs.size()) << outputs;
    EXPECT_EQ(CountOf(outputs, " completed ("), 0u) << outputs;
    StopServers();
    // No upload left anything in the shared root, not even a temporary file.
    EXPECT_EQ(SortedListing(root_), std::vector<std::string>{"boot.img"}) << ServerOutputs();
}

TEST_F(ClusterTest, WithSinglePortEveryDownloadAndUploadThroughTheVirtualAddressIsExact) {
    const std::string image = RandomBytes(BootImageSize, 41);
    WriteFile(root_ + "/boot.img", image);
    // An upload never replaces a file: the one upload of a name that lands shows that two servers
    // over one root do not both store it.
    ASSERT_NO_FATAL_FAILURE(StartServers({"SinglePort=1", "FileConflictMode=2"}));

    std::vector<Job> downloads;
    for (const Client& client : Clients) {
        downloads.push_back(Download(client, "boot.img", image));
        downloads.push_back(Download(client, "boot.img", image));
    }
    RunTogether(downloads, 30s);
    for (const Job& job : downloads) {
        SCOPED_TRACE(Describe(job));
        EXPECT_EQ(job.Status, std::optional<int>(0)) << ServerOutputs();
        EXPECT_TRUE(ReadFile(job.Local) == image) << "received " << ReadFile(job.Local).size() << " bytes";
    }

    std::vector<Job> uploads;
    std::uint32_t seed = 50;
    for (const Client& client : Clients) {
        for (int n = 0; n < 2; ++n, ++seed)
            uploads.push_back(Upload(client, "up-" + client.Program + "-" + std::to_string(n) + ".bin",
                                     RandomBytes(300000 + 1000 * seed, seed)));
    }
    RunTogether(uploads, 30s);
    for (const Job& job : uploads) {
        SCOPED_TRACE(Describe(job));
        EXPECT_EQ(job.Status, std::optional<int>(0)) << ServerOutputs();
        EXPECT_TRUE(ReadFile(root_ + "/" + job.Remote) == job.Content);
    }

    // Every upload read back through the virtual address, each by another client than the one that
    // stored it, from whichever server the flow lands on.
    std::vector<Job> readBack;
    for (std::size_t i = 0; i < uploads.size(); ++i)
        readBack.push_back(Download(Clients[(i / 2 + 1) % Clients.size()], uploads[i].Remote, uploads[i].Content));
    RunTogether(readBack, 30s);
    for (const Job& job : readBack) {
        SCOPED_TRACE(Describe(job));
        EXPECT_EQ(job.Status, std::optional<int>(0)) << ServerOutputs();
        EXPECT_TRUE(ReadFile(job.Local) == job.Content);
    }

    // Four clients store the same name at once: exactly one version lands, whole, and the others
    // are told the file exists.
    std::vector<Job> contenders;
    for (int n = 0; n < 4; ++n)
        contenders.push_back(Upload(Clients[n % 2 == 0 ? 0 : 2], "same.cfg", RandomBytes(200000, 60 + n)));
    RunTogether(contenders, 30s);
    const std::string landed = ReadFile(root_ + "/same.cfg");
    const auto winners = std::count_if(contenders.begin(), contenders.end(),
                                       [&](const Job& job) { return job.Content == landed; });
    EXPECT_EQ(winners, 1) << "same.cfg holds " << landed.size() << " bytes" << ServerOutputs();
    // The client whose version landed is the one told it succeeded.
    for (const Job& job : contenders)
        EXPECT_EQ(job.Status == std::optional<int>(0), job.Content == landed) << Describe(job);
    // A server writes the outcome's line after its last packet: give it a moment.
    const auto outcomes = [&] {
        const std::string text = ServerOutputs();
        return CountOf(text, "PUT same.cfg completed (") + CountOf(text, "File already exists");
    };
    for (int wait = 0; wait < 100 && outcomes() < contenders.size(); ++wait)
        std::this_thread::sleep_for(50ms);
    const std::string outputs = ServerOutputs();
    EXPECT_EQ(CountOf(outputs, "PUT same.cfg completed ("), 1u) << outputs;
    EXPECT_EQ(CountOf(outputs, "File already exists"), 3u) << outputs;

    // Both servers took part, each flow went to one of them.
    for (const auto& server : servers_)
        EXPECT_GT(CountOf(server->Output(), " completed ("), 0u) << outputs;
    StopServers();
    std::vector<std::string> expected = {"boot.img", "same.cfg"};
    for (const Job& job : uploads)
        expected.push_back(job.Remote);
    std::sort(expected.begin(), expected.end());
    // Every upload once, and no temporary file left behind.
    EXPECT_EQ(SortedListing(root_), expected);
}

// The configurations shipped for containers and Kubernetes read without a warning and keep
// single-port mode, which the deployment behind a service cannot do without.
TEST(ClusterDeployment, ShippedConfigurationsCheckCleanlyWithSinglePort) {
    const std::string source = TARNVALE_SOURCE_DIR;
    // The ConfigMap's file is the block under "tarnvale.ini: |", indented four spaces.
    std::string fromManifest;
    bool inside = false;
    for (const std::string& line : Lines(ReadFile(source + "/deploy/kubernetes.yaml"))) {
        if (line.find("tarnvale.ini: |") != std::string::npos) {
            inside = true;
        } else if (inside && (line.empty() || line.starts_with("    "))) {
            fromManifest += (line.empty() ? "" : line.substr(4)) + "\n";
        } else if (inside) {
            break;
        }
    }
    const std::vector<std::pair<std::string, std::string>> configurations = {
        {"deploy/tarnvale.ini", ReadFile(source + "/deploy/tarnvale.ini")},
        {"deploy/kubernetes.yaml", fromManifest}};
    TempDir scratch;
    const std::string root = scratch.File("root");
    ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
    for (const auto& [name, text] : configurations) {
        SCOPED_TRACE(name);
        ASSERT_NE(text.find("RootDirectory=/srv/tftp\n"), std::string::npos) << text;
        std::string local = text;
        local.replace(local.find("/srv/tftp"), std::string("/srv/tftp").size(), root);
        const std::string config = scratch.File("check.ini");
        WriteFile(config, local);
        ServerProcess check({"--check-config", config}, NeutralEnvironment());
        EXPECT_EQ(check.WaitForExit(10s), std::optional<int>(0)) << check.Output();
        const std::string output = check.Output();
        EXPECT_EQ(output.find("WARN"), std::string::npos) << output;
        EXPECT_NE(output.find("\nSinglePort=1\n"), std::string::npos) << output;
    }
}

} // namespace
} // namespace tarnvale::test
