/*
 * Shared helpers for the tests: temporary directories and file I/O, byte-level building and
 * parsing of TFTP packets, a UDP client that can run a whole octet download, a launcher for the
 * server executable with a controlled environment and output, a recorder of server callbacks, and
 * a network namespace for the calling thread. Packets are built from big-endian words by Word and
 * read back through Datagram, which UdpClient::Receive fills from each received datagram; Get
 * chains these into the RRQ, OACK, DATA and ACK exchange. Processes and shell commands are waited
 * for by polling with short sleeps under fixed timeouts.
 */
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

// The process environment is read so that ServerProcess can start the child from a copy of the
// test's own variables.
extern char** environ;

namespace tarnvale::test {

namespace {

// Deletes depth-first and ignores every failure; lstat means a symbolic link is unlinked itself
// and never followed into its target, and a path that does not exist returns at once.
void RemoveTree(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
        return;
    if (S_ISDIR(info.st_mode)) {
        for (const std::string& name : ListDirectory(path))
            RemoveTree(path + "/" + name);
        ::rmdir(path.c_str());
    } else {
        ::unlink(path.c_str());
    }
}

// Reads a big-endian 16-bit field: bytes 0x00 0x03 at offset 0 give 3. A field that runs past the
// end reads as 0, so a short datagram has opcode or block 0 instead of a read out of range.
std::uint16_t DecodeWordAt(std::string_view bytes, std::size_t offset) {
    if (bytes.size() < offset + 2)
        return 0;
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[offset]) << 8 |
                                      static_cast<unsigned char>(bytes[offset + 1]));
}

// High byte first, so 4 becomes 0x00 0x04 and Ack(5) is the four bytes 00 04 00 05.
std::string Word(std::uint16_t value) {
    return std::string{static_cast<char>(value >> 8), static_cast<char>(value & 0xFF)};
}

} // namespace

