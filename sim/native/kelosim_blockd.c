/* The simulator's block log: serves an appliance's disk images through FUSE, so that
 * loop devices attached to the served files pass every block request through here.
 *
 *   kelosim_blockd MOUNTPOINT LOG RULES MARKFILE... -- IMAGE...
 *
 * Each IMAGE (a file) appears as MOUNTPOINT/<its base name>. Every write (offset,
 * length, data), every flush (the loop driver passes a block-layer flush down as an
 * fsync of its backing file) and every discard is appended to LOG as a record with one
 * sequence number across all disks; so are marks: each new line of a MARKFILE (the
 * test's own marks, the appliance's progress records) becomes a mark record before the
 * next request is served. RULES, re-read when it changes, makes the media fail or lie:
 *
 *   DISK KIND START END COUNT AFTER
 *
 * KIND is read-error or write-error (the request fails with EIO and changes nothing)
 * or corrupt (a read returns the bytes of [START, END) inverted); COUNT is how many
 * requests it hits (0: every one); AFTER is a mark prefix that must have been seen
 * first ("-": from the start). Offsets are in bytes.
 *
 * The server runs in a mount namespace of its own, so that the mount is its alone and
 * goes away with it; it ends when its parent does. On stdout it says "ready PID" once
 * it serves. Single-threaded: requests are served, and logged, one at a time.
 */
#define FUSE_USE_VERSION 31
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

enum { kMaxDisks = 16, kMaxMarkFiles = 4, kMaxRules = 64, kMaxSeen = 256 };

struct Disk {
    const char *name;
    int fd;
};

struct Rule {
    int disk;
    char kind;  /* 'r' read-error, 'w' write-error, 'c' corrupt */
    uint64_t start, end;
    long remaining;  /* requests left to hit; -1: every one */
    char after[128];
};

struct MarkFile {
    const char *path;
    off_t done;
};

struct Record {
    uint64_t seq;
    uint8_t type; /* 'W' write, 'F' flush, 'D' discard, 'M' mark */
    uint8_t disk;
    uint16_t pad;
    uint32_t length;
    uint64_t offset;
} __attribute__((packed));

static struct Disk g_disks[kMaxDisks];
static int g_diskCount;
static struct MarkFile g_marks[kMaxMarkFiles];
static int g_markCount;
static struct Rule g_rules[kMaxRules];
static int g_ruleCount;
static const char *g_rulesPath;
static struct timespec g_rulesTime;
static off_t g_rulesSize = -1;
static char *g_seen[kMaxSeen];
static int g_seenCount;
static FILE *g_log;
static uint64_t g_seq;

static void log_record(char type, int disk, uint64_t offset, uint32_t length, const void *data) {
    struct Record record = {++g_seq, (uint8_t)type, (uint8_t)disk, 0, length, offset};
    if (fwrite(&record, sizeof(record), 1, g_log) != 1) abort();
    if (data && length && fwrite(data, 1, length, g_log) != length) abort();
    if (fflush(g_log) != 0) abort();
}

/* New complete lines of the mark files become mark records. */
static void take_marks(void) {
    for (int i = 0; i < g_markCount; ++i) {
        struct stat st;
        if (stat(g_marks[i].path, &st) != 0 || st.st_size <= g_marks[i].done) continue;
        FILE *file = fopen(g_marks[i].path, "re");
        if (!file) continue;
        if (fseeko(file, g_marks[i].done, SEEK_SET) == 0) {
            char line[512];
            while (fgets(line, sizeof(line), file)) {
                size_t length = strlen(line);
                if (length == 0 || line[length - 1] != '\n') break; /* a line still being written */
                g_marks[i].done += (off_t)length;
                line[--length] = '\0';
                log_record('M', 0, 0, (uint32_t)length, line);
                if (g_seenCount < kMaxSeen) g_seen[g_seenCount++] = strdup(line);
            }
        }
        fclose(file);
    }
}

static int disk_index(const char *name) {
    for (int i = 0; i < g_diskCount; ++i) {
        if (strcmp(g_disks[i].name, name) == 0) return i;
    }
    return -1;
}

