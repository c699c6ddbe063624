// Resolution beneath the root: links that stay inside it work, every way out fails, and the kernel's
// openat2 and the component walk that replaces it on older kernels agree on every case.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "common/base/RootDirectory.h"
#include "support/TestSupport.h"

namespace tarnvale::test {
namespace {

const std::string Secret = "OUTSIDE THE ROOT";

std::string ReadAll(int fd) {
    std::string content;
    char buffer[256];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;)
        content.append(buffer, static_cast<std::size_t>(got));
    return content;
}

std::string ErrorName(int error) {
    return error == 0 ? "success" : std::strerror(error);
}

// Whether the root is on a file system whose cached names an event loop may open; a name opened
// once is then cached.
bool OpensWithoutWaiting(const TRootDirectory& root) {
    const UniqueFd probe = root.OpenFile("", O_PATH);
    errno = 0;
    const UniqueFd fd = root.OpenFileWithoutWaiting(".", O_PATH);
    return fd.Valid();
}

// Runs each test once with openat2 and once with the component walk.
class BeneathTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        ForceBeneathComponentWalk(GetParam());
        root_ = dir_.File("root");
        outside_ = dir_.File("outside");
        ::mkdir(root_.c_str(), 0755);
        ::mkdir(outside_.c_str(), 0755);
        ::mkdir((root_ + "/sub").c_str(), 0755);
        WriteFile(outside_ + "/secret.txt", Secret);
        WriteFile(root_ + "/file.txt", "inside");
        WriteFile(root_ + "/sub/deep.txt", "deep");
        Link("file.txt", "inlink");
        Link("../file.txt", "sub/uplink");
        Link("sub", "dirlink");
        Link("inlink", "chain");
        Link(outside_ + "/secret.txt", "abslink");
        Link(root_ + "/file.txt", "absinside");
        Link("../outside/secret.txt", "escape");
        Link("../outside", "outdir");
        Link("../../outside/secret.txt", "sub/deepescape");
        Link("escape", "chainout");
        Link("sub/../../outside", "sneaky");
        Link("loop", "loop");
        Link("nowhere", "dangling");
        Link("../outside/created.txt", "danglingout");
        std::string error;
        ASSERT_TRUE(root.Open(root_, error)) << error;
    }

    void TearDown() override { ForceBeneathComponentWalk(false); }

    void Link(const std::string& target, const std::string& name) {
        ASSERT_EQ(::symlink(target.c_str(), (root_ + "/" + name).c_str()), 0) << name;
    }

    TempDir dir_;
    std::string root_;
    std::string outside_;
    TRootDirectory root;
};

struct ReadCase {
    std::string name;
    std::string content; // when it opens
    int error;           // when it does not
};

std::vector<ReadCase> ReadCases() {
    return {
        {"file.txt", "inside", 0},
        {"inlink", "inside", 0},
        {"sub/uplink", "inside", 0},
        {"dirlink/deep.txt", "deep", 0},
        {"dirlink/uplink", "inside", 0},
        {"chain", "inside", 0},
        {"sub/../file.txt", "inside", 0},
        // Every way out, however it is spelled.
        {"abslink", "", EXDEV},
        {"absinside", "", EXDEV}, // absolute links are refused even when they point inside
        {"escape", "", EXDEV},
        {"outdir/secret.txt", "", EXDEV},
        {"sub/deepescape", "", EXDEV},
        {"chainout", "", EXDEV},
        {"sneaky/secret.txt", "", EXDEV},
        {"../outside/secret.txt", "", EXDEV},
        {"sub/../../outside/secret.txt", "", EXDEV},
        {"/etc/passwd", "", EXDEV},
        // Ordinary failures keep their own errors.
        {"loop", "", ELOOP},
        {"dangling", "", ENOENT},
        {"missing", "", ENOENT},
        {"file.txt/x", "", ENOTDIR},
    };
}

TEST_P(BeneathTest, ReadsFollowLinksOnlyWhileTheyStayInside) {
    for (const ReadCase& c : ReadCases()) {
        SCOPED_TRACE(c.name);
        errno = 0;
        const UniqueFd fd = root.OpenFile(c.name, O_RDONLY);
        const int error = fd ? 0 : errno;
        EXPECT_EQ(ErrorName(error), ErrorName(c.error));
        if (fd) {
            EXPECT_EQ(ReadAll(fd.Get()), c.content);
        }
        struct stat info {};
        EXPECT_EQ(root.Stat(c.name, info), c.error == 0);
    }
}

