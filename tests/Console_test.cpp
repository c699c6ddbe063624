// The console host as an operator's system sees it: its output under a stalled or missing reader,
// log rotation by SIGHUP, text from clients in the console and the log, the service manager's
// notifications and the journal's priority prefixes, and the exit status of a failed start.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/base/UniqueFd.h"
#include "console/ConsoleOutput.h"
#include "console/ServiceNotifier.h"
#include "core/engine/TransferEngine.h"
#include "support/TestSupport.h"

namespace tarnvale::test {
namespace {

using namespace std::chrono_literals;
using Sections = std::vector<std::pair<std::string, std::vector<std::string>>>;

std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

bool WaitForFileText(const std::string& path, const std::string& text,
                     std::chrono::milliseconds timeout = 5s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (ReadFile(path).find(text) != std::string::npos)
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// A UNIX datagram socket standing in for the service manager's notification socket.
class NotifySocket {
public:
    // A path inside `dir`, or an abstract name when `abstract` is set.
    NotifySocket(const TempDir& dir, bool abstract) {
        fd_ = UniqueFd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        name_ = abstract ? "@tarnvale-test-" + std::to_string(::getpid()) + "-" +
                               dir.Path().substr(dir.Path().rfind('/') + 1)
                         : dir.File("notify");
        std::memcpy(address.sun_path, name_.data(), name_.size());
        if (abstract)
            address.sun_path[0] = '\0';
        const auto length =
            static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size() + (abstract ? 0 : 1));
        EXPECT_EQ(::bind(fd_.Get(), reinterpret_cast<sockaddr*>(&address), length), 0)
            << std::strerror(errno);
    }
    const std::string& Name() const { return name_; }

    // Receives datagrams until one contains the text or the time is up; every one is kept.
    bool WaitFor(const std::string& text, std::chrono::milliseconds timeout = 5s) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            for (; seen_ < messages_.size(); ++seen_)
                if (messages_[seen_].find(text) != std::string::npos) {
                    ++seen_;
                    return true;
                }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            timeval wait{static_cast<time_t>(left.count() / 1000),
                         static_cast<suseconds_t>(left.count() % 1000 * 1000)};
            ::setsockopt(fd_.Get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
            char buffer[4096];
            const ssize_t received = ::recv(fd_.Get(), buffer, sizeof buffer, 0);
            if (received >= 0)
                messages_.emplace_back(buffer, static_cast<std::size_t>(received));
        }
    }
    const std::vector<std::string>& Messages() const { return messages_; }

private:
    UniqueFd fd_;
    std::string name_;
    std::vector<std::string> messages_;
    std::size_t seen_ = 0; // WaitFor looks only past the last message it matched
};

class ConsoleProgram : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = dir_.File("root");
        ::mkdir(root_.c_str(), 0755);
        port_ = FreeUdpPort();
    }

    std::string Config(const Sections& extra = {}) {
        Sections sections = {{"General", {"RootDirectory=" + root_, "Port=" + std::to_string(port_)}}};
        sections.insert(sections.end(), extra.begin(), extra.end());
        return WriteIni(dir_, "server.ini", sections);
    }

    Sections LogTo(const std::string& path) { return {{"Logging", {"LogToFile=1", "LogFilePath=" + path}}}; }

    // Ends the program with SIGTERM and expects a clean exit.
    void Terminate(ServerProcess& process) {
        process.Signal(SIGTERM);
        EXPECT_EQ(process.WaitForExit(5s), std::optional<int>(0)) << process.Output();
    }

    TempDir dir_;
    std::string root_;
    std::uint16_t port_ = 0;
};

