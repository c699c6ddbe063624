#pragma once
// Helpers shared by the loopback and whole-program tests: temporary directories, a scripted TFTP
// client on a raw UDP socket, free ports, and a child process running the real executable.

#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/Types.h"
#include "common/base/UniqueFd.h"

namespace tarnvale::test {

// A fresh directory under /tmp, removed with everything in it at the end of its scope.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return path_; }
    std::string File(std::string_view name) const { return path_ + "/" + std::string(name); }

private:
    std::string path_;
};

std::string ReadFile(const std::string& path);
// The lines of a text, without their line ends.
std::vector<std::string> Lines(const std::string& text);

using Environment = std::map<std::string, std::string>;
// The language must come from the configuration or from what a test sets, never from the machine.
Environment NeutralEnvironment(const Environment& overrides = {});
void WriteFile(const std::string& path, std::string_view content);
bool FileExists(const std::string& path);
std::vector<std::string> ListDirectory(const std::string& path);
// Deterministic pseudo-random bytes.
std::string RandomBytes(std::size_t size, std::uint32_t seed = 1);

// A UDP port that is free on 127.0.0.1 and ::1 at the moment of the call.
std::uint16_t FreeUdpPort();
// The socket address of an IPv4 or IPv6 address text and a port.
sockaddr_storage SocketAddress(const std::string& address, std::uint16_t port, socklen_t& length);
// Binds a UDP socket to the address and port, as another program holding the port would.
UniqueFd OccupyPort(const std::string& address, std::uint16_t port);

// Builders for the packets a client sends.
std::string Request(std::uint16_t opcode, std::string_view name, std::string_view mode = "octet",
                    const std::vector<std::pair<std::string, std::string>>& options = {});
std::string Ack(std::uint16_t block);
std::string Data(std::uint16_t block, std::string_view payload);
std::string Error(std::uint16_t code, std::string_view message);

struct Datagram {
    std::string Bytes;
    std::uint16_t Port = 0; // the sender's port
    std::string Address;    // the sender's address

    std::uint16_t Opcode() const;
    std::uint16_t Block() const; // DATA/ACK block or ERROR code
    std::string_view Payload() const;
    std::string ErrorText() const;
    std::map<std::string, std::string> Options() const; // OACK pairs

    // The datagram's bytes with its sender, as recvfrom reported them.
    static Datagram From(const char* bytes, std::size_t length, const sockaddr_storage& sender);
};

// Sanitizers slow the server and the tests' clients down several times over; the short time-outs
// and waits of the transfer tests stretch by this factor there, so that the same cases hold.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
inline constexpr int SanitizerSlowdown = 5;
#else
inline constexpr int SanitizerSlowdown = 1;
#endif

// A scripted client: one UDP socket bound to an ephemeral port of the given local address.
class UdpClient {
public:
    explicit UdpClient(const std::string& localAddress = "127.0.0.1");
    std::uint16_t Port() const { return port_; }
    int Handle() const { return fd_.Get(); }
    void SendTo(std::uint16_t port, std::string_view bytes, const std::string& address = "");
    std::optional<Datagram> Receive(std::chrono::milliseconds timeout);
    // Receives until a datagram passes the filter or the time is up.
    template <typename Filter>
    std::optional<Datagram> ReceiveUntil(std::chrono::milliseconds timeout, Filter filter) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return std::nullopt;
            auto datagram = Receive(left);
            if (!datagram)
                return std::nullopt;
            if (filter(*datagram))
                return datagram;
        }
    }

    // Downloads with lock-step acknowledgements; returns the bytes, or nullopt on an error packet.
    struct Download {
        bool Ok = false;
        std::string Content;
        std::map<std::string, std::string> Options;
        Datagram LastPacket;
    };
    Download Get(std::uint16_t serverPort, const std::string& name,
                 const std::vector<std::pair<std::string, std::string>>& options = {},
                 std::chrono::milliseconds timeout = std::chrono::seconds(5));

private:
    UniqueFd fd_;
    bool ipv6_ = false;
    std::string address_;
    std::uint16_t port_ = 0;
    std::vector<char> buffer_;
};

