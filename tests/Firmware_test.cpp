// Real boot firmware against the real executable: SeaBIOS with the iPXE option ROM, OVMF's UEFI PXE
// chaining to iPXE, GRUB's network image and U-Boot, each in QEMU (TCG) on a tap device.
//
// Each test moves its own process into a fresh network namespace (unshare), so the tap device, the
// server's two addresses 192.0.2.1 and 192.0.2.2, the DHCP server and every packet exist only there;
// the namespace disappears with the last process in it. Every child is started with a parent-death
// signal and stopped by its PID, so a test killed at its time-out leaves nothing running behind.
// dnsmasq serves DHCP only (no DNS, no TFTP). Packets on the tap are watched through a packet socket
// to check what the firmware asked for and from which address the server answered.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace tarnvale::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string TapName = "tvfw0";
const std::string ServerAddress = "192.0.2.1";
const std::string SecondAddress = "192.0.2.2";
const std::string UBootAddress = "192.0.2.10";

// A large file whose size is no multiple of any block size, so every transfer ends on a short block.
constexpr std::size_t LargeFileSize = 8 * 1024 * 1024 + 1234;
// Past 65535 blocks of 512 bytes: the block number rolls over during the lock-step download.
constexpr std::size_t RolloverFileSize = 33 * 1024 * 1024 + 4321;

bool IsFile(const std::string& path) {
    struct stat info{};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::uint32_t Crc32(std::string_view bytes) {
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char byte : bytes)
        crc = table[(crc ^ byte) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

std::string Hex32(std::uint32_t value) {
    char text[9];
    std::snprintf(text, sizeof text, "%08x", value);
    return text;
}

// The hash as the coreutils tool prints it, e.g. "sha256sum"; empty when it could not run.
std::string DigestOf(const std::string& tool, const std::string& path, const TempDir& scratch) {
    const std::string out = scratch.File(tool + ".out");
    if (RunCommand(tool + " " + path + " > " + out, 60s) != 0)
        return "";
    const std::string text = ReadFile(out);
    return text.substr(0, text.find(' '));
}

// Console text without terminal escapes and carriage returns, for matching and for failure messages.
std::string PlainText(const std::string& console) {
    static const std::regex escapes(R"(\x1b(\[[0-9;?=]*[A-Za-z]|[()][0-9A-Za-z]|[=>cDEHM78]))");
    std::string text = std::regex_replace(console, escapes, "");
    std::string plain;
    plain.reserve(text.size());
    for (char c : text)
        if (c != '\r' && c != '\0')
            plain += c;
    return plain;
}

std::string Tail(const std::string& text, std::size_t length = 3000) {
    return text.size() <= length ? text : "..." + text.substr(text.size() - length);
}

// A child process whose output goes to a pipe (read by the test) or to a file. It gets SIGKILL when
// the test process dies, and is stopped by its PID at the end of its scope.
class ChildProcess {
public:
    ChildProcess(const std::vector<std::string>& arguments, const std::string& outputFile = "") {
        int input[2] = {-1, -1};
        int output[2] = {-1, -1};
        if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0)
            return;
        std::vector<std::string> args = arguments;
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent)
                ::_exit(127);
            int out = output[1];
            if (!outputFile.empty())
                out = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            ::dup2(input[0], STDIN_FILENO);
            ::dup2(out, STDOUT_FILENO);
            ::dup2(out, STDERR_FILENO);
            ::execvp(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(input[0]);
        ::close(output[1]);
        input_.Reset(input[1]);
        output_.Reset(output[0]);
        ::fcntl(output_.Get(), F_SETFL, O_NONBLOCK);
    }
    ~ChildProcess() { Stop(); }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool Started() const { return pid_ > 0; }
    int OutputFd() const { return output_.Get(); }
    bool Exited() {
        if (pid_ <= 0)
            return true;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_)
            pid_ = -1;
        return pid_ <= 0;
    }

    // Appends what the pipe holds; false at its end.
    bool Drain() {
        char buffer[8192];
        for (;;) {
            const ssize_t got = ::read(output_.Get(), buffer, sizeof buffer);
            if (got > 0) {
                output.append(buffer, static_cast<std::size_t>(got));
                continue;
            }
            return got < 0 && errno == EAGAIN;
        }
    }

    void Send(const std::string& text) {
        std::size_t sent = 0;
        while (sent < text.size()) {
            const ssize_t wrote = ::write(input_.Get(), text.data() + sent, text.size() - sent);
            if (wrote <= 0)
                return;
            sent += static_cast<std::size_t>(wrote);
        }
    }

    // SIGTERM, then SIGKILL when it has not gone within two seconds.
    void Stop() {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGTERM);
        const auto end = Clock::now() + 2s;
        while (!Exited() && Clock::now() < end)
            ::usleep(10000);
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
        }
    }

    std::string output;