// mkdtemp replaces the six X's with a unique suffix and creates the directory; the destructor
// removes the whole tree, including anything a test left in it.
TempDir::TempDir() {
    char pattern[] = "/tmp/tarnvale-test-XXXXXX";
    if (::mkdtemp(pattern) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    RemoveTree(path_);
}

// A file that cannot be opened yields an empty string instead of an exception.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// Splits on '\n' and drops the newline; a trailing newline adds no empty last line, so "a\nb\n"
// gives {"a", "b"}.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The locale variables get empty values, which ServerProcess reads as "remove", so the program
// inherits no locale from the test; an override with the same key replaces the default.
Environment NeutralEnvironment(const Environment& overrides) {
    Environment environment{{"LC_ALL", ""}, {"LANG", ""}, {"LC_MESSAGES", ""}};
    for (const auto& [key, value] : overrides)
        environment[key] = value;
    return environment;
}

void WriteFile(const std::string& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

bool FileExists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

// Names come in readdir order, unsorted, without "." and ".."; a missing or unreadable directory
// gives an empty list.
std::vector<std::string> ListDirectory(const std::string& path) {
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(path.c_str())) {
        while (dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
        ::closedir(dir);
    }
    return names;
}

// The same size and seed always give the same bytes, each the low byte of one mt19937 draw, so a
// test can rebuild the expected content instead of keeping it.
std::string RandomBytes(std::size_t size, std::uint32_t seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(generator() & 0xFF);
    return bytes;
}

// Takes a port the kernel picks for IPv4 and, while that socket still holds it, checks that the
// same number also binds for IPv6; only a port free in both families is returned, and neither
// socket outlives the call.
std::uint16_t FreeUdpPort() {
    for (int attempt = 0; attempt < 50; ++attempt) {
        UniqueFd v4(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        socklen_t length = sizeof a;
        if (::bind(v4.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::getsockname(v4.Get(), reinterpret_cast<sockaddr*>(&a), &length) != 0)
            continue;
        const std::uint16_t port = ntohs(a.sin_port);
        UniqueFd v6(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        // Without IPV6_V6ONLY the IPv6 bind would also claim the IPv4 port, which the first socket
        // holds, and so would fail.
        const int on = 1;
        ::setsockopt(v6.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        sockaddr_in6 b{};
        b.sin6_family = AF_INET6;
        b.sin6_addr = in6addr_any;
        b.sin6_port = htons(port);
        if (::bind(v6.Get(), reinterpret_cast<sockaddr*>(&b), sizeof b) == 0)
            return port;
    }
    throw std::runtime_error("no free UDP port");
}

sockaddr_storage SocketAddress(const std::string& address, std::uint16_t port, socklen_t& length) {
    sockaddr_storage storage{};
    if (address.find(':') != std::string::npos) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        ::inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
        length = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&storage);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        ::inet_pton(AF_INET, address.c_str(), &a->sin_addr);
        length = sizeof *a;
    }
    return storage;
}

// The port stays taken for as long as the caller keeps the returned socket. A failed bind is
// recorded as a test failure through EXPECT_EQ, but the socket is still returned.
UniqueFd OccupyPort(const std::string& address, std::uint16_t port) {
    const bool ipv6 = address.find(':') != std::string::npos;
    UniqueFd fd(::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (ipv6) {
        const int on = 1;
        ::setsockopt(fd.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    }
    socklen_t length = 0;
    const sockaddr_storage local = SocketAddress(address, port, length);
    EXPECT_EQ(::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&local), length), 0)
        << address << ":" << port;
    return fd;
}

// Opcode first, then the name, the mode and each option name and value, all NUL-terminated:
// Request(1, "f", "octet", {{"blksize", "1024"}}) is 00 01 'f' 0 "octet" 0 "blksize" 0 "1024" 0.
std::string Request(std::uint16_t opcode, std::string_view name, std::string_view mode,
                    const std::vector<std::pair<std::string, std::string>>& options) {
    std::string packet = Word(opcode);
    packet.append(name).push_back('\0');
    packet.append(mode).push_back('\0');
    for (const auto& [key, value] : options) {
        packet.append(key).push_back('\0');
        packet.append(value).push_back('\0');
    }
    return packet;
}

std::string Ack(std::uint16_t block) {
    return Word(4) + Word(block);
}

std::string Data(std::uint16_t block, std::string_view payload) {
    return Word(3) + Word(block) + std::string(payload);
}

std::string Error(std::uint16_t code, std::string_view message) {
    std::string packet = Word(5) + Word(code);
    packet.append(message).push_back('\0');
    return packet;
}

// Each accessor reads a fixed place in the TFTP header: the opcode at byte 0, the block or error
// code at byte 2, the payload from byte 4.
std::uint16_t Datagram::Opcode() const {
    return DecodeWordAt(Bytes, 0);
}
std::uint16_t Datagram::Block() const {
    return DecodeWordAt(Bytes, 2);
}
std::string_view Datagram::Payload() const {
    return Bytes.size() > 4 ? std::string_view(Bytes).substr(4) : std::string_view();
}
std::string Datagram::ErrorText() const {
    if (Bytes.size() <= 4)
        return {};
    const std::string text = Bytes.substr(4);
    return text.substr(0, text.find('\0'));
}

// Everything after the opcode is split into NUL-terminated strings that are paired as name and
// value, as an OACK lists its options. Text after the last NUL is dropped, an odd string at the
// end has no value and is ignored, and a repeated name keeps its last value; 00 06 "blksize" 0
// "1024" 0 gives {blksize: 1024}.
std::map<std::string, std::string> Datagram::Options() const {
    std::map<std::string, std::string> options;
    std::vector<std::string> strings;
    std::string current;
    for (std::size_t i = 2; i < Bytes.size(); ++i) {
        if (Bytes[i] == '\0') {
            strings.push_back(current);
            current.clear();
        } else {
            current += Bytes[i];
        }
    }
    for (std::size_t i = 0; i + 1 < strings.size(); i += 2)
        options[strings[i]] = strings[i + 1];
    return options;
}

// Port 0 in the bind lets the kernel pick the port, and getsockname reads it back into port_. The
// family, chosen by a colon in the address, also decides which loopback address SendTo uses by
// default.
UdpClient::UdpClient(const std::string& localAddress)
    : ipv6_(localAddress.find(':') != std::string::npos), address_(localAddress) {
    fd_.Reset(::socket(ipv6_ ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_storage local{};
    socklen_t length;
    if (ipv6_) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&local);
        a->sin6_family = AF_INET6;
        ::inet_pton(AF_INET6, localAddress.c_str(), &a->sin6_addr);
        length = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&local);
        a->sin_family = AF_INET;
        ::inet_pton(AF_INET, localAddress.c_str(), &a->sin_addr);
        length = sizeof *a;
    }
    if (::bind(fd_.Get(), reinterpret_cast<sockaddr*>(&local), length) != 0)
        throw std::runtime_error("cannot bind test client to " + localAddress);
    ::getsockname(fd_.Get(), reinterpret_cast<sockaddr*>(&local), &length);
    port_ = ipv6_ ? ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port)
                  : ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
}

void UdpClient::SendTo(std::uint16_t port, std::string_view bytes, const std::string& address) {
    const std::string target = address.empty() ? (ipv6_ ? "::1" : "127.0.0.1") : address;
    socklen_t length = 0;
    const sockaddr_storage to = SocketAddress(target, port, length);
    ::sendto(fd_.Get(), bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), length);
}

std::optional<Datagram> UdpClient::Receive(std::chrono::milliseconds timeout) {
    // A datagram already queued is taken without a poll: a test that streams tens of thousands of
    // blocks spends its time in these calls.
    buffer_.resize(70000);
    sockaddr_storage from{};
    socklen_t length = sizeof from;
    // The 70000-byte buffer is larger than any UDP payload, so no datagram is cut short.
    ssize_t got = ::recvfrom(fd_.Get(), buffer_.data(), buffer_.size(), MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&from), &length);
    // Only when nothing is queued does it poll for up to the timeout and then read again; a
    // timeout or an error gives nullopt.
    if (got < 0) {
        pollfd pfd{fd_.Get(), POLLIN, 0};
        if (::poll(&pfd, 1, static_cast<int>(timeout.count())) <= 0)
            return std::nullopt;
        length = sizeof from;
        got = ::recvfrom(fd_.Get(), buffer_.data(), buffer_.size(), 0, reinterpret_cast<sockaddr*>(&from),
                         &length);
    }
    if (got < 0)
        return std::nullopt;
    return Datagram::From(buffer_.data(), static_cast<std::size_t>(got), from);
}

