/*
 * Compares two UTF-8 strings without regard to case. Both are upper-cased to UTF-16 and ordered
 * with the shared collator, giving -1, 0 or 1, or -2 on any failure.
 */
#include <unicode/ucol.h>

#include "klibc.h"
#include "unicode_internal.h"

int KLIBCUnicodeUtf8StrCaseCmp(const char *szA, const char *szB) {
    if (!szA || !szB) return KLIB_FAIL(KLIB_ERR_BAD_PARAMETER, -2);
    UCollator *collator = KLIBCUnicodeOpenCollator();
    // KLIBCUnicodeOpenCollator has already recorded the error code.
    if (!collator) return -2;

    MallocPtr<UChar> upperA;
    MallocPtr<UChar> upperB;
    const int cchA = KLIBIUtf8ToUpperUtf16(szA, &upperA);
    if (cchA < 0) return -2;
    const int cchB = KLIBIUtf8ToUpperUtf16(szB, &upperB);
    if (cchB < 0) return -2;

    // Both sides are already upper-cased, so strings that differ only in case collate equal. Any
    // result other than less or greater maps to 0.
    switch (ucol_strcoll(collator, upperA.get(), cchA, upperB.get(), cchB)) {
    case UCOL_LESS:
        return -1;
    case UCOL_GREATER:
        return 1;
    default:
        return 0;
    }
}
