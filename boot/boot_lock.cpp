// The appliance-wide boot lock: a System V semaphore, plus the kernel's count of
// boot-media writers.
#include <fcntl.h>
#include <sys/sem.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>

#include "boot_log.h"
#include "kelo_boot.h"
#include "owners.h"

namespace {

// With a timeout, a wait that runs out is no failure to log.
bool SemOp(short delta, const struct timespec *pTimeout = nullptr) {
    int semId = -1;
    if (!KELOBootSemGet(&semId)) {
        syslog(LOG_ERR, "KELOBootSemGet fail\n");
        return false;
    }
    // SEM_UNDO has the kernel undo this process's adjustment when it exits, so a holder that dies
    // without unlocking does not leave the semaphore at zero.
    struct sembuf op = {0, delta, SEM_UNDO};
    if (semtimedop(semId, &op, 1, pTimeout) != 0) {
        if (!(pTimeout && errno == EAGAIN)) syslog(LOG_ERR, "semop fail semid %d errno %d\n", semId, errno);
        return false;
    }
    return true;
}

// Writes "1" (one more writer) or "0" (one fewer) to the kernel's count.
bool WriteInstallFlag(const char *szValue, const char *szWhat) {
    UniqueFd fd(open(KELO_INSTALL_FLAG, O_RDWR | O_CLOEXEC));
    if (!fd) {
        BOOT_LOG("failed to open %s", KELO_INSTALL_FLAG);
        return false;
    }
    if (KLIBCProcWrite(fd.get(), szValue, 1) != 1) {
        BOOT_LOG("failed to %s refcnt on %s", szWhat, KELO_INSTALL_FLAG);
        return false;
    }
    return true;
}

}  // namespace

int KELOBootSemGet(int *pSemId) {
    if (!pSemId) return 0;
    // IPC_EXCL lets only the creating process set the starting value 1. Any later caller gets
    // EEXIST and attaches without resetting it, so a lock that is held stays held.
    int semId = semget(KELO_BOOT_SEM_KEY, 1, IPC_CREAT | IPC_EXCL | 0666);
    if (semId >= 0) {
        if (semctl(semId, 0, SETVAL, 1) != 0) return 0;
    } else if (errno == EEXIST) {
        semId = semget(KELO_BOOT_SEM_KEY, 1, 0666);
    } else {
        return 0;
    }
    *pSemId = semId;
    return 1;
}

int KELOBootSemPost() { return SemOp(1) ? 1 : 0; }

int KELOBootLock() {
    if (!SemOp(-1)) {
        syslog(LOG_ERR, "Wait fail");
        return 0;
    }
    // The writer count is raised only once the semaphore is held. If that write fails, the
    // semaphore is posted back, so a return of 0 leaves the caller holding nothing.
    if (KELOBootPartitionsPresent() && !WriteInstallFlag("1", "inc")) {
        (void)KELOBootSemPost();
        return 0;
    }
    return 1;
}

int KELOBootLockWithin(int seconds) {
    const struct timespec timeout = {seconds, 0};
    if (!SemOp(-1, &timeout)) return 0;
    if (KELOBootPartitionsPresent() && !WriteInstallFlag("1", "inc")) {
        (void)KELOBootSemPost();
        return 0;
    }
    return 1;
}

int KELOBootUnlock() {
    int result = 1;
    if (KELOBootPartitionsPresent() && !WriteInstallFlag("0", "dec")) result = 0;
    // The post runs even when lowering the count failed, so the lock is always released. The
    // result reports only the count write.
    if (!KELOBootSemPost()) syslog(LOG_ERR, "Signal fail");
    return result;
}
