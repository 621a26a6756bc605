/*
 * Forks the process and applies optional child set-up chosen by flag bits. The parent flushes
 * stdio and forks, and the child runs PrepareChild. With KLIB_PROC_DETACH the child forks again
 * and exits, so the caller's wait is short and the grandchild is no longer the caller's child.
 * setsid and chdir come last, in whichever process returns 0.
 */
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "klibc.h"
#include "proc_internal.h"

int KLIBIProcWait(int pid, int *pStatus) {
    int result;
    do {
        result = waitpid(pid, pStatus, 0);
    } while (result < 0 && errno == EINTR);
    return result;
}

// If open already returned fd itself (fd was the lowest free descriptor), the descriptor stays as
// it is. Otherwise the new descriptor is duplicated onto fd and the extra one is closed.
void KLIBIProcNullOnto(int fd) {
    int null = open("/dev/null", O_RDWR);
    if (null < 0) return;
    if (null != fd) {
        (void)dup2(null, fd);
        (void)close(null);
    }
}

namespace {

// PATH is copied out first because clearenv can invalidate the string getenv returned. A value
// longer than 4095 bytes is cut.
void KeepOnlyPath() {
    const char *szPath = getenv("PATH");
    char szSaved[4096];
    bool blHadPath = szPath != nullptr;
    if (blHadPath) KLIBIStrCopy(szSaved, sizeof(szSaved), szPath);
    (void)clearenv();
    if (blHadPath) (void)setenv("PATH", szSaved, 1);
}

void CloseDescriptorsFrom3() {
    struct rlimit limit;
    // ~0U makes close_range run to the top of the range when the soft limit is unknown, unlimited
    // or 0. A limit of 1024 closes descriptors 3 through 1023.
    unsigned int last = ~0U;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur > 0) {
        last = static_cast<unsigned int>(limit.rlim_cur - 1);
    }
    if (last >= 3) (void)close_range(3, last, 0);
}

// Runs in the child right after the fork. The updater is single-threaded, so
// the environment and stdio calls here cannot meet a lock held by another thread.
void PrepareChild(int flags) {
    if (flags & KLIB_PROC_RESET_PRIORITY) (void)setpriority(PRIO_PROCESS, 0, 0);
    if (flags & KLIB_PROC_PATH_ONLY_ENV) KeepOnlyPath();
    if (flags & (KLIB_PROC_CLOSE_LOCKS | KLIB_PROC_CLOSE_FDS)) (void)KLIBCFileLockCloseAll();
    if (flags & KLIB_PROC_NULL_STDIO) {
        int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            (void)dup2(null, 0);
            (void)dup2(null, 1);
            (void)dup2(null, 2);
            if (null > 2) (void)close(null);
        }
    }
    if (flags & KLIB_PROC_CLOSE_FDS) CloseDescriptorsFrom3();
}

}  // namespace

int KLIBCProcFork(int flags) {
    (void)fflush(nullptr);  // buffered output must not be written twice
    pid_t pid = fork();
    if (pid < 0) return KLIB_FAIL(KLIB_ERR_FORK_FAILED, -1);

    if (pid > 0) {
        if (!(flags & KLIB_PROC_DETACH)) return pid;
        int status;
        // Returns 1 only if the middle process exits with status 0, which happens only when its
        // own fork succeeded. ECHILD also counts as 1, and any other wait failure gives -1.
        if (KLIBIProcWait(pid, &status) < 0) return errno == ECHILD ? 1 : -1;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 1 : -1;
    }

    PrepareChild(flags);
    if (flags & KLIB_PROC_DETACH) {
        pid_t grandchild = fork();
        if (grandchild < 0) {
            KLOG_ERR("Failed to fork(). errno=[%d/%m]", errno);
            _exit(255);
        }
        // The middle process exits at once, so the parent's waitpid returns promptly and the
        // grandchild goes on alone.
        if (grandchild > 0) _exit(0);
        (void)usleep(1);
    }
    if (flags & KLIB_PROC_SETSID) (void)setsid();
    if (flags & KLIB_PROC_CHDIR_ROOT) (void)!chdir("/");
    return 0;
}