TEST_F(ConsoleProgram, AnUnreadOutputPipeStopsNeitherServingNorShutdown) {
    const std::string log = dir_.File("server.log");
    WriteFile(root_ + "/a.bin", RandomBytes(3000));
    Sections sections = LogTo(log);
    sections.push_back({"Security", {"MaxConnections=100", "MaxConnectionsPerIP=100"}});
    ServerProcess process({Config(sections)}, NeutralEnvironment(),
                          ProcessOptions{.Output = ProcessOutput::UnreadPipe});
    ASSERT_TRUE(WaitForFileText(log, "Server started")) << ReadFile(log);

    // Every download prints four console lines: thirty of them are far more than the pipe holds.
    constexpr int Downloads = 30;
    for (int i = 0; i < Downloads; ++i) {
        SCOPED_TRACE(i);
        UdpClient client;
        ASSERT_TRUE(client.Get(port_, "a.bin").Ok);
    }
    process.Signal(SIGTERM);
    EXPECT_EQ(process.WaitForExit(5s), std::optional<int>(0));
    // The pipe stalled early: it holds the start of the output, not the later transfers.
    std::string console(64 * 1024, '\0');
    const ssize_t length = ::read(process.OutputPipe(), console.data(), console.size());
    ASSERT_GT(length, 0);
    console.resize(static_cast<std::size_t>(length));
    EXPECT_NE(console.find("TFTP Server Console"), std::string::npos) << console;
    EXPECT_LT(Count(console, "GET a.bin completed"), static_cast<std::size_t>(Downloads)) << console;
    // The log file has a writer of its own and lost nothing.
    const std::string written = ReadFile(log);
    EXPECT_EQ(Count(written, "[a.bin] Transfer: GET completed"), static_cast<std::size_t>(Downloads))
        << written;
    EXPECT_NE(written.find("Server stopped"), std::string::npos);
}

TEST_F(ConsoleProgram, ClosedStandardOutputDoesNotSendConsoleLinesToTheLogFile) {
    const std::string log = dir_.File("server.log");
    WriteFile(root_ + "/a.bin", RandomBytes(1000));
    ServerProcess process({Config(LogTo(log))}, NeutralEnvironment(), ProcessOptions{.Output = ProcessOutput::Closed});
    ASSERT_TRUE(WaitForFileText(log, "Server started")) << ReadFile(log);
    UdpClient client;
    EXPECT_TRUE(client.Get(port_, "a.bin").Ok);
    ASSERT_TRUE(WaitForFileText(log, "Transfer: GET completed"));
    Terminate(process);

    const std::string written = ReadFile(log);
    for (const char* consoleText : {"TFTP Server Console", "Loaded configuration from", "Press Ctrl+C",
                                    "127.0.0.1 GET a.bin started", "Server state:"}) {
        SCOPED_TRACE(consoleText);
        EXPECT_EQ(written.find(consoleText), std::string::npos) << written;
    }
    // Only log lines, each in the file's own format.
    for (const std::string& line : Lines(written))
        EXPECT_EQ(line.rfind("[20", 0), 0u) << line;
}