// Where a started program's standard output and error go.
enum class ProcessOutput {
    File,       // a file that Output() reads
    Closed,     // descriptors 1 and 2 closed, as a careless service wrapper leaves them
    UnreadPipe, // a one-page pipe that nobody reads: the program's writes fill it and then stall
};

struct ProcessOptions {
    ProcessOutput Output = ProcessOutput::File;
    // Sets JOURNAL_STREAM to the output file's device and inode, as systemd does for a service
    // whose output goes to the journal.
    bool OutputIsJournal = false;
    // Non-zero: the program's soft and hard RLIMIT_NOFILE.
    std::uint64_t OpenFileLimit = 0;
    std::vector<std::string> Launcher = {};
};

// The real executable, started with arguments and environment, its output captured to a file. A
// launcher (such as setpriv and its options, with the launcher's full path first) runs it when given;
// it must exec the executable in its own process.
class ServerProcess {
public:
    ServerProcess(const std::vector<std::string>& arguments,
                  const std::map<std::string, std::string>& environment = {}, ProcessOptions options = {});
    ~ServerProcess(); // kills a process still running
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    pid_t Pid() const { return pid_; }
    void Signal(int signal);
    // Waits for the exit status; nullopt when it did not end in time.
    std::optional<int> WaitForExit(std::chrono::milliseconds timeout);
    std::string Output() const;
    // The reading end of an UnreadPipe output (never read by the process itself); -1 otherwise.
    int OutputPipe() const { return pipe_.Get(); }
    // Waits until the output contains the text.
    bool WaitForOutput(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(5));

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    TempDir outputDir_;
    std::string outputPath_;
    UniqueFd pipe_;
};

// Writes an INI file from sections of "key=value" lines.
std::string WriteIni(const TempDir& dir, const std::string& name,
                     const std::vector<std::pair<std::string, std::vector<std::string>>>& sections);

// Runs a shell command with a time limit; returns its exit status (-1 on time-out).
int RunCommand(const std::string& command, std::chrono::seconds timeout = std::chrono::seconds(60));
bool HaveProgram(const std::string& name);

std::string ExecutablePath();

// Collects the events of a server or a connection pool, which arrive on the listener and transfer
// threads, and lets a test wait for them.
class EventRecorder {
public:
    void Log(const TLogEntry& entry);
    void State(TServerState state);
    void Started(const TTransferStats& stats);
    void Ended(const TTransferStats& stats);

    std::vector<TLogEntry> Logs() const;
    std::vector<std::string> Messages() const;
    std::vector<TServerState> States() const;
    std::vector<TTransferStats> StartedTransfers() const;
    std::vector<TTransferStats> EndedTransfers() const;
    // The first entry whose message equals the text, waiting for it up to the time-out.
    std::optional<TLogEntry> WaitForLog(std::string_view message, std::chrono::milliseconds timeout);
    bool WaitForEnded(std::size_t count, std::chrono::milliseconds timeout);
    void Clear();

private:
    bool WaitFor(std::chrono::milliseconds timeout, const std::function<bool()>& done);

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<TLogEntry> logs_;
    std::vector<TServerState> states_;
    std::vector<TTransferStats> started_;
    std::vector<TTransferStats> ended_;
};

// Runs the calling thread in a network namespace of its own, with its loopback interface up, until
// the end of the scope. Sockets made, threads and processes started meanwhile stay in it; the
// namespace disappears with the last of them, so nothing is left behind on any path. Needs root.
class NetworkNamespace {
public:
    NetworkNamespace();
    ~NetworkNamespace(); // the thread returns to the namespace it came from
    NetworkNamespace(const NetworkNamespace&) = delete;
    NetworkNamespace& operator=(const NetworkNamespace&) = delete;

    // Empty when the thread is in the new namespace; otherwise why it is not.
    const std::string& Failure() const { return failure_; }
    // Adds an address to the namespace's loopback interface ("fd00::2/128").
    bool AddLoopbackAddress(const std::string& addressWithPrefix);

private:
    UniqueFd original_;
    bool entered_ = false;
    std::string failure_;
};

} // namespace tarnvale::test
