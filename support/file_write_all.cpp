/*
 * Writes a whole buffer to a descriptor, retrying interrupted calls and carrying on after short
 * writes.
 */
#include <unistd.h>

#include <cerrno>

#include "klibc.h"

int KLIBCFileWriteAll(int fd, const void *pData, size_t cbData) {
    if (fd < 0 || (!pData && cbData > 0)) return KLIB_FAIL(KLIB_ERR_BAD_PARAMETER, -1);
    const char *p = static_cast<const char *>(pData);
    while (cbData > 0) {
        const ssize_t written = write(fd, p, cbData);
        if (written < 0 && errno == EINTR) continue;
        // A write of zero bytes counts as failure, so the loop cannot spin forever.
        if (written <= 0) return KLIB_FAIL(KLIB_ERR_WRITE_FAILED, -1);
        p += written;
        cbData -= static_cast<size_t>(written);
    }
    return 0;
}
