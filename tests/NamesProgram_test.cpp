// The program with remap rules, case-insensitive names and client directories, driven by real TFTP
// clients over loopback.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace tarnvale::test {
namespace {

using namespace std::chrono_literals;
using Sections = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Fixture that runs the real program with a temporary root directory, a rules file path and a free
// UDP port, shared by Config, Serve and RunClient.
class NamesProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = dir_.File("root");
        ::mkdir(root_.c_str(), 0755);
        // Only the path is fixed here; each test writes the file itself, and one deletes it to
        // test a missing file.
        rules_ = dir_.File("tftp.map");
        port_ = FreeUdpPort();
    }

    // Writes server.ini with the root and port under [General] and the given lines under [Names],
    // and returns its path for the program's argument list.
    std::string Config(const std::vector<std::string>& names) {
        return WriteIni(dir_, "server.ini",
                        Sections{{"General", {"RootDirectory=" + root_, "Port=" + std::to_string(port_)}},
                                 {"Names", names}});
    }

    // Waits for the line printed when startup is done; the EXPECT does not stop the test, so a
    // failed start shows up later as failing clients.
    std::unique_ptr<ServerProcess> Serve(const std::string& config) {
        auto process = std::make_unique<ServerProcess>(std::vector<std::string>{config}, NeutralEnvironment());
        EXPECT_TRUE(process->WaitForOutput("Press Ctrl+C to stop the server")) << process->Output();
        return process;
    }

    // Runs a client command line with {port}, {local} filled in; true when it succeeded.
    bool RunClient(std::string command, const std::string& local) {
        // Every occurrence of each placeholder is replaced, because the inner loop runs until find
        // fails.
        const std::map<std::string, std::string> values = {{"{port}", std::to_string(port_)}, {"{local}", local}};
        for (const auto& [key, value] : values)
            for (std::size_t at; (at = command.find(key)) != std::string::npos;)
                command.replace(at, key.size(), value);
        // client.txt is overwritten on each call, so a failure message shows only this command's
        // output.
        const int status = RunCommand(command + " >" + dir_.File("client.txt") + " 2>&1", 20s);
        EXPECT_EQ(status, 0) << command << "\n" << ReadFile(dir_.File("client.txt"));
        return status == 0;
    }

    // The program must exit with status 0 within 5 seconds of SIGTERM.
    void Stop(ServerProcess& process) {
        process.Signal(SIGTERM);
        EXPECT_EQ(process.WaitForExit(5s), std::optional<int>(0)) << process.Output();
    }

    TempDir dir_;
    std::string root_;
    std::string rules_;
    std::uint16_t port_ = 0;
};

TEST_F(NamesProgramTest, RealClientsGetWhatTheirNamesMean) {
    ::mkdir((root_ + "/Boot").c_str(), 0755);
    ::mkdir((root_ + "/--1").c_str(), 0755);
    const std::string bcd = RandomBytes(9000, 7);
    WriteFile(root_ + "/Boot/BCD", bcd);
    WriteFile(root_ + "/--1/host.cfg", "for ::1");
    WriteFile(root_ + "/host.cfg", "for everyone");
    // Three rules, the comment line not counted: rg turns every backslash into a slash, r drops a
    // leading /tftpboot/, and a ^private makes clients get Access denied for names starting with
    // private.
    WriteFile(rules_, "# Windows boot loaders ask with backslashes\n"
                      "rg \\\\ /\n"
                      "r ^/tftpboot/(.*) \\1\n"
                      "a ^private\n");
    auto process = Serve(Config({"RemapFile=" + rules_, "CaseInsensitive=1", "ClientDirectories=1"}));
    EXPECT_TRUE(process->WaitForOutput("Remap rules loaded from " + rules_ + ": 3 rules")) << process->Output();

    struct Case {
        const char* Program;
        const char* Command;
        std::string Expected;
        const char* Line; // the console's start line
    };
    // The first command reaches atftp as \Boot\bcd; the rules make it /Boot/bcd, and
    // case-insensitive matching finds Boot/BCD. The console shows "(served ...)" only when the
    // served path differs from the requested name.
    const Case cases[] = {
        {"atftp", "atftp -g -r \"\\\\Boot\\\\bcd\" -l {local} 127.0.0.1 {port}", bcd,
         "127.0.0.1 GET \\Boot\\bcd (served Boot/BCD) started"},
        {"tftp", "tftp 127.0.0.1 {port} -m binary -c get /tftpboot/BOOT/bcd {local}", bcd,
         "127.0.0.1 GET /tftpboot/BOOT/bcd (served Boot/BCD) started"},
        {"curl", "curl -g -s -S -o {local} tftp://[::1]:{port}/HOST.CFG", "for ::1",
         "::1 GET HOST.CFG (served --1/host.cfg) started"},
        {"curl", "curl -g -s -S -o {local} tftp://127.0.0.1:{port}/host.cfg", "for everyone",
         "127.0.0.1 GET host.cfg started"},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Command);
        // A case whose client program is not installed is skipped; index only advances for cases
        // that run.
        if (!HaveProgram(c.Program))
            continue;
        const std::string local = dir_.File("received" + std::to_string(index++));
        if (RunClient(c.Command, local)) {
            EXPECT_TRUE(ReadFile(local) == c.Expected);
        }
        // The start line is checked whether or not the client reported success.
        EXPECT_TRUE(process->WaitForOutput(c.Line)) << process->Output();
    }
    // An upload from ::1 replaces its own file, matched ignoring case.
    if (HaveProgram("curl")) {
        // Host.CFG differs in case from host.cfg; from ::1 it resolves to --1/host.cfg, and the
        // shared root copy must stay as it was.
        const std::string local = dir_.File("upload.cfg");
        WriteFile(local, "new for ::1");
        RunClient("curl -g -s -S -T {local} tftp://[::1]:{port}/Host.CFG", local);
        EXPECT_TRUE(process->WaitForOutput("::1 PUT Host.CFG (served --1/host.cfg) completed")) << process->Output();
        EXPECT_EQ(ReadFile(root_ + "/--1/host.cfg"), "new for ::1");
        EXPECT_EQ(ReadFile(root_ + "/host.cfg"), "for everyone");
    }
    if (HaveProgram("tftp")) {
        RunCommand("tftp 127.0.0.1 " + std::to_string(port_) + " -m binary -c get private/key " +
                       dir_.File("refused") + " >" + dir_.File("client.txt") + " 2>&1",
                   20s);
        // Only the client's printed text is checked, not its exit status; private/key has no
        // leading slash, so ^private matches it.
        EXPECT_NE(ReadFile(dir_.File("client.txt")).find("Access denied"), std::string::npos)
            << ReadFile(dir_.File("client.txt"));
    }
    Stop(*process);
}