// What an event loop opens without waiting is what OpenFile opens, or nothing: it never opens what
// OpenFile refuses, and its "no such file" is OpenFile's.
TEST_P(BeneathTest, AnOpenWithoutWaitingAgreesWithTheFullResolutionOrDefersToIt) {
    const bool local = OpensWithoutWaiting(root);
    for (const ReadCase& c : ReadCases()) {
        SCOPED_TRACE(c.name);
        // The full resolution first: it fills the dentry cache the other reads.
        const UniqueFd full = root.OpenFile(c.name, O_RDONLY);
        errno = 0;
        const UniqueFd fd = root.OpenFileWithoutWaiting(c.name, O_RDONLY);
        const int error = fd ? 0 : errno;
        if (fd) {
            EXPECT_EQ(c.error, 0);
            EXPECT_EQ(ReadAll(fd.Get()), c.content);
        } else if (error == ENOENT || error == ENOTDIR) {
            EXPECT_EQ(ErrorName(error), ErrorName(c.error));
        } else {
            EXPECT_NE(error, 0);
        }
        // Walking the components itself, or on a file system whose opens may wait, it defers always.
        if (GetParam() || !local) {
            EXPECT_EQ(ErrorName(error), ErrorName(EAGAIN));
        } else if (c.name == "file.txt" || c.name == "sub/../file.txt" || c.name == "missing") {
            EXPECT_EQ(ErrorName(error), ErrorName(c.error)) << "cached, on a local file system";
        }
    }
}

