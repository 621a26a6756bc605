/*
 * Splits a string at any delimiter character, skipping empty fields, and appends the tokens to an
 * existing list. The input is copied because strsep writes into it. For example, "a,,b," with ","
 * pushes "a" and "b" and returns 2.
 */
#include <cstring>

#include "klibc.h"
#include "owners.h"

char *KLIBCStrSepSkipEmpty(char **ppsz, const char *szDelim) {
    if (!ppsz || !szDelim) return nullptr;
    char *token;
    do {
        token = strsep(ppsz, szDelim);
    } while (token && *token == '\0');
    return token;
}

int KLIBCStrTok(const char *sz, const char *szDelim, SzList **ppList) {
    if (!sz || !szDelim || !ppList || !*ppList) return KLIB_FAIL(KLIB_ERR_BAD_PARAMETER, -1);

    MallocPtr<char> copy(strdup(sz));
    if (!copy) return KLIB_FAIL(KLIB_ERR_OUT_OF_MEMORY, -1);

    int count = 0;
    char *cursor = copy.get();
    while (char *token = KLIBCStrSepSkipEmpty(&cursor, szDelim)) {
        // A push failure returns -1, and the tokens already pushed stay in the list.
        if (KLIBCSzListPush(ppList, token) < 0) return -1;
        ++count;
    }
    return count;
}
