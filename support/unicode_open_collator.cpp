/*
 * Opens the root-locale ICU collator once and hands that same instance to every later caller. A
 * failed open caches nothing, so the next call tries again.
 */
#include <unicode/ucol.h>

#include "klibc.h"

namespace {
UCollator *g_collator = nullptr;  // lives for the rest of the process
}

UCollator *KLIBCUnicodeOpenCollator() {
    if (g_collator) return g_collator;
    UErrorCode status = U_ZERO_ERROR;
    UCollator *collator = ucol_open("", &status);
    if (U_FAILURE(status) || !collator) {
        if (collator) ucol_close(collator);
        return KLIB_FAIL(KLIB_ERR_OPEN_FAILED, nullptr);
    }
    g_collator = collator;
    return g_collator;
}
