// Running the stages' commands: exit statuses, signals and the program's own redirection.
#include <gtest/gtest.h>
#include <unistd.h>

#include "test_support.h"
#include "updater_exec.h"

namespace {

TEST(UPDTExecute, SignalsAreFailures) {
    struct Case {
        const char *cmd;
        int result;
    };
    // A non-zero exit, death by a signal and a program that cannot be found all map to -1; only
    // exit status 0 counts as success.
    const Case cases[] = {
        {"exit 0", 0}, {"exit 3", -1}, {"kill -KILL $$", -1}, {"/no/such/program", -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cmd);
        EXPECT_EQ(UPDTExecute(c.cmd), c.result);
        // Runs the same command through an explicit /bin/sh argv, so both entry points are held to
        // the same results.
        const char *const argv[] = {"/bin/sh", "-c", c.cmd, nullptr};
        EXPECT_EQ(UPDTExecuteArgv(c.cmd, argv), c.result);
    }
    // UPDTRunShell reports death by a signal in the shell's way, as 128 plus the signal number:
    // 143 for SIGTERM.
    EXPECT_EQ(UPDTRunShell("kill -TERM $$"), 128 + 15);
    EXPECT_EQ(UPDTExecute(nullptr), -1);
}

TEST(UPDTExecuteArgv, ArgumentsReachTheProgramUnchanged) {
    TempDir dir;
    const std::string out = dir.Path("out");
    // The arguments reach echo without a shell, so the semicolon and $(id) are printed literally
    // and nothing is run.
    const char *const argv[] = {"/bin/echo", "a; touch /tmp/never", "$(id)", nullptr};
    ASSERT_EQ(UPDTExecuteArgv(nullptr, argv, out.c_str()), 0);
    EXPECT_EQ(ReadFile(out), "a; touch /tmp/never $(id)\n");
}

TEST(UPDTExecuteArgv, OutputFilesAreNeverWrittenThroughALink) {
    TempDir dir;
    const std::string victim = dir.Path("victim"), out = dir.Path("out");
    WriteFile(victim, "keep");
    ASSERT_EQ(symlink(victim.c_str(), out.c_str()), 0);
    const char *const argv[] = {"/bin/echo", "x", nullptr};
    // Appending to a symbolic link is refused, giving 127, and the link's target keeps its
    // content.
    EXPECT_EQ(UPDTRunArgv(argv, out.c_str(), true), 127);  // appending to a link is refused
    EXPECT_EQ(ReadFile(victim), "keep");
    // Without append, the link is replaced by a new file at that path, and the target is still
    // untouched.
    EXPECT_EQ(UPDTRunArgv(argv, out.c_str(), false), 0);  // a new file replaces the link
    EXPECT_EQ(ReadFile(victim), "keep");
    EXPECT_EQ(ReadFile(out), "x\n");
    // Once out is a regular file, appending works and adds a second line.
    EXPECT_EQ(UPDTRunArgv(argv, out.c_str(), true), 0);
    EXPECT_EQ(ReadFile(out), "x\nx\n");
}

}  // namespace