private:
    pid_t pid_ = -1;
    UniqueFd input_;
    UniqueFd output_;
};

// This process in a network namespace of its own with a tap device carrying the server's two
// addresses and an IPv6 prefix (announced to the guests, which then do not wait for IPv6 routers).
// The original namespace is entered again at the end of the scope.
class PrivateNetwork {
public:
    PrivateNetwork() {
        original_.Reset(::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC));
        if (!original_.Valid() || ::unshare(CLONE_NEWNET) != 0) {
            error_ = std::string("cannot create a network namespace: ") + std::strerror(errno);
            return;
        }
        entered_ = true;
        const std::string setup = "ip link set lo up && ip tuntap add dev " + TapName + " mode tap && " +
                                  "ip addr add " + ServerAddress + "/24 dev " + TapName + " && " +
                                  "ip addr add " + SecondAddress + "/24 dev " + TapName + " && " +
                                  "ip -6 addr add fd00:2::1/64 dev " + TapName + " nodad && " +
                                  "ip link set " + TapName + " up";
        if (RunCommand(setup, 20s) != 0)
            error_ = "cannot set up the tap device " + TapName + " in the namespace";
    }
    ~PrivateNetwork() {
        if (entered_)
            ::setns(original_.Get(), CLONE_NEWNET);
    }
    PrivateNetwork(const PrivateNetwork&) = delete;
    PrivateNetwork& operator=(const PrivateNetwork&) = delete;

    const std::string& Error() const { return error_; }

private:
    UniqueFd original_;
    bool entered_ = false;
    std::string error_;
};

// One UDP datagram seen on the tap, with the TFTP bytes it carries.
struct WirePacket {
    std::string From;
    std::string To;
    std::uint16_t FromPort = 0;
    std::uint16_t ToPort = 0;
    std::string Payload;

    std::uint16_t Opcode() const {
        return Payload.size() < 2 ? 0 : static_cast<std::uint16_t>((std::uint8_t(Payload[0]) << 8) | std::uint8_t(Payload[1]));
    }
    // The NUL-terminated strings after the opcode: a request's name, mode and options, or an OACK's.
    std::vector<std::string> Strings() const {
        std::vector<std::string> strings;
        std::string current;
        for (std::size_t i = 2; i < Payload.size(); ++i) {
            if (Payload[i] == '\0') {
                strings.push_back(current);
                current.clear();
            } else {
                current += Payload[i];
            }
        }
        return strings;
    }
    std::string Filename() const {
        const auto strings = Strings();
        return strings.empty() ? "" : strings[0];
    }
    // A request's options (after name and mode), names in lower case.
    std::map<std::string, std::string> RequestOptions() const {
        std::map<std::string, std::string> options;
        const auto strings = Strings();
        for (std::size_t i = 2; i + 1 < strings.size(); i += 2) {
            std::string name = strings[i];
            for (char& c : name)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            options[name] = strings[i + 1];
        }
        return options;
    }
    std::string Describe() const {
        std::string text = From + ":" + std::to_string(FromPort) + " > " + To + ":" + std::to_string(ToPort) +
                           " op " + std::to_string(Opcode());
        if (Opcode() == 3 && Payload.size() >= 4) {
            text += " block " + std::to_string((std::uint8_t(Payload[2]) << 8) | std::uint8_t(Payload[3]));
            return text;
        }
        for (const auto& s : Strings())
            text += " " + s;
        return text.substr(0, 200);
    }
};