static void load_rules(void) {
    struct stat st;
    if (stat(g_rulesPath, &st) != 0) {
        g_ruleCount = 0;
        g_rulesSize = -1;
        return;
    }
    if (st.st_size == g_rulesSize && st.st_mtim.tv_sec == g_rulesTime.tv_sec &&
        st.st_mtim.tv_nsec == g_rulesTime.tv_nsec) {
        return;
    }
    g_rulesSize = st.st_size;
    g_rulesTime = st.st_mtim;
    g_ruleCount = 0;
    FILE *file = fopen(g_rulesPath, "re");
    if (!file) return;
    char line[512];
    while (g_ruleCount < kMaxRules && fgets(line, sizeof(line), file)) {
        char disk[128], kind[32];
        struct Rule rule;
        unsigned long long start, end;
        long count;
        if (sscanf(line, "%127s %31s %llu %llu %ld %127s", disk, kind, &start, &end, &count, rule.after) != 6) continue;
        rule.disk = disk_index(disk);
        rule.kind = strcmp(kind, "read-error") == 0 ? 'r' : strcmp(kind, "write-error") == 0 ? 'w'
                  : strcmp(kind, "corrupt") == 0    ? 'c' : 0;
        if (rule.disk < 0 || !rule.kind) continue;
        rule.start = start;
        rule.end = end;
        rule.remaining = count > 0 ? count : -1;
        g_rules[g_ruleCount++] = rule;
    }
    fclose(file);
}

static int seen_mark(const char *prefix) {
    if (strcmp(prefix, "-") == 0) return 1;
    for (int i = 0; i < g_seenCount; ++i) {
        if (strncmp(g_seen[i], prefix, strlen(prefix)) == 0) return 1;
    }
    return 0;
}

/* The first active rule of KIND on DISK that the request [offset, offset+size) touches. */
static struct Rule *hit(int disk, char kind, uint64_t offset, size_t size) {
    for (int i = 0; i < g_ruleCount; ++i) {
        struct Rule *rule = &g_rules[i];
        if (rule->disk != disk || rule->kind != kind || rule->remaining == 0) continue;
        if (offset >= rule->end || offset + size <= rule->start || !seen_mark(rule->after)) continue;
        if (rule->remaining > 0) --rule->remaining;
        return rule;
    }
    return NULL;
}

static void before_request(void) {
    take_marks();
    load_rules();
}

static int index_of_path(const char *path) { return path[0] == '/' ? disk_index(path + 1) : -1; }

static int op_getattr(const char *path, struct stat *st, struct fuse_file_info *fi) {
    (void)fi;
    memset(st, 0, sizeof(*st));
    if (strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | 0700;
        st->st_nlink = 2;
        return 0;
    }
    int disk = index_of_path(path);
    if (disk < 0) return -ENOENT;
    struct stat image;
    if (fstat(g_disks[disk].fd, &image) != 0) return -errno;
    st->st_mode = S_IFREG | 0600;
    st->st_nlink = 1;
    st->st_size = image.st_size;
    st->st_blocks = image.st_blocks;
    st->st_ino = (ino_t)(disk + 2);
    return 0;
}

static int op_readdir(const char *path, void *buf, fuse_fill_dir_t fill, off_t offset, struct fuse_file_info *fi,
                      enum fuse_readdir_flags flags) {
    (void)offset, (void)fi, (void)flags;
    if (strcmp(path, "/") != 0) return -ENOENT;
    fill(buf, ".", NULL, 0, 0);
    fill(buf, "..", NULL, 0, 0);
    for (int i = 0; i < g_diskCount; ++i) fill(buf, g_disks[i].name, NULL, 0, 0);
    return 0;
}

static int op_open(const char *path, struct fuse_file_info *fi) {
    int disk = index_of_path(path);
    if (disk < 0) return -ENOENT;
    fi->fh = (uint64_t)disk;
    fi->direct_io = 1; /* every read and write reaches the server: nothing is cached above it */
    return 0;
}

static int op_read(const char *path, char *buf, size_t size, off_t offset, struct fuse_file_info *fi) {
    (void)path;
    before_request();
    int disk = (int)fi->fh;
    if (hit(disk, 'r', (uint64_t)offset, size)) return -EIO;
    ssize_t got = pread(g_disks[disk].fd, buf, size, offset);
    if (got < 0) return -errno;
    struct Rule *lie = hit(disk, 'c', (uint64_t)offset, (size_t)got);
    if (lie) {
        uint64_t from = lie->start > (uint64_t)offset ? lie->start : (uint64_t)offset;
        uint64_t to = lie->end < (uint64_t)offset + (uint64_t)got ? lie->end : (uint64_t)offset + (uint64_t)got;
        for (uint64_t at = from; at < to; ++at) buf[at - (uint64_t)offset] ^= (char)0xFF;
    }
    return (int)got;
}