// SIGHUP in the middle of a download: the server neither exits nor disturbs the transfer, and with
// a log file the lines after the signal go to a new file at the configured path.
TEST_F(ConsoleProgram, HangupReopensTheLogFileAndDisturbsNothing) {
    const std::string content = RandomBytes(100000, 7);
    WriteFile(root_ + "/big.bin", content);
    for (const bool logging : {true, false}) {
        SCOPED_TRACE(logging ? "with a log file" : "without a log file");
        const std::string log = dir_.File("logs/server.log");
        const std::string rotated = dir_.File("logs/server.log.1");
        auto process = std::make_unique<ServerProcess>(
            std::vector<std::string>{Config(logging ? LogTo(log) : Sections{})}, NeutralEnvironment());
        ASSERT_TRUE(process->WaitForOutput("Press Ctrl+C to stop the server")) << process->Output();

        UdpClient client;
        client.SendTo(port_, Request(1, "big.bin"));
        std::string received;
        for (std::uint16_t block = 1; block < 400; ++block) {
            const auto data = client.ReceiveUntil(
                3s, [&](const Datagram& d) { return d.Opcode() == 3 && d.Block() == block; });
            ASSERT_TRUE(data) << "block " << block;
            received.append(data->Payload());
            if (block == 20 && logging) {
                ASSERT_EQ(::rename(log.c_str(), rotated.c_str()), 0);
                process->Signal(SIGHUP);
                ASSERT_TRUE(WaitForFileText(log, "Log file reopened: " + log));
            } else if (block == 20) {
                process->Signal(SIGHUP);
            }
            client.SendTo(data->Port, Ack(block));
            if (data->Payload().size() < 512)
                break;
        }
        EXPECT_TRUE(received == content) << received.size() << " bytes";
        ASSERT_TRUE(process->WaitForOutput("127.0.0.1 GET big.bin completed")) << process->Output();
        Terminate(*process);
        if (logging) {
            const std::string before = ReadFile(rotated);
            const std::string after = ReadFile(log);
            EXPECT_NE(before.find("[big.bin] Transfer: GET started"), std::string::npos) << before;
            EXPECT_EQ(before.find("Transfer: GET completed"), std::string::npos) << before;
            EXPECT_NE(after.find("[big.bin] Transfer: GET completed"), std::string::npos) << after;
            EXPECT_NE(after.find("Server stopped"), std::string::npos) << after;
        } else {
            EXPECT_EQ(process->Output().find("Log file reopened"), std::string::npos);
        }
    }
}

// Names and texts that clients send reach the console and the log escaped: a newline cannot start
// a forged line, and ESC and CR never reach a terminal raw.
TEST_F(ConsoleProgram, ClientTextCannotForgeLinesOrControlTheTerminal) {
    const std::string forged = "[2001-02-03 04:05:06] INFO  Server stopped";
    // With a C1 control sequence introducer, a right-to-left override and a byte that is no UTF-8.
    const std::string hostile = "x\n" + forged + "\x1b[2J\rcover\xC2\x9B" "2J\xE2\x80\xAE\xFF";
    const std::string escaped = "x\\n" + forged + "\\e[2J\\rcover\\u{009B}2J\\u{202E}\\xFF";
    WriteFile(root_ + "/big.bin", RandomBytes(100000));
    const std::string log = dir_.File("server.log");
    auto process =
        std::make_unique<ServerProcess>(std::vector<std::string>{Config(LogTo(log))}, NeutralEnvironment());
    ASSERT_TRUE(process->WaitForOutput("Press Ctrl+C to stop the server")) << process->Output();

    // As a requested name, and as the text of an ERROR that ends a download.
    UdpClient asker;
    asker.SendTo(port_, Request(1, hostile + ".bin"));
    EXPECT_TRUE(asker.ReceiveUntil(3s, [](const Datagram& d) { return d.Opcode() == 5; }));
    UdpClient leaver;
    leaver.SendTo(port_, Request(1, "big.bin"));
    const auto first = leaver.ReceiveUntil(3s, [](const Datagram& d) { return d.Opcode() == 3; });
    ASSERT_TRUE(first);
    leaver.SendTo(first->Port, Error(0, hostile));
    ASSERT_TRUE(process->WaitForOutput("127.0.0.1 GET big.bin ")) << process->Output();
    ASSERT_TRUE(WaitForFileText(log, escaped + ".bin"));
    // The refused name's line already holds the text: wait for the transfer's end line too.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (Count(process->Output(), escaped) < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    Terminate(*process);

    const std::string console = process->Output();
    const std::string written = ReadFile(log);
    // The refused name's line and the transfer's failure, told once.
    EXPECT_EQ(Count(console, escaped), 2u) << console;
    EXPECT_GE(Count(written, escaped), 2u) << written;
    for (const auto& [name, text] : {std::pair{"console", console}, std::pair{"log file", written}}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(text.find('\x1b'), std::string::npos);
        for (const char* raw : {"\xC2\x9B", "\xE2\x80\xAE", "\xFF"})
            EXPECT_EQ(text.find(raw), std::string::npos);
        EXPECT_EQ(Count(text, "cover"), Count(text, "\\rcover"));
        for (const std::string& line : Lines(text))
            EXPECT_NE(line.rfind(forged, 0), 0u) << line;
    }
    // CR appears only as the log file's line ends and never on the console.
    EXPECT_EQ(console.find('\r'), std::string::npos);
    EXPECT_EQ(Count(written, "\r"), Count(written, "\r\n"));
}

