/*
 * Upper-cases UTF-8 text by going through UTF-16. The internal helper converts the input to
 * UTF-16, then upper-cases it with KLIBCUnicodeUtf16StrUpper into a buffer that the caller's
 * MallocPtr ends up owning. The public function converts that result back to UTF-8 and copies it
 * out only when it fits whole. It always returns the full byte length, so a caller can size a
 * buffer and call again.
 */
#include <cstring>
#include <unicode/ustring.h>

#include "klibc.h"
#include "unicode_internal.h"

// There is no null check here: both callers check szSrc first. *pOut takes the upper-case buffer
// whether or not the upper-casing succeeded, and the return is its length or -1.
int KLIBIUtf8ToUpperUtf16(const char *szSrc, MallocPtr<UChar> *pOut) {
    const size_t cbSrc = strlen(szSrc);
    // UTF-8 never yields more UTF-16 units than it has bytes, so 2 * cbSrc + 1 leaves ample room
    // plus the terminator. For example, 3 bytes get 7 units.
    const size_t cchWide = 2 * cbSrc + 1;
    MallocPtr<UChar> wide(static_cast<UChar *>(malloc(cchWide * sizeof(UChar))));
    if (!wide) return KLIB_FAIL(KLIB_ERR_OUT_OF_MEMORY, -1);

    UErrorCode status = U_ZERO_ERROR;
    int32_t cchUnits = 0;
    // cbSrc is passed as the source length, so exactly the text is converted, without its
    // terminator. cchUnits receives the number of units written.
    u_strFromUTF8(wide.get(), static_cast<int32_t>(cchWide), &cchUnits, szSrc, static_cast<int32_t>(cbSrc), &status);
    if (U_FAILURE(status)) return KLIB_FAIL(KLIB_ERR_UNICODE, -1);

    // Upper-casing can lengthen text, since one unit may expand to several, so the first guess
    // doubles the length. KLIBCUnicodeUtf16StrUpper reallocates if even that is short.
    const int cchUpper = 2 * cchUnits + 1;
    UChar *pUpper = static_cast<UChar *>(malloc(static_cast<size_t>(cchUpper) * sizeof(UChar)));
    if (!pUpper) return KLIB_FAIL(KLIB_ERR_OUT_OF_MEMORY, -1);
    int length = KLIBCUnicodeUtf16StrUpper(wide.get(), &pUpper, cchUpper);
    // The call may have moved the buffer through realloc, so pUpper is read back from it
    // afterwards.
    pOut->reset(pUpper);
    return length;
}

// A cbDst of 0 with a null szDst asks only for the length.
int KLIBCUnicodeUtf8StrUpper(const char *szSrc, char *szDst, int cbDst) {
    if (!szSrc || cbDst < 0 || (cbDst > 0 && !szDst)) return KLIB_FAIL(KLIB_ERR_BAD_PARAMETER, -1);
    // Empty input returns 0 without converting or allocating anything.
    if (*szSrc == '\0') {
        if (cbDst > 0) *szDst = '\0';
        return 0;
    }

    MallocPtr<UChar> upper;
    const int cchUpper = KLIBIUtf8ToUpperUtf16(szSrc, &upper);
    if (cchUpper < 0) return -1;

    // Six bytes per UTF-16 unit plus the terminator is a generous bound, since UTF-8 needs at most
    // three bytes per unit.
    const size_t cbUtf8 = 6 * static_cast<size_t>(cchUpper) + 1;
    MallocPtr<char> utf8(static_cast<char *>(malloc(cbUtf8)));
    if (!utf8) return KLIB_FAIL(KLIB_ERR_OUT_OF_MEMORY, -1);
    UErrorCode status = U_ZERO_ERROR;
    int32_t cbResult = 0;
    u_strToUTF8(utf8.get(), static_cast<int32_t>(cbUtf8), &cbResult, upper.get(), cchUpper, &status);
    if (U_FAILURE(status)) return KLIB_FAIL(KLIB_ERR_UNICODE, -1);

    if (cbDst > 0) {
        // A result that does not fit is not cut: the caller gets the empty string and the length.
        if (cbResult < cbDst) {
            // cbResult < cbDst keeps room for the terminator: a 5-byte result needs a cbDst of 6.
            memcpy(szDst, utf8.get(), static_cast<size_t>(cbResult) + 1);
        } else {
            *szDst = '\0';
        }
    }
    return cbResult;
}
