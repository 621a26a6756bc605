#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>

#include "klibc.h"
#include "owners.h"

namespace {

// Ours alone: our owner, no one else may write it, and no other name reaches it.
bool IsOwnFile(const struct stat &st) {
    return st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 && st.st_nlink == 1;
}

// A new empty file made beside the path under a unique name (O_EXCL) and renamed over
// whatever is there, so there is no moment at which another user's file could take its place.
int ReplaceWithFresh(const char *szPath, int mode) {
    char szTemp[PATH_MAX];
    const int n = snprintf(szTemp, sizeof(szTemp), "%s.XXXXXX", szPath);
    if (n < 0 || static_cast<size_t>(n) >= sizeof(szTemp)) return KLIB_FAIL(KLIB_ERR_OPEN_FAILED, -1);
    UniqueFd fd(mkostemp(szTemp, O_CLOEXEC));
    if (!fd) return KLIB_FAIL(KLIB_ERR_OPEN_FAILED, -1);
    if (fchmod(fd.get(), static_cast<mode_t>(mode) & 07777) != 0) {
        (void)unlink(szTemp);
        return KLIB_FAIL(KLIB_ERR_WRITE_FAILED, -1);
    }
    if (rename(szTemp, szPath) != 0) {
        (void)unlink(szTemp);
        return KLIB_FAIL(KLIB_ERR_RENAME_FAILED, -1);
    }
    return fd.release();
}

}  // namespace

int KLIBCFileOpenOwn(const char *szPath, int mode) {
    if (!szPath) return KLIB_FAIL(KLIB_ERR_BAD_PARAMETER, -1);
    // Never through a link; a FIFO planted at the path must not block the open.
    UniqueFd fd(open(szPath, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (fd) {
        if (fstat(fd.get(), &st) != 0) return KLIB_FAIL(KLIB_ERR_STAT_FAILED, -1);
        if (IsOwnFile(st)) return S_ISREG(st.st_mode) ? fd.release() : KLIB_FAIL(KLIB_ERR_OPEN_FAILED, -1);
        // Our own FIFO or device is no file to write: refused, not replaced.
        if (!S_ISREG(st.st_mode) && st.st_uid == geteuid()) return KLIB_FAIL(KLIB_ERR_OPEN_FAILED, -1);
    } else if (errno == ELOOP) {
        // A symbolic link: only another user's is replaced.
        if (lstat(szPath, &st) != 0) return KLIB_FAIL(KLIB_ERR_STAT_FAILED, -1);
        if (st.st_uid == geteuid()) return KLIB_FAIL(KLIB_ERR_OPEN_FAILED, -1);
    } else if (errno != ENOENT) {
        return KLIB_FAIL(KLIB_ERR_OPEN_FAILED, -1);
    }
    fd.reset();
    return ReplaceWithFresh(szPath, mode);
}
