#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "file_internal.h"
#include "klibc.h"

int KLIBIOpenTarget(const char *szPath, UniqueFile *pTarget, struct stat *pStat) {
    // The target is replaced by rename, never written through a link, so it is not read
    // through one either; a FIFO planted there must not block the open.
    UniqueFd fd(open(szPath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return errno == ENOENT ? 1 : KLIB_FAIL(KLIB_ERR_OPEN_FAILED, -1);
    if (fstat(fd.get(), pStat) != 0) return KLIB_FAIL(KLIB_ERR_STAT_FAILED, -1);
    if (!S_ISREG(pStat->st_mode)) return KLIB_FAIL(KLIB_ERR_OPEN_FAILED, -1);
    pTarget->reset(fdopen(fd.get(), "r"));
    if (!*pTarget) return KLIB_FAIL(KLIB_ERR_OPEN_FAILED, -1);
    (void)fd.release();
    return 0;
}