TEST_F(NamesProgramTest, UnusableRulesFileStopsTheStartWithItsLine) {
    WriteFile(rules_, "r ^/(.*) \\1\n\n# next\nrx a b\n");
    const std::string config = Config({"RemapFile=" + rules_});
    ServerProcess process({config}, NeutralEnvironment());
    // A broken rules file stops the start with status 78, while --check-config reports the same
    // line and exits with 2.
    EXPECT_EQ(process.WaitForExit(5s), std::optional<int>(78));
    EXPECT_NE(process.Output().find("ERR   Remap file " + rules_ + ", line 4: Unknown operation letter x"),
              std::string::npos)
        << process.Output();

    ServerProcess check({"--check-config", config}, NeutralEnvironment());
    EXPECT_EQ(check.WaitForExit(5s), std::optional<int>(2));
    EXPECT_NE(check.Output().find("line 4: Unknown operation letter x"), std::string::npos) << check.Output();

    ::unlink(rules_.c_str());
    // A missing rules file also exits with 78 and reports the system's error text.
    ServerProcess missing({config}, NeutralEnvironment());
    EXPECT_EQ(missing.WaitForExit(5s), std::optional<int>(78));
    EXPECT_NE(missing.Output().find("Cannot read remap file " + rules_ + ": No such file or directory"),
              std::string::npos)
        << missing.Output();
}

TEST_F(NamesProgramTest, SighupReadsTheRulesAgainAndKeepsThemWhenTheNewFileIsBroken) {
    WriteFile(root_ + "/new.bin", "new");
    WriteFile(root_ + "/other.bin", "other");
    WriteFile(rules_, "r ^old new\n");
    // Relative to the configuration file.
    auto process = Serve(Config({"RemapFile=tftp.map"}));
    UdpClient client;
    // r ^old new rewrites old.bin to new.bin.
    EXPECT_EQ(client.Get(port_, "old.bin").Content, "new");

    // The second rule's pattern does not compile, so the whole file is rejected, including its
    // valid first line.
    WriteFile(rules_, "r ^old other\nr ( x\n");
    process->Signal(SIGHUP);
    EXPECT_TRUE(process->WaitForOutput("WARN  Remap rules kept as they were: Remap file " + rules_ +
                                       ", line 2: Regular expression does not compile"))
        << process->Output();
    // Still "new": the earlier rules stay in force after a failed reload.
    EXPECT_EQ(client.Get(port_, "old.bin").Content, "new");

    WriteFile(rules_, "r ^old other\nr ^unused x\n");
    process->Signal(SIGHUP);
    // The count includes the rule that matches nothing.
    EXPECT_TRUE(process->WaitForOutput("INFO  Remap rules loaded from " + rules_ + ": 2 rules", 5s)) << process->Output();
    // old.bin is now rewritten to other.bin.
    EXPECT_EQ(client.Get(port_, "old.bin").Content, "other");
    Stop(*process);
}

} // namespace
} // namespace tarnvale::test