// Records the TFTP requests on the tap and the server's first answers (OACK, ERROR and DATA block 1),
// which is where a reply from the wrong address shows. A socket filter keeps the bulk of the data
// and the acknowledgements out, so the socket's buffer never overflows.
class WireWatch {
public:
    WireWatch() {
        // Bound to every protocol: only such sockets also see what the host sends out of the tap.
        fd_.Reset(::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, htons(ETH_P_ALL)));
        if (!fd_.Valid())
            return;
        static sock_filter code[] = {
            BPF_STMT(BPF_LD | BPF_H | BPF_ABS, static_cast<std::uint32_t>(SKF_AD_OFF + SKF_AD_PROTOCOL)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ETH_P_IP, 0, 14),
            BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 9), // IPv4 protocol
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_UDP, 0, 12),
            BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 6), // fragment offset: only first fragments
            BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x1fff, 10, 0),
            BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0), // header length
            BPF_STMT(BPF_LD | BPF_H | BPF_IND, 2),  // destination port
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 69, 6, 0),
            BPF_STMT(BPF_LD | BPF_H | BPF_IND, 8), // TFTP opcode
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 6, 4, 0),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 5, 3, 0),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 3, 0, 3),
            BPF_STMT(BPF_LD | BPF_H | BPF_IND, 10), // DATA block
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 1, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, 0xffff),
            BPF_STMT(BPF_RET | BPF_K, 0),
        };
        sock_fprog program{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
        sockaddr_ll address{};
        address.sll_family = AF_PACKET;
        address.sll_protocol = htons(ETH_P_ALL);
        address.sll_ifindex = static_cast<int>(::if_nametoindex(TapName.c_str()));
        if (::setsockopt(fd_.Get(), SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) != 0 ||
            ::bind(fd_.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            fd_.Reset();
    }

    bool Valid() const { return fd_.Valid(); }
    int Fd() const { return fd_.Get(); }
    const std::vector<WirePacket>& Packets() const { return packets_; }

    void Drain() {
        char buffer[70000];
        for (;;) {
            const ssize_t got = ::recv(fd_.Get(), buffer, sizeof buffer, 0);
            if (got <= 0)
                return;
            const std::string_view ip(buffer, static_cast<std::size_t>(got));
            const std::size_t header = (std::uint8_t(ip[0]) & 0x0f) * 4u;
            if (ip.size() < header + 8)
                continue;
            WirePacket packet;
            char text[INET_ADDRSTRLEN];
            packet.From = ::inet_ntop(AF_INET, ip.data() + 12, text, sizeof text);
            packet.To = ::inet_ntop(AF_INET, ip.data() + 16, text, sizeof text);
            packet.FromPort = static_cast<std::uint16_t>((std::uint8_t(ip[header]) << 8) | std::uint8_t(ip[header + 1]));
            packet.ToPort = static_cast<std::uint16_t>((std::uint8_t(ip[header + 2]) << 8) | std::uint8_t(ip[header + 3]));
            packet.Payload = std::string(ip.substr(header + 8));
            packets_.push_back(std::move(packet));
        }
    }

    std::vector<WirePacket> Requests() const {
        std::vector<WirePacket> requests;
        for (const auto& p : packets_)
            if (p.ToPort == 69 && p.Opcode() == 1)
                requests.push_back(p);
        return requests;
    }
    // Packets the server sent: everything captured that does not go to port 69 and is no request.
    std::vector<WirePacket> Answers() const {
        std::vector<WirePacket> answers;
        for (const auto& p : packets_)
            if (p.ToPort != 69 && (p.From == ServerAddress || p.From == SecondAddress))
                answers.push_back(p);
        return answers;
    }
    std::string Describe() const {
        std::string text;
        for (const auto& p : packets_)
            text += p.Describe() + "\n";
        return Tail(text, 4000);
    }

private:
    UniqueFd fd_;
    std::vector<WirePacket> packets_;
};

struct Listener {
    bool BindAll = true;
    std::string Address; // when not BindAll
};

// The firmware's whole world: namespace, server, DHCP, packet watch and the QEMU serial console.
class FirmwareTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = scratch_.File("root");
        ::mkdir(root_.c_str(), 0755);
    }

    void TearDown() override {
        qemu_.reset();
        dhcp_.reset();
        server_.reset();
        watch_.reset();
        network_.reset();
    }

    // Tried in a child, which leaves this process where it is.
    static bool CanCreateNetworkNamespace() {
        const pid_t child = ::fork();
        if (child == 0)
            ::_exit(::unshare(CLONE_NEWNET) == 0 ? 0 : 1);
        int status = 0;
        return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    // Empty when the machine can run these tests; else why not.
    static std::string MissingCapability(const std::vector<std::string>& programs,
                                         const std::vector<std::string>& files) {
        if (::geteuid() != 0)
            return "needs root (network namespace and tap device)";
        if (::access("/dev/net/tun", R_OK | W_OK) != 0)
            return "/dev/net/tun is not available";
        if (!CanCreateNetworkNamespace())
            return "network namespaces are not available here";
        for (const auto& program : std::vector<std::string>{"ip", "dnsmasq"})
            if (!HaveProgram(program))
                return program + " is not installed (iproute2, dnsmasq-base)";
        for (const auto& program : programs)
            if (!HaveProgram(program))
                return program + " is not installed";
        for (const auto& file : files)
            if (!IsFile(file))
                return file + " is missing (install the firmware package that ships it)";
        return "";
    }

    // Namespace, packet watch and server; an empty text when all of them run.
    std::string StartNetwork(const Listener& listener) {
        network_ = std::make_unique<PrivateNetwork>();
        if (!network_->Error().empty())
            return network_->Error();
        watch_ = std::make_unique<WireWatch>();
        if (!watch_->Valid())
            return "cannot open a packet socket on " + TapName;
        // English whatever the machine's locale: the test waits for the server's ready line.
        std::string general = "[General]\nLanguage=English\nRootDirectory=" + root_ + "\nPort=69\n";
        general += listener.BindAll ? "BindAll=1\n" : "BindAll=0\nBindAddresses=" + listener.Address + "\n";
        const std::string ini = scratch_.File("server.ini");
        WriteFile(ini, general + "[Transfers]\nMaxWindowSize=8\n");
        serverLog_ = scratch_.File("server.log");
        server_ = std::make_unique<ChildProcess>(std::vector<std::string>{ExecutablePath(), ini}, serverLog_);
        if (WaitForFileText(serverLog_, "Press Ctrl+C to stop the server", *server_))
            return "";
        return "the server did not start:\n" + ReadFile(serverLog_);
    }

    // DHCP only (port=0 turns DNS off; TFTP is never enabled). Clients that say they are iPXE get
    // the iPXE boot file; the others the first-stage one.
    bool StartDhcp(const std::string& nextServer, const std::string& bootFile, const std::string& ipxeBootFile = "") {
        dhcpLog_ = scratch_.File("dnsmasq.log");
        std::vector<std::string> args = {"dnsmasq",
                                         "--keep-in-foreground",
                                         "--conf-file=/dev/null",
                                         "--port=0",
                                         "--interface=" + TapName,
                                         "--bind-interfaces",
                                         "--leasefile-ro",
                                         "--no-hosts",
                                         "--no-resolv",
                                         "--pid-file=" + scratch_.File("dnsmasq.pid"),
                                         "--log-facility=-",
                                         "--dhcp-range=192.0.2.100,192.0.2.150,255.255.255.0,1h",
                                         "--enable-ra",
                                         "--dhcp-range=fd00:2::,ra-only",
                                         "--dhcp-boot=" + bootFile + ",," + nextServer};
        if (!ipxeBootFile.empty()) {
            args.push_back("--dhcp-userclass=set:ipxe,iPXE");
            args.push_back("--dhcp-boot=tag:ipxe," + ipxeBootFile + ",," + nextServer);
        }
        dhcp_ = std::make_unique<ChildProcess>(args, dhcpLog_);
        return WaitForFileText(dhcpLog_, "DHCP, IP range", *dhcp_);
    }

    // Until the child wrote the text to its output file, exited, or ten seconds passed.
    static bool WaitForFileText(const std::string& path, const std::string& text, ChildProcess& child) {
        const auto end = Clock::now() + 10s;
        while (Clock::now() < end) {
            if (ReadFile(path).find(text) != std::string::npos)
                return true;
            if (child.Exited())
                return false;
            ::usleep(20000);
        }
        return false;
    }

    void StartQemu(std::vector<std::string> arguments) {
        const std::vector<std::string> common = {
            "-accel", "tcg", "-display", "none", "-monitor", "none", "-nodefaults", "-serial", "stdio",
            "-no-reboot", "-netdev", "tap,id=n0,ifname=" + TapName + ",script=no,downscript=no"};
        arguments.insert(arguments.begin() + 1, common.begin(), common.end());
        qemu_ = std::make_unique<ChildProcess>(arguments);
        consoleStart_ = 0;
    }

    // Reads the console (and the wire) until the text appears after the last match or the time is
    // up; the console's position moves past the text. A firmware that has given up says so, and
    // waiting on would only run into the time-out.
    bool WaitFor(const std::string& text, std::chrono::seconds timeout) {
        static const std::vector<std::string> failures = {
            "PXE-E",       "TV-FETCH-FAILED", "grub rescue>", "No bootable device", "No more network devices",
            "Retry count exceeded", "TFTP error", "Could not boot"};
        const auto end = Clock::now() + timeout;
        for (;;) {
            const bool open = qemu_->Drain();
            watch_->Drain();
            const auto found = qemu_->output.find(text, consoleStart_);
            if (found != std::string::npos) {
                consoleStart_ = found + text.size();
                return true;
            }
            for (const auto& failure : failures)
                if (qemu_->output.find(failure, consoleStart_) != std::string::npos)
                    return false;
            if (!open || Clock::now() >= end)
                return false;
            pollfd fds[] = {{qemu_->OutputFd(), POLLIN, 0}, {watch_->Fd(), POLLIN, 0}};
            ::poll(fds, 2, 100);
        }
    }

    // The console text between the previous match and the latest one.
    std::string ConsoleSince(std::size_t from) const {
        return PlainText(qemu_->output.substr(from, consoleStart_ - from));
    }

    std::string Diagnostics() const {
        std::string text = "\n--- console (tail):\n" + (qemu_ ? Tail(PlainText(qemu_->output)) : "");
        text += "\n--- server (tail):\n" + Tail(serverLog_.empty() ? "" : ReadFile(serverLog_), 2500);
        text += "\n--- packets:\n" + (watch_ ? watch_->Describe() : "");
        if (!dhcpLog_.empty())
            text += "\n--- dnsmasq (tail):\n" + Tail(ReadFile(dhcpLog_), 1000);
        return text;
    }

    std::string MakeFile(const std::string& name, std::size_t size, std::uint32_t seed) {
        const std::string content = RandomBytes(size, seed);
        WriteFile(root_ + "/" + name, content);
        return content;
    }

    // Every answer of the server left from the address its client asked.
    void ExpectAnswersFrom(const std::string& address) {
        const auto answers = watch_->Answers();
        ASSERT_FALSE(answers.empty()) << Diagnostics();
        for (const auto& answer : answers)
            EXPECT_EQ(answer.From, address) << answer.Describe();
    }

    // A boot that worked leaves no error in the server's log: neither the firmware's size probe,
    // which it ends after the OACK, nor its re-sent requests count as failed transfers.
    void ExpectNoServerErrors() {
        std::istringstream lines(ReadFile(serverLog_));
        for (std::string line; std::getline(lines, line);)
            EXPECT_EQ(line.find("] ERR  "), std::string::npos) << line;
    }

    TempDir scratch_;
    std::string root_;
    std::string serverLog_;
    std::string dhcpLog_;
    std::unique_ptr<PrivateNetwork> network_;
    std::unique_ptr<WireWatch> watch_;
    std::unique_ptr<ChildProcess> server_;
    std::unique_ptr<ChildProcess> dhcp_;
    std::unique_ptr<ChildProcess> qemu_;
    std::size_t consoleStart_ = 0;
};

