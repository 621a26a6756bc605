// Running commands for the update stages: fixed shell lines, and argument vectors
// for every command that carries a path from outside.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "klibc.h"
#include "updater.h"

namespace {

// 0 for a program that ended with status 0; else logs and gives -1. A program
// ended by a signal has failed.
int JudgeStatus(const char *szCmd, int status) {
    int ret;
    if (status == -1) {
        ret = -1;
    } else if (WIFEXITED(status)) {
        ret = WEXITSTATUS(status);
        if (ret == 0) return 0;
    } else {
        ret = 128 + WTERMSIG(status);
    }
    KLOG_ERR("%s(%d): failed to execute cmd=[%s], ret = %d", "UPDTExecute", __LINE__, szCmd, ret);
    return -1;
}

[[noreturn]] void ExecChild(const char *const rgszArgv[], const char *szStdout) {
    if (szStdout) {
        const int fd = open(szStdout, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) _exit(127);
    }
    execv(rgszArgv[0], const_cast<char *const *>(rgszArgv));
    _exit(127);
}

}  // namespace

int UPDTExecute(const char *szCmd) {
    if (!szCmd) return -1;
    return JudgeStatus(szCmd, system(szCmd));
}

int UPDTExecuteArgv(const char *szDisplay, const char *const rgszArgv[], const char *szStdout) {
    if (!rgszArgv || !rgszArgv[0]) return -1;
    const char *szCmd = szDisplay ? szDisplay : rgszArgv[0];
    const pid_t pid = fork();
    if (pid < 0) return JudgeStatus(szCmd, -1);
    if (pid == 0) ExecChild(rgszArgv, szStdout);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return JudgeStatus(szCmd, -1);
    }
    return JudgeStatus(szCmd, status);
}
