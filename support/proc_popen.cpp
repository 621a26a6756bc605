/*
 * Starts a program with a pipe to its stdin, or from its stdout and/or stderr, and returns the
 * parent's end as a FILE. It works like popen but takes an argv and uses no shell. Each open
 * pushes a PipeRecord holding the stream and pid onto the spin-locked list g_pipes. Pclose finds
 * the record by stream, closes the stream and waits for the pid. KLIBCProcPopen only gathers its
 * variadic arguments into an argv for KLIBCProcPopenArgv.
 */
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include "klibc.h"
#include "owners.h"
#include "proc_internal.h"

namespace {

struct PipeRecord {
    FILE *stream;
    pid_t pid;
    PipeRecord *next;
};

PipeRecord *g_pipes = nullptr;  // newest first
std::atomic_flag g_pipesLock = ATOMIC_FLAG_INIT;

// Spins on the flag for up to 65536 tries, then yields the CPU and tries again. The destructor
// releases the flag, so the lock is held for the enclosing scope.
class PipeListLock {
public:
    PipeListLock() {
        for (;;) {
            for (int i = 0; i < 65536; ++i) {
                if (!g_pipesLock.test_and_set(std::memory_order_acquire)) return;
            }
            (void)sched_yield();
        }
    }
    ~PipeListLock() { g_pipesLock.clear(std::memory_order_release); }
    PipeListLock(const PipeListLock &) = delete;
    PipeListLock &operator=(const PipeListLock &) = delete;
};

struct PipeMode {
    bool blRead = false;
    bool blWrite = false;
    bool blStderr = false;
    bool blBoth = false;
    bool blKeepCloexec = false;
    bool blOwner = false;
};

// r or w picks the direction, and exactly one must appear, so "rw" and "" both fail. E sends
// stderr instead of stdout and B sends both; they only matter for reading. e keeps close-on-exec
// on the parent's end, and p runs the child as the file's owner. Letters may repeat, and any other
// letter fails.
bool ParseMode(const char *szMode, PipeMode *pMode) {
    for (const char *p = szMode; *p; ++p) {
        switch (*p) {
        case 'r': pMode->blRead = true; break;
        case 'w': pMode->blWrite = true; break;
        case 'E': pMode->blStderr = true; break;
        case 'B': pMode->blBoth = true; break;
        case 'e': pMode->blKeepCloexec = true; break;
        case 'p': pMode->blOwner = true; break;
        default: return false;
        }
    }
    return pMode->blRead != pMode->blWrite;
}

void ClearCloexec(int fd) {
    int flags = fcntl(fd, F_GETFD);
    if (flags < 0 || fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC) < 0) KLOG_ERR("fcntl failed, %m");
}

// Puts the child's pipe end on descriptor fd.
void PipeOnto(int childEnd, int fd) {
    // When the pipe end already sits on fd, dup2 would do nothing and FD_CLOEXEC would stay set,
    // so the flag is cleared instead. Otherwise dup2 gives fd a copy without the flag.
    if (childEnd == fd) {
        ClearCloexec(fd);
    } else {
        (void)dup2(childEnd, fd);
    }
}

[[noreturn]] void RunChild(const char *szPath, const PipeMode &mode, int childEnd, char *const rgszArgv[]) {
    if (mode.blRead) {
        // For example, "r" sends stdout to the pipe and stderr to /dev/null, "rE" does the
        // reverse, and "rB" sends both to the pipe.
        const bool blStdout = !mode.blStderr || mode.blBoth;
        const bool blStderr = mode.blStderr || mode.blBoth;
        if (blStdout) PipeOnto(childEnd, 1);
        if (blStderr) PipeOnto(childEnd, 2);
        KLIBIProcNullOnto(0);
        if (!blStdout) KLIBIProcNullOnto(1);
        if (!blStderr) KLIBIProcNullOnto(2);
    } else {
        PipeOnto(childEnd, 0);
        KLIBIProcNullOnto(1);
        KLIBIProcNullOnto(2);
    }
    // Streams of earlier pipe opens may be inheritable; this program must not hold them.
    for (PipeRecord *record = g_pipes; record; record = record->next) {
        int fd = fileno(record->stream);
        // Descriptors 0 to 2 were just set up, so they are kept.
        if (fd > 2) (void)close(fd);
    }
    // A failed credential switch and a failed exec both end the child with 127, the status a shell
    // gives for a command it cannot run.
    if (mode.blOwner && KLIBIProcSwitchOwnerCredentials(szPath) != 0) _exit(127);
    execv(szPath, rgszArgv);
    _exit(127);
}

}  // namespace