const std::string OvmfCode = "/usr/share/OVMF/OVMF_CODE_4M.fd";
const std::string OvmfVars = "/usr/share/OVMF/OVMF_VARS_4M.fd";
const std::string IpxeEfi = "/usr/lib/ipxe/ipxe.efi";
const std::string IpxeRom = "/usr/lib/ipxe/qemu/efi-virtio.rom";
const std::string GrubModules = "/usr/lib/grub/x86_64-efi";
const std::string UBootArm = "/usr/lib/u-boot/qemu_arm/u-boot.bin";

// An iPXE script that fetches a file and reports its size, between markers the test waits for.
std::string IpxeFetchScript(const std::string& file) {
    return "#!ipxe\n"
           "echo TV-FETCH-BEGIN\n"
           "imgfetch tftp://${next-server}/" + file + " || goto failed\n"
           "imgstat\n"
           "echo TV-FETCH-DONE\n"
           "exit\n"
           ":failed\n"
           "echo TV-FETCH-FAILED\n";
}

// The size iPXE's imgstat reports for the image, or -1.
long long IpxeReportedSize(const std::string& console, const std::string& image) {
    const std::regex line(image + R"( : (\d+) bytes)");
    std::smatch match;
    return std::regex_search(console, match, line) ? std::stoll(match[1]) : -1;
}

