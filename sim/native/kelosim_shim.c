/* Preloaded into the programs of a simulated appliance; changes nothing they do.
 *
 * - Records every progress record: when a process unlocks "/tmp/update.progress"
 *   (the writer locks, writes, unlocks), the file's content is appended as one line
 *   to $KELOSIM_PROGRESS_LOG.
 * - Cuts the run at a stage boundary: with $KELOSIM_KILL_AT set to a record's start
 *   (e.g. "P:40:", or several separated by commas), the process that has just written that record kills every
 *   process of the appliance and itself with SIGKILL, as a power cut would stop them.
 * - Shortens sleep(): with $KELOSIM_SLEEP_SCALE (a fraction, e.g. 0.01) each
 *   second of sleep() lasts that fraction of a second, so fixed waits pass quickly
 *   in tests. Without it sleep() is untouched.
 * - Logs syncs, renames and mounts: with $KELOSIM_FILE_LOG, every fsync(), fdatasync(),
 *   syncfs(), rename() and mount() appends "fsync PATH", "syncfs PATH", "rename OLD NEW"
 *   or "mount SOURCE TARGET" to that file, so a test can see that a file is on disk
 *   before it replaces another, or where a program mounted what.
 * - Reports peak memory: with $KELOSIM_HWM_LOG, a process named "updater" that exits
 *   normally appends "updater PEAK_KB" (its VmHWM) to that file, its children apart.
 * - Fails writes: with $KELOSIM_WRITE_FAULT set to "GLOB=ERRNO" (e.g.
 *   "/tmp/bootmnt/Sone.9*=5"), every write() to a file whose path matches GLOB
 *   fails with that errno and writes nothing. Without it write() is untouched.
 * - Fails opens: with $KELOSIM_OPEN_FAULT set to "GLOB=ERRNO" (e.g.
 *   "/proc/self/fd/?*=2"), every open of a path (as given) that matches GLOB fails
 *   with that errno. Without it the opens are untouched.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

static const char kProgressPath[] = "/tmp/update.progress";

typedef int (*open_fn)(const char *, int, ...);

/* The C library's open, for the shim's own files. */
static int real_open(const char *path, int flags, mode_t mode) {
    static open_fn next;
    if (!next) next = (open_fn)dlsym(RTLD_NEXT, "open");
    return next(path, flags, mode);
}

static void record_progress(int fd) {
    const char *log = getenv("KELOSIM_PROGRESS_LOG");
    if (!log) return;
    char link[64];
    char self[32];
    snprintf(self, sizeof(self), "/proc/self/fd/%d", fd);
    ssize_t n = readlink(self, link, sizeof(link) - 1);
    if (n < 0) return;
    link[n] = '\0';
    if (strcmp(link, kProgressPath) != 0) return;
    /* The writer's descriptor may be write-only: read the file through a descriptor of our own. */
    int in = real_open(self, O_RDONLY | O_CLOEXEC, 0);
    if (in < 0) return;
    char record[128];
    ssize_t got = pread(in, record, sizeof(record) - 2, 0);
    close(in);
    if (got < 0) return;
    record[got] = '\n';
    int out = real_open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (out < 0) return;
    (void)!write(out, record, (size_t)got + 1);
    close(out);
    /* Any of the comma-separated record starts cuts the run. */
    const char *cut = getenv("KELOSIM_KILL_AT");
    while (cut && *cut) {
        size_t length = strcspn(cut, ",");
        if (length > 0 && strncmp(record, cut, length) == 0) {
            kill(-1, SIGKILL);  /* every process of the appliance's PID namespace but its first */
            raise(SIGKILL);
        }
        cut += length + (cut[length] == ',');
    }
}

int flock(int fd, int operation) {
    static int (*real_flock)(int, int);
    if (!real_flock) real_flock = (int (*)(int, int))dlsym(RTLD_NEXT, "flock");
    if (operation & LOCK_UN) record_progress(fd);
    return real_flock(fd, operation);
}

unsigned int sleep(unsigned int seconds) {
    const char *scale = getenv("KELOSIM_SLEEP_SCALE");
    double factor = scale ? atof(scale) : 1.0;
    if (factor <= 0.0 || factor > 1.0) factor = 1.0;
    double total = seconds * factor;
    struct timespec wait = {(time_t)total, (long)((total - (time_t)total) * 1e9)};
    while (nanosleep(&wait, &wait) != 0) {
    }
    return 0;
}

/* The path of an open descriptor, or "" when it has none. */
static void fd_path(int fd, char *path, size_t size) {
    char self[32];
    snprintf(self, sizeof(self), "/proc/self/fd/%d", fd);
    ssize_t n = readlink(self, path, size - 1);
    path[n < 0 ? 0 : n] = '\0';
}

ssize_t write(int fd, const void *data, size_t size) {
    static ssize_t (*real_write)(int, const void *, size_t);
    if (!real_write) real_write = (ssize_t(*)(int, const void *, size_t))dlsym(RTLD_NEXT, "write");
    const char *rule = getenv("KELOSIM_WRITE_FAULT");
    const char *equals = rule ? strrchr(rule, '=') : NULL;
    if (equals && fd > 2) {
        char glob[512];
        char path[512];
        snprintf(glob, sizeof(glob), "%.*s", (int)(equals - rule), rule);
        fd_path(fd, path, sizeof(path));
        if (fnmatch(glob, path, 0) == 0) {
            errno = atoi(equals + 1);
            return -1;
        }
    }
    return real_write(fd, data, size);
}