// The sender's port is recorded so that replies can go to whatever port the server answered from.
Datagram Datagram::From(const char* bytes, std::size_t length, const sockaddr_storage& sender) {
    Datagram datagram;
    datagram.Bytes.assign(bytes, length);
    char text[INET6_ADDRSTRLEN] = {};
    if (sender.ss_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&sender);
        datagram.Port = ntohs(a->sin6_port);
        ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    } else {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&sender);
        datagram.Port = ntohs(a->sin_port);
        ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    }
    datagram.Address = text;
    return datagram;
}

// Sends an octet RRQ with the options and follows the replies. An OACK takes its blksize and is
// acknowledged with ACK 0; DATA with the expected block is appended and acknowledged; any other
// opcode, such as ERROR, or a silence longer than the timeout ends with Ok false. ACKs go to the
// sender's port, the server's transfer port.
UdpClient::Download UdpClient::Get(std::uint16_t serverPort, const std::string& name,
                                   const std::vector<std::pair<std::string, std::string>>& options,
                                   std::chrono::milliseconds timeout) {
    Download result;
    SendTo(serverPort, Request(1, name, "octet", options));
    // Without blksize the default of 512 applies: a 1200-byte file comes as 512, 512 and 176
    // bytes, and a 1024-byte file ends with an empty third block.
    std::size_t blockSize = 512;
    std::uint16_t expected = 1;
    for (int packets = 0; packets < 1000000; ++packets) {
        auto datagram = Receive(timeout);
        if (!datagram)
            return result;
        result.LastPacket = *datagram;
        if (datagram->Opcode() == 6) {
            result.Options = datagram->Options();
            if (result.Options.count("blksize"))
                blockSize = std::stoul(result.Options["blksize"]);
            SendTo(datagram->Port, Ack(0));
            continue;
        }
        if (datagram->Opcode() != 3)
            return result;
        // A duplicate or out-of-order block is skipped without an ACK.
        if (datagram->Block() != expected)
            continue;
        result.Content.append(datagram->Payload());
        SendTo(datagram->Port, Ack(expected));
        ++expected;
        // A payload shorter than the block size is the last one: with blksize 1024, a 300-byte
        // block sets Ok and returns.
        if (datagram->Payload().size() < blockSize) {
            result.Ok = true;
            return result;
        }
    }
    return result;
}

