// Downloads of one file share one descriptor of it, per version of the file: a file replaced or
// rewritten is opened again for new transfers while running ones read on from theirs.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/base/RootDirectory.h"
#include "core/engine/FileWorkers.h"
#include "core/engine/OpenFiles.h"
#include "support/TransferHarness.h"

namespace tarnvale::test {
namespace {

// Descriptors of this process open on the file at path, or on what was there before it was
// replaced or removed (the kernel then names it "path (deleted)").
int DescriptorsOn(const std::string& path) {
    int count = 0;
    for (const std::string& entry : ListDirectory("/proc/self/fd")) {
        char target[4096];
        const ssize_t length = ::readlink(("/proc/self/fd/" + entry).c_str(), target, sizeof target);
        if (length > 0 && std::string(target, static_cast<std::size_t>(length)).starts_with(path))
            ++count;
    }
    return count;
}

// The descriptors on path drop to expected: the last owner lets go of a file on a worker.
int SettledDescriptorsOn(const std::string& path, int expected) {
    int count = DescriptorsOn(path);
    for (int tries = 0; tries < 500 && count != expected; ++tries) {
        std::this_thread::sleep_for(10ms);
        count = DescriptorsOn(path);
    }
    return count;
}

// Content of the same size, new bytes, written over the file without replacing it.
void RewriteInPlace(const std::string& path, const std::string& content) {
    const UniqueFd file(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(file) << std::strerror(errno);
    ASSERT_EQ(::pwrite(file.Get(), content.data(), content.size(), 0), static_cast<ssize_t>(content.size()));
}

void ReplaceByRename(const std::string& path, const std::string& content) {
    const std::string next = path + ".next";
    WriteFile(next, content);
    ASSERT_EQ(std::rename(next.c_str(), path.c_str()), 0);
}

// An old modification time, as a file copied with its times kept has: a write in place then
// changes it, however coarse the clock.
void Age(const std::string& path) {
    const timespec times[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(OpenFiles, OneVersionIsOpenOnceAndClosedWithItsLastOwner) {
    TempDir dir;
    const std::string path = dir.File("image.bin");
    WriteFile(path, RandomBytes(5000, 1));
    Age(path);
    const auto open = [&](TOpenFiles& files, bool& fresh) {
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        struct stat info {};
        EXPECT_EQ(::fstat(fd.Get(), &info), 0);
        return files.Share(std::move(fd), info, fresh);
    };
    struct Case {
        const char* name;
        void (*change)(const std::string& path);
        bool shared;
    };
    const std::vector<Case> cases = {
        {"unchanged", [](const std::string&) {}, true},
        {"replaced by a rename", [](const std::string& p) { ReplaceByRename(p, RandomBytes(5000, 2)); }, false},
        {"rewritten in place", [](const std::string& p) { RewriteInPlace(p, RandomBytes(5000, 3)); }, false},
        {"grown in place", [](const std::string& p) { WriteFile(p, RandomBytes(6000, 4)); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TOpenFiles files;
        bool fresh = false;
        auto first = open(files, fresh);
        EXPECT_TRUE(fresh);
        c.change(path);
        auto second = open(files, fresh);
        EXPECT_EQ(fresh, !c.shared);
        EXPECT_EQ(first == second, c.shared);
        EXPECT_EQ(files.Count(), c.shared ? 1u : 2u);
        EXPECT_EQ(DescriptorsOn(path), c.shared ? 1 : 2);
        first.reset();
        EXPECT_EQ(files.Count(), 1u) << "the second transfer still holds its version";
        second.reset();
        EXPECT_EQ(files.Count(), 0u);
        EXPECT_EQ(DescriptorsOn(path), 0);
        Age(path);
    }
}

TEST(OpenFiles, AVersionLetGoOfIsOpenedAgain) {
    TempDir dir;
    const std::string path = dir.File("image.bin");
    WriteFile(path, "bytes");
    TOpenFiles files;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        struct stat info {};
        ASSERT_EQ(::fstat(fd.Get(), &info), 0);
        bool fresh = false;
        const auto file = files.Share(std::move(fd), info, fresh);
        EXPECT_TRUE(fresh);
        char byte = 0;
        EXPECT_EQ(::pread(file->Fd(), &byte, 1, 0), 1);
        EXPECT_EQ(byte, 'b');
    }
    EXPECT_EQ(files.Count(), 0u);
}

// On the loop, a version open already is shared without a second open of its own; a change of its
// permissions makes it another version, opened (and checked) anew.
TEST(OpenFiles, AnOpenWithoutWaitingSharesTheVersionOpenAlready) {
    TempDir dir;
    const std::string rootPath = dir.File("root");
    ASSERT_EQ(::mkdir(rootPath.c_str(), 0755), 0);
    const std::string path = rootPath + "/image.bin";
    WriteFile(path, "bytes");
    TRootDirectory root;
    std::string error;
    ASSERT_TRUE(root.Open(rootPath, error)) << error;
    struct stat info {};
    ASSERT_TRUE(root.Stat("image.bin", info)); // leaves the name in the dentry cache
    TOpenFiles files;
    int failure = 0;
    bool fresh = false;
    const auto first = files.OpenWithoutWaiting(root, "image.bin", info, failure, fresh);
    if (!first)
        GTEST_SKIP() << "the root's file system is not opened without waiting: " << std::strerror(failure);
    EXPECT_TRUE(fresh);
    EXPECT_EQ(DescriptorsOn(path), 1);
    const auto again = files.OpenWithoutWaiting(root, "image.bin", info, failure, fresh);
    EXPECT_EQ(again, first);
    EXPECT_FALSE(fresh);
    EXPECT_EQ(DescriptorsOn(path), 1) << "one descriptor per version";

    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    const auto changed = files.OpenWithoutWaiting(root, "image.bin", info, failure, fresh);
    ASSERT_NE(changed, nullptr) << std::strerror(failure);
    EXPECT_NE(changed, first);
    EXPECT_TRUE(fresh);
    EXPECT_EQ(DescriptorsOn(path), 2);
}

TEST(OpenFiles, AFileLetGoOfIsClosedOnAWorkerWithTheNextWorkOrSoonWithout) {
    TempDir dir;
    const std::string path = dir.File("image.bin");
    WriteFile(path, "bytes");
    TFileWorkers workers(2);
    const auto released = [&] {
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        struct stat info {};
        EXPECT_EQ(::fstat(fd.Get(), &info), 0);
        bool fresh = false;
        auto op = std::make_shared<TFileOp>();
        op->File = std::make_shared<TTransferFile>();
        op->File->Reading = TOpenFiles::OfProcess().Share(std::move(fd), info, fresh);
        workers.Release(std::move(op));
    };
    // No worker yet: one is started for it.
    released();
    EXPECT_EQ(SettledDescriptorsOn(path, 0), 0);
    // A worker lingers after its work: the file goes with the next work it takes.
    std::atomic<bool> ran{false};
    released();
    ASSERT_TRUE(workers.Submit([&] { ran = true; }));
    EXPECT_EQ(SettledDescriptorsOn(path, 0), 0);
    EXPECT_TRUE(ran);
    // Nothing else to do: the file is closed all the same, a moment later.
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * TFileWorkers::HoldReleasesMs));
    released();
    EXPECT_EQ(SettledDescriptorsOn(path, 0), 0);
}

// A download from the transfer's own loop that has had its first block and waits, unacknowledged.
struct HeldDownload {
    HeldDownload(const TSettings& settings, const std::string& path) {
        run = std::make_unique<TransferRun>(TransferPolicyFrom(settings), tdGet, path, client);
        run->Start();
        const auto block = client.Receive(3s);
        if (block && block->Opcode() == opDATA && block->Block() == 1)
            first = block->Payload();
        else
            ADD_FAILURE() << "no first block";
    }

    // Takes the rest and waits for the transfer's end.
    std::string Finish() {
        client.SendTo(run->Port(), Ack(1));
        const ReceivedFile rest = ReceiveFile(client, run->Port(), 512, 1, 2);
        EXPECT_TRUE(rest.Complete);
        const auto outcome = run->Wait();
        EXPECT_TRUE(outcome && outcome->Stats.State == tsCompleted);
        return first + rest.Content;
    }

    UdpClient client;
    std::unique_ptr<TransferRun> run;
    std::string first;
};

TEST(OpenFiles, DownloadsShareTheDescriptorOfTheVersionTheyStartedWith) {
    // Larger than a transfer's first read ahead, so that the running download reads the rest of
    // its version after the file has changed.
    constexpr std::size_t Size = 300 * 1024 + 17;
    struct Case {
        const char* name;
        void (*change)(const std::string& path, const std::string& content);
        int descriptors; // while both run
        bool runningKeepsItsVersion;
    };
    const std::vector<Case> cases = {
        {"unchanged", [](const std::string&, const std::string&) {}, 1, true},
        {"replaced by a rename", ReplaceByRename, 2, true},
        // The running download reads the same inode, so it reads what was written: only new
        // transfers are promised the new version.
        {"rewritten in place", RewriteInPlace, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const TSettings settings = FastSettings(dir, 2, 2);
        const std::string path = dir.File("file.bin");
        const std::string before = RandomBytes(Size, 5);
        const std::string after = RandomBytes(Size, 6);
        WriteFile(path, before);
        Age(path);

        HeldDownload running(settings, path);
        c.change(path, after);
        HeldDownload next(settings, path);
        EXPECT_EQ(DescriptorsOn(path), c.descriptors);
        const std::string& expected = c.descriptors == 1 ? before : after;
        EXPECT_TRUE(next.Finish() == expected) << "the new transfer reads the current version";
        const std::string got = running.Finish();
        if (c.runningKeepsItsVersion) {
            EXPECT_TRUE(got == before) << "the running transfer finishes the version it started";
        }
        EXPECT_EQ(SettledDescriptorsOn(path, 0), 0) << "closed with the last transfer";
    }
}

TEST(OpenFiles, ManyDownloadsOfOneFileHoldOneDescriptorOfIt) {
    constexpr int Downloads = 50;
    TempDir dir;
    const TSettings settings = FastSettings(dir, 2, 2);
    const std::string path = dir.File("file.bin");
    const std::string content = RandomBytes(4096 + 100, 8);
    WriteFile(path, content);
    std::vector<std::unique_ptr<HeldDownload>> downloads;
    for (int i = 0; i < Downloads; ++i)
        downloads.push_back(std::make_unique<HeldDownload>(settings, path));
    EXPECT_EQ(DescriptorsOn(path), 1);
    for (auto& download : downloads)
        EXPECT_TRUE(download->Finish() == content);
    EXPECT_EQ(SettledDescriptorsOn(path, 0), 0);
}

} // namespace
} // namespace tarnvale::test
