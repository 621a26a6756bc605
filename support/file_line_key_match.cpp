/*
 * Decides whether a line carries a given key and, when it does, ends the line at the key's '=' so
 * callers find the value after it. KLIBIKeyPiece bounds the key text, which is trimmed and
 * compared exactly.
 */
#include <cstring>

#include "file_internal.h"
#include "klibc.h"

void KLIBIKeyPiece(const char *szLine, const char **ppBegin, const char **ppEnd) {
    const char *begin = szLine;
    while (*begin == '=') ++begin;
    const char *end = strchr(begin, '=');
    *ppBegin = begin;
    *ppEnd = end ? end : begin + strlen(begin);
}

int KLIBCFileLineKeyMatch(char *szLine, const char *szKey) {
    if (!szLine || !szKey) return KLIB_FAIL(KLIB_ERR_BAD_PARAMETER, 0);
    // Comment lines starting with '#' or ';' never match.
    if (szLine[0] == '#' || szLine[0] == ';') return 0;

    const char *begin;
    const char *end;
    KLIBIKeyPiece(szLine, &begin, &end);

    MallocPtr<char> piece(static_cast<char *>(malloc(strlen(szLine) + 1)));
    // An allocation failure counts as no match.
    if (!piece) return 0;
    const size_t length = static_cast<size_t>(end - begin);
    memcpy(piece.get(), begin, length);
    piece.get()[length] = '\0';
    (void)KLIBCStrTrimSpace(piece.get(), nullptr);

    if (strcmp(piece.get(), szKey) != 0) return 0;
    // The setter writes back what stands before this "=", so end the line there.
    if (*end == '=') szLine[end - szLine] = '\0';
    return 1;
}
