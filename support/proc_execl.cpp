#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

#include "klibc.h"
#include "owners.h"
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

private:
    bool blCleared_ = false;
};

int ForkExecWait(const char *szPath, int flags, char *const *rgszArgv) {
    NoZombieFlagCleared noZombie;
    int pid = KLIBCProcFork(flags);
    if (pid == 0) {
        if ((flags & KLIB_PROC_OWNER_CREDENTIALS) && KLIBIProcSwitchOwnerCredentials(szPath) != 0) _exit(255);
        execv(szPath, rgszArgv);
        _exit(255);
    }
    if (pid < 0) return -1;
    // A detached program runs in a grandchild that nobody waits for.
    if (flags & KLIB_PROC_DETACH) return 0;

    int status;
    if (KLIBIProcWait(pid, &status) < 0) return errno == ECHILD ? 0 : -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return -1;  // ended by a signal
}

}  // namespace

int KLIBCProcExecv(const char *szPath, int flags, const char *const *rgszArgs) {
    if (!szPath) return KLIB_FAIL(KLIB_ERR_BAD_PARAMETER, -1);
    size_t count = 0;
    while (rgszArgs && rgszArgs[count]) ++count;

    // The vector is built before the fork: the child only executes.
    MallocPtr<char *> argv(static_cast<char **>(calloc(count + 2, sizeof(char *))));
    if (!argv) return KLIB_FAIL(KLIB_ERR_OUT_OF_MEMORY, -1);
    argv.get()[0] = const_cast<char *>(szPath);
    for (size_t i = 0; i < count; ++i) argv.get()[i + 1] = const_cast<char *>(rgszArgs[i]);

    int result = ForkExecWait(szPath, flags, argv.get());
    if (result == -1) KLIBCErrorSet(KLIB_ERR_CHILD_FAILED, KLIB_SOURCE_NAME, __LINE__);
    return result;
}

int KLIBCProcExecl(const char *szPath, int flags, const char *szArg, ...) {
    constexpr size_t kMaxArgs = 256;
    const char *rgszArgs[kMaxArgs + 1];
    size_t count = 0;
    va_list args;
    va_start(args, szArg);
    for (const char *sz = szArg; sz; sz = va_arg(args, const char *)) {
        if (count == kMaxArgs) {
            va_end(args);
            return KLIB_FAIL(KLIB_ERR_BAD_PARAMETER, -1);
        }
        rgszArgs[count++] = sz;
    }
    va_end(args);
    rgszArgs[count] = nullptr;
    return KLIBCProcExecv(szPath, flags, rgszArgs);
}

int KLIBCProcRun(const char *szPath, const char *szArg1, const char *szArg2, const char *szArg3,
                 const char *szArg4) {
    return KLIBCProcExecl(szPath, KLIB_PROC_FLAGS_RUN, szArg1, szArg2, szArg3, szArg4, nullptr);
}
