// Running commands for the update stages: fixed shell lines, and argument vectors
// for every command that carries a path from outside.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "klibc.h"
#include "updater_exec.h"
#include "updater_settings.h"

namespace {

// A wait status as an exit status; a program ended by a signal has failed.
int ExitStatusOf(int status) {
    if (status == -1) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// 0 for a program that ended with status 0; else logs and gives -1.
int Judge(const char *szCmd, int exitStatus) {
    if (exitStatus == 0) return 0;
    KLOG_ERR("%s(%d): failed to execute cmd=[%s], ret = %d", "UPDTExecute", __LINE__, szCmd, exitStatus);
    return -1;
}

[[noreturn]] void ExecChild(const char *const rgszArgv[], const char *szStdout, bool blAppend) {
    if (szStdout) {
        // Output files may sit at fixed paths under /tmp: a new file replaces whatever
        // is there, and an appended file that is a link is refused, never followed.
        if (!blAppend) (void)unlink(szStdout);
        const int mode = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (blAppend ? O_APPEND : O_EXCL);
        const int fd = open(szStdout, mode, 0644);
        if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) _exit(127);
    }
    execv(rgszArgv[0], const_cast<char *const *>(rgszArgv));
    _exit(127);
}

}  // namespace

int UPDTRunShell(const char *szCmd) { return szCmd ? ExitStatusOf(system(szCmd)) : -1; }

int UPDTRunArgv(const char *const rgszArgv[], const char *szStdout, bool blAppend) {
    if (!rgszArgv || !rgszArgv[0]) return -1;
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) ExecChild(rgszArgv, szStdout, blAppend);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return ExitStatusOf(status);
}

int UPDTExecute(const char *szCmd) {
    if (!szCmd) return -1;
    return Judge(szCmd, UPDTRunShell(szCmd));
}

int UPDTExecuteArgv(const char *szDisplay, const char *const rgszArgv[], const char *szStdout, bool blAppend) {
    if (!rgszArgv || !rgszArgv[0]) return -1;
    return Judge(szDisplay ? szDisplay : rgszArgv[0], UPDTRunArgv(rgszArgv, szStdout, blAppend));
}
