/*
 * Tests text against a pattern as a prefix, a suffix or a substring, optionally ignoring case by
 * comparing upper-cased copies of both; 1 for a match, 0 otherwise. Text starting with ';' or '#'
 * never matches, and any allocation or conversion failure also yields 0.
 */
#include <cstring>

#include "klibc.h"
#include "owners.h"

namespace {

// The text itself, or its upper-cased form with KLIB_FILE_MATCH_NOCASE. Null on failure.
MallocPtr<char> MatchForm(const char *sz, bool blUpper) {
    if (!blUpper) {
        MallocPtr<char> copy(strdup(sz));
        if (!copy) KLIBCErrorSet(KLIB_ERR_OUT_OF_MEMORY, KLIB_SOURCE_NAME, __LINE__);
        return copy;
    }
    // The first call, with no buffer, gives the upper-cased length; the second fills a buffer of
    // that length plus the terminator.
    int length = KLIBCUnicodeUtf8StrUpper(sz, nullptr, 0);
    if (length < 0) return nullptr;
    MallocPtr<char> upper(static_cast<char *>(malloc(static_cast<size_t>(length) + 1)));
    if (!upper) {
        KLIBCErrorSet(KLIB_ERR_OUT_OF_MEMORY, KLIB_SOURCE_NAME, __LINE__);
        return nullptr;
    }
    if (KLIBCUnicodeUtf8StrUpper(sz, upper.get(), length + 1) < 0) return nullptr;
    return upper;
}

}  // namespace

int KLIBCFileLineMatch(const char *szText, const char *szPattern, int flags) {
    if (flags < 0 || !szText || !szPattern) return KLIB_FAIL(KLIB_ERR_BAD_PARAMETER, 0);
    if (szText[0] == ';' || szText[0] == '#') return 0;

    const bool blUpper = (flags & KLIB_FILE_MATCH_NOCASE) != 0;
    MallocPtr<char> text = MatchForm(szText, blUpper);
    MallocPtr<char> pattern = MatchForm(szPattern, blUpper);
    if (!text || !pattern) return 0;

    // The prefix flag wins over the suffix flag; an empty pattern matches any text in every mode.
    const size_t cbPattern = strlen(pattern.get());
    if (flags & KLIB_FILE_MATCH_PREFIX) return strncmp(text.get(), pattern.get(), cbPattern) == 0 ? 1 : 0;
    if (flags & KLIB_FILE_MATCH_SUFFIX) {
        // The suffix must end at the last line feed, or at the end when there is none: "a.conf\n"
        // ends with ".conf", comparing bytes 1 to 5.
        const char *lineFeed = strrchr(text.get(), '\n');
        const char *endPoint = lineFeed ? lineFeed : text.get() + strlen(text.get());
        if (static_cast<size_t>(endPoint - text.get()) < cbPattern) return 0;
        return memcmp(endPoint - cbPattern, pattern.get(), cbPattern) == 0 ? 1 : 0;
    }
    return strstr(text.get(), pattern.get()) ? 1 : 0;
}
