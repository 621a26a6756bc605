#include <cstring>

#include "klibc.h"

namespace {

bool IsTrimmed(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

int KLIBCStrTrimSpace(char *szSrc, char *szDst) {
    if (!szSrc) return KLIB_FAIL(KLIB_ERR_BAD_PARAMETER, -1);
    const size_t cbSrc = strlen(szSrc);
    if (szDst && szDst > szSrc && szDst <= szSrc + cbSrc) return KLIB_FAIL(KLIB_ERR_BAD_PARAMETER, -1);
    if (!szDst) szDst = szSrc;

    const char *begin = szSrc;
    const char *end = szSrc + cbSrc;
    while (begin < end && IsTrimmed(*begin)) ++begin;
    while (end > begin && IsTrimmed(end[-1])) --end;
    // One pair of enclosing double quotes, nothing inside them.
    // cppcheck-suppress knownConditionTrueFalse ; it takes the loop above for one that empties the text
    if (end - begin >= 2 && begin[0] == '"' && end[-1] == '"') {
        ++begin;
        --end;
    }
    const size_t length = static_cast<size_t>(end - begin);
    memmove(szDst, begin, length);
    szDst[length] = '\0';
    return static_cast<int>(length);
}
