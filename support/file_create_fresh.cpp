/*
 * Removes any file at the path, then creates it exclusively without following links and returns
 * the write-only descriptor, or -1.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "klibc.h"

int KLIBCFileCreateFresh(const char *szPath, int mode) {
    if (!szPath) return KLIB_FAIL(KLIB_ERR_BAD_PARAMETER, -1);
    // A missing file is fine; O_EXCL makes the open fail if a name reappears between the unlink
    // and the open.
    if (unlink(szPath) != 0 && errno != ENOENT) return KLIB_FAIL(KLIB_ERR_OPEN_FAILED, -1);
    const int fd = open(szPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) return KLIB_FAIL(KLIB_ERR_OPEN_FAILED, -1);
    return fd;
}
