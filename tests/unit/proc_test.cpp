/*
 * Tests the process-launching helpers by running small /bin/sh scripts that report back through
 * exit codes, files in a TempDir or the child's own /proc entries. Shell wraps KLIBCProcExecl with
 * "-c", and ShellAtNice5 adds a forked middle process so that a priority change never reaches the
 * test process. The Execl tests cover return codes, the launch flags and auto-reaped children. The
 * Popen tests cover stream choice by mode, write mode, the raw wait status from KLIBCProcPclose
 * and refused modes. Several tests change process-wide state (fd 1, PATH, SIGCHLD handling,
 * environment variables) and put it back afterwards.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "klibc.h"
#include "owners.h"
#include "test_support.h"

namespace {

// The null ends the argument list; the result is what KLIBCProcExecl returns, the script's exit
// code or -1 when the shell was killed.
int Shell(int flags, const char *script) { return KLIBCProcExecl("/bin/sh", flags, "-c", script, nullptr); }

// Runs the script from a child at nice 5, so this process keeps its priority.
int ShellAtNice5(int flags, const char *script) {
    pid_t pid = fork();
    if (pid == 0) {
        // The return value of setpriority is not checked, so a failure here shows up only in the
        // nice value the script reads.
        setpriority(PRIO_PROCESS, 0, 5);
        // _exit keeps the status in 0..255, so a -1 from Shell comes back as 255; it also skips
        // the exit handlers and stdio buffers the child copied from the test process.
        _exit(Shell(flags, script) & 0xff);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A signal death yields -1, which no exit status can produce.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ReadAll(FILE *stream) {
    std::string text;
    char buf[256];
    while (KLIBCProcFgets(buf, sizeof(buf), stream)) text += buf;
    return text;
}

}  // namespace

TEST(ProcExecl, ResultsByHowTheProgramEnded) {
    struct {
        const char *script;
        int expected;
    } cases[] = {
        {"exit 0", 0},
        {"exit 3", 3},
        {"exit 255", 255},
    };
    for (const auto &c : cases) EXPECT_EQ(Shell(0, c.script), c.expected) << c.script;

    // A shell that kills itself has no exit code, so Execl returns -1 and records
    // KLIB_ERR_CHILD_FAILED.
    EXPECT_EQ(Shell(0, "kill -KILL $$"), -1);
    EXPECT_EQ(KLIBCErrorGetCode(), KLIB_ERR_CHILD_FAILED);
}

TEST(ProcExecl, MissingProgramExitsWith255AndRecordsNothing) {
    KLIBCErrorSet(0, nullptr, 0);
    // A program that cannot be started gives 255, the same value as a script ending in exit 255,
    // and sets no error code.
    EXPECT_EQ(KLIBCProcExecl("/nonexistent/program", 0, nullptr), 255);
    EXPECT_EQ(KLIBCErrorGetCode(), 0);
}

TEST(ProcRun, PassesArgumentsWithoutAShell) {
    TempDir dir;
    // Split into words, the path would name the sibling "with" instead.
    const std::string victim = dir.Path("with space");
    ASSERT_EQ(mkdir(victim.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.Path("with").c_str(), 0755), 0);
    EXPECT_EQ(KLIBCProcRun("/bin/rm", "-rf", victim.c_str()), 0);
    EXPECT_FALSE(Exists(victim));
    // The surviving sibling shows that the path reached rm as a single argument.
    EXPECT_TRUE(Exists(dir.Path("with")));
}

TEST(ProcExecl, ChildPreparations) {
    TempDir dir;
    EXPECT_EQ(Shell(KLIB_PROC_CHDIR_ROOT, "test \"$(pwd)\" = /"), 0);
    // Field 6 of /proc/<pid>/stat is the session id; it equals the shell's own pid only if the
    // child became a session leader.
    EXPECT_EQ(Shell(KLIB_PROC_SETSID, "test \"$(cut -d' ' -f6 /proc/$$/stat)\" -eq $$"), 0);

    // An inheritable descriptor of the caller reaches the child unless 0x04 closes it.
    int fd = open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 3);
    // test -e exits 0 when the shell holds descriptor N and 1 when it does not.
    std::string probe = "test -e /proc/$$/fd/" + std::to_string(fd);
    EXPECT_EQ(Shell(0, probe.c_str()), 0);
    EXPECT_EQ(Shell(KLIB_PROC_CLOSE_FDS, probe.c_str()), 1);
    close(fd);

    const char *niceIsZero = "test \"$(cut -d' ' -f19 /proc/$$/stat)\" -eq 0";
    // Going from nice 5 back to 0 lowers the nice value, which an unprivileged process may not do,
    // so only root reads 0 and others exit 1.
    EXPECT_EQ(ShellAtNice5(KLIB_PROC_RESET_PRIORITY, niceIsZero), geteuid() == 0 ? 0 : 1);
    EXPECT_EQ(ShellAtNice5(0, niceIsZero), 1);
}

// The environment a child of `flags` sees, less the PWD that the shell adds itself.
std::string ChildEnvironment(int flags) {
    TempDir dir;
    const std::string out = dir.Path("env");
    const std::string script = "exec /usr/bin/env > " + out;
    // The marker cannot equal a real listing, because every listing line ends in a newline and an
    // empty listing is "".
    if (Shell(flags, script.c_str()) != 0) return "(failed)";
    std::string env;
    for (const std::string &line : SplitLines(ReadFile(out))) {
        if (line.rfind("PWD=", 0) != 0) env += line + "\n";
    }
    return env;
}

TEST(ProcExecl, PathOnlyEnvironment) {
    // getenv returns null when PATH is unset, and a std::string cannot be built from null.
    const std::string path = getenv("PATH") ? getenv("PATH") : "";
    setenv("UPDATER_TEST_VAR", "x", 1);
    EXPECT_EQ(ChildEnvironment(KLIB_PROC_PATH_ONLY_ENV), "PATH=" + path + "\n");
    EXPECT_NE(ChildEnvironment(0).find("UPDATER_TEST_VAR=x"), std::string::npos);
    unsetenv("UPDATER_TEST_VAR");

    unsetenv("PATH");
    std::string withoutPath = ChildEnvironment(KLIB_PROC_PATH_ONLY_ENV);
    // PATH goes back before the check so that the process keeps it whatever the outcome.
    setenv("PATH", path.c_str(), 1);
    EXPECT_EQ(withoutPath, "");
}

TEST(ProcExecl, NullStdioKeepsTheCallersOutputClean) {
    TempDir dir;
    const std::string out = dir.Path("stdout");
    // Pending output of the test process is flushed first so that it reaches the real stdout and
    // not the capture file.
    fflush(stdout);
    int saved = dup(1);
    int file = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(file, 1);
    close(file);
    int quiet = Shell(KLIB_PROC_NULL_STDIO, "echo noisy; echo noisy >&2");
    int loud = Shell(0, "echo loud");
    fflush(stdout);
    // fd 1 is restored before any EXPECT so that gtest's own messages stay out of the file.
    dup2(saved, 1);
    close(saved);
    EXPECT_EQ(quiet, 0);
    EXPECT_EQ(loud, 0);
    EXPECT_EQ(ReadFile(out), "loud\n");
}

TEST(ProcExecl, DetachedProgramRunsOnItsOwn) {
    TempDir dir;
    const std::string marker = dir.Path("ran");
    std::string script = "sleep 0.2; touch " + marker;
    // With KLIB_PROC_DETACH the call returns 0 without waiting, well before the 0.2 s sleep ends,
    // so the marker must still be absent.
    EXPECT_EQ(Shell(KLIB_PROC_DETACH | KLIB_PROC_NULL_STDIO, script.c_str()), 0);
    EXPECT_FALSE(Exists(marker));
    // Polls up to 100 times at 20 ms, about 2 s in all.
    for (int i = 0; i < 100 && !Exists(marker); ++i) usleep(20000);
    EXPECT_TRUE(Exists(marker));
}

TEST(ProcExecl, CollectsStatusEvenWhenChildrenAreAutoReaped) {
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    // SA_NOCLDWAIT makes the kernel reap children itself, so a plain waitpid finds no status to
    // collect.
    action.sa_flags = SA_NOCLDWAIT;
    struct sigaction old;
    ASSERT_EQ(sigaction(SIGCHLD, &action, &old), 0);
    int result = Shell(0, "exit 4");
    struct sigaction after;
    // The setting is read back before the old one is restored, to see whether Execl left the
    // caller's SIGCHLD handling in place.
    sigaction(SIGCHLD, nullptr, &after);
    sigaction(SIGCHLD, &old, nullptr);
    EXPECT_EQ(result, 4);
    EXPECT_TRUE(after.sa_flags & SA_NOCLDWAIT);
}

TEST(ProcPopen, ReadsTheChosenStreams) {
    struct {
        const char *mode;
        const char *expected;
    } cases[] = {
        {"r", "out\n"},
        {"rE", "err\n"},
        {"rB", "out\nerr\n"},
        {"re", "out\n"},
    };
    // E selects stderr alone, B both streams, and re reads the same as r; the 50 ms sleep puts out
    // before err, so the B case has a fixed order.
    for (const auto &c : cases) {
        FILE *stream = KLIBCProcPopen("/bin/sh", c.mode, "-c", "echo out; sleep 0.05; echo err >&2", nullptr);
        ASSERT_NE(stream, nullptr) << c.mode;
        EXPECT_EQ(ReadAll(stream), c.expected) << c.mode;
        EXPECT_EQ(KLIBCProcPclose(stream), 0) << c.mode;
    }
}

TEST(ProcPopen, WriteModeFeedsTheProgram) {
    TempDir dir;
    std::string script = "cat > " + dir.Path("fed");
    FILE *stream = KLIBCProcPopen("/bin/sh", "w", "-c", script.c_str(), nullptr);
    ASSERT_NE(stream, nullptr);
    fputs("data\n", stream);
    EXPECT_EQ(KLIBCProcPclose(stream), 0);
    EXPECT_EQ(ReadFile(dir.Path("fed")), "data\n");
}

TEST(ProcPopen, CloseReturnsTheRawWaitStatus) {
    FILE *exit3 = KLIBCProcPopen("/bin/sh", "r", "-c", "exit 3", nullptr);
    ASSERT_NE(exit3, nullptr);
    // The raw wait status keeps the exit code in its second byte: exit 3 gives 3 * 256 = 768.
    EXPECT_EQ(KLIBCProcPclose(exit3), 768);

    FILE *killed = KLIBCProcPopen("/bin/sh", "r", "-c", "kill -KILL $$", nullptr);
    ASSERT_NE(killed, nullptr);
    // A signal death leaves the signal number in the low bits: 9 for SIGKILL.
    EXPECT_EQ(KLIBCProcPclose(killed), 9);

    FILE *missing = KLIBCProcPopen("/nonexistent", "r", nullptr);
    ASSERT_NE(missing, nullptr);
    // A program that cannot be run still yields a stream, whose status is exit code 127, that is
    // 127 * 256.
    EXPECT_EQ(KLIBCProcPclose(missing), 127 * 256);
}

TEST(ProcPopen, BadModesAndForeignStreams) {
    // The refused modes are: both directions at once, an unknown letter, no letter at all, and a
    // stream letter without r.
    for (const char *mode : {"rw", "x", "", "E"}) {
        EXPECT_EQ(KLIBCProcPopen("/bin/true", mode, nullptr), nullptr) << mode;
        EXPECT_EQ(KLIBCErrorGetCode(), KLIB_ERR_BAD_PARAMETER) << mode;
    }
    FILE *stream = KLIBCProcPopen("/bin/true", "r", nullptr);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(KLIBCProcPclose(stream), 0);
    EXPECT_EQ(KLIBCProcPclose(stream), -1);  // already closed: no longer in the pipe list
    EXPECT_EQ(KLIBCErrorGetCode(), KLIB_ERR_NOT_PIPE_STREAM);
}

TEST(ProcPopen, SecondProgramDoesNotInheritTheFirstPipe) {
    // The sleep keeps the first pipe open while the second program runs.
    FILE *first = KLIBCProcPopen("/bin/sh", "r", "-c", "sleep 0.3", nullptr);
    ASSERT_NE(first, nullptr);
    const int firstFd = fileno(first);
    ASSERT_GT(firstFd, 2);
    std::string probe = "test -e /proc/$$/fd/" + std::to_string(firstFd) + " && echo inherited || echo clean";
    FILE *second = KLIBCProcPopen("/bin/sh", "r", "-c", probe.c_str(), nullptr);
    ASSERT_NE(second, nullptr);
    // "clean" means the second child holds nothing at the descriptor number of the first pipe.
    EXPECT_EQ(ReadAll(second), "clean\n");
    EXPECT_EQ(KLIBCProcPclose(second), 0);
    EXPECT_EQ(KLIBCProcPclose(first), 0);
}

TEST(ProcPopen, OwnerCredentials) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to switch users";
    TempDir dir;
    // The directory must be reachable by others, because after the switch the child runs as uid
    // 65534.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const std::string id = dir.Path("id");
    WriteFile(id, ReadFile("/usr/bin/id"));
    ASSERT_EQ(chmod(id.c_str(), 0755), 0);
    ASSERT_EQ(chown(id.c_str(), 65534, 65534), 0);

    FILE *stream = KLIBCProcPopen(id.c_str(), "rp", "-u", nullptr);
    ASSERT_NE(stream, nullptr);
    // id -u prints the effective uid, so 65534 shows that mode p ran the copy as its owner.
    EXPECT_EQ(ReadAll(stream), "65534\n");
    KLIBCProcPclose(stream);

    EXPECT_EQ(KLIBCProcExecl(id.c_str(), KLIB_PROC_OWNER_CREDENTIALS | KLIB_PROC_NULL_STDIO, "-u", nullptr), 0);
}

TEST(ProcReadWrite, KeepErrnoAndRefuseEmptyWrites) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // A marker errno that neither call should produce shows whether errno survives a successful
    // write and the end of stream.
    errno = EDOM;
    EXPECT_EQ(KLIBCProcWrite(fds[1], "x\n", 2), 2);
    EXPECT_EQ(errno, EDOM);
    EXPECT_EQ(KLIBCProcWrite(fds[1], "x", 0), -1);
    EXPECT_EQ(KLIBCErrorGetCode(), KLIB_ERR_BAD_PARAMETER);
    close(fds[1]);

    FILE *stream = fdopen(fds[0], "r");
    char buf[8];
    errno = EDOM;
    EXPECT_STREQ(KLIBCProcFgets(buf, sizeof(buf), stream), "x\n");
    EXPECT_EQ(KLIBCProcFgets(buf, sizeof(buf), stream), nullptr);
    EXPECT_EQ(errno, EDOM);
    fclose(stream);
}

TEST(ProcForkCloseIo, ChildHasNullStreams) {
    int pid = KLIBCProcForkCloseIo();
    // This branch runs in the child, which reports through its exit code because gtest checks made
    // there would not reach the parent.
    if (pid == 0) {
        struct stat st;
        bool blNull = fstat(1, &st) == 0 && S_ISCHR(st.st_mode);
        _exit(blNull ? 0 : 1);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}