/* True (errno set) when $KELOSIM_OPEN_FAULT makes an open of PATH fail. */
static int open_fails(const char *path) {
    const char *rule = getenv("KELOSIM_OPEN_FAULT");
    const char *equals = rule ? strrchr(rule, '=') : NULL;
    if (!equals || !path) return 0;
    char glob[512];
    snprintf(glob, sizeof(glob), "%.*s", (int)(equals - rule), rule);
    if (fnmatch(glob, path, 0) != 0) return 0;
    errno = atoi(equals + 1);
    return 1;
}

/* Every entry point of open and openat, fortified ones included, passes through here. */
#define KELOSIM_OPEN(name, ...)                                               \
    do {                                                                       \
        mode_t mode = 0;                                                       \
        if (flags & (O_CREAT | O_TMPFILE)) {                                   \
            va_list args;                                                      \
            va_start(args, flags);                                             \
            mode = va_arg(args, mode_t);                                       \
            va_end(args);                                                      \
        }                                                                      \
        if (open_fails(path)) return -1;                                       \
        static int (*next)();                                                  \
        if (!next) next = (int (*)())dlsym(RTLD_NEXT, name);                   \
        return next(__VA_ARGS__, mode);                                        \
    } while (0)

int open(const char *path, int flags, ...) { KELOSIM_OPEN("open", path, flags); }
int open64(const char *path, int flags, ...) { KELOSIM_OPEN("open64", path, flags); }
int openat(int dir, const char *path, int flags, ...) { KELOSIM_OPEN("openat", dir, path, flags); }
int openat64(int dir, const char *path, int flags, ...) { KELOSIM_OPEN("openat64", dir, path, flags); }

int __open_2(const char *path, int flags) {
    if (open_fails(path)) return -1;
    return real_open(path, flags, 0);
}

int __open64_2(const char *path, int flags) { return __open_2(path, flags); }

static void log_file_event(const char *verb, const char *first, const char *second) {
    const char *log = getenv("KELOSIM_FILE_LOG");
    if (!log) return;
    int out = real_open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (out < 0) return;
    char line[1100];
    int n = snprintf(line, sizeof(line), "%s %s%s%s\n", verb, first, second ? " " : "", second ? second : "");
    if (n > 0) {
        static ssize_t (*real_write)(int, const void *, size_t);
        if (!real_write) real_write = (ssize_t(*)(int, const void *, size_t))dlsym(RTLD_NEXT, "write");
        (void)real_write(out, line, (size_t)(n < (int)sizeof(line) ? n : (int)sizeof(line) - 1));
    }
    close(out);
}

static void log_fd_event(const char *verb, int fd) {
    if (!getenv("KELOSIM_FILE_LOG")) return;
    char path[512];
    fd_path(fd, path, sizeof(path));
    log_file_event(verb, path, NULL);
}

int fsync(int fd) {
    static int (*real_fsync)(int);
    if (!real_fsync) real_fsync = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    int result = real_fsync(fd);
    if (result == 0) log_fd_event("fsync", fd);
    return result;
}

int fdatasync(int fd) {
    static int (*real_fdatasync)(int);
    if (!real_fdatasync) real_fdatasync = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
    int result = real_fdatasync(fd);
    if (result == 0) log_fd_event("fsync", fd);
    return result;
}

int syncfs(int fd) {
    static int (*real_syncfs)(int);
    if (!real_syncfs) real_syncfs = (int (*)(int))dlsym(RTLD_NEXT, "syncfs");
    int result = real_syncfs(fd);
    if (result == 0) log_fd_event("syncfs", fd);
    return result;
}

int mount(const char *source, const char *target, const char *type, unsigned long flags, const void *data) {
    static int (*real_mount)(const char *, const char *, const char *, unsigned long, const void *);
    if (!real_mount) {
        real_mount = (int (*)(const char *, const char *, const char *, unsigned long, const void *))dlsym(
            RTLD_NEXT, "mount");
    }
    int result = real_mount(source, target, type, flags, data);
    if (result == 0) log_file_event("mount", source ? source : "none", target);
    return result;
}

int rename(const char *from, const char *to) {
    static int (*real_rename)(const char *, const char *);
    if (!real_rename) real_rename = (int (*)(const char *, const char *))dlsym(RTLD_NEXT, "rename");
    int result = real_rename(from, to);
    if (result == 0) log_file_event("rename", from, to);
    return result;
}

__attribute__((destructor)) static void report_peak_memory(void) {
    const char *log = getenv("KELOSIM_HWM_LOG");
    if (!log) return;
    char name[64] = "";
    FILE *comm = fopen("/proc/self/comm", "re");
    if (!comm) return;
    if (!fgets(name, sizeof(name), comm)) name[0] = '\0';
    fclose(comm);
    name[strcspn(name, "\n")] = '\0';
    if (strcmp(name, "updater") != 0) return;
    FILE *status = fopen("/proc/self/status", "re");
    if (!status) return;
    char line[256];
    long peak = -1;
    while (fgets(line, sizeof(line), status)) {
        if (strncmp(line, "VmHWM:", 6) == 0) peak = strtol(line + 6, NULL, 10);
    }
    fclose(status);
    FILE *out = fopen(log, "ae");
    if (out) {
        fprintf(out, "updater %ld\n", peak);
        fclose(out);
    }
}
