/*
 * Runs test bodies in forked children, removes paths recursively, and provides the test main,
 * which registers the lock fork handler before any test runs.
 */
#include "fixed_path_support.h"

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "klibc.h"

int InChild(const std::function<int()> &body) {
    const pid_t pid = fork();
    // _exit skips the atexit handlers and stream flushing that belong to the parent process.
    if (pid == 0) _exit(body());
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    // A failed fork or wait gives -1; a child killed by a signal gives 128 plus the signal number.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void RemovePath(const std::string &path) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

int main(int argc, char **argv) {
    // As the updater does at start: children never keep the parent's named locks.
    KLIBCFileLockRegisterForkHandler();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
