#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace tarnvale::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Environment = std::map<std::string, std::string>;
using Sections = std::vector<std::pair<std::string, std::vector<std::string>>>;

const std::string Banner = "TFTP Server Console\n===================\n\n";
const std::regex ConsoleLine(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] (DEBUG|INFO |WARN |ERR  ) .*)");

long long MillisecondsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The language must come from the configuration or from what a test sets, never from the machine.
Environment NeutralEnvironment(const Environment& overrides = {}) {
    Environment environment{{"LC_ALL", ""}, {"LANG", ""}, {"LC_MESSAGES", ""}};
    for (const auto& [key, value] : overrides)
        environment[key] = value;
    return environment;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The message of a console line, without its time stamp and tag; the whole line when it has none.
std::string MessageOf(const std::string& line) {
    return std::regex_match(line, ConsoleLine) ? line.substr(28) : line;
}

std::vector<std::string> Messages(const std::string& output) {
    std::vector<std::string> messages;
    for (const std::string& line : Lines(output))
        messages.push_back(MessageOf(line));
    return messages;
}

bool HasLine(const std::string& output, const std::string& tag, const std::string& message) {
    for (const std::string& line : Lines(output))
        if (std::regex_match(line, ConsoleLine) && line.substr(22, 5) == tag && line.substr(28) == message)
            return true;
    return false;
}


class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = dir_.File("root");
        ::mkdir(root_.c_str(), 0755);
        port_ = FreeUdpPort();
    }

    // An INI with the temporary root and port, plus the given sections.
    std::string Config(const Sections& extra = {}, const std::string& name = "server.ini") {
        Sections sections = {{"General", {"RootDirectory=" + root_, "Port=" + std::to_string(port_)}}};
        for (const auto& [section, lines] : extra) {
            auto found = std::find_if(sections.begin(), sections.end(),
                                      [&](const auto& s) { return s.first == section; });
            if (found == sections.end())
                sections.emplace_back(section, lines);
            else
                found->second.insert(found->second.end(), lines.begin(), lines.end());
        }
        return WriteIni(dir_, name, sections);
    }

    // Starts the program and waits until it says it is serving.
    std::unique_ptr<ServerProcess> Serve(const std::string& config, const Environment& environment = {},
                                         const std::string& ready = "Press Ctrl+C to stop the server") {
        auto process = std::make_unique<ServerProcess>(std::vector<std::string>{config},
                                                       NeutralEnvironment(environment));
        EXPECT_TRUE(process->WaitForOutput(ready)) << process->Output();
        return process;
    }

    // Ends the program with SIGTERM; returns the time it took, or -1 when it did not exit with 0.
    long long Terminate(ServerProcess& process) {
        const auto start = Clock::now();
        process.Signal(SIGTERM);
        const auto status = process.WaitForExit(5s);
        const long long elapsed = MillisecondsSince(start);
        EXPECT_EQ(status, std::optional<int>(0)) << process.Output();
        return status == std::optional<int>(0) ? elapsed : -1;
    }

    TempDir dir_;
    std::string root_;
    std::uint16_t port_ = 0;
};

TEST_F(ProgramTest, HelpSwitchesPrintTheUsage) {
    const std::string usage = "TFTP Server Console\n"
                              "Usage: Tarnvale [config_file]\n"
                              "\n"
                              "  config_file  Path to INI configuration file (optional)\n"
                              "\n";
    struct Case {
        std::vector<std::string> arguments;
        Environment environment;
        std::string lastLine;
    };
    const Case cases[] = {
        {{"-h"}, {}, "Press Ctrl+C to stop the server"},
        {{"--help"}, {}, "Press Ctrl+C to stop the server"},
        {{"/?"}, {}, "Press Ctrl+C to stop the server"},
        {{"-h", "ignored.ini"}, {}, "Press Ctrl+C to stop the server"},
        {{"--help"}, {{"LANG", "de_DE.UTF-8"}}, "Strg+C drücken, um den Server zu stoppen"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments[0] + (c.environment.empty() ? "" : " (German environment)"));
        ServerProcess process(c.arguments, NeutralEnvironment(c.environment));
        EXPECT_EQ(process.WaitForExit(5s), std::optional<int>(0));
        EXPECT_EQ(process.Output(), usage + c.lastLine + "\n");
    }
}