static int op_write(const char *path, const char *buf, size_t size, off_t offset, struct fuse_file_info *fi) {
    (void)path;
    before_request();
    int disk = (int)fi->fh;
    if (hit(disk, 'w', (uint64_t)offset, size)) return -EIO;
    ssize_t put = pwrite(g_disks[disk].fd, buf, size, offset);
    if (put < 0) return -errno;
    log_record('W', disk, (uint64_t)offset, (uint32_t)put, buf);
    return (int)put;
}

static int op_fsync(const char *path, int datasync, struct fuse_file_info *fi) {
    (void)path, (void)datasync;
    before_request();
    log_record('F', (int)fi->fh, 0, 0, NULL);
    return 0;
}

static int op_fallocate(const char *path, int mode, off_t offset, off_t length, struct fuse_file_info *fi) {
    (void)path;
    before_request();
    int disk = (int)fi->fh;
    if (!(mode & FALLOC_FL_PUNCH_HOLE)) return -EOPNOTSUPP;
    if (fallocate(g_disks[disk].fd, mode, offset, length) != 0) return -errno;
    log_record('D', disk, (uint64_t)offset, (uint32_t)length, NULL);
    return 0;
}

static int op_statfs(const char *path, struct statvfs *st) {
    (void)path;
    memset(st, 0, sizeof(*st));
    st->f_bsize = 4096;
    st->f_namemax = 255;
    return 0;
}

static const struct fuse_operations kOperations = {
    .getattr = op_getattr,
    .readdir = op_readdir,
    .open = op_open,
    .read = op_read,
    .write = op_write,
    .fsync = op_fsync,
    .fallocate = op_fallocate,
    .statfs = op_statfs,
};

static const char *base_name(const char *path) {
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

int main(int argc, char **argv) {
    if (argc < 6) {
        fprintf(stderr, "usage: kelosim_blockd MOUNTPOINT LOG RULES MARKFILE... -- IMAGE...\n");
        return 2;
    }
    const char *mountpoint = argv[1];
    g_rulesPath = argv[3];
    int i = 4;
    for (; i < argc && strcmp(argv[i], "--") != 0; ++i) {
        if (g_markCount < kMaxMarkFiles) g_marks[g_markCount++] = (struct MarkFile){argv[i], 0};
    }
    for (++i; i < argc && g_diskCount < kMaxDisks; ++i) {
        int fd = open(argv[i], O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            perror(argv[i]);
            return 1;
        }
        g_disks[g_diskCount++] = (struct Disk){base_name(argv[i]), fd};
    }
    g_log = fopen(argv[2], "we");
    if (!g_log || g_diskCount == 0) {
        fprintf(stderr, "kelosim_blockd: cannot open the log or no image\n");
        return 1;
    }
    /* Marks written before the server starts are not moments of the log. */
    for (int m = 0; m < g_markCount; ++m) {
        struct stat st;
        if (stat(g_marks[m].path, &st) == 0) g_marks[m].done = st.st_size;
    }
    (void)prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (unshare(CLONE_NEWNS) != 0) {
        perror("unshare");
        return 1;
    }
    (void)mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL); /* fails in a root that is no mount point */

    char *fuseArgv[] = {argv[0], "-o", "allow_other,default_permissions", NULL};
    struct fuse_args args = FUSE_ARGS_INIT(3, fuseArgv);
    struct fuse *fuse = fuse_new(&args, &kOperations, sizeof(kOperations), NULL);
    if (!fuse || fuse_mount(fuse, mountpoint) != 0) {
        fprintf(stderr, "kelosim_blockd: cannot mount at %s\n", mountpoint);
        return 1;
    }
    struct fuse_session *session = fuse_get_session(fuse);
    if (fuse_set_signal_handlers(session) != 0) return 1;
    printf("ready %d\n", (int)getpid());
    fflush(stdout);
    int result = fuse_loop(fuse);
    fuse_remove_signal_handlers(session);
    fuse_unmount(fuse);
    fuse_destroy(fuse);
    fclose(g_log);
    return result < 0 ? 1 : 0;
}
