// The one way the project runs a program and waits for it: an argument vector
// (no shell, no PATH search), the child preparations of KLIBCProcFork, and the
// program's standard output redirected by us when asked.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "klibc.h"
#include "proc_internal.h"

namespace {

// While a child runs, SIGCHLD must not be set to reap children by itself,
// or its status could not be collected.
class NoZombieFlagCleared {
public:
    NoZombieFlagCleared() {
        struct sigaction action;
        if (sigaction(SIGCHLD, nullptr, &action) == 0 && (action.sa_flags & SA_NOCLDWAIT)) {
            action.sa_flags &= ~SA_NOCLDWAIT;
            blCleared_ = sigaction(SIGCHLD, &action, nullptr) == 0;
        }
    }
    ~NoZombieFlagCleared() {
        struct sigaction action;
        if (blCleared_ && sigaction(SIGCHLD, nullptr, &action) == 0) {
            action.sa_flags |= SA_NOCLDWAIT;
            (void)sigaction(SIGCHLD, &action, nullptr);
        }
    }
    NoZombieFlagCleared(const NoZombieFlagCleared &) = delete;
    NoZombieFlagCleared &operator=(const NoZombieFlagCleared &) = delete;

private:
    bool blCleared_ = false;
};

// In the child between fork and exec. Output files may sit at fixed paths under /tmp:
// a new file replaces whatever is there, and an appended file that is a link is
// refused, never followed.
[[noreturn]] void ExecChild(const KLIBProcCommand &command) {
    const char *szPath = command.rgszArgv[0];
    if (command.fdStdout >= 0 && dup2(command.fdStdout, STDOUT_FILENO) < 0) _exit(command.notExecutedStatus);
    if (command.szStdout) {
        if (!command.blAppend) (void)unlink(command.szStdout);
        const int mode = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (command.blAppend ? O_APPEND : O_EXCL);
        const int fd = open(command.szStdout, mode, 0644);
        if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) _exit(command.notExecutedStatus);
    }
    if ((command.flags & KLIB_PROC_OWNER_CREDENTIALS) && KLIBIProcSwitchOwnerCredentials(szPath) != 0) {
        _exit(command.notExecutedStatus);
    }
    execv(szPath, const_cast<char *const *>(command.rgszArgv));
    _exit(command.notExecutedStatus);
}

}  // namespace

int KLIBCProcCommandStart(const KLIBProcCommand &command) {
    if (!command.rgszArgv || !command.rgszArgv[0]) return KLIB_FAIL(KLIB_ERR_BAD_PARAMETER, -1);
    const int pid = KLIBCProcFork(command.flags);
    if (pid == 0) ExecChild(command);
    if (pid < 0) return KLIB_FAIL(KLIB_ERR_CHILD_FAILED, -1);
    return pid;
}

int KLIBCProcCommandStatus(const KLIBProcCommand &command, int waitStatus) {
    if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
    // A program ended by a signal has failed, whichever way its caller reads it.
    if (command.blSignalAsShell) return 128 + WTERMSIG(waitStatus);
    return KLIB_FAIL(KLIB_ERR_CHILD_FAILED, -1);
}

int KLIBCProcCommandRun(const KLIBProcCommand &command) {
    NoZombieFlagCleared noZombie;
    const int pid = KLIBCProcCommandStart(command);
    if (pid < 0) return -1;
    // A detached program runs in a grandchild that nobody waits for.
    if (command.flags & KLIB_PROC_DETACH) return 0;

    int status;
    if (KLIBIProcWait(pid, &status) < 0) {
        return errno == ECHILD ? 0 : KLIB_FAIL(KLIB_ERR_CHILD_FAILED, -1);
    }
    return KLIBCProcCommandStatus(command, status);
}