TEST_F(ProgramTest, MissingConfigurationIsABareErrorLine) {
    ::mkdir(dir_.File("folder.ini").c_str(), 0755);
    // Capital letters are no help switch: "-H" is the name of a configuration file.
    for (const std::string& path : {dir_.File("absent.ini"), dir_.File("folder.ini"), std::string("-H")}) {
        SCOPED_TRACE(path);
        ServerProcess process({path}, NeutralEnvironment());
        // The server did not start: a configuration error (78, EX_CONFIG) for service managers.
        EXPECT_EQ(process.WaitForExit(5s), std::optional<int>(78));
        EXPECT_EQ(process.Output(), Banner + "Error: Configuration file not found: " + path + "\n");
    }
}

TEST_F(ProgramTest, UnreadableConfigurationStopsBeforeTheServer) {
    // A socket exists but cannot be opened; an oversized file is refused unread.
    const std::string socketPath = dir_.File("socket.ini");
    UniqueFd unixSocket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(unixSocket.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string hugePath = dir_.File("huge.ini");
    WriteFile(hugePath, "[General]\n");
    ASSERT_EQ(::truncate(hugePath.c_str(), 17 * 1024 * 1024), 0);

    for (const std::string& path : {socketPath, hugePath}) {
        SCOPED_TRACE(path);
        ServerProcess process({path}, NeutralEnvironment());
        EXPECT_EQ(process.WaitForExit(5s), std::optional<int>(78));
        const std::string output = process.Output();
        const auto lines = Lines(output);
        ASSERT_EQ(lines.size(), 4u) << output;
        ASSERT_TRUE(std::regex_match(lines[3], ConsoleLine)) << lines[3];
        EXPECT_EQ(lines[3].substr(22, 5), "ERR  ");
        EXPECT_NE(lines[3].find(path), std::string::npos) << lines[3];
        EXPECT_EQ(output.find("Root directory"), std::string::npos);
    }
}

TEST_F(ProgramTest, StartUpSummaryInTheChosenLanguage) {
    struct Case {
        const char* name;
        std::vector<std::string> general;
        Environment environment;
        std::vector<std::string> formats; // loaded, root, port, ready, signal, stopping
    };
    const std::vector<std::string> english = {
        "Loaded configuration from: %s",   "Root directory: %s",       "Port: %d",
        "Press Ctrl+C to stop the server", "Shutdown signal received", "Stopping server"};
    const std::vector<std::string> german = {"Konfiguration geladen aus: %s",
                                             "Stammverzeichnis: %s",
                                             "Port: %d",
                                             "Strg+C drücken, um den Server zu stoppen",
                                             "Signal zum Beenden empfangen",
                                             "Server wird beendet"};
    const Case cases[] = {
        {"English", {}, {}, english},
        {"German", {"Language=German"}, {}, german},
        {"Russian",
         {"Language=Russian"},
         {},
         {"Конфигурация загружена из: %s", "Корневой каталог: %s", "Порт: %d",
          "Нажмите Ctrl+C, чтобы остановить сервер", "Получен сигнал завершения", "Остановка сервера"}},
        {"Japanese",
         {"Language=Japanese"},
         {},
         {"設定を読み込みました: %s", "ルートディレクトリ: %s", "ポート: %d",
          "サーバーを停止するには Ctrl+C を押してください", "シャットダウンシグナルを受信しました",
          "サーバーを停止中"}},
        {"German from the environment", {}, {{"LANG", "de_DE.UTF-8"}}, german},
        {"the key wins over the environment", {"Language=English"}, {{"LANG", "de_DE.UTF-8"}}, english},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string config = Config({{"General", c.general}});
        auto fill = [](std::string format, const std::string& value) {
            const std::size_t at = format.find('%');
            return format.replace(at, 2, value);
        };
        auto process = Serve(config, c.environment, c.formats[3]);
        const long long elapsed = Terminate(*process);
        EXPECT_GE(elapsed, 0);
        const std::string output = process->Output();
        ASSERT_EQ(output.rfind(Banner, 0), 0u) << output;
        const auto lines = Lines(output);
        ASSERT_GE(lines.size(), 6u);
        EXPECT_EQ(MessageOf(lines[3]), fill(c.formats[0], config));
        EXPECT_EQ(MessageOf(lines[4]), fill(c.formats[1], root_));
        EXPECT_EQ(MessageOf(lines[5]), fill(c.formats[2], std::to_string(port_)));
        for (std::size_t i = 3; i < 6; ++i)
            EXPECT_EQ(lines[i].substr(22, 6), "INFO  ") << lines[i];
        EXPECT_TRUE(HasLine(output, "INFO ", c.formats[3]));
        EXPECT_TRUE(HasLine(output, "INFO ", c.formats[4]));
        EXPECT_TRUE(HasLine(output, "INFO ", c.formats[5]));
    }
}

TEST_F(ProgramTest, ShutdownSignalWhileIdle) {
    const std::string config = Config();
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGINT");
        auto process = Serve(config);
        const auto start = Clock::now();
        process->Signal(signal);
        EXPECT_EQ(process->WaitForExit(3s), std::optional<int>(0));
        EXPECT_LT(MillisecondsSince(start), 1000);
        const std::string output = process->Output();
        auto lines = Lines(output);
        ASSERT_GE(lines.size(), 6u);
        const std::vector<std::string> tail(lines.end() - 6, lines.end());
        std::vector<std::string> messages;
        for (const std::string& line : tail) {
            EXPECT_TRUE(std::regex_match(line, ConsoleLine)) << line;
            messages.push_back(MessageOf(line));
        }
        EXPECT_EQ(messages, (std::vector<std::string>{"Shutdown signal received", "Stopping server",
                                                      "Server state: Stopping", "Server stopping",
                                                      "Server state: Stopped", "Server stopped"}));
        for (const std::string& line : lines) {
            if (line.find('[') == 0) {
                EXPECT_TRUE(std::regex_match(line, ConsoleLine)) << line;
            }
        }
    }
}