FILE *KLIBCProcPopenArgv(const char *szPath, const char *szMode, char *const rgszArgv[]) {
    PipeMode mode;
    if (!szPath || !szMode || !rgszArgv || !ParseMode(szMode, &mode)) {
        return KLIB_FAIL(KLIB_ERR_BAD_PARAMETER, nullptr);
    }
    int fds[2];
    // Both ends start close-on-exec. Only the child's dup2 copies lose the flag, and the parent's
    // end loses it too unless 'e' is given.
    if (pipe2(fds, O_CLOEXEC) != 0) return KLIB_FAIL(KLIB_ERR_SYSTEM_CALL, nullptr);
    // UniqueFd closes whichever end is still owned on every early return below.
    UniqueFd parentEnd(mode.blRead ? fds[0] : fds[1]);
    UniqueFd childEnd(mode.blRead ? fds[1] : fds[0]);

    // The record is allocated before forking, so running out of memory leaves no child to clean
    // up.
    MallocPtr<PipeRecord> record(static_cast<PipeRecord *>(calloc(1, sizeof(PipeRecord))));
    if (!record) return KLIB_FAIL(KLIB_ERR_OUT_OF_MEMORY, nullptr);

    {
        // The fork happens under the lock so a child never sees a half-updated list.
        PipeListLock lock;
        (void)fflush(nullptr);
        // Stdio buffers were flushed just above, so the child cannot write the parent's pending
        // output a second time.
        record->pid = fork();
        // RunChild never returns, so only the parent leaves this scope and releases the lock.
        if (record->pid == 0) RunChild(szPath, mode, childEnd.get(), rgszArgv);
    }
    // The parent drops its copy of the child's end at once. In read mode, a write end left open
    // here would keep the parent's reads from ever seeing end-of-file.
    childEnd.reset();
    if (record->pid < 0) return KLIB_FAIL(KLIB_ERR_FORK_FAILED, nullptr);

    if (!mode.blKeepCloexec) ClearCloexec(parentEnd.get());
    FILE *stream = fdopen(parentEnd.get(), mode.blRead ? "r" : "w");
    // Once fdopen succeeds, the FILE owns the descriptor, so UniqueFd gives it up without closing
    // it.
    if (!stream) return KLIB_FAIL(KLIB_ERR_OPEN_FAILED, nullptr);
    (void)parentEnd.release();

    // The record goes in at the head, so the list runs newest first.
    PipeListLock lock;
    record->stream = stream;
    record->next = g_pipes;
    g_pipes = record.release();
    return stream;
}

FILE *KLIBCProcPopen(const char *szPath, const char *szMode, const char *szArg, ...) {
    if (!szPath || !szMode) return KLIB_FAIL(KLIB_ERR_BAD_PARAMETER, nullptr);

    size_t count = 0;
    va_list args;
    va_start(args, szArg);
    // The first pass counts the variadic arguments up to the null. calloc then leaves room for
    // szPath as argv[0] and for the terminating null. For example, (p, "r", "-a", "x", NULL)
    // builds {p, "-a", "x", NULL}, and a null szArg builds {p, NULL}.
    for (const char *sz = szArg; sz; sz = va_arg(args, const char *)) ++count;
    va_end(args);

    MallocPtr<char *> argv(static_cast<char **>(calloc(count + 2, sizeof(char *))));
    if (!argv) return KLIB_FAIL(KLIB_ERR_OUT_OF_MEMORY, nullptr);
    argv.get()[0] = const_cast<char *>(szPath);
    size_t i = 1;
    va_start(args, szArg);
    for (const char *sz = szArg; sz; sz = va_arg(args, const char *)) argv.get()[i++] = const_cast<char *>(sz);
    va_end(args);

    // argv is freed on return. The child already has its own forked copy to pass to execv.
    return KLIBCProcPopenArgv(szPath, szMode, argv.get());
}

// cppcheck-suppress constParameter ; the stream is closed: the interface takes it as it is
int KLIBCProcPclose(FILE *pStream) {
    if (!pStream) return KLIB_FAIL(KLIB_ERR_BAD_PARAMETER, -1);

    pid_t pid;
    {
        PipeListLock lock;
        // Walks a pointer to the link rather than to the record, so a match is unlinked with one
        // store whether it is the head or further down.
        PipeRecord **link = &g_pipes;
        while (*link && (*link)->stream != pStream) link = &(*link)->next;
        // A stream not opened here, or already closed, is rejected before anything is closed.
        if (!*link) return KLIB_FAIL(KLIB_ERR_NOT_PIPE_STREAM, -1);
        PipeRecord *record = *link;
        (void)fclose(record->stream);
        pid = record->pid;
        *link = record->next;
        free(record);
    }

    int status;
    if (KLIBIProcWait(pid, &status) < 0) {
        // ECHILD means there is no such child to wait for, and it is reported as status 0.
        if (errno == ECHILD) return 0;
        return KLIB_FAIL(KLIB_ERR_NOT_PIPE_STREAM, -1);
    }
    // The raw waitpid status is returned, for decoding with WIFEXITED and WEXITSTATUS.
    return status;
}