std::vector<std::string> OvmfMachine(const std::string& varsCopy) {
    return {"qemu-system-x86_64", "-machine", "q35,graphics=off", "-m", "512",
            "-drive", "if=pflash,format=raw,readonly=on,file=" + OvmfCode,
            "-drive", "if=pflash,format=raw,file=" + varsCopy,
            // No option ROM: the firmware's own network stack does the UEFI PXE boot.
            "-device", "virtio-net-pci,netdev=n0,romfile=", "-boot", "n"};
}

TEST_F(FirmwareTest, SeaBiosWithTheIpxeRomBootsAScriptThatFetchesALargeFile) {
    if (const auto missing = MissingCapability({"qemu-system-x86_64"}, {IpxeRom}); !missing.empty())
        GTEST_SKIP() << missing;
    MakeFile("large.bin", LargeFileSize, 11);
    WriteFile(root_ + "/bios.ipxe", IpxeFetchScript("large.bin"));
    ASSERT_EQ(StartNetwork({}), "");
    ASSERT_TRUE(StartDhcp(ServerAddress, "bios.ipxe")) << Diagnostics();
    // graphics=off makes SeaBIOS copy the text screen, and with it iPXE's, to the serial port.
    // The NIC's default option ROM is the iPXE one that ipxe-qemu installs.
    StartQemu({"qemu-system-x86_64", "-machine", "pc,graphics=off", "-m", "256", "-device",
               "virtio-net-pci,netdev=n0", "-boot", "n"});

    ASSERT_TRUE(WaitFor("TV-FETCH-BEGIN", 120s)) << "iPXE did not run the DHCP boot file" << Diagnostics();
    const std::size_t begin = consoleStart_;
    ASSERT_TRUE(WaitFor("TV-FETCH-DONE", 120s)) << "iPXE did not fetch the file" << Diagnostics();
    EXPECT_EQ(IpxeReportedSize(ConsoleSince(begin), "large.bin"), static_cast<long long>(LargeFileSize))
        << Diagnostics();
    ExpectAnswersFrom(ServerAddress);
    ExpectNoServerErrors();
}