TEST_F(ProgramTest, ShutdownDuringABusyTransferCancelsIt) {
    WriteFile(root_ + "/big.bin", RandomBytes(200000));
    auto process = Serve(Config({{"Transfers", {"TimeoutSeconds=20"}}}));
    UdpClient client;
    client.SendTo(port_, Request(1, "big.bin"));
    const auto first = client.Receive(2s);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->Opcode(), 3); // and never acknowledged
    ASSERT_TRUE(process->WaitForOutput("127.0.0.1 GET big.bin started"));

    const long long elapsed = Terminate(*process);
    EXPECT_GE(elapsed, 0);
    EXPECT_LT(elapsed, 1500);
    const auto error = client.ReceiveUntil(1s, [](const Datagram& d) { return d.Opcode() == 5; });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->Port, first->Port);
    const std::string output = process->Output();
    EXPECT_TRUE(HasLine(output, "INFO ", "127.0.0.1 GET big.bin cancelled")) << output;
    EXPECT_TRUE(HasLine(output, "INFO ", "127.0.0.1 GET big.bin - Transfer: GET cancelled")) << output;
    EXPECT_EQ(output.find("Some transfers did not complete in time"), std::string::npos);
    EXPECT_EQ(Messages(output).back(), "Server stopped");
}

TEST_F(ProgramTest, TransferStartAndEndLines) {
    const std::string content = RandomBytes(70001);
    ::mkdir((root_ + "/fw").c_str(), 0755);
    WriteFile(root_ + "/fw/image.bin", content);
    auto process = Serve(Config());
    UdpClient client;
    const auto download = client.Get(port_, "fw/image.bin", {{"blksize", "1428"}});
    ASSERT_TRUE(download.Ok);
    EXPECT_TRUE(download.Content == content);
    ASSERT_TRUE(process->WaitForOutput("fw/image.bin completed"));
    Terminate(*process);
    const std::string output = process->Output();
    EXPECT_TRUE(HasLine(output, "INFO ", "127.0.0.1 GET fw/image.bin started")) << output;
    EXPECT_TRUE(HasLine(output, "INFO ", "127.0.0.1 GET fw/image.bin - Transfer: GET started")) << output;
    EXPECT_TRUE(HasLine(output, "INFO ", "127.0.0.1 GET fw/image.bin - Transfer: GET completed")) << output;
    const std::regex completed(
        R"(\[[-0-9: ]{19}\] INFO  127\.0\.0\.1 GET fw/image\.bin completed \(68\.4 KB, \d+\.\ds\))");
    const auto lines = Lines(output);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& line) { return std::regex_match(line, completed); }),
              1)
        << output;
}

