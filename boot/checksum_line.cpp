// The lines of a checksum list "checksum.kelo": one formatter and one parser for an
// entry and for the trailer, used by staging, verification and the package tool.
//
// Fields are at most 15 characters (255 for a name). A field that reaches its width
// is cut there and the rest of it starts the next field, as the boot loader's reader
// has always read these lists.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kelo_boot.h"
#include "klibc.h"

namespace {

constexpr size_t kNumberWidth = 15;
constexpr size_t kNameWidth = 255;
constexpr const char *kTrailerKeyword = "Kelocksum";

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsSeparator(char c) { return IsBlank(c) || c == '\n' || c == '\0'; }

// Reads one field of at most `width` characters into szField (width + 1 bytes).
// With `blMore`, another field must follow: after blanks, or straight on when the
// field was cut at its width.
bool ReadField(const char *&p, size_t width, bool blMore, char *szField) {
    size_t n = 0;
    while (n < width && !IsSeparator(p[n])) ++n;
    memcpy(szField, p, n);
    szField[n] = '\0';
    p += n;
    if (n == 0) return false;
    if (!blMore || !IsSeparator(*p)) return true;
    if (!IsBlank(*p)) return false;
    while (IsBlank(*p)) ++p;
    return !IsSeparator(*p);
}

const char *SkipBlanks(const char *p) {
    while (IsBlank(*p)) ++p;
    return p;
}

long long ToNumber(const char *sz) { return strtoll(sz, nullptr, 10); }

}  // namespace

int KELOChecksumLineFormat(char *szLine, size_t cbLine, const char *szProgramLine, int64_t position, int64_t sum) {
    return snprintf(szLine, cbLine, "%s %ld %ld\n", szProgramLine, static_cast<long>(position),
                    static_cast<long>(sum));
}

bool KELOChecksumLineParse(const char *szLine, KELOChecksumEntry *pEntry) {
    if (!szLine || !pEntry) return false;
    const char *p = SkipBlanks(szLine);
    return ReadField(p, kNumberWidth, true, pEntry->szChecksum) && ReadField(p, kNumberWidth, true, pEntry->szSize) &&
           ReadField(p, kNameWidth, true, pEntry->szName) && ReadField(p, kNumberWidth, true, pEntry->szPosition) &&
           ReadField(p, kNumberWidth, false, pEntry->szSum);
}

bool KELOChecksumProgramWords(const char *szLine, char *szChecksum, char *szSize) {
    if (!szLine) return false;
    const char *p = SkipBlanks(szLine);
    return ReadField(p, kNumberWidth, true, szChecksum) && ReadField(p, kNumberWidth, false, szSize);
}

void KELOChecksumTotalsAdd(KELOChecksumTotals *pTotals, const KELOChecksumEntry &entry) {
    pTotals->sizes += ToNumber(entry.szSize);
    pTotals->positions += ToNumber(entry.szPosition);
    pTotals->sums += ToNumber(entry.szSum);
}

int KELOChecksumTrailerFormat(char *szLine, size_t cbLine, const KELOChecksumTotals &totals) {
    return snprintf(szLine, cbLine, "#%s %lld %lld %lld\n", kTrailerKeyword, totals.sizes, totals.positions,
                    totals.sums);
}

bool KELOChecksumTrailerParse(const char *szLine, KELOChecksumTotals *pTotals) {
    if (!szLine || szLine[0] != '#' || !pTotals) return false;
    const char *p = SkipBlanks(szLine + 1);
    char szKeyword[kNumberWidth + 1], szSizes[kNumberWidth + 1], szPositions[kNumberWidth + 1],
        szSums[kNumberWidth + 1];
    if (!ReadField(p, kNumberWidth, true, szKeyword) || strcmp(szKeyword, kTrailerKeyword) != 0 ||
        !ReadField(p, kNumberWidth, true, szSizes) || !ReadField(p, kNumberWidth, true, szPositions) ||
        !ReadField(p, kNumberWidth, false, szSums)) {
        return false;
    }
    pTotals->sizes = ToNumber(szSizes);
    pTotals->positions = ToNumber(szPositions);
    pTotals->sums = ToNumber(szSums);
    return true;
}