TEST_F(FirmwareTest, UefiPxeFromTheSecondAddressChainsToIpxeWithTheListenerOnTheWildcard) {
    if (const auto missing = MissingCapability({"qemu-system-x86_64"}, {OvmfCode, OvmfVars, IpxeEfi});
        !missing.empty())
        GTEST_SKIP() << missing;
    MakeFile("large.bin", LargeFileSize, 12);
    WriteFile(root_ + "/ipxe.efi", ReadFile(IpxeEfi));
    WriteFile(root_ + "/uefi.ipxe", IpxeFetchScript("large.bin"));
    WriteFile(scratch_.File("vars.fd"), ReadFile(OvmfVars));
    ASSERT_EQ(StartNetwork({}), "");
    ASSERT_TRUE(StartDhcp(SecondAddress, "ipxe.efi", "uefi.ipxe")) << Diagnostics();
    StartQemu(OvmfMachine(scratch_.File("vars.fd")));

    ASSERT_TRUE(WaitFor("TV-FETCH-BEGIN", 150s)) << "UEFI PXE did not boot ipxe.efi into its script"
                                                  << Diagnostics();
    const std::size_t begin = consoleStart_;
    ASSERT_TRUE(WaitFor("TV-FETCH-DONE", 120s)) << "iPXE did not fetch the file" << Diagnostics();
    EXPECT_EQ(IpxeReportedSize(ConsoleSince(begin), "large.bin"), static_cast<long long>(LargeFileSize))
        << Diagnostics();

    // The firmware asks for ipxe.efi twice, first for its size (which it ends after the OACK), then
    // for the download, each time with its block and window sizes.
    int probes = 0;
    int windowed = 0;
    for (const auto& request : watch_->Requests()) {
        EXPECT_EQ(request.To, SecondAddress) << request.Describe();
        if (request.Filename() != "ipxe.efi")
            continue;
        const auto options = request.RequestOptions();
        probes += options.count("tsize") ? 1 : 0;
        windowed += options.count("blksize") && options.at("blksize") == "1468" && options.count("windowsize") &&
                    options.at("windowsize") == "4";
    }
    EXPECT_GE(probes, 1) << "no size probe for ipxe.efi" << Diagnostics();
    EXPECT_GE(windowed, 2) << "ipxe.efi not asked for with blksize 1468 and windowsize 4" << Diagnostics();
    ExpectAnswersFrom(SecondAddress);
    ExpectNoServerErrors();
}

