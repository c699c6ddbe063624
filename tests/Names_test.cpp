/*
 * Tests how a requested TFTP file name becomes a path under the root: lookup that ignores case,
 * per-client directories, the no-wait lookup tried before a worker takes a request, remap rules,
 * and how transfer lines name the file served. NamesTest gives each test a fresh root inside a
 * temporary directory. It calls TRequestNames directly and records the steps that lookup reports.
 * NamesServerTest starts a real TTFTPServer on a free UDP port over the same root, downloads
 * through a UDP client, and checks the replies and the log. A test must fill in settings_ before
 * calling Locate or StartServer, because both read it when called.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/Settings.h"
#include "common/base/RootDirectory.h"
#include "console/ConsoleHandler.h"
#include "core/RequestNames.h"
#include "core/Server.h"
#include "lang/Lang.h"
#include "support/TestSupport.h"

namespace tarnvale::test {
namespace {

using namespace std::chrono_literals;

// Fails the calling test when mkdir does not return 0, for example when the path already exists.
// ASSERT returns only from this helper, so the caller keeps running after a failure.
void MakeDirectory(const std::string& path) {
    ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path;
}

// Each test gets an empty directory named root inside its own TempDir, and settings_ points at it.
// Tests change settings_ before each Locate, which reads it on every call.
class NamesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The language is set before anything runs, so the step lines and log messages compared by
        // text below come out in English.
        GlobalLanguage().SetLanguage("English");
        root_ = dir_.File("root");
        MakeDirectory(root_);
        settings_.RootDirectory = root_;
    }

    // Locates a validated name as a request from client would.
    std::string Locate(const std::string& relative, const std::string& client = "127.0.0.1", bool upload = false) {
        // A root is opened and a TRequestNames is built from the current settings_ on every call,
        // so a test can change settings between calls.
        TRootDirectory root;
        std::string error;
        EXPECT_TRUE(root.Open(root_, error)) << error;
        TRequestNames names(settings_);
        // Cleared first so that steps_ holds only the lines reported by this one lookup.
        steps_.clear();
        // Returns the name relative to the root that the lookup settled on. For example,
        // BOOT/X64/WDSNBP.COM gives Boot/x64/wdsnbp.com.
        return names.Locate(root, relative, client, upload, [this](const std::string& line) { steps_.push_back(line); });
    }

    // Owns the temporary directory that holds the root and, in server tests, the rules file.
    TempDir dir_;
    std::string root_;
    TSettings settings_;
    // The lines the last Locate reported through its callback, in the order reported.
    std::vector<std::string> steps_;
};

// A request the loop settles without waiting is settled as a worker's full lookup settles it; the
// rest (a name that only a lookup ignoring case, a client directory or an upload can settle) is left
// to the worker, untouched.
TEST_F(NamesTest, ALookupWithoutWaitingAgreesWithTheFullLookupOrLeavesItAlone) {
    WriteFile(root_ + "/boot.bin", "image");
    MakeDirectory(root_ + "/sub");
    auto root = std::make_shared<TRootDirectory>();
    std::string error;
    ASSERT_TRUE(root->Open(root_, error)) << error;
    struct Case {
        std::string name;
        // Braced as {CaseInsensitive, ClientDirectories}, as the trace line below reads them.
        TNameLookup names;
        bool upload;
        bool settled; // on a local file system, once the full lookup has cached the names
    };
    const std::vector<Case> cases = {
        {"boot.bin", {}, false, true},
        {"missing.bin", {}, false, true},
        {"sub", {}, false, false},                      // a directory: the worker refuses it
        {"boot.bin", {true, false}, false, true},        // there as written
        {"BOOT.BIN", {true, false}, false, false},       // found only ignoring case
        {"missing.bin", {true, false}, false, false},    // looked for ignoring case
        {"boot.bin", {false, true}, false, false},       // the client's directory comes first
        {"up.bin", {}, true, false},
    };
    // Counts the root as local when the quick lookup can already place it. Otherwise IsInPlace is
    // called once to cache the root's path, and the quick query is asked again. Where it still is
    // not InPlace, no case is expected to settle without waiting.
    const bool local = root->PlaceWithoutWaiting() == TRootDirectory::TPlace::InPlace || [&] {
        (void)root->IsInPlace(); // caches the root's path
        return root->PlaceWithoutWaiting() == TRootDirectory::TPlace::InPlace;
    }();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + (c.names.CaseInsensitive ? " ignoring case" : "") +
                     (c.names.ClientDirectories ? " with client directories" : "") + (c.upload ? " upload" : ""));
        // Builds the same starting lookup for both paths, with Resolved set to the root joined to
        // the requested name.
        const auto make = [&] {
            TRequestLookup lookup;
            lookup.Root = root;
            lookup.ClientIP = "127.0.0.1";
            lookup.Upload = c.upload;
            lookup.Names = c.names;
            lookup.Resolved = root_ + "/" + c.name;
            return lookup;
        };
        TRequestLookup full = make();
        // The full lookup runs first. Only its fields are compared below, so its open file is
        // released right away.
        LookUpRequest(full);
        full.Opened.reset();
        TRequestLookup quick = make();
        bool readAhead = false;
        // readAhead is an output this test does not check. Only the returned flag and the lookup's
        // fields matter.
        const bool settled = LookUpRequestWithoutWaiting(quick, readAhead);
        // A case settles exactly when it is marked settleable and the root was found local.
        EXPECT_EQ(settled, local && c.settled);
        if (settled) {
            EXPECT_EQ(quick.RootInPlace, full.RootInPlace);
            EXPECT_EQ(quick.FileFound, full.FileFound);
            EXPECT_EQ(quick.Size, full.Size);
            EXPECT_EQ(quick.Resolved, full.Resolved);
            EXPECT_EQ(quick.Opened != nullptr, full.FileFound);
        } else {
            EXPECT_FALSE(quick.RootInPlace);
            EXPECT_EQ(quick.Opened, nullptr);
            EXPECT_EQ(quick.Resolved, root_ + "/" + c.name);
        }
    }
}

TEST_F(NamesTest, CaseInsensitiveLookupComponentByComponent) {
    settings_.CaseInsensitive = true;
    MakeDirectory(root_ + "/Boot");
    MakeDirectory(root_ + "/Boot/x64");
    WriteFile(root_ + "/Boot/x64/wdsnbp.com", "w");
    WriteFile(root_ + "/Boot/BCD", "b");
    WriteFile(root_ + "/pxelinux.0", "p");
    // Three case variants of one name, and a file that differs from a directory only in case.
    WriteFile(root_ + "/Menu.cfg", "1");
    WriteFile(root_ + "/menu.cfg", "2");
    WriteFile(root_ + "/MENU.CFG", "3");
    MakeDirectory(root_ + "/cfg");
    WriteFile(root_ + "/cfg/a", "a");
    WriteFile(root_ + "/CFG", "file");
    struct Case {
        const char* Requested;
        bool Upload;
        const char* Served;
    };
    const Case cases[] = {
        {"PXELINUX.0", false, "pxelinux.0"},
        {"pxelinux.0", false, "pxelinux.0"},
        {"boot/BCD", false, "Boot/BCD"},
        {"BOOT/X64/WDSNBP.COM", false, "Boot/x64/wdsnbp.com"},
        // An exact match always wins; among variants the byte-wise first is chosen.
        {"menu.cfg", false, "menu.cfg"},
        {"mENU.cFG", false, "MENU.CFG"},
        // A directory is looked for on the way, a file at the end.
        {"Cfg/A", false, "cfg/a"},
        // Nothing matches: the name stays as written, and is not found.
        {"boot/missing", false, "boot/missing"},
        // An upload replaces the file that matches ignoring case, and otherwise creates the name as
        // written, inside directories matched ignoring case.
        {"BOOT/bcd", true, "Boot/BCD"},
        {"BOOT/new.bin", true, "Boot/new.bin"},
        {"New/Dir/f", true, "New/Dir/f"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Requested);
        EXPECT_EQ(Locate(c.Requested, "127.0.0.1", c.Upload), c.Served);
    }
    // Menu.CFG matches none of the three variants exactly, so they are listed in byte order and
    // the first one is taken. 'E' (0x45) sorts before 'e' (0x65), so MENU.CFG comes before
    // Menu.cfg.
    Locate("Menu.CFG");
    ASSERT_EQ(steps_.size(), 2u);
    EXPECT_EQ(steps_[0], "Case variants MENU.CFG, Menu.cfg, menu.cfg: chose MENU.CFG");
    EXPECT_EQ(steps_[1], "Found ignoring case: MENU.CFG");
}

// Links are made that leave the root, one to a sibling directory and one relative link to a file
// in it, next to a link that stays inside.
TEST_F(NamesTest, CaseInsensitiveLookupStaysBeneathTheRoot) {
    settings_.CaseInsensitive = true;
    const std::string outside = dir_.File("outside");
    MakeDirectory(outside);
    WriteFile(outside + "/secret", "s");
    ASSERT_EQ(::symlink(outside.c_str(), (root_ + "/Out").c_str()), 0);
    ASSERT_EQ(::symlink("../outside/secret", (root_ + "/Secret").c_str()), 0);
    MakeDirectory(root_ + "/inside");
    WriteFile(root_ + "/inside/file", "f");
    ASSERT_EQ(::symlink("inside", (root_ + "/Link").c_str()), 0);
    // A link out of the root leads nowhere, whatever case it is asked in; one inside keeps working.
    EXPECT_EQ(Locate("out/secret"), "out/secret");
    EXPECT_EQ(Locate("SECRET"), "SECRET");
    // The inside link is matched ignoring case and then followed, so both parts come back in their
    // on-disk case.
    EXPECT_EQ(Locate("link/FILE"), "Link/file");
}

TEST_F(NamesTest, ClientDirectoriesWithFallBackToTheRoot) {
    settings_.ClientDirectories = true;
    MakeDirectory(root_ + "/192.0.2.15");
    // An IPv6 client's directory name writes each colon as a dash, so fd00--1 belongs to fd00::1.
    // The last check shows that a zone after % is kept.
    MakeDirectory(root_ + "/fd00--1");
    WriteFile(root_ + "/192.0.2.15/pxelinux.cfg", "own");
    WriteFile(root_ + "/fd00--1/pxelinux.cfg", "own6");
    WriteFile(root_ + "/pxelinux.cfg", "common");
    WriteFile(root_ + "/kernel", "k");
    struct Case {
        const char* Client;
        const char* Requested;
        bool Upload;
        const char* Served;
    };
    // An IPv4-mapped IPv6 client uses its plain dotted directory. An upload goes into the client's
    // directory when it exists and into the root otherwise.
    const Case cases[] = {
        {"192.0.2.15", "pxelinux.cfg", false, "192.0.2.15/pxelinux.cfg"},
        {"::ffff:192.0.2.15", "pxelinux.cfg", false, "192.0.2.15/pxelinux.cfg"},
        {"fd00::1", "pxelinux.cfg", false, "fd00--1/pxelinux.cfg"},
        {"192.0.2.15", "kernel", false, "kernel"},        // not in its directory: the root's
        {"192.0.2.16", "pxelinux.cfg", false, "pxelinux.cfg"}, // no directory of its own
        {"192.0.2.15", "backup.tar", true, "192.0.2.15/backup.tar"},
        {"192.0.2.16", "backup.tar", true, "backup.tar"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.Client) + " " + c.Requested);
        EXPECT_EQ(Locate(c.Requested, c.Client, c.Upload), c.Served);
    }
    EXPECT_EQ(ClientDirectoryName("fe80::1%eth0"), "fe80--1%eth0");
}

// The client's directory is searched ignoring case first, and then the root. A client without a
// directory gets the name as written when nothing matches.
TEST_F(NamesTest, ClientDirectoryThenCaseInsensitiveLookup) {
    settings_.ClientDirectories = true;
    settings_.CaseInsensitive = true;
    MakeDirectory(root_ + "/127.0.0.2");
    WriteFile(root_ + "/127.0.0.2/Own.cfg", "own");
    WriteFile(root_ + "/Common.cfg", "common");
    EXPECT_EQ(Locate("OWN.CFG", "127.0.0.2"), "127.0.0.2/Own.cfg");
    EXPECT_EQ(Locate("common.CFG", "127.0.0.2"), "Common.cfg");
    EXPECT_EQ(Locate("OWN.CFG", "127.0.0.1"), "OWN.CFG");
}

TEST(TransferLines, NameTheFileServedWhenItDiffers) {
    struct Case {
        const char* Root;
        const char* Requested;
        const char* LocalPath;
        const char* Shown;
    };
    // The served path is named in parentheses only when it differs from the request. A difference
    // only in separators or a leading slash does not count, and an empty root names nothing. A
    // trailing slash on the root yields the same relative path.
    const Case cases[] = {
        {"/srv/tftp", "boot/bcd", "/srv/tftp/Boot/BCD", "boot/bcd (served Boot/BCD)"},
        {"/srv/tftp/", "\\Boot\\BCD", "/srv/tftp/Boot/BCD", "\\Boot\\BCD"},
        {"/srv/tftp", "/pxelinux.0", "/srv/tftp/pxelinux.0", "/pxelinux.0"},
        {"/srv/tftp", "host.cfg", "/srv/tftp/192.0.2.15/host.cfg", "host.cfg (served 192.0.2.15/host.cfg)"},
        {"", "host.cfg", "/srv/tftp/192.0.2.15/host.cfg", "host.cfg"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Requested);
        TTransferStats stats;
        stats.Filename = c.Requested;
        stats.LocalPath = c.LocalPath;
        stats.ClientIP = "192.0.2.15";
        EXPECT_EQ(TConsoleHandler::TransferName(stats, c.Root), c.Shown);
        stats.State = tsTimedOut;
        // The end line puts the same shown name between the client, GET and the outcome.
        EXPECT_EQ(TConsoleHandler::TransferEndText(stats, c.Root), "192.0.2.15 GET " + std::string(c.Shown) + " timed out");
    }
}

// ---- Through the server ----

class NamesServerTest : public NamesTest {
protected:
    void TearDown() override { server_.reset(); }

    // Uses a free port and a five-second timeout, and sends log entries and transfer ends to
    // events_. It returns Start's result, and StartError explains a false.
    bool StartServer() {
        settings_.Port = FreeUdpPort();
        settings_.TimeoutSeconds = 5;
        server_ = std::make_unique<TTFTPServer>(settings_);
        server_->OnLog = [this](const TLogEntry& entry) { events_.Log(entry); };
        server_->OnTransferEnd = [this](const TTransferStats& stats) { events_.Ended(stats); };
        return server_->Start();
    }

    // Writes the text to rules.map in the test's directory and returns its path. Calling it again
    // after a start changes the file that ReloadRemapRules reads.
    std::string RulesFile(const std::string& text) {
        const std::string path = dir_.File("rules.map");
        WriteFile(path, text);
        return path;
    }

    // The file's content, or "error <code> <text>".
    std::string Get(const std::string& name, const std::string& client = "127.0.0.1") {
        UdpClient udp(client);
        const auto download = udp.Get(settings_.Port, name, {}, 5s);
        if (download.Ok)
            return download.Content;
        // The code is read from the last packet's Block field, so a denial reads "error 2 Access
        // denied".
        return "error " + std::to_string(download.LastPacket.Block()) + " " + download.LastPacket.ErrorText();
    }

    // Looks for an exact match of the message among every entry recorded so far.
    bool Logged(const std::string& message) const {
        for (const TLogEntry& entry : events_.Logs())
            if (entry.Message == message)
                return true;
        return false;
    }

    std::unique_ptr<TTFTPServer> server_;
    EventRecorder events_;
};

TEST_F(NamesServerTest, RemapRulesBeforeValidation) {
    MakeDirectory(root_ + "/Boot");
    WriteFile(root_ + "/Boot/wdsnbp.com", "loader");
    WriteFile(root_ + "/pxelinux.0", "pxe");
    settings_.RemapFile = RulesFile("# Windows loaders\n"
                                    "rg \\\\ /\n"
                                    "r ^/tftpboot/(.*) \\1\n"
                                    "a ^private/\n"
                                    "r ^escape ../outside\n"
                                    "r ^wild \\0|x\n");
    ASSERT_TRUE(StartServer()) << server_->StartError();
    // The first rule turns each backslash into a slash before validation, as the logged "Remapped
    // to /Boot/wdsnbp.com" shows.
    EXPECT_EQ(Get("\\Boot\\wdsnbp.com"), "loader");
    EXPECT_EQ(Get("/tftpboot/pxelinux.0"), "pxe");
    // A refusal by a rule, and a name the rules lead out of the root, are access violations; a name
    // they fill with characters no name may have is malformed.
    EXPECT_EQ(Get("private/key"), "error 2 Access denied");
    EXPECT_TRUE(Logged("Refused by the remap rule of line 4"));
    EXPECT_EQ(Get("escape"), "error 2 Access denied");
    EXPECT_TRUE(Logged("Invalid path: Path traversal detected"));
    EXPECT_EQ(Get("wild"), "error 1 Invalid filename");
    EXPECT_TRUE(Logged("Remapped to /Boot/wdsnbp.com"));
}

TEST_F(NamesServerTest, EndlessRulesAreRefused) {
    // The pattern matches at the start of every name, so each pass changes the name again and the
    // rules never settle.
    settings_.RemapFile = RulesFile("rs ^ a\n");
    ASSERT_TRUE(StartServer()) << server_->StartError();
    EXPECT_EQ(Get("x"), "error 2 Access denied");
    EXPECT_TRUE(Logged("The remap rules do not settle on a name"));
}

TEST_F(NamesServerTest, UnusableRulesStopTheStartAndABrokenReloadKeepsTheRules) {
    WriteFile(root_ + "/new.bin", "new");
    settings_.RemapFile = RulesFile("r ^old new\nr (broken x\n");
    // A rule that does not compile stops Start, and the error names the file and its line.
    ASSERT_FALSE(StartServer());
    EXPECT_NE(server_->StartError().find("rules.map, line 2: Regular expression does not compile"), std::string::npos)
        << server_->StartError();

    // After the file is rewritten, StartServer builds a new server that replaces server_.
    RulesFile("r ^old new\n");
    ASSERT_TRUE(StartServer()) << server_->StartError();
    EXPECT_TRUE(Logged("Remap rules loaded from " + settings_.RemapFile + ": 1 rules"));
    EXPECT_EQ(Get("old.bin"), "new");
    // A reload that fails to parse keeps the rules already loaded and logs why.
    RulesFile("r ^old new\nz a b\n");
    server_->ReloadRemapRules();
    EXPECT_TRUE(Logged("Remap rules kept as they were: Remap file " + settings_.RemapFile +
                       ", line 2: Unknown operation letter z"));
    EXPECT_EQ(Get("old.bin"), "new");
    ::unlink(settings_.RemapFile.c_str());
    // A rules file that has disappeared also leaves the loaded rules in place.
    server_->ReloadRemapRules();
    EXPECT_EQ(Get("old.bin"), "new");
    // A valid reload takes effect at once: old.bin now maps to gone, which does not exist.
    RulesFile("r ^old gone\n");
    server_->ReloadRemapRules();
    EXPECT_EQ(Get("old.bin"), "error 1 File not found");
}

TEST_F(NamesServerTest, ClientDirectoriesByAddress) {
    settings_.ClientDirectories = true;
    settings_.CaseInsensitive = true;
    settings_.BindAll = true;
    MakeDirectory(root_ + "/127.0.0.2");
    // --1 is the directory of the ::1 client under the colon-to-dash rule.
    MakeDirectory(root_ + "/--1");
    WriteFile(root_ + "/127.0.0.2/Host.cfg", "second");
    WriteFile(root_ + "/--1/host.cfg", "six");
    WriteFile(root_ + "/host.cfg", "common");
    ASSERT_TRUE(StartServer()) << server_->StartError();
    EXPECT_EQ(Get("HOST.CFG", "127.0.0.1"), "common");
    EXPECT_EQ(Get("HOST.CFG", "127.0.0.2"), "second");
    EXPECT_EQ(Get("host.cfg", "::1"), "six");
    // Transfer ends are reported as events, so the test waits for all three before reading them.
    ASSERT_TRUE(events_.WaitForEnded(3, 5s));
    bool served = false;
    for (const TTransferStats& stats : events_.EndedTransfers())
        served |= stats.Filename == "HOST.CFG" && stats.LocalPath == root_ + "/127.0.0.2/Host.cfg";
    EXPECT_TRUE(served);
}

} // namespace
} // namespace tarnvale::test