// Starts the program named by ExecutablePath, behind any Launcher words, from a copy of the test's
// environment with the overrides applied. Stdin reads /dev/null, and the output goes to a file, to
// closed descriptors, or to a small pipe; an OpenFileLimit takes a separate fork path. If the
// start fails, pid_ is -1, and Signal and the destructor then do nothing.
ServerProcess::ServerProcess(const std::vector<std::string>& arguments,
                             const std::map<std::string, std::string>& environment, ProcessOptions options) {
    outputPath_ = outputDir_.File("output.txt");
    // Opened here rather than in the child, so that its identity is known before the start.
    UniqueFd output(::open(outputPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    UniqueFd pipeWriter;
    // The read end is kept in pipe_ and never read, so once the pipe is full the program's writes
    // wait instead of failing for want of a reader.
    if (options.Output == ProcessOutput::UnreadPipe) {
        int ends[2] = {-1, -1};
        if (::pipe2(ends, O_CLOEXEC) == 0) {
            pipe_ = UniqueFd(ends[0]);
            pipeWriter = UniqueFd(ends[1]);
            // The smallest pipe the kernel makes, so that a few lines fill it.
            ::fcntl(pipeWriter.Get(), F_SETPIPE_SZ, 4096);
        }
    }
    // argv[0] is the first Launcher word when there is one, and both posix_spawn and execve take
    // it as a path without a PATH search, so it must be a full path.
    std::vector<std::string> args = options.Launcher;
    args.push_back(ExecutablePath());
    args.insert(args.end(), arguments.begin(), arguments.end());
    // These pointers point into args and envStrings, which must stay alive until the child has
    // been started.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const auto equals = entry.find('=');
        if (equals != std::string::npos)
            env[entry.substr(0, equals)] = entry.substr(equals + 1);
    }
    // A service manager that runs the tests must never hear from the program, nor see its lines.
    for (const char* key : {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID", "JOURNAL_STREAM"})
        env.erase(key);
    // An empty value removes the variable, which is how NeutralEnvironment's empty locale entries
    // unset them.
    for (const auto& [key, value] : environment) {
        if (value.empty())
            env.erase(key);
        else
            env[key] = value;
    }
    struct stat outputInfo {};
    // JOURNAL_STREAM is set to the output file's "device:inode", so a program that compares it
    // with the device and inode of its own stderr finds them equal.
    if (options.OutputIsJournal && ::fstat(output.Get(), &outputInfo) == 0)
        env["JOURNAL_STREAM"] = std::to_string(outputInfo.st_dev) + ":" + std::to_string(outputInfo.st_ino);
    std::vector<std::string> envStrings;
    for (const auto& [key, value] : env)
        envStrings.push_back(key + "=" + value);
    std::vector<char*> envp;
    for (auto& e : envStrings)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    if (options.OpenFileLimit != 0) {
        // posix_spawn cannot set a limit, so the child sets it itself before it becomes the program;
        // between fork and exec only async-signal-safe calls.
        pid_ = ::fork();
        // This path always sends stdout and stderr to the output file, whatever options.Output
        // says; any failing step exits with 127, which WaitForExit then reports.
        if (pid_ == 0) {
            const rlimit limit{static_cast<rlim_t>(options.OpenFileLimit),
                               static_cast<rlim_t>(options.OpenFileLimit)};
            const int in = ::open("/dev/null", O_RDONLY);
            if (in < 0 || ::dup2(output.Get(), STDOUT_FILENO) < 0 || ::dup2(output.Get(), STDERR_FILENO) < 0 ||
                ::dup2(in, STDIN_FILENO) < 0)
                ::_exit(127);
            // Descriptors the test holds must not count against the child's limit.
            ::close_range(3, ~0U, 0);
            if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
                ::_exit(127);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        return;
    }
    // The file actions run in the child in order: with Closed, stdout and stderr have no
    // descriptor at all.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    switch (options.Output) {
    case ProcessOutput::File:
        posix_spawn_file_actions_adddup2(&actions, output.Get(), STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, output.Get(), STDERR_FILENO);
        break;
    case ProcessOutput::Closed:
        posix_spawn_file_actions_addclose(&actions, STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, STDERR_FILENO);
        break;
    case ProcessOutput::UnreadPipe:
        posix_spawn_file_actions_adddup2(&actions, pipeWriter.Get(), STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, pipeWriter.Get(), STDERR_FILENO);
        break;
    }
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
        pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
}

// A child whose status has not been collected is killed and reaped, so no server outlives its
// test; once WaitForExit has a status there is nothing left to reap.
ServerProcess::~ServerProcess() {
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

void ServerProcess::Signal(int signal) {
    if (pid_ > 0 && !status_)
        ::kill(pid_, signal);
}

// waitpid is polled every 5 ms, and the status is cached so later calls return at once. A normal
// exit gives its code, and a signal gives 128 plus its number, so SIGTERM (15) becomes 143.
std::optional<int> ServerProcess::WaitForExit(std::chrono::milliseconds timeout) {
    if (status_)
        return status_;
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return status_;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
}

std::string ServerProcess::Output() const {
    return ReadFile(outputPath_);
}

// Each check re-reads the whole output file, so text written before the call also counts.
bool ServerProcess::WaitForOutput(std::string_view text, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (Output().find(text) != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// Sections are written in the given order, e.g. {"server", {"port=69"}} becomes
// "[server]\nport=69\n".
std::string WriteIni(const TempDir& dir, const std::string& name,
                     const std::vector<std::pair<std::string, std::vector<std::string>>>& sections) {
    std::string text;
    for (const auto& [section, lines] : sections) {
        text += "[" + section + "]\n";
        for (const auto& line : lines)
            text += line + "\n";
    }
    const std::string path = dir.File(name);
    WriteFile(path, text);
    return path;
}

// The command runs in sh under timeout, which sends SIGKILL 2 s after the first signal; the
// command is placed in single quotes and so must hold none itself. Exit 124, the timeout's code,
// and any abnormal end become -1, while other codes pass through.
int RunCommand(const std::string& command, std::chrono::seconds timeout) {
    const std::string wrapped =
        "timeout -k 2 " + std::to_string(timeout.count()) + " sh -c '" + command + "'";
    const int status = std::system(wrapped.c_str());
    if (status == -1 || !WIFEXITED(status))
        return -1;
    const int code = WEXITSTATUS(status);
    return code == 124 ? -1 : code;
}

// True when the shell resolves the name, whether as a builtin or a program on PATH.
bool HaveProgram(const std::string& name) {
    return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

std::string ExecutablePath() {
    return TARNVALE_EXE;
}

// Each callback appends under the mutex and wakes every waiter, so WaitFor checks its condition
// again after every event.
void EventRecorder::Log(const TLogEntry& entry) {
    std::lock_guard guard(mutex_);
    logs_.push_back(entry);
    changed_.notify_all();
}

void EventRecorder::State(TServerState state) {
    std::lock_guard guard(mutex_);
    states_.push_back(state);
    changed_.notify_all();
}

void EventRecorder::Started(const TTransferStats& stats) {
    std::lock_guard guard(mutex_);
    started_.push_back(stats);
    changed_.notify_all();
}

void EventRecorder::Ended(const TTransferStats& stats) {
    std::lock_guard guard(mutex_);
    ended_.push_back(stats);
    changed_.notify_all();
}

// The getters return copies made under the lock, which stay valid while the server goes on
// recording.
std::vector<TLogEntry> EventRecorder::Logs() const {
    std::lock_guard guard(mutex_);
    return logs_;
}

std::vector<std::string> EventRecorder::Messages() const {
    std::lock_guard guard(mutex_);
    std::vector<std::string> messages;
    for (const TLogEntry& entry : logs_)
        messages.push_back(entry.Message);
    return messages;
}

std::vector<TServerState> EventRecorder::States() const {
    std::lock_guard guard(mutex_);
    return states_;
}

std::vector<TTransferStats> EventRecorder::StartedTransfers() const {
    std::lock_guard guard(mutex_);
    return started_;
}

std::vector<TTransferStats> EventRecorder::EndedTransfers() const {
    std::lock_guard guard(mutex_);
    return ended_;
}

// wait_for calls done with the mutex held, so done reads the lists directly, as WaitForLog and
// WaitForEnded do. The result is done's last value, false on timeout.
bool EventRecorder::WaitFor(std::chrono::milliseconds timeout, const std::function<bool()>& done) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, done);
}

// Only an exact match counts; the first matching entry is returned, even one logged before the
// call.
std::optional<TLogEntry> EventRecorder::WaitForLog(std::string_view message,
                                                   std::chrono::milliseconds timeout) {
    std::optional<TLogEntry> found;
    WaitFor(timeout, [&] {
        for (const TLogEntry& entry : logs_) {
            if (entry.Message == message) {
                found = entry;
                return true;
            }
        }
        return false;
    });
    return found;
}

// Counts every ended transfer since the last Clear, not just those since the call.
bool EventRecorder::WaitForEnded(std::size_t count, std::chrono::milliseconds timeout) {
    return WaitFor(timeout, [&] { return ended_.size() >= count; });
}

// Clearing wakes no waiter; a waiter sees the empty lists at the next event or when its timeout
// ends.
void EventRecorder::Clear() {
    std::lock_guard guard(mutex_);
    logs_.clear();
    states_.clear();
    started_.clear();
    ended_.clear();
}

// unshare moves only the calling thread into a new, empty network namespace, so sockets and
// RunCommand children belong to it only when created from this thread. The current namespace is
// opened before unsharing so that the destructor can return to it, and the new namespace's
// loopback starts down, which the last step changes.
NetworkNamespace::NetworkNamespace() {
    if (::geteuid() != 0) {
        failure_ = "a network namespace needs root";
        return;
    }
    if (!HaveProgram("ip")) {
        failure_ = "the ip program (iproute2) is not installed";
        return;
    }
    original_.Reset(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
    if (!original_) {
        failure_ = std::string("cannot open this thread's network namespace: ") + std::strerror(errno);
        return;
    }
    if (::unshare(CLONE_NEWNET) != 0) {
        failure_ = std::string("cannot create a network namespace: ") + std::strerror(errno);
        return;
    }
    // entered_ is set before the loopback step, so the destructor returns the thread even when
    // that step fails.
    entered_ = true;
    // Commands run from this thread inherit its namespace.
    if (RunCommand("ip link set lo up", std::chrono::seconds(10)) != 0)
        failure_ = "cannot bring up the namespace's loopback interface";
}

// setns moves only the calling thread, so this must run on the thread that built the object.
NetworkNamespace::~NetworkNamespace() {
    if (entered_)
        ::setns(original_.Get(), CLONE_NEWNET);
}

bool NetworkNamespace::AddLoopbackAddress(const std::string& addressWithPrefix) {
    if (!entered_)
        return false;
    const bool ipv6 = addressWithPrefix.find(':') != std::string::npos;
    return RunCommand(std::string("ip ") + (ipv6 ? "-6 " : "") + "addr add " + addressWithPrefix + " dev lo",
                      std::chrono::seconds(10)) == 0;
}

} // namespace tarnvale::test