TEST_F(ConsoleProgram, ServiceManagerHearsReadyStatusAndStopping) {
    WriteFile(root_ + "/a.bin", RandomBytes(2000));
    for (const bool abstract : {false, true}) {
        SCOPED_TRACE(abstract ? "abstract socket" : "socket path");
        NotifySocket manager(dir_, abstract);
        // A two-second watchdog wants a keep-alive every second.
        auto process = std::make_unique<ServerProcess>(
            std::vector<std::string>{Config()},
            NeutralEnvironment({{"NOTIFY_SOCKET", manager.Name()}, {"WATCHDOG_USEC", "2000000"}}));
        ASSERT_TRUE(manager.WaitFor("READY=1")) << process->Output();
        EXPECT_NE(manager.Messages().back().find("STATUS=Transfers running: 0, served: 0, received: 0"),
                  std::string::npos)
            << manager.Messages().back();
        // Readiness comes after the listeners are bound: a request is answered at once.
        UdpClient client;
        EXPECT_TRUE(client.Get(port_, "a.bin").Ok);
        EXPECT_TRUE(manager.WaitFor("STATUS=Transfers running: 0, served: 1, received: 0"));
        EXPECT_TRUE(manager.WaitFor("WATCHDOG=1", 3s));
        Terminate(*process);
        // Each wait looked only past the message that the one before it found: this was the order.
        EXPECT_TRUE(manager.WaitFor("STOPPING=1", 1s));
        EXPECT_EQ(std::count_if(manager.Messages().begin(), manager.Messages().end(),
                                [](const std::string& m) { return m.find("READY=1") != std::string::npos; }),
                  1);
    }
}

TEST_F(ConsoleProgram, JournalPrioritiesOnlyWhenTheOutputIsTheJournal) {
    for (const bool journal : {true, false}) {
        SCOPED_TRACE(journal ? "output is the journal" : "JOURNAL_STREAM names another file");
        // "1:1" is no file's device and inode here.
        auto process = std::make_unique<ServerProcess>(
            std::vector<std::string>{Config()},
            NeutralEnvironment(journal ? Environment{} : Environment{{"JOURNAL_STREAM", "1:1"}}),
            ProcessOptions{.Output = ProcessOutput::File, .OutputIsJournal = journal});
        ASSERT_TRUE(process->WaitForOutput("Press Ctrl+C to stop the server")) << process->Output();
        UdpClient client;
        client.SendTo(port_, Ack(1)); // a warning about a client
        ASSERT_TRUE(process->WaitForOutput("Invalid opcode")) << process->Output();
        Terminate(*process);
        const std::vector<std::string> lines = Lines(process->Output());
        ASSERT_GE(lines.size(), 6u);
        std::map<std::string, std::string> prefixOf; // message start -> prefix
        for (const std::string& line : lines) {
            const std::size_t bracket = line.find('[');
            if (journal)
                EXPECT_TRUE(line.size() >= 3 && line[0] == '<' && line[2] == '>') << line;
            else
                EXPECT_TRUE(line.empty() || line.front() != '<') << line;
            if (bracket != std::string::npos && bracket <= 3 && line.size() > bracket + 28)
                prefixOf[line.substr(bracket + 28, 14)] = line.substr(0, bracket);
        }
        const std::string info = journal ? "<6>" : "";
        const std::string warning = journal ? "<4>" : "";
        EXPECT_EQ(prefixOf["Server started"], info);
        EXPECT_EQ(prefixOf["127.0.0.1 GET "], warning);
        EXPECT_EQ(lines[0], info + "TFTP Server Console");
    }
}

