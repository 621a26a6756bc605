/*
 * Reads one line with fgets, retrying up to three times while a read returns null with EINTR. It
 * puts the caller's errno back before returning.
 */
#include <cerrno>

#include "klibc.h"

char *KLIBCProcFgets(char *szBuf, int cbBuf, FILE *pStream) {
    const int savedErrno = errno;
    if (!szBuf || cbBuf <= 0 || !pStream) return KLIB_FAIL(KLIB_ERR_BAD_PARAMETER, nullptr);

    char *result = nullptr;
    for (int attempt = 0; attempt < 3; ++attempt) {
        errno = 0;
        clearerr(pStream);
        result = fgets(szBuf, cbBuf, pStream);
        if (result || errno != EINTR) break;
    }
    errno = savedErrno;
    return result;
}
