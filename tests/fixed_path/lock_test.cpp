// Named file locks in the appliance's lock directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "fixed_path_support.h"
#include "klibc.h"

namespace {

const std::string kLockDir = KLIB_LOCK_DIR;
const std::string kKeloinfoLock = kLockDir + "/lock_keloinfo";

class NamedLocks : public testing::Test {
protected:
    void SetUp() override {
        RemovePath(kLockDir);
        ASSERT_EQ(system(("mkdir -p " + kLockDir).c_str()), 0);
    }
    void TearDown() override { RemovePath(kLockDir); }

    // Whether another process could take the lock file exclusively right now.
    static bool FreeForOthers(const std::string &path) {
        return InChild([&] {
                   const int fd = open(path.c_str(), O_RDONLY);
                   return fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1;
               }) == 0;
    }
};

TEST_F(NamedLocks, CreatesEveryLockFileReadOnly) {
    ASSERT_EQ(KLIBCFileLock(KLIB_LOCK_KELOINFO | KLIB_LOCK_EX, 0), 0);
    for (const char *name : {"lock_keloinfo", "lock_pw", "lock_pkg", "lock_sftp_currlog", "lock_sshd_refernce"}) {
        struct stat st {};
        ASSERT_EQ(stat((kLockDir + "/" + name).c_str(), &st), 0) << name;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
        EXPECT_EQ(st.st_mode & 07777, 0444u) << name;
    }
    EXPECT_EQ(KLIBCFileUnlock(KLIB_LOCK_KELOINFO), 0);
}

TEST_F(NamedLocks, MissingDirectoryFails) {
    RemovePath(kLockDir);
    KLIBCErrorSet(0, __FILE__, __LINE__);
    EXPECT_EQ(KLIBCFileLock(KLIB_LOCK_PW | KLIB_LOCK_SH, 0), -1);
    EXPECT_EQ(KLIBCErrorGetCode(), KLIB_ERR_OPEN_FAILED);
}

TEST_F(NamedLocks, NestedHoldsMustAllBeReleased) {
    ASSERT_EQ(KLIBCFileLock(KLIB_LOCK_KELOINFO | KLIB_LOCK_EX, 0), 0);
    ASSERT_EQ(KLIBCFileLock(KLIB_LOCK_KELOINFO | KLIB_LOCK_EX, 0), 0);
    EXPECT_FALSE(FreeForOthers(kKeloinfoLock));
    ASSERT_EQ(KLIBCFileUnlock(KLIB_LOCK_KELOINFO), 0);
    EXPECT_FALSE(FreeForOthers(kKeloinfoLock));
    ASSERT_EQ(KLIBCFileUnlock(KLIB_LOCK_KELOINFO), 0);
    EXPECT_TRUE(FreeForOthers(kKeloinfoLock));
}

TEST_F(NamedLocks, ALockHeldElsewhereIsNotGranted) {
    ASSERT_EQ(KLIBCFileLock(KLIB_LOCK_KELOINFO | KLIB_LOCK_EX, 0), 0);
    // The child holds nothing it inherited, so it contends like any other process
    // (non-blocking: a blocking request would wait in the system call itself).
    EXPECT_EQ(InChild([] {
                  KLIBCErrorSet(0, __FILE__, __LINE__);
                  const int result = KLIBCFileLock(KLIB_LOCK_KELOINFO | KLIB_LOCK_EX | KLIB_LOCK_NB, 0);
                  return result == -1 && KLIBCErrorGetCode() == KLIB_ERR_LOCK_FAILED ? 0 : 1;
              }),
              0);
    // With a one-second timeout a contender keeps trying and gets the lock once it is released.
    const pid_t contender = fork();
    if (contender == 0) _exit(KLIBCFileLock(KLIB_LOCK_KELOINFO | KLIB_LOCK_EX | KLIB_LOCK_NB, 1) == 0 ? 0 : 1);
    usleep(300 * 1000);
    ASSERT_EQ(KLIBCFileUnlock(KLIB_LOCK_KELOINFO), 0);
    int status = -1;
    ASSERT_EQ(waitpid(contender, &status, 0), contender);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(NamedLocks, SharedThenExclusiveNonBlockingFailsAtOnce) {
    ASSERT_EQ(KLIBCFileLock(KLIB_LOCK_PKG | KLIB_LOCK_SH | KLIB_LOCK_NB, 0), 0);
    EXPECT_EQ(KLIBCFileLock(KLIB_LOCK_PKG | KLIB_LOCK_EX | KLIB_LOCK_NB, 5), -1);
    EXPECT_EQ(KLIBCErrorGetCode(), KLIB_ERR_LOCK_FAILED);
    ASSERT_EQ(KLIBCFileUnlock(KLIB_LOCK_PKG), 0);
    EXPECT_TRUE(FreeForOthers(kLockDir + "/lock_pkg"));
}

TEST_F(NamedLocks, AFailedRequestHoldsNothing) {
    // Another process holds lock_gr; a request for pw and gr together must not keep pw.
    ASSERT_EQ(KLIBCFileLock(KLIB_LOCK_GR | KLIB_LOCK_EX, 0), 0);
    EXPECT_EQ(InChild([] {
                  if (KLIBCFileLock(KLIB_LOCK_PW | KLIB_LOCK_GR | KLIB_LOCK_EX | KLIB_LOCK_NB, 0) != -1) return 1;
                  return FreeForOthers(kLockDir + "/lock_pw") ? 0 : 2;
              }),
              0);
    ASSERT_EQ(KLIBCFileUnlock(KLIB_LOCK_GR), 0);
}

}  // namespace
