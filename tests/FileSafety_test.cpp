// The file system under attack and under careless operation, through the real request path over
// loopback: links leading out of the root, a root that disappears, many uploads to one name at once,
// targets that are not plain files, uploads that are abandoned, and temporary files left by a killed
// server.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/Settings.h"
#include "common/base/PathUtils.h"
#include "common/base/RootDirectory.h"
#include "core/Server.h"
#include "core/engine/UploadFile.h"
#include "core/protocol/Packet.h"
#include "lang/Lang.h"
#include "support/TestSupport.h"

namespace tarnvale::test {
namespace {

using namespace std::chrono_literals;

// The content of the only file beside the root; after every upload through a link the test checks
// that this file and its directory are unchanged.
const std::string OutsideContent = "OUTSIDE THE ROOT";
// The TFTP default block size that Upload cuts content into; a transfer ends with the first block
// shorter than this.
constexpr std::size_t BlockSize = 512;

// Acknowledged is set only after every block, the final one included, got its ACK; Error holds the
// ERROR reply that stopped the upload; a silent server leaves both unset.
struct UploadResult {
    bool Acknowledged = false;
    std::optional<Datagram> Error;
};

// Uploads content in lock-step; beforeFinal runs just before the final block is sent.
UploadResult Upload(std::uint16_t port, const std::string& name, const std::string& content,
                    const std::function<void()>& beforeFinal = {}) {
    UploadResult result;
    UdpClient client;
    // Opcode 2 is a TFTP write request, sent to the server's listening port.
    client.SendTo(port, Request(2, name));
    // No reply within ten seconds returns a result that is neither acknowledged nor refused, which
    // ExpectRefused reports as "no answer".
    const auto first = client.Receive(10s);
    if (!first)
        return result;
    if (first->Opcode() == opERROR) {
        result.Error = first;
        return result;
    }
    // The first reply comes from the transfer's own port; every DATA block goes there rather than
    // to the listening port.
    const std::uint16_t transferPort = first->Port;
    // One more block than the full ones, so the last is always short: 1500 bytes give 512, 512 and
    // 476; 1024 bytes give two full blocks and an empty third; empty content is a single empty
    // block.
    const std::size_t blocks = content.size() / BlockSize + 1;
    for (std::size_t block = 1; block <= blocks; ++block) {
        // The hook runs when all earlier blocks are acknowledged but the one that completes the
        // transfer is not yet sent, so it acts between the data arriving and the commit.
        if (block == blocks && beforeFinal)
            beforeFinal();
        // TFTP block numbers are 16 bits on the wire.
        const auto wire = static_cast<std::uint16_t>(block);
        client.SendTo(transferPort,
                      Data(wire, std::string_view(content).substr((block - 1) * BlockSize, BlockSize)));
        // Only an ERROR or the ACK carrying this block's number ends the wait; any other datagram
        // is passed over.
        const auto reply = client.ReceiveUntil(10s, [&](const Datagram& d) {
            return d.Opcode() == opERROR || (d.Opcode() == opACK && d.Block() == wire);
        });
        if (!reply)
            return result;
        if (reply->Opcode() == opERROR) {
            result.Error = reply;
            return result;
        }
    }
    // Reached only after the ACK of the final, short block.
    result.Acknowledged = true;
    return result;
}

// Lets a number of threads continue together; gives up after a time so that a failed thread cannot
// hold the others forever.
class Gate {
public:
    // Count is the number of threads that must arrive before any of them goes on.
    explicit Gate(std::size_t count) : waiting_(count) {}
    void ArriveAndWait() {
        std::unique_lock lock(mutex_);
        // The last arrival brings the count to zero and wakes the rest; the guard stops an extra
        // arrival from taking the unsigned count below zero.
        if (waiting_ > 0 && --waiting_ == 0)
            opened_.notify_all();
        // The predicate covers spurious wake-ups; after twenty seconds a thread goes on even if
        // some others never arrived, for example because their upload failed before its final
        // block.
        opened_.wait_for(lock, 20s, [this] { return waiting_ == 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    // Threads still to arrive; once zero the gate stays open.
    std::size_t waiting_;
};

// Sorted names of the directories directly in path; lstat means a link to a directory is not
// counted as one.
std::vector<std::string> DirectoriesBelow(const std::string& path) {
    std::vector<std::string> found;
    for (const std::string& name : ListDirectory(path)) {
        struct stat info {};
        if (::lstat((path + "/" + name).c_str(), &info) == 0 && S_ISDIR(info.st_mode))
            found.push_back(name);
    }
    std::sort(found.begin(), found.end());
    return found;
}

// Only the entries directly in path are checked, not those in its subdirectories.
std::vector<std::string> TemporaryFilesIn(const std::string& path) {
    std::vector<std::string> found;
    for (const std::string& name : ListDirectory(path))
        if (IsTemporaryUploadName(name))
            found.push_back(name);
    return found;
}

// lstat reports a link as S_IFLNK instead of its target's type; a missing path gives 0.
mode_t FileType(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? (info.st_mode & S_IFMT) : 0;
}

// Leaves a socket file at path in the tree; the caller keeps the descriptor open for as long as
// the file must exist.
void BindUnixSocket(const std::string& path, UniqueFd& socket) {
    socket.Reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path must also hold the terminating NUL, which the zero-initialised address supplies
    // after the copy.
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::copy(path.begin(), path.end(), address.sun_path);
    ASSERT_EQ(::bind(socket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
}

// Each test gets a root holding sub/file.bin and, beside it, an outside directory with secret.txt;
// a test builds its file tree and adjusts settings_ before calling StartServer.
class FileSafetyTest : public ::testing::Test {
protected:
    void SetUp() override {
        GlobalLanguage().SetLanguage("English");
        // Root and outside share one parent, so the relative link "../outside" made inside the
        // root reaches outside_.
        root_ = dir_.File("root");
        outside_ = dir_.File("outside");
        ::mkdir(root_.c_str(), 0755);
        ::mkdir(outside_.c_str(), 0755);
        ::mkdir((root_ + "/sub").c_str(), 0755);
        WriteFile(outside_ + "/secret.txt", OutsideContent);
        WriteFile(root_ + "/sub/file.bin", "inside, in sub");
        settings_.RootDirectory = root_;
        // A free port per test, so tests do not collide; the short timeout and retry count keep
        // abandoned transfers from lasting long.
        settings_.Port = FreeUdpPort();
        settings_.TimeoutSeconds = 2;
        settings_.RetryCount = 2;
        // Requests follow each other quickly, and nothing here releases finished transfers (the
        // console's main loop does): the limits must not be what a test runs into.
        settings_.MaxConnections = 500;
        settings_.MaxConnectionsPerIP = 500;
    }

    void TearDown() override {
        // The server goes first, then the forced component walk is switched off so that it cannot
        // carry over into the next test.
        server_.reset();
        ForceBeneathComponentWalk(false);
    }

    void CheckLinksStayInside();

    void StartServer() {
        server_ = std::make_unique<TTFTPServer>(settings_);
        // Log entries and transfer ends go to events_, on which tests wait with WaitForLog and
        // WaitForEnded.
        server_->OnLog = [this](const TLogEntry& entry) { events_.Log(entry); };
        server_->OnTransferEnd = [this](const TTransferStats& stats) { events_.Ended(stats); };
        ASSERT_TRUE(server_->Start()) << server_->StartError();
    }

    UdpClient::Download Get(const std::string& name) {
        UdpClient client;
        return client.Get(settings_.Port, name, {}, 3s);
    }

    // ASSERT failures here leave only this helper, so the calling test continues with its next
    // check.
    void ExpectRefused(const UploadResult& result, std::uint16_t code, const std::string& text) {
        ASSERT_FALSE(result.Acknowledged);
        ASSERT_TRUE(result.Error) << "no answer";
        // In an ERROR packet the field Block() reads is the error code: 0 not defined, 1 file not
        // found, 2 access violation.
        EXPECT_EQ(result.Error->Block(), code);
        EXPECT_EQ(result.Error->ErrorText(), text);
    }

    TempDir dir_;
    std::string root_;
    std::string outside_;
    // The settings are built from an ini name the test never writes; SetUp then sets the values
    // the tests rely on.
    TSettings settings_{dir_.File("absent.ini")};
    EventRecorder events_;
    std::unique_ptr<TTFTPServer> server_;
};

// Five links: two lead to the outside directory (absolute and relative), one to the outside file,
// two stay inside the root. Reads and writes through the outside ones are refused; the inside ones
// behave like their targets.
void FileSafetyTest::CheckLinksStayInside() {
    ASSERT_EQ(::symlink(outside_.c_str(), (root_ + "/dirlink").c_str()), 0);
    ASSERT_EQ(::symlink("../outside", (root_ + "/reldirlink").c_str()), 0);
    ASSERT_EQ(::symlink((outside_ + "/secret.txt").c_str(), (root_ + "/filelink").c_str()), 0);
    ASSERT_EQ(::symlink("sub/file.bin", (root_ + "/inlink").c_str()), 0);
    ASSERT_EQ(::symlink("sub", (root_ + "/indir").c_str()), 0);
    StartServer();

    struct Read {
        std::string name;
        bool served;
    } reads[] = {
        {"filelink", false},
        {"dirlink/secret.txt", false},
        {"reldirlink/secret.txt", false},
        {"/dirlink/secret.txt", false},
        {"inlink", true},
        {"indir/file.bin", true},
    };
    for (const Read& r : reads) {
        SCOPED_TRACE("download " + r.name);
        const auto download = Get(r.name);
        // Links leading outside answer as a missing file would: error code 1, "File not found".
        EXPECT_EQ(download.Ok, r.served);
        if (r.served) {
            EXPECT_EQ(download.Content, "inside, in sub");
        } else {
            EXPECT_EQ(download.LastPacket.Opcode(), opERROR);
            EXPECT_EQ(download.LastPacket.Block(), 1);
            EXPECT_EQ(download.LastPacket.ErrorText(), "File not found");
        }
    }

    const std::string upload = "uploaded through a link";
    // Writes through the outside links, including ones that would create new directories beyond
    // them, and one onto the file link itself, are all refused with code 2.
    for (const std::string name : {"dirlink/victim", "dirlink/newdir/x", "reldirlink/victim",
                                   "reldirlink/a/b/c/x", "filelink", "dirlink/secret.txt"}) {
        SCOPED_TRACE("upload " + name);
        ExpectRefused(Upload(settings_.Port, name, upload), 2, "Access violation");
    }
    // Nothing new appeared outside, the secret is unchanged and filelink is still a link, not a
    // file put in its place.
    EXPECT_EQ(ListDirectory(outside_), std::vector<std::string>{"secret.txt"});
    EXPECT_EQ(ReadFile(outside_ + "/secret.txt"), OutsideContent);
    EXPECT_EQ(FileType(root_ + "/filelink"), static_cast<mode_t>(S_IFLNK));

    // Inside the root a link to a directory still leads where it points.
    EXPECT_TRUE(Upload(settings_.Port, "indir/new.bin", upload).Acknowledged);
    EXPECT_TRUE(Upload(settings_.Port, "indir/made/here.bin", upload).Acknowledged);
    EXPECT_EQ(ReadFile(root_ + "/sub/new.bin"), upload);
    EXPECT_EQ(ReadFile(root_ + "/sub/made/here.bin"), upload);
    // Neither the refused nor the accepted uploads left a temporary file in the root.
    EXPECT_TRUE(TemporaryFilesIn(root_).empty());
}

TEST_F(FileSafetyTest, LinksAreFollowedOnlyWhileTheyStayInsideTheRoot) {
    CheckLinksStayInside();
}

// The same with the resolution that kernels without openat2 get.
TEST_F(FileSafetyTest, LinksAreFollowedOnlyWhileTheyStayInsideTheRootWithoutOpenat2) {
    // Forces the path resolution the comment above names; TearDown switches it off again.
    ForceBeneathComponentWalk(true);
    CheckLinksStayInside();
}

TEST_F(FileSafetyTest, ARootThatIsGoneRefusesRequestsAndIsNeverRecreated) {
    WriteFile(root_ + "/a.bin", "served");
    StartServer();
    ASSERT_TRUE(Get("a.bin").Ok);

    const std::string moved = dir_.File("moved");
    // Renamed rather than deleted, so the same directory can be put back later in the test.
    ASSERT_EQ(::rename(root_.c_str(), moved.c_str()), 0);
    // Cleared so that the log entry waited on below comes from this request.
    events_.Clear();
    const auto download = Get("a.bin");
    EXPECT_FALSE(download.Ok);
    EXPECT_EQ(download.LastPacket.Opcode(), opERROR);
    // The refusal carries code 0, not 1, since the file itself is not what is missing.
    EXPECT_EQ(download.LastPacket.Block(), 0);
    EXPECT_EQ(download.LastPacket.ErrorText(), "Root directory unavailable");
    // The upload names new directories, yet none of them, nor the root, is created.
    ExpectRefused(Upload(settings_.Port, "new/dir/up.bin", "data"), 0, "Root directory unavailable");
    EXPECT_FALSE(FileExists(root_));
    // The log names the missing root path and carries the requested file name.
    const auto entry = events_.WaitForLog("Root directory is not available: " + root_, 2s);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->Level, llError);
    EXPECT_EQ(entry->Filename, "a.bin");

    // Back in place, it is served again.
    ASSERT_EQ(::rename(moved.c_str(), root_.c_str()), 0);
    EXPECT_TRUE(Get("a.bin").Ok);

    // Removed while an upload runs: the upload fails, and nothing is created under the old name.
    const UploadResult result = Upload(settings_.Port, "x/y.bin", std::string(1500, 'u'),
                                       [&] { ASSERT_EQ(RunCommand("rm -rf '" + root_ + "'"), 0); });
    EXPECT_FALSE(result.Acknowledged);
    ASSERT_TRUE(result.Error);
    // The commit of the final block fails with code 2, access violation.
    EXPECT_EQ(result.Error->Block(), 2);
    EXPECT_FALSE(FileExists(root_));
    // A new upload after the removal is refused at the request, and the root still does not
    // reappear.
    ExpectRefused(Upload(settings_.Port, "again.bin", "data"), 0, "Root directory unavailable");
    EXPECT_FALSE(FileExists(root_));
}

// Forty uploads to one name, with their final blocks sent together so that the commits overlap: each
// acknowledged upload is on disk, as the target or as one of the time-stamped backups.
TEST_F(FileSafetyTest, RenameAsideKeepsEveryAcknowledgedUploadOfSimultaneousOnes) {
    // Mode 1 keeps the old target as a time-stamped backup, which the regex below matches; the
    // longer timeout covers the threads that wait at the gate for all forty before sending their
    // final block.
    constexpr int Uploads = 40;
    settings_.FileConflictMode = 1;
    settings_.TimeoutSeconds = 5;
    StartServer();

    std::vector<std::string> contents;
    for (int i = 0; i < Uploads; ++i)
        contents.push_back("version " + std::to_string(i) + " " +
                           RandomBytes(900, static_cast<std::uint32_t>(i + 1)));
    Gate finals(Uploads);
    std::vector<UploadResult> results(Uploads);
    std::vector<std::thread> threads;
    for (int i = 0; i < Uploads; ++i)
        threads.emplace_back([&, i] {
            results[i] = Upload(settings_.Port, "same.bin", contents[i], [&] { finals.ArriveAndWait(); });
        });
    for (std::thread& thread : threads)
        thread.join();

    // Matches the target name alone, or with a stamp of eight digits, a dash and six digits,
    // optionally followed by a dash and a counter, as in ".12345678-123456-2".
    const std::regex version(R"(same\.bin(\.\d{8}-\d{6}(-\d+)?)?)");
    std::multiset<std::string> onDisk;
    for (const std::string& name : ListDirectory(root_)) {
        // sub and the server's commit lock file are the only other entries the root may hold.
        if (name == "sub" || name == CommitLockFileName)
            continue;
        EXPECT_TRUE(std::regex_match(name, version)) << name;
        // A multiset of contents, so a version kept twice shows a count of 2.
        onDisk.insert(ReadFile(root_ + "/" + name));
    }
    int acknowledged = 0;
    for (int i = 0; i < Uploads; ++i) {
        SCOPED_TRACE("upload " + std::to_string(i));
        EXPECT_TRUE(results[i].Acknowledged);
        acknowledged += results[i].Acknowledged;
        EXPECT_EQ(onDisk.count(contents[i]), 1u);
    }
    EXPECT_EQ(acknowledged, Uploads);
    // Forty files for forty versions: no extra copies and no stray names.
    EXPECT_EQ(onDisk.size(), static_cast<std::size_t>(Uploads));
}

// Several servers over one shared root: processes commit uploads to one name in conflict mode 1, each
// round's commits released together. A process's own lock cannot order them; every version must still
// be on disk, as the target or as one of its backups. The rounds go round a few names, so that no name
// has more versions than the backups one second's time stamp allows.
TEST_F(FileSafetyTest, RenameAsideKeepsEveryVersionWhenProcessesCommitTogether) {
    constexpr int Processes = 2;
    constexpr int Rounds = 400;
    constexpr int Names = 10;
    // Each round of each process writes its own text, so every commit can be counted on disk
    // separately.
    const auto versionText = [](int process, int round) {
        return "process " + std::to_string(process) + " version " + std::to_string(round);
    };
    // Round r writes same(r mod 10).bin: rounds 3, 13 and 23 all write same3.bin.
    const auto nameOf = [](int round) { return "same" + std::to_string(round % Names) + ".bin"; };
    // Every name exists before the first round, so even the first commit to it must rename
    // something aside; that text must survive once per name.
    for (int name = 0; name < Names; ++name)
        WriteFile(root_ + "/" + nameOf(name), "the first version");
    // The processes' meeting point: how many have arrived at a round's commit.
    void* shared = ::mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    auto* arrived = new (shared) std::atomic<int>(0);
    std::vector<pid_t> children;
    for (int process = 0; process < Processes; ++process) {
        // The children use the root and upload classes directly, without a server, so the only
        // ordering between their commits is what the commit itself does across processes.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            auto root = std::make_shared<TRootDirectory>();
            std::string error;
            // A root that cannot be opened counts as a failure; the loop stops at the first
            // failure, and the exit status reports it.
            int failures = root->Open(root_, error) ? 0 : 1;
            for (int round = 0; round < Rounds && failures == 0; ++round) {
                TUploadFile upload;
                // Unique per process and round: process 1, round 5 gives 405.
                const auto id = static_cast<std::uint32_t>(process * Rounds + round);
                // The whole version is written before arriving, so only the commit waits at the
                // meeting point.
                if (upload.Open(root, nameOf(round), id, 1, error) != TUploadFile::TOpen::Opened ||
                    !upload.Write(versionText(process, round), error)) {
                    ++failures;
                    break;
                }
                // Round r is released when the counter reaches (r + 1) × 2, i.e. both processes
                // have written that round: 2 after round 0, 12 after round 5.
                arrived->fetch_add(1);
                const auto giveUp = std::chrono::steady_clock::now() + 10s;
                // Busy-waits so that the commits start as close together as possible; after ten
                // seconds a process commits anyway, so a partner that failed cannot hold it
                // forever.
                while (arrived->load() < (round + 1) * Processes && std::chrono::steady_clock::now() < giveUp) {
                }
                if (upload.Commit(1, error, 10'000'000) != TUploadFile::TCommit::Committed)
                    ++failures;
            }
            ::_exit(failures == 0 ? 0 : 1);
        }
        children.push_back(child);
    }
    for (const pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    ::munmap(shared, sizeof(std::atomic<int>));

    // All files beginning with "same", the targets and their backups alike.
    std::multiset<std::string> onDisk;
    for (const std::string& name : ListDirectory(root_))
        if (name.starts_with("same"))
            onDisk.insert(ReadFile(root_ + "/" + name));
    EXPECT_EQ(onDisk.count("the first version"), static_cast<std::size_t>(Names));
    for (int process = 0; process < Processes; ++process)
        for (int round = 0; round < Rounds; ++round)
            EXPECT_EQ(onDisk.count(versionText(process, round)), 1u) << nameOf(round) << " " << process << "/" << round;
    // 2 processes × 400 rounds plus the 10 first versions give 810 files, so none is lost or
    // duplicated.
    EXPECT_EQ(onDisk.size(), static_cast<std::size_t>(Processes * Rounds + Names));
}

// The non-regular entries stay what they are. A regular file replaced in place keeps its
// permission bits, and as root also its owner and group.
TEST_F(FileSafetyTest, OnlyRegularFilesAreReplacedAndTheyKeepModeOwnerAndGroup) {
    ASSERT_EQ(::mkfifo((root_ + "/fifo").c_str(), 0666), 0);
    UniqueFd socket;
    BindUnixSocket(root_ + "/socket", socket);
    ASSERT_EQ(::symlink("sub/file.bin", (root_ + "/link").c_str()), 0);
    const std::string old = "the old one";
    WriteFile(root_ + "/kept.bin", old);
    ASSERT_EQ(::chmod((root_ + "/kept.bin").c_str(), 0640), 0);
    WriteFile(root_ + "/setuid.bin", old);
    // 06755 adds the set-user-ID and set-group-ID bits to 0755.
    ASSERT_EQ(::chmod((root_ + "/setuid.bin").c_str(), 06755), 0);
    // Giving a file to other ids needs root; without it the owner and group checks are skipped.
    const bool privileged = ::geteuid() == 0;
    if (privileged) {
        ASSERT_EQ(::chown((root_ + "/kept.bin").c_str(), 1234, 5678), 0);
    }
    StartServer();

    struct Case {
        std::string name;
        mode_t type;
    } cases[] = {
        {"fifo", S_IFIFO},
        {"socket", S_IFSOCK},
        {"link", S_IFLNK},
        {"sub", S_IFDIR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each is refused with code 2, and its file type is unchanged afterwards.
        ExpectRefused(Upload(settings_.Port, c.name, "replacement"), 2, "Access violation");
        EXPECT_EQ(FileType(root_ + "/" + c.name), c.type);
    }
    // The refused upload named "sub" left the directory's content untouched.
    EXPECT_EQ(ReadFile(root_ + "/sub/file.bin"), "inside, in sub");

    // A FIFO planted while the data arrives is refused at the commit.
    const UploadResult late = Upload(settings_.Port, "late", std::string(1200, 'l'),
                                     [&] { ASSERT_EQ(::mkfifo((root_ + "/late").c_str(), 0666), 0); });
    ExpectRefused(late, 2, "Access violation");
    EXPECT_EQ(FileType(root_ + "/late"), static_cast<mode_t>(S_IFIFO));

    const std::string replacement = RandomBytes(1300, 5);
    // 1300 bytes, three blocks, replacing a regular file.
    ASSERT_TRUE(Upload(settings_.Port, "kept.bin", replacement).Acknowledged);
    EXPECT_EQ(ReadFile(root_ + "/kept.bin"), replacement);
    struct stat info {};
    ASSERT_EQ(::stat((root_ + "/kept.bin").c_str(), &info), 0);
    // The replacement carries the old file's 0640, not the mode a newly created file would get.
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    if (privileged) {
        EXPECT_EQ(info.st_uid, 1234u);
        EXPECT_EQ(info.st_gid, 5678u);
    }
    // Uploaded content never becomes set-user-ID or set-group-ID.
    ASSERT_TRUE(Upload(settings_.Port, "setuid.bin", replacement).Acknowledged);
    ASSERT_EQ(::stat((root_ + "/setuid.bin").c_str(), &info), 0);
    // 06755 becomes 0755: the set-ID bits are dropped, the rest is kept.
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    EXPECT_TRUE(TemporaryFilesIn(root_).empty());
}

TEST_F(FileSafetyTest, AnAbandonedUploadLeavesNoDirectories) {
    StartServer();
    std::string deep;
    // Nineteen nested directories, d1/d2/…/d19/file.bin, none of which exists yet.
    for (int level = 1; level <= 19; ++level)
        deep.append("d").append(std::to_string(level)).append("/");
    deep += "file.bin";
    // Abandoned once right after the request's ACK and once after the first data block was
    // acknowledged.
    for (const bool withData : {false, true}) {
        SCOPED_TRACE(withData ? "after a block" : "before any block");
        events_.Clear();
        UdpClient client;
        client.SendTo(settings_.Port, Request(2, deep));
        const auto ack = client.Receive(3s);
        ASSERT_TRUE(ack);
        ASSERT_EQ(ack->Opcode(), opACK);
        if (withData) {
            // A full 512-byte block, so the transfer is not finished by it.
            client.SendTo(ack->Port, Data(1, std::string(BlockSize, 'x')));
            ASSERT_TRUE(client.Receive(3s));
        }
        // The client ends the transfer with an ERROR of its own.
        client.SendTo(ack->Port, Error(0, "changed my mind"));
        ASSERT_TRUE(events_.WaitForEnded(1, 5s));
        // Only sub is left: none of d1 to d19 remains after the abandoned transfer.
        EXPECT_EQ(DirectoriesBelow(root_), std::vector<std::string>{"sub"});
        EXPECT_TRUE(TemporaryFilesIn(root_).empty());
    }
    // Completed, the same name creates its directories.
    ASSERT_TRUE(Upload(settings_.Port, deep, "deep").Acknowledged);
    EXPECT_EQ(ReadFile(root_ + "/" + deep), "deep");
}

TEST_F(FileSafetyTest, StartUpRemovesOnlyStaleTemporaryFilesOfItsOwnNaming) {
    // The current naming and the former ".upload:" one; both are accepted by
    // IsTemporaryUploadName, as the next test shows.
    const std::string ours = TemporaryUploadName(3, 0x0123456789abcdefull);
    const std::string former = ".upload:17:00000000deadbeef";
    std::string deep = root_;
    for (int level = 1; level <= 19; ++level) {
        deep += "/l" + std::to_string(level);
        ::mkdir(deep.c_str(), 0755);
    }
    // Stale files at three places: the root, sub, and nineteen levels down, so the clean-up has to
    // reach nested directories.
    const std::vector<std::string> stale = {root_ + "/" + ours, root_ + "/sub/" + former, deep + "/" + ours};
    for (const std::string& path : stale)
        WriteFile(path, "left by a killed server");
    // Look-alikes, and files of our naming that are not ours to remove.
    const std::vector<std::string> kept = {
        root_ + "/.tarnvale$3$0123456789abcde",  // one digit short
        root_ + "/.tarnvale$3$0123456789ABCDEF", // upper case
        root_ + "/.tarnvale$x$0123456789abcdef",
        root_ + "/tarnvale$3$0123456789abcdef",
        root_ + "/" + ours + ".bak",
        root_ + "/sub/.upload:17:00000000deadbeef0",
        outside_ + "/" + ours,                       // beside the root
        root_ + "/sub/" + TemporaryUploadName(9, 9), // still being written by someone
    };
    for (const std::string& path : kept)
        WriteFile(path, "not stale");
    // An exclusive flock held on the last kept file for the rest of the test marks it as still
    // being written.
    const UniqueFd held(::open(kept.back().c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(held.Get(), LOCK_EX), 0);
    ::mkdir((root_ + "/" + TemporaryUploadName(4, 4)).c_str(), 0755);
    ASSERT_EQ(::symlink((outside_ + "/" + ours).c_str(), (root_ + "/" + TemporaryUploadName(5, 5)).c_str()),
              0);
    // A link out of the root: the file of our naming beside the root must not be reached through
    // it.
    ASSERT_EQ(::symlink(outside_.c_str(), (root_ + "/outlink").c_str()), 0);

    StartServer();
    // Exactly three: only the stale files count, nothing reached through the link or among the
    // kept files.
    const auto entry = events_.WaitForLog("Removed 3 stale temporary upload files", 1s);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->Level, llInfo);
    for (const std::string& path : stale)
        EXPECT_FALSE(FileExists(path)) << path;
    for (const std::string& path : kept)
        EXPECT_TRUE(FileExists(path)) << path;
    EXPECT_EQ(FileType(root_ + "/" + TemporaryUploadName(4, 4)), static_cast<mode_t>(S_IFDIR));
    EXPECT_EQ(FileType(root_ + "/" + TemporaryUploadName(5, 5)), static_cast<mode_t>(S_IFLNK));

    // A clean root: nothing to say.
    server_.reset();
    events_.Clear();
    StartServer();
    for (const std::string& message : events_.Messages())
        EXPECT_EQ(message.find("stale"), std::string::npos) << message;
}

TEST(TemporaryUploadName, NoRequestCanNameItAndFatAcceptsIt) {
    // The largest values give ten decimal digits and sixteen hexadecimal digits.
    const std::string name = TemporaryUploadName(4294967295u, 0xffffffffffffffffull);
    EXPECT_EQ(name, ".tarnvale$4294967295$ffffffffffffffff");
    // The characters FAT and SMB refuse in a name.
    EXPECT_EQ(name.find_first_of("\"*/:<>?\\|"), std::string::npos);
    // A request for the name, alone, in a subdirectory or absolute, is refused, so no client can
    // read or overwrite a temporary file.
    for (const std::string& request : {name, "sub/" + name, "/" + name}) {
        SCOPED_TRACE(request);
        std::string resolved, message;
        EXPECT_NE(TPathUtils::ValidatePath("/srv/tftp", request, resolved, message), pvOK);
    }
    // Accepted: the prefix, a decimal number and sixteen lower-case hex digits, or the former
    // colon form. Refused: an empty or eleven-digit number, a non-hex digit, mixed separators, a
    // character before the dot, a trailing space.
    struct Case {
        std::string name;
        bool ours;
    } cases[] = {
        {TemporaryUploadName(0, 0), true},
        {".tarnvale$1$0123456789abcdef", true},
        {".upload:1:0123456789abcdef", true},
        {".tarnvale$$0123456789abcdef", false},
        {".tarnvale$12345678901$0123456789abcdef", false},
        {".tarnvale$1$0123456789abcdeg", false},
        {".tarnvale$1:0123456789abcdef", false},
        {".upload$1$0123456789abcdef", false},
        {"x.tarnvale$1$0123456789abcdef", false},
        {".tarnvale$1$0123456789abcdef ", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(IsTemporaryUploadName(c.name), c.ours);
    }
}

// Whole-program cases: a server that is killed, and one that runs as an unprivileged user.
class FileSafetyProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp makes the directory private; the unprivileged server must reach its root.
        ::chmod(dir_.Path().c_str(), 0755);
        // Unlike FileSafetyTest, these tests run the program itself and talk to it only over the
        // network.
        root_ = dir_.File("root");
        ::mkdir(root_.c_str(), 0755);
        port_ = FreeUdpPort();
        // The root and port come from the ini; the short timeout and retry count keep abandoned
        // transfers short.
        config_ = WriteIni(dir_, "server.ini",
                           {{"General", {"RootDirectory=" + root_, "Port=" + std::to_string(port_)}},
                            {"Transfers", {"TimeoutSeconds=2", "RetryCount=2"}}});
        ::chmod(config_.c_str(), 0644);
    }

    std::unique_ptr<ServerProcess> Serve(const std::vector<std::string>& launcher = {}) {
        // LC_ALL and LANG are set empty; the launcher, when given, is put in front of the command,
        // as setpriv is below.
        auto process = std::make_unique<ServerProcess>(
            std::vector<std::string>{config_},
            std::map<std::string, std::string>{{"LC_ALL", ""}, {"LANG", ""}}, ProcessOptions{.Launcher = launcher});
        // EXPECT rather than ASSERT, since this helper returns a value.
        EXPECT_TRUE(process->WaitForOutput("Press Ctrl+C to stop the server")) << process->Output();
        return process;
    }

    TempDir dir_;
    std::string root_;
    std::string config_;
    std::uint16_t port_ = 0;
};

TEST_F(FileSafetyProgramTest, TemporaryFileOfAKilledServerIsRemovedAtTheNextStart) {
    auto server = Serve();
    UdpClient client;
    // One full block is sent, so the upload is open with data received when the server is killed
    // and cannot clean up.
    client.SendTo(port_, Request(2, "later/x.bin"));
    const auto ack = client.Receive(3s);
    ASSERT_TRUE(ack);
    ASSERT_EQ(ack->Opcode(), opACK);
    client.SendTo(ack->Port, Data(1, std::string(BlockSize, 'k')));
    ASSERT_TRUE(client.Receive(3s));
    server->Signal(SIGKILL);
    ASSERT_TRUE(server->WaitForExit(5s));
    ASSERT_EQ(TemporaryFilesIn(root_).size(), 1u) << "the temporary file waits where the directories begin";
    // No "later" directory yet: it was not made before the upload completed.
    EXPECT_TRUE(DirectoriesBelow(root_).empty());
    // A look-alike that IsTemporaryUploadName refuses; the restart must leave it in place.
    WriteFile(root_ + "/.tarnvale$1$notours", "look-alike");

    server = Serve();
    // Exactly one: the killed server's temporary file, not the look-alike.
    EXPECT_TRUE(server->WaitForOutput("Removed 1 stale temporary upload files")) << server->Output();
    EXPECT_TRUE(TemporaryFilesIn(root_).empty());
    EXPECT_TRUE(FileExists(root_ + "/.tarnvale$1$notours"));
    server->Signal(SIGTERM);
    EXPECT_TRUE(server->WaitForExit(5s));
}

TEST_F(FileSafetyProgramTest, UnprivilegedServerRefusesFilesItCouldNotWrite) {
    if (!HaveProgram("setpriv"))
        GTEST_SKIP() << "setpriv is not installed: the server cannot be run as another user";
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can start the server as the unprivileged user nobody";
    // 65534 as both user and group id, the values setpriv receives below.
    constexpr uid_t Nobody = 65534;
    constexpr gid_t NoGroup = 65534;
    // The root belongs to the server user, so it can create its temporary files there.
    ASSERT_EQ(::chown(root_.c_str(), Nobody, NoGroup), 0);
    const std::string old = "not the server's to change";
    WriteFile(root_ + "/locked.bin", old); // root's, mode 000
    ASSERT_EQ(::chmod((root_ + "/locked.bin").c_str(), 0), 0);
    WriteFile(root_ + "/own.bin", old); // the server user's, mode 0604
    ASSERT_EQ(::chown((root_ + "/own.bin").c_str(), Nobody, NoGroup), 0);
    ASSERT_EQ(::chmod((root_ + "/own.bin").c_str(), 0604), 0);
    WriteFile(root_ + "/shared.bin", old); // root's, writable by all
    ASSERT_EQ(::chmod((root_ + "/shared.bin").c_str(), 0666), 0);

    // setpriv runs the server with both ids set to 65534 and no supplementary groups.
    auto server = Serve({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
    // The server user cannot write a root-owned file of mode 000, so the upload is refused with
    // code 2 and the old content stays.
    const UploadResult refused = Upload(port_, "locked.bin", "new content");
    ASSERT_TRUE(refused.Error);
    EXPECT_EQ(refused.Error->Block(), 2);
    EXPECT_EQ(refused.Error->ErrorText(), "Access violation");
    EXPECT_EQ(ReadFile(root_ + "/locked.bin"), old);

    struct Case {
        std::string name;
        mode_t mode;
        uid_t owner; // a server that may not give a file away becomes its owner
    } cases[] = {{"own.bin", 0604, Nobody}, {"shared.bin", 0666, Nobody}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string content = RandomBytes(700, 3);
        EXPECT_TRUE(Upload(port_, c.name, content).Acknowledged);
        EXPECT_EQ(ReadFile(root_ + "/" + c.name), content);
        struct stat info {};
        ASSERT_EQ(::stat((root_ + "/" + c.name).c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, c.mode);
        EXPECT_EQ(info.st_uid, c.owner);
    }
    // Neither the refused nor the accepted uploads left a temporary file behind.
    EXPECT_TRUE(TemporaryFilesIn(root_).empty());
    server->Signal(SIGTERM);
    EXPECT_TRUE(server->WaitForExit(5s));
}

} // namespace
} // namespace tarnvale::test