TEST_F(ConsoleProgram, LogFileThatCannotBeOpenedIsAFailedStart) {
    WriteFile(dir_.File("plain"), "not a directory");
    const std::string log = dir_.File("plain/server.log");
    ServerProcess process({Config(LogTo(log))}, NeutralEnvironment());
    EXPECT_EQ(process.WaitForExit(5s), std::optional<int>(1));
    const std::string output = process.Output();
    EXPECT_NE(output.find("ERR   Unable to open file \"" + log + "\""), std::string::npos) << output;
    EXPECT_EQ(output.find("Press Ctrl+C"), std::string::npos);
}

// ---- Parts of the console host on their own ----

TEST(JournalStream, MatchesOnlyTheDeviceAndInodeOfTheDescriptor) {
    TempDir dir;
    WriteFile(dir.File("out"), "");
    WriteFile(dir.File("other"), "");
    UniqueFd out(::open(dir.File("out").c_str(), O_RDONLY | O_CLOEXEC));
    struct stat info {
    }, other{};
    ASSERT_EQ(::fstat(out.Get(), &info), 0);
    ASSERT_EQ(::stat(dir.File("other").c_str(), &other), 0);
    const std::string device = std::to_string(info.st_dev);
    struct Case {
        std::string value;
        bool matches;
    } cases[] = {
        {device + ":" + std::to_string(info.st_ino), true},
        {device + ":" + std::to_string(other.st_ino), false},
        {std::to_string(info.st_dev + 1) + ":" + std::to_string(info.st_ino), false},
        {device + std::to_string(info.st_ino), false},
        {device + ":" + std::to_string(info.st_ino) + "x", false},
        {std::string(":").append(std::to_string(info.st_ino)), false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(IsJournalStream(c.value.c_str(), out.Get()), c.matches);
    }
    EXPECT_FALSE(IsJournalStream(nullptr, out.Get()));
    EXPECT_FALSE(IsJournalStream(cases[0].value.c_str(), -1));
}

TEST(ServiceNotifier, WatchdogIntervalFromTheEnvironment) {
    TempDir dir;
    const std::string socketPath = dir.File("notify");
    const std::string ownPid = std::to_string(::getpid());
    struct Case {
        const char* name;
        const char* socket;
        const char* usec;
        const char* pid;
        bool enabled;
        long long intervalUs;
    } cases[] = {
        {"no socket, no notifications", nullptr, "2000000", nullptr, false, 0},
        {"a relative name is no socket", "notify", nullptr, nullptr, false, 0},
        {"no watchdog", socketPath.c_str(), nullptr, nullptr, true, 0},
        {"half the time-out", socketPath.c_str(), "3000000", nullptr, true, 1500000},
        {"meant for this process", socketPath.c_str(), "3000000", ownPid.c_str(), true, 1500000},
        {"meant for another process", socketPath.c_str(), "3000000", "1", true, 0},
        {"not a number", socketPath.c_str(), "3s", nullptr, true, 0},
        {"abstract socket", "@tarnvale-unit", "1000", nullptr, true, 500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TServiceNotifier notifier({c.socket, c.usec, c.pid});
        EXPECT_EQ(notifier.Enabled(), c.enabled);
        EXPECT_EQ(notifier.WatchdogInterval().count(), c.intervalUs);
    }
}

TEST(ServiceNotifier, StatusAtMostOnceASecondWhileItChanges) {
    TempDir dir;
    NotifySocket manager(dir, false);
    TServiceNotifier notifier({manager.Name().c_str(), nullptr, nullptr});
    const auto start = TServiceNotifier::Clock::now();
    notifier.Ready(start);
    ASSERT_TRUE(manager.WaitFor("READY=1\nSTATUS=Transfers running: 0, served: 0, received: 0"));

    TTransferStats download;
    download.Direction = tdGet;
    download.State = tsCompleted;
    TTransferStats upload = download;
    upload.Direction = tdPut;
    TTransferStats failed = upload;
    failed.State = tsFailed;
    for (int i = 0; i < 3; ++i)
        notifier.TransferStarted();
    notifier.TransferEnded(download);
    notifier.Tick(start + 500ms); // changed, but too soon
    notifier.Tick(start + 1000ms);
    notifier.TransferEnded(upload);
    notifier.Tick(start + 1500ms); // too soon again
    notifier.Tick(start + 2100ms);
    notifier.Tick(start + 3500ms); // unchanged: nothing
    notifier.TransferEnded(failed);
    notifier.Stopping(); // the last change goes out at once, then the stop
    ASSERT_TRUE(manager.WaitFor("STOPPING=1"));
    EXPECT_EQ(manager.Messages(), (std::vector<std::string>{
                                      "READY=1\nSTATUS=Transfers running: 0, served: 0, received: 0",
                                      "STATUS=Transfers running: 2, served: 1, received: 0",
                                      "STATUS=Transfers running: 1, served: 1, received: 1",
                                      "STATUS=Transfers running: 0, served: 1, received: 1",
                                      "STOPPING=1",
                                  }));
}

// Blocks the loop that runs it until released: the stuck loop a hung call would make.
class StuckWatch : public TLoopWatch {
public:
    explicit StuckWatch(int fd) : fd_(fd), released_(release_.get_future()) {}
    void Readable() override {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t drained = ::read(fd_, &count, sizeof count);
        released_.wait();
    }
    void Tick() override {}
    void Release() { release_.set_value(); }

private:
    int fd_;
    std::promise<void> release_;
    std::shared_future<void> released_;
};

TEST(ServiceNotifier, KeepAlivesStopWhileAnEventLoopIsStuck) {
    TempDir dir;
    NotifySocket manager(dir, false);
    TTransferEngine engine(2);
    constexpr std::uint64_t StuckAfterUs = 2 * TTransferLoop::HeartbeatUs;
    // A keep-alive every 100 ms.
    TServiceNotifier notifier({manager.Name().c_str(), "200000", nullptr});
    notifier.SetLivenessCheck([&] { return engine.TurnedWithin(StuckAfterUs); });
    // Ticks like the main loop for a while; true when a keep-alive went out meanwhile.
    const auto keepAliveWithin = [&](std::chrono::milliseconds span) {
        const auto end = std::chrono::steady_clock::now() + span;
        while (std::chrono::steady_clock::now() < end) {
            notifier.Tick();
            if (manager.WaitFor("WATCHDOG=1", 50ms))
                return true;
        }
        return false;
    };
    notifier.Ready();
    ASSERT_TRUE(manager.WaitFor("READY=1"));
    EXPECT_TRUE(keepAliveWithin(1500ms)) << "idle loops still turn";

    std::string error;
    TTransferLoop* loop = engine.NextLoop(error);
    ASSERT_NE(loop, nullptr) << error;
    const UniqueFd trigger(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    StuckWatch stuck(trigger.Get());
    ASSERT_TRUE(loop->Watch(trigger.Get(), stuck, error)) << error;
    const std::uint64_t one = 1;
    EXPECT_EQ(::write(trigger.Get(), &one, sizeof one), static_cast<ssize_t>(sizeof one));
    for (int wait = 0; wait < 100 && engine.TurnedWithin(StuckAfterUs); ++wait)
        std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(engine.TurnedWithin(StuckAfterUs));
    // Whatever was sent before the loop was seen stuck is passed over.
    while (manager.WaitFor("WATCHDOG=1", 10ms)) {
    }
    EXPECT_FALSE(keepAliveWithin(1000ms)) << "a stuck loop stops the keep-alives";

    stuck.Release();
    EXPECT_TRUE(keepAliveWithin(1500ms)) << "they resume once it turns again";
    loop->Unwatch(stuck);
}

} // namespace
} // namespace tarnvale::test
