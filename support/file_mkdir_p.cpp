// Creating a directory and its missing parents, as "mkdir -p" does.
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "klibc.h"
#include "owners.h"

namespace {

// Restores the process umask when the call set its own.
class UmaskScope {
public:
    // umask(0) when a mode is given, so new directories get exactly that mode; the old mask
    // returns on scope exit.
    explicit UmaskScope(bool blSet) : blSet_(blSet), old_(blSet ? umask(0) : 0) {}
    ~UmaskScope() {
        if (blSet_) umask(old_);
    }

private:
    bool blSet_;
    mode_t old_;
};

bool IsDirectory(const char *szPath) {
    struct stat st {};
    return stat(szPath, &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates one component; 0 or -1 with the error recorded.
int MakeComponent(const char *szPrefix, bool blLast, bool blReplace, bool blOwn, uid_t uid, gid_t gid, mode_t mode) {
    struct stat st {};
    if (lstat(szPrefix, &st) == 0) {
        // An existing directory, or a link to one (IsDirectory follows links), needs nothing.
        if (S_ISDIR(st.st_mode) || IsDirectory(szPrefix)) return 0;
        if (!blReplace) {
            // Without replace, a non-directory in the way fails: EEXIST for the last component,
            // ENOTDIR for a parent.
            errno = blLast ? EEXIST : ENOTDIR;
            return KLIB_FAIL(blLast ? KLIB_ERR_EXISTS_NOT_DIR : KLIB_ERR_NOT_DIR, -1);
        }
        if (unlink(szPrefix) != 0) return KLIB_FAIL(KLIB_ERR_MKDIR_FAILED, -1);
    }
    if (mkdir(szPrefix, mode) != 0) {
        // A directory made by someone else between lstat and mkdir still counts as success, and is
        // not chowned.
        if (errno == EEXIST && IsDirectory(szPrefix)) return 0;
        return KLIB_FAIL(KLIB_ERR_MKDIR_FAILED, -1);
    }
    if (blOwn && chown(szPrefix, uid, gid) != 0) return KLIB_FAIL(KLIB_ERR_MKDIR_FAILED, -1);
    return 0;
}

// Whether new directories get an owner; an owner half given takes our own for the rest.
bool ResolveOwner(uid_t *pUid, gid_t *pGid) {
    // Both -1 means no chown; one -1 is filled from the real user or group id.
    if (*pUid == static_cast<uid_t>(-1) && *pGid == static_cast<gid_t>(-1)) return false;
    if (*pUid == static_cast<uid_t>(-1)) *pUid = getuid();
    if (*pGid == static_cast<gid_t>(-1)) *pGid = getgid();
    return true;
}

}  // namespace

int KLIBCFileMkdirP(const char *szPath, char **ppszEnd, int blReplace, uid_t uid, gid_t gid, int mode) {
    if (!szPath || !*szPath) return KLIB_FAIL(KLIB_ERR_BAD_PARAMETER, -1);
    MallocPtr<char> copy(strdup(szPath));
    if (!copy) return KLIB_FAIL(KLIB_ERR_OUT_OF_MEMORY, -1);

    UmaskScope umaskScope(mode != -1);
    // With no mode given, 0777 is narrowed by the process umask.
    const mode_t dirMode = mode == -1 ? 0777 : static_cast<mode_t>(mode);
    const bool blOwn = ResolveOwner(&uid, &gid);

    char *p = copy.get() + (copy.get()[0] == '/' ? 1 : 0);
    for (;;) {
        char *cut = strchr(p, '/');
        // A trailing slash marks the last component: for "a/b/", the second cut has '\0' after it,
        // so "a/b" is the last prefix made.
        const bool blLast = !cut || cut[1] == '\0';
        if (cut) *cut = '\0';
        const int result = MakeComponent(copy.get(), blLast, blReplace != 0, blOwn, uid, gid, dirMode);
        const size_t offset = cut ? static_cast<size_t>(cut - copy.get()) : strlen(copy.get());
        if (result != 0) {
            // *ppszEnd points into the caller's string at the end of the component tried, e.g.
            // offset 1 if "a" failed in "a/b".
            if (ppszEnd) *ppszEnd = const_cast<char *>(szPath) + offset;
            return -1;
        }
        if (blLast) {
            if (ppszEnd) *ppszEnd = const_cast<char *>(szPath) + offset;
            return 0;
        }
        *cut = '/';
        p = cut + 1;
    }
}
