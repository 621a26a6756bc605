/*
 * Upper-cases terminated UTF-16 text into a caller-owned malloc buffer and returns the length in
 * code units. If ICU reports that the result plus its terminator does not fit, the buffer is grown
 * with realloc and the conversion runs once more.
 */
#include <cstdlib>
#include <unicode/ustring.h>

#include "klibc.h"

int KLIBCUnicodeUtf16StrUpper(const UChar *pSrc, UChar **ppBuf, int cchCapacity) {
    if (!pSrc || !ppBuf || !*ppBuf || cchCapacity <= 0) return KLIB_FAIL(KLIB_ERR_BAD_PARAMETER, -1);

    UErrorCode status = U_ZERO_ERROR;
    int32_t length = u_strToUpper(*ppBuf, cchCapacity, pSrc, -1, "", &status);
    // Two signs of a short buffer: ICU's overflow error, or a success whose length leaves no room
    // for the terminator (ICU then only warns that the result is not terminated). Example: 10
    // units into a capacity of 10 needs 11.
    if (status == U_BUFFER_OVERFLOW_ERROR || (U_SUCCESS(status) && length >= cchCapacity)) {
        // length + 1 units holds the result and its terminator. If realloc fails, the old buffer
        // stays valid and still belongs to the caller through *ppBuf.
        auto *pGrown = static_cast<UChar *>(realloc(*ppBuf, (static_cast<size_t>(length) + 1) * sizeof(UChar)));
        if (!pGrown) return KLIB_FAIL(KLIB_ERR_OUT_OF_MEMORY, -1);
        *ppBuf = pGrown;
        // Reset before the second call, because ICU functions return at once if the status already
        // holds a failure.
        status = U_ZERO_ERROR;
        length = u_strToUpper(*ppBuf, length + 1, pSrc, -1, "", &status);
    }
    if (U_FAILURE(status)) return KLIB_FAIL(KLIB_ERR_UNICODE, -1);
    return length;
}