TEST_P(BeneathTest, CreationStaysInside) {
    struct Case {
        std::string name;
        int flags;
        int error;
        std::string createdAt; // below the test directory, when it opens
    };
    const int exclusive = O_WRONLY | O_CREAT | O_EXCL;
    const std::vector<Case> cases = {
        {"new.txt", exclusive, 0, "root/new.txt"},
        {"dirlink/new.txt", exclusive, 0, "root/sub/new.txt"},
        {"outdir/new.txt", exclusive, EXDEV, ""},
        {"sneaky/new.txt", exclusive, EXDEV, ""},
        {"danglingout", O_WRONLY | O_CREAT, EXDEV, ""},
        {"dangling", O_WRONLY | O_CREAT, 0, "root/nowhere"},
        {"inlink", exclusive, EEXIST, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        errno = 0;
        const UniqueFd fd = root.OpenFile(c.name, c.flags, 0644);
        EXPECT_EQ(ErrorName(fd ? 0 : errno), ErrorName(c.error));
        if (!c.createdAt.empty()) {
            EXPECT_TRUE(FileExists(dir_.File(c.createdAt)));
        }
    }
    EXPECT_EQ(ListDirectory(outside_), std::vector<std::string>{"secret.txt"});
}

TEST_P(BeneathTest, DirectoriesAreMadeInTheirResolvedParent) {
    struct Case {
        std::string name;
        int error;
        std::string madeAt;
    };
    const std::vector<Case> cases = {
        {"a/b/c", 0, "root/a/b/c"},         {"a/b", 0, "root/a/b"}, // existing ones are fine
        {"dirlink/x/y", 0, "root/sub/x/y"}, {"outdir/x", EXDEV, ""},    {"sneaky/x/y", EXDEV, ""},
        {"file.txt/x", ENOTDIR, ""},        {"dangling/x", ENOENT, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        errno = 0;
        const UniqueFd fd = MakeDirectoriesBeneath(root.Fd(), c.name);
        EXPECT_EQ(ErrorName(fd ? 0 : errno), ErrorName(c.error));
        if (!c.madeAt.empty()) {
            struct stat info {};
            EXPECT_TRUE(::stat(dir_.File(c.madeAt).c_str(), &info) == 0 && S_ISDIR(info.st_mode));
        }
    }
    EXPECT_EQ(ListDirectory(outside_), std::vector<std::string>{"secret.txt"});
    EXPECT_FALSE(FileExists(root_ + "/nowhere"));
}

INSTANTIATE_TEST_SUITE_P(Resolution, BeneathTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("ComponentWalk") : std::string("Openat2");
                         });

TEST(RootDirectory, NoticesWhenItsPathNoLongerLeadsToIt) {
    TempDir dir;
    const std::string path = dir.File("root");
    const std::string moved = dir.File("moved");
    TRootDirectory root;
    std::string error;
    EXPECT_FALSE(root.Open(path, error));
    EXPECT_EQ(error, "No such file or directory");
    ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
    ASSERT_TRUE(root.Open(path, error)) << error;
    EXPECT_TRUE(root.IsInPlace());
    // Asked without waiting, it is in place (on a local file system, its path cached by now) or
    // unknown, never gone.
    const bool local = OpensWithoutWaiting(root);
    EXPECT_EQ(root.PlaceWithoutWaiting(),
              local ? TRootDirectory::TPlace::InPlace : TRootDirectory::TPlace::Unknown);

    ASSERT_EQ(::rename(path.c_str(), moved.c_str()), 0);
    EXPECT_FALSE(root.IsInPlace());
    ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
    EXPECT_FALSE(root.IsInPlace()) << "a new directory under the old name is another directory";
    EXPECT_EQ(root.PlaceWithoutWaiting(), TRootDirectory::TPlace::Unknown) << "another directory";
    ASSERT_EQ(::rmdir(path.c_str()), 0);
    ASSERT_EQ(::rename(moved.c_str(), path.c_str()), 0);
    EXPECT_TRUE(root.IsInPlace());

    ASSERT_EQ(::rmdir(path.c_str()), 0);
    EXPECT_FALSE(root.IsInPlace());
    EXPECT_EQ(root.PlaceWithoutWaiting(), TRootDirectory::TPlace::Unknown) << "removed";
    // Nothing is created beneath a removed directory.
    errno = 0;
    EXPECT_FALSE(MakeDirectoriesBeneath(root.Fd(), "a"));
    EXPECT_FALSE(root.OpenFile("x", O_WRONLY | O_CREAT, 0644));
    EXPECT_FALSE(FileExists(path));
}

// A root on a file system of its own (a partition, a container's volume) is reached through a mount
// point: that alone must not send every request to a worker.
TEST(RootDirectory, ARootBehindAMountPointIsInPlaceWithoutWaiting) {
    struct statfs shm {};
    if (::statfs("/dev/shm", &shm) != 0 || shm.f_type != TMPFS_MAGIC)
        GTEST_SKIP() << "no tmpfs at /dev/shm";
    char path[] = "/dev/shm/tarnvale-root-XXXXXX";
    ASSERT_NE(::mkdtemp(path), nullptr);
    TRootDirectory root;
    std::string error;
    ASSERT_TRUE(root.Open(path, error)) << error;
    ASSERT_TRUE(root.IsInPlace()); // leaves the path in the dentry cache
    EXPECT_EQ(root.PlaceWithoutWaiting(), TRootDirectory::TPlace::InPlace);
    WriteFile(std::string(path) + "/boot.bin", "image");
    const UniqueFd fd = root.OpenFileWithoutWaiting("boot.bin", O_RDONLY);
    EXPECT_TRUE(fd.Valid()) << std::strerror(errno);
    ::unlink((std::string(path) + "/boot.bin").c_str());
    ::rmdir(path);
}

TEST(RootDirectory, RelativeNameOfAResolvedPath) {
    struct Case {
        std::string root;
        std::string resolved;
        std::string relative;
    } cases[] = {
        {"/srv/tftp", "/srv/tftp/a/b", "a/b"}, {"/srv/tftp/", "/srv/tftp/a", "a"},
        {"tftp", "tftp/boot/x", "boot/x"},     {"/srv/tftp", "/srv/tftpx/a", ""},
        {"/srv/tftp", "/other", ""},
        // The root itself, or the root with its separator and nothing after it.
        {"/srv/tftp", "/srv/tftp", ""},          {"/srv/tftp", "/srv/tftp/", ""},
        {"/", "/boot/x", "boot/x"},               {"tftp\\", "tftp\\a", "a"},
        {"tftp\\", "tftp\\/a", "/a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.root + " | " + c.resolved);
        TRootDirectory root;
        std::string error;
        root.Open(c.root, error); // the text alone matters here
        EXPECT_EQ(root.RelativeName(c.resolved), c.relative);
    }
}

} // namespace
} // namespace tarnvale::test
