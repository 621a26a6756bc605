/*
 * Issues one write, retrying up to three times when a signal interrupts it, and restores errno
 * before returning. A short count is returned as it is, without writing the rest.
 */
#include <cerrno>
#include <unistd.h>

#include "klibc.h"

ssize_t KLIBCProcWrite(int fd, const void *pData, size_t cbData) {
    const int savedErrno = errno;
    if (fd < 0 || !pData || cbData == 0) return KLIB_FAIL(KLIB_ERR_BAD_PARAMETER, -1);

    ssize_t result = -1;
    for (int attempt = 0; attempt < 3; ++attempt) {
        errno = 0;
        result = write(fd, pData, cbData);
        if (result >= 0 || errno != EINTR) break;
    }
    errno = savedErrno;
    return result;
}
