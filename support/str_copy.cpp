/*
 * Copies at most cbDst-1 bytes and terminates the result, returning the source length so
 * truncation shows as a result >= cbDst. With cbDst 0 nothing is written.
 */
#include <cstring>

#include "klibc.h"

size_t KLIBIStrCopy(char *szDst, size_t cbDst, const char *szSrc) {
    size_t length = strlen(szSrc);
    if (cbDst == 0) return length;
    size_t n = length < cbDst - 1 ? length : cbDst - 1;
    memcpy(szDst, szSrc, n);
    szDst[n] = '\0';
    return length;
}
