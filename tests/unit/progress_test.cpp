/*
 * Tests WriteLockedFile, which puts a short record into a file under a lock. The record overwrites
 * from offset 0 without truncating. When another holder keeps the lock, the call gives up with -2
 * and leaves the file as it was. A symlink, whether or not its target exists, or a missing
 * directory makes it fail with -1.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <unistd.h>

#include "owners.h"
#include "test_support.h"
#include "updater_report.h"

TEST(WriteLockedFile, OverwritesFromTheStartWithoutTruncating) {
    TempDir dir;
    const std::string file = dir.Path("progress");
    ASSERT_EQ(WriteLockedFile(file.c_str(), "P:100:      ", true), 0);
    ASSERT_EQ(WriteLockedFile(file.c_str(), "A:5:      ", true), 0);
    // The 10-byte record replaces the first 10 bytes of the 12-byte one, and the last 2 blanks
    // stay.
    EXPECT_EQ(ReadFile(file), "A:5:        ");
}

TEST(WriteLockedFile, DropsTheRecordWhenTheLockIsHeld) {
    TempDir dir;
    const std::string file = dir.Path("progress");
    WriteFile(file, "C:0:      ");
    UniqueFd holder(open(file.c_str(), O_RDONLY));
    // An exclusive flock held through another descriptor must make both calls give up.
    ASSERT_EQ(flock(holder.get(), LOCK_EX), 0);
    EXPECT_EQ(WriteLockedFile(file.c_str(), "R:0:      ", false), -2);
    EXPECT_EQ(WriteLockedFile(file.c_str(), "R:0:      ", true), -2);
    EXPECT_EQ(ReadFile(file), "C:0:      ");
    flock(holder.get(), LOCK_UN);
    EXPECT_EQ(WriteLockedFile(file.c_str(), "R:0:      ", false), 0);
}

TEST(WriteLockedFile, NeverFollowsALink) {
    TempDir dir;
    const std::string target = dir.Path("target");
    WriteFile(target, "keep");
    const std::string link = dir.Path("progress");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    EXPECT_EQ(WriteLockedFile(link.c_str(), "A:-21:      ", true), -1);
    EXPECT_EQ(ReadFile(target), "keep");

    ASSERT_EQ(symlink(dir.Path("created").c_str(), dir.Path("dangling").c_str()), 0);
    // The dangling link must not be followed to create its target.
    EXPECT_EQ(WriteLockedFile(dir.Path("dangling").c_str(), "A:-21:      ", true), -1);
    EXPECT_FALSE(Exists(dir.Path("created")));
    EXPECT_EQ(WriteLockedFile(dir.Path("missing/progress").c_str(), "x", true), -1);
}