TEST_F(FirmwareTest, GrubNetworkImageLoadsItsModulesAndHashesALargeFileFromTheSecondAddressAlone) {
    if (const auto missing =
            MissingCapability({"qemu-system-x86_64", "grub-mknetdir", "sha256sum"},
                              {OvmfCode, OvmfVars, GrubModules + "/normal.mod"});
        !missing.empty())
        GTEST_SKIP() << missing;
    MakeFile("large.bin", LargeFileSize, 13);
    const std::string expected = DigestOf("sha256sum", root_ + "/large.bin", scratch_);
    ASSERT_EQ(expected.size(), 64u);
    ASSERT_EQ(RunCommand("grub-mknetdir --net-directory=" + root_ + " --subdir=grub -d " + GrubModules +
                             " > " + scratch_.File("mknetdir.log") + " 2>&1",
                         120s),
              0)
        << ReadFile(scratch_.File("mknetdir.log"));
    // GRUB's own TFTP client loads this, and every module it needs, from $prefix on the server.
    WriteFile(root_ + "/grub/grub.cfg", "echo TV-GRUB-BEGIN\n"
                                        "sha256sum ($root)/large.bin\n"
                                        "echo TV-GRUB-DONE\n"
                                        "halt\n");
    WriteFile(scratch_.File("vars.fd"), ReadFile(OvmfVars));
    ASSERT_EQ(StartNetwork({false, SecondAddress}), "");
    ASSERT_TRUE(StartDhcp(SecondAddress, "grub/x86_64-efi/core.efi")) << Diagnostics();
    StartQemu(OvmfMachine(scratch_.File("vars.fd")));

    ASSERT_TRUE(WaitFor("TV-GRUB-BEGIN", 150s)) << "GRUB did not load its modules and grub.cfg"
                                                 << Diagnostics();
    const std::size_t begin = consoleStart_;
    ASSERT_TRUE(WaitFor("TV-GRUB-DONE", 120s)) << "GRUB did not hash the file" << Diagnostics();
    EXPECT_NE(ConsoleSince(begin).find(expected), std::string::npos)
        << "GRUB's sha256 differs from the file's " << expected << Diagnostics();
    for (const auto& request : watch_->Requests())
        EXPECT_EQ(request.To, SecondAddress) << request.Describe();
    ExpectAnswersFrom(SecondAddress);
    ExpectNoServerErrors();
}