TEST_F(ProgramTest, LogFileFormatLevelFilterAndAppend) {
    const std::string logPath = dir_.File("logs/nested/server.log");
    WriteFile(root_ + "/a.bin", RandomBytes(1000));
    const std::regex fileLine(
        R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] \[(DEBUG|INFO|WARN|ERROR)\] (\[[^\]]*\] \[(GET|PUT)\] \[[^\]]*\] )?.+)");

    // One run: an invalid packet (a warning about a client), a download (information about a client).
    auto run = [&](int level) {
        const std::string config = Config(
            {{"Logging", {"LogToFile=1", "LogFilePath=" + logPath, "LogLevel=" + std::to_string(level)}}},
            "log" + std::to_string(level) + ".ini");
        auto process = Serve(config);
        UdpClient client;
        client.SendTo(port_, Ack(1));
        EXPECT_TRUE(client.Get(port_, "a.bin").Ok);
        EXPECT_TRUE(process->WaitForOutput("a.bin completed"));
        Terminate(*process);
        EXPECT_TRUE(HasLine(process->Output(), "INFO ", "File logging enabled: " + logPath));
        return ReadFile(logPath);
    };
    auto bodies = [](const std::string& text) {
        std::vector<std::string> result;
        std::size_t start = 0;
        for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
            result.push_back(text.substr(start, end - start).substr(22));
        EXPECT_EQ(start, text.size()) << "the last line lacks CR LF";
        return result;
    };

    const std::string first = run(1);
    EXPECT_EQ(std::count(first.begin(), first.end(), '\n'), std::count(first.begin(), first.end(), '\r'));
    for (const std::string& line : Lines(first)) {
        ASSERT_FALSE(line.empty());
        ASSERT_EQ(line.back(), '\r');
        EXPECT_TRUE(std::regex_match(line.substr(0, line.size() - 1), fileLine)) << line;
    }
    const auto firstBodies = bodies(first);
    for (const char* expected :
         {"[INFO] Listening on 0.0.0.0:%d", "[INFO] Server started",
          "[WARN] [127.0.0.1] [GET] [] Invalid opcode 4 on port 69",
          "[INFO] [127.0.0.1] [GET] [a.bin] Transfer: GET started",
          "[INFO] [127.0.0.1] [GET] [a.bin] Transfer: GET completed", "[INFO] Server stopped"}) {
        std::string body = expected;
        if (const std::size_t at = body.find("%d"); at != std::string::npos)
            body.replace(at, 2, std::to_string(port_));
        EXPECT_EQ(std::count(firstBodies.begin(), firstBodies.end(), body), 1) << body << "\n" << first;
    }

    // A second run appends, and with the level at warnings leaves out the information.
    const std::string both = run(2);
    ASSERT_EQ(both.rfind(first, 0), 0u) << "the first run's lines were not kept";
    const auto secondBodies = bodies(both.substr(first.size()));
    EXPECT_EQ(secondBodies,
              std::vector<std::string>{"[WARN] [127.0.0.1] [GET] [] Invalid opcode 4 on port 69"});
}

