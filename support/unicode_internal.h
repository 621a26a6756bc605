// Internals shared by the Unicode operations.
#pragma once

#include <unicode/utypes.h>

#include "owners.h"

// Converts UTF-8 text to upper-cased UTF-16 (terminated) in a newly allocated
// buffer. Returns the length in code units, or -1 with the code recorded.
int KLIBIUtf8ToUpperUtf16(const char *szSrc, MallocPtr<UChar> *pOut);