TEST_F(FirmwareTest, UBootDownloadsAtEachBlockSizeAndWindowWithMatchingCrc) {
    if (const auto missing = MissingCapability({"qemu-system-arm"}, {UBootArm}); !missing.empty())
        GTEST_SKIP() << missing;
    const std::string content = MakeFile("rollover.bin", RolloverFileSize, 14);
    const std::string expected = Hex32(Crc32(content));
    ASSERT_EQ(StartNetwork({}), "");
    StartQemu({"qemu-system-arm", "-machine", "virt", "-m", "256", "-bios", UBootArm, "-device",
               "virtio-net-pci,netdev=n0"});
    ASSERT_TRUE(WaitFor("Hit any key to stop autoboot", 60s)) << Diagnostics();
    qemu_->Send("\n");

    int step = 0;
    // Each command ends with a marker of its own: U-Boot's prompt "=> " also occurs in its output.
    auto run = [&](const std::string& command) {
        const std::string marker = "TV-STEP-" + std::to_string(++step);
        const std::size_t from = consoleStart_;
        qemu_->Send(command + "; echo " + marker.substr(0, 3) + "''" + marker.substr(3) + "\n");
        const bool done = WaitFor(marker, 90s);
        return std::make_pair(done, ConsoleSince(from));
    };
    auto [configured, ignored] = run("setenv ipaddr " + UBootAddress + "; setenv netmask 255.255.255.0");
    ASSERT_TRUE(configured) << Diagnostics();

    struct Case {
        std::string label;
        std::string server;
        std::string settings;
        std::string blockSize; // what the request must carry; empty: no blksize option
        std::string window;
    };
    const Case cases[] = {
        {"default block size", ServerAddress, "", "", ""},
        {"blksize 512", ServerAddress, "setenv tftpblocksize 512", "512", ""},
        {"blksize 1468, windowsize 8", ServerAddress, "setenv tftpblocksize 1468; setenv tftpwindowsize 8", "1468",
         "8"},
        {"second address, blksize 1468", SecondAddress, "setenv tftpblocksize 1468; setenv tftpwindowsize 1",
         "1468", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::size_t requestsBefore = watch_->Requests().size();
        auto [set, settingsOutput] =
            run("setenv serverip " + c.server + (c.settings.empty() ? "" : "; " + c.settings));
        ASSERT_TRUE(set) << Diagnostics();
        auto [loaded, loadOutput] = run("tftpboot ${loadaddr} rollover.bin");
        ASSERT_TRUE(loaded) << Diagnostics();
        EXPECT_NE(loadOutput.find("Bytes transferred = " + std::to_string(RolloverFileSize)), std::string::npos)
            << loadOutput << Diagnostics();
        auto [summed, crcOutput] = run("crc32 ${loadaddr} ${filesize}");
        ASSERT_TRUE(summed) << Diagnostics();
        EXPECT_NE(crcOutput.find("==> " + expected), std::string::npos)
            << "expected CRC32 " << expected << ", console: " << crcOutput;

        const auto requests = watch_->Requests();
        ASSERT_GT(requests.size(), requestsBefore) << Diagnostics();
        const auto& request = requests.back();
        EXPECT_EQ(request.To, c.server);
        const auto options = request.RequestOptions();
        if (!c.blockSize.empty()) {
            EXPECT_EQ(options.count("blksize") ? options.at("blksize") : "", c.blockSize) << request.Describe();
        }
        if (!c.window.empty()) {
            EXPECT_EQ(options.count("windowsize") ? options.at("windowsize") : "", c.window) << request.Describe();
        }
        for (const auto& answer : watch_->Answers()) {
            if (answer.To == UBootAddress && answer.ToPort == request.FromPort) {
                EXPECT_EQ(answer.From, c.server) << answer.Describe();
            }
        }
    }
    ExpectNoServerErrors();
}

} // namespace
} // namespace tarnvale::test