TEST_F(ProgramTest, FailedStartIsReportedAndTheProgramEnds) {
    struct Case {
        const char* name;
        bool occupy;
        std::string root;
        std::string error;
        std::vector<std::string> warnings;
    };
    WriteFile(dir_.File("plain"), "not a directory");
    const std::string port = std::to_string(port_);
    const Case cases[] = {
        {"port taken on both families",
         true,
         root_,
         "Could not bind to any address",
         {"Cannot bind to 0.0.0.0:" + port + " - Address already in use",
          "Cannot bind to :::" + port + " - Address already in use"}},
        {"root cannot exist",
         false,
         dir_.File("plain/root"),
         "Root directory does not exist: " + dir_.File("plain/root"),
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UniqueFd v4, v6;
        if (c.occupy) {
            v4 = OccupyPort("0.0.0.0", port_);
            v6 = OccupyPort("::", port_);
        }
        const std::string config =
            WriteIni(dir_, "failing.ini", {{"General", {"RootDirectory=" + c.root, "Port=" + port}}});
        ServerProcess process({config}, NeutralEnvironment());
        EXPECT_EQ(process.WaitForExit(5s), std::optional<int>(1));
        const std::string output = process.Output();
        EXPECT_TRUE(HasLine(output, "ERR  ", "Failed to start server: " + c.error)) << output;
        for (const std::string& warning : c.warnings)
            EXPECT_TRUE(HasLine(output, "WARN ", warning)) << output;
        EXPECT_EQ(output.find("Press Ctrl+C"), std::string::npos);
        EXPECT_EQ(Messages(output).back(), "Failed to start server: " + c.error);
    }
}

// ---- Real clients ----

struct ClientCase {
    const char* name;
    const char* program;
    // Placeholders: {host}, {urlhost}, {port}, {remote}, {local}, {size}.
    const char* command;
};

struct ClientRun {
    ClientCase client;
    const char* address;
};

void PrintTo(const ClientRun& run, std::ostream* out) {
    *out << run.client.name << " via " << run.address;
}

std::string PrintRun(const ::testing::TestParamInfo<ClientRun>& info) {
    std::string name =
        std::string(info.param.client.name) + (std::strchr(info.param.address, ':') ? "_IPv6" : "_IPv4");
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return name;
}

std::vector<ClientRun> AcrossAddresses(const std::vector<ClientCase>& clients) {
    std::vector<ClientRun> runs;
    for (const char* address : {"127.0.0.1", "::1"})
        for (const ClientCase& client : clients)
            runs.push_back({client, address});
    return runs;
}

class RealClientTest : public ProgramTest, public ::testing::WithParamInterface<ClientRun> {
protected:
    static constexpr std::size_t Size = 70144; // a multiple of 512: the last block is empty

    std::string Command(const std::string& remote, const std::string& local) const {
        const std::string host = GetParam().address;
        const std::string urlHost = host.find(':') != std::string::npos ? "[" + host + "]" : host;
        std::string command = GetParam().client.command;
        const std::map<std::string, std::string> values = {
            {"{host}", host},     {"{urlhost}", urlHost}, {"{port}", std::to_string(port_)},
            {"{remote}", remote}, {"{local}", local},     {"{size}", std::to_string(Size)}};
        for (const auto& [key, value] : values)
            for (std::size_t at; (at = command.find(key)) != std::string::npos;)
                command.replace(at, key.size(), value);
        return command + " >" + dir_.File("client.txt") + " 2>&1";
    }

    void SkipWithoutProgram() {
        if (!HaveProgram(GetParam().client.program))
            GTEST_SKIP() << GetParam().client.program << " is not installed";
    }
};

class DownloadTest : public RealClientTest {};
class UploadTest : public RealClientTest {};

TEST_P(DownloadTest, ByteExact) {
    SkipWithoutProgram();
    const std::string content = RandomBytes(Size, 3);
    WriteFile(root_ + "/boot.img", content);
    auto process = Serve(Config());
    const std::string local = dir_.File("received.img");
    const int status = RunCommand(Command("boot.img", local), 20s);
    EXPECT_EQ(status, 0) << ReadFile(dir_.File("client.txt"));
    EXPECT_TRUE(ReadFile(local) == content) << "received " << ReadFile(local).size() << " bytes";
    EXPECT_TRUE(process->WaitForOutput(std::string(GetParam().address) + " GET boot.img completed (68.5 KB"))
        << process->Output();
    Terminate(*process);
}

TEST_P(UploadTest, ByteExact) {
    SkipWithoutProgram();
    const std::string content = RandomBytes(Size, 4);
    const std::string local = dir_.File("firmware.bin");
    WriteFile(local, content);
    auto process = Serve(Config());
    const int status = RunCommand(Command("stored.bin", local), 20s);
    EXPECT_EQ(status, 0) << ReadFile(dir_.File("client.txt"));
    EXPECT_TRUE(
        process->WaitForOutput(std::string(GetParam().address) + " PUT stored.bin completed (68.5 KB"))
        << process->Output();
    EXPECT_TRUE(ReadFile(root_ + "/stored.bin") == content);
    // Nothing but the stored file: no temporary file is left behind.
    EXPECT_EQ(ListDirectory(root_), std::vector<std::string>{"stored.bin"});
    Terminate(*process);
}

INSTANTIATE_TEST_SUITE_P(
    Clients, DownloadTest,
    ::testing::ValuesIn(AcrossAddresses({
        {"atftp", "atftp", "atftp -g -r {remote} -l {local} {host} {port}"},
        {"atftp blksize", "atftp", "atftp --option \"blksize 1428\" -g -r {remote} -l {local} {host} {port}"},
        {"atftp tsize", "atftp", "atftp --option \"tsize 0\" -g -r {remote} -l {local} {host} {port}"},
        {"atftp windowsize", "atftp",
         "atftp --option \"windowsize 8\" -g -r {remote} -l {local} {host} {port}"},
        {"tftp-hpa", "tftp", "tftp {host} {port} -m binary -c get {remote} {local}"},
        {"curl", "curl", "curl -g -s -S -o {local} tftp://{urlhost}:{port}/{remote}"},
        {"busybox", "busybox", "busybox tftp -g -r {remote} -l {local} {host} {port}"},
    })),
    PrintRun);

INSTANTIATE_TEST_SUITE_P(
    Clients, UploadTest,
    ::testing::ValuesIn(AcrossAddresses({
        {"atftp", "atftp", "atftp -p -l {local} -r {remote} {host} {port}"},
        {"atftp blksize", "atftp", "atftp --option \"blksize 1428\" -p -l {local} -r {remote} {host} {port}"},
        {"atftp tsize", "atftp", "atftp --option \"tsize {size}\" -p -l {local} -r {remote} {host} {port}"},
        {"atftp windowsize", "atftp",
         "atftp --option \"windowsize 8\" -p -l {local} -r {remote} {host} {port}"},
        {"tftp-hpa", "tftp", "tftp {host} {port} -m binary -c put {local} {remote}"},
        {"curl", "curl", "curl -g -s -S -T {local} tftp://{urlhost}:{port}/{remote}"},
        {"busybox", "busybox", "busybox tftp -p -l {local} -r {remote} {host} {port}"},
    })),
    PrintRun);

} // namespace
} // namespace tarnvale::test
