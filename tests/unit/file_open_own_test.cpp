/*
 * Checks KLIBCFileOpenOwn with mode 0644 against what may already stand at a path. Among the
 * planted cases, the caller's own plain file keeps its content. Another user's file, a file others
 * may write, a hard-linked file and another user's link are replaced by a fresh empty file. The
 * caller's own link, a FIFO and a directory are refused with -1. Each case plants channel in its
 * own temporary directory, opens it, and checks the descriptor against the path. A victim file
 * must keep its old content, and no name other than channel and victim may remain.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "klibc.h"
#include "test_support.h"

namespace {

// The owner given to planted files and links in the cases that need another user.
constexpr uid_t kOtherUser = 65534;

// Names in the directory beside "channel" and "victim": a temporary file left behind.
int StrayNames(const std::string &dir) {
    int count = 0;
    DIR *listing = opendir(dir.c_str());
    // -1 when the directory cannot be listed, which never equals the expected 0.
    if (!listing) return -1;
    while (const dirent *entry = readdir(listing)) {
        const std::string name = entry->d_name;
        if (name != "." && name != ".." && name != "channel" && name != "victim") ++count;
    }
    (void)closedir(listing);
    return count;
}

// One planted situation: plant gets the channel path and the directory path, opened says whether a
// descriptor is expected, and content says what it must read.
struct OpenOwnCase {
    const char *name;
    std::function<void(const std::string &path, const std::string &dir)> plant;
    bool opened;
    const char *content;  // what the opened file holds: the old content, or "" for a fresh one
};

TEST(FileOpenOwn, KeepsOnlyTheCallersOwnFile) {
    // Giving files and links to another user needs root, so the test is skipped otherwise; as
    // root, the opened file must end up owned by uid 0.
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to give files to another user";
    }
    const OpenOwnCase cases[] = {
        {"missing", [](const std::string &, const std::string &) {}, true, ""},
        {"own", [](const std::string &path, const std::string &) { WriteFile(path, "old"); }, true, "old"},
        {"own, others may write",
         [](const std::string &path, const std::string &) {
             WriteFile(path, "old");
             ASSERT_EQ(chmod(path.c_str(), 0666), 0);
         },
         true, ""},
        {"another user's",
         [](const std::string &path, const std::string &) {
             WriteFile(path, "old");
             ASSERT_EQ(chown(path.c_str(), kOtherUser, kOtherUser), 0);
         },
         true, ""},
        {"another name",
         [](const std::string &path, const std::string &dir) {
             WriteFile(dir + "/victim", "old");
             ASSERT_EQ(link((dir + "/victim").c_str(), path.c_str()), 0);
         },
         true, ""},
        {"another user's link",
         [](const std::string &path, const std::string &dir) {
             WriteFile(dir + "/victim", "old");
             ASSERT_EQ(symlink((dir + "/victim").c_str(), path.c_str()), 0);
             // lchown changes the link itself, not victim.
             ASSERT_EQ(lchown(path.c_str(), kOtherUser, kOtherUser), 0);
         },
         true, ""},
        {"own link",
         [](const std::string &path, const std::string &dir) {
             WriteFile(dir + "/victim", "old");
             ASSERT_EQ(symlink((dir + "/victim").c_str(), path.c_str()), 0);
         },
         false, nullptr},
        {"own FIFO", [](const std::string &path, const std::string &) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }, false,
         nullptr},
        {"directory", [](const std::string &path, const std::string &) { ASSERT_EQ(mkdir(path.c_str(), 0755), 0); }, false,
         nullptr},
    };
    for (const OpenOwnCase &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh directory per case keeps one case's leftovers out of the next.
        TempDir dir;
        const std::string path = dir.Path("channel");
        c.plant(path, dir.Path(""));
        const int fd = KLIBCFileOpenOwn(path.c_str(), 0644);
        if (Exists(dir.Path("victim"))) {
            EXPECT_EQ(ReadFile(dir.Path("victim")), "old");
        }
        EXPECT_EQ(StrayNames(dir.Path("")), 0);
        if (!c.opened) {
            EXPECT_EQ(fd, -1);
            continue;
        }
        ASSERT_GE(fd, 0);
        struct stat byFd {}, byPath {};
        ASSERT_EQ(fstat(fd, &byFd), 0);
        ASSERT_EQ(lstat(path.c_str(), &byPath), 0);
        // The descriptor must refer to the file now at the path, not to one that was replaced or
        // linked away.
        EXPECT_EQ(byFd.st_ino, byPath.st_ino);
        EXPECT_TRUE(S_ISREG(byPath.st_mode));
        EXPECT_EQ(byPath.st_uid, 0u);
        EXPECT_EQ(byPath.st_mode & 07777, 0644u);
        // A single link shows that a hard-linked victim was not reused.
        EXPECT_EQ(byPath.st_nlink, 1u);
        EXPECT_EQ(ReadFile(path), c.content);
        // The descriptor must be close-on-exec.
        EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
        (void)close(fd);
    }
}

}  // namespace
