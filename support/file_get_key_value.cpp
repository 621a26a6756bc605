/*
 * Reads a key's value from a key=value file into a buffer and returns its length plus one for the
 * terminator, 0 when absent, -1 on error. Each line goes through KLIBCFileLineKeyMatch, which cuts
 * a matching line at its '=' so the value starts right after it.
 */
#include <cstring>

#include "klibc.h"
#include "line_reader.h"
#include "owners.h"

int KLIBCFileGetKeyValue(const char *szPath, const char *szKey, char *szBuf, int cbBuf, int flags) {
    if (flags < 0 || !szPath || !szKey || (!szBuf && cbBuf != 0)) return KLIB_FAIL(KLIB_ERR_BAD_PARAMETER, -1);

    UniqueFile file(fopen(szPath, "re"));
    if (!file) return KLIB_FAIL(KLIB_ERR_OPEN_FAILED, -1);

    // Flag bit 1 makes the last matching line win instead of the first.
    const bool blLastMatch = (flags & 1) != 0;
    int cbFound = 0;  // the found value's length plus one, 0 while none
    LineReader reader(file.get());
    while (char *line = reader.Next()) {
        const size_t cbLine = strlen(line);
        if (!KLIBCFileLineKeyMatch(line, szKey)) continue;

        // A match ends the line at its key's "="; the value follows it.
        const size_t cbKeyPart = strlen(line);
        // If the cut shortened the line, an '=' stood there: for "key = v\n", strlen gives 4
        // against 8, so the value starts at index 5.
        char *value = cbKeyPart < cbLine ? line + cbKeyPart + 1 : nullptr;
        if (!value || *value == '\n' || *value == '\0') {
            // In last-match mode an empty value forgets any earlier one.
            if (!blLastMatch) return KLIB_FAIL(KLIB_ERR_NOT_FOUND, 0);
            cbFound = 0;
            continue;
        }
        cbFound = KLIBCStrTrimSpace(value, nullptr) + 1;
        if (szBuf && cbFound <= cbBuf) memcpy(szBuf, value, static_cast<size_t>(cbFound));
        if (!blLastMatch) break;
    }

    // A null buffer with zero size skips this check, so the call then reports the size needed.
    if (cbFound > 0 && szBuf && cbFound > cbBuf) return KLIB_FAIL(KLIB_ERR_BUFFER_TOO_SMALL, -1);
    if (cbFound > 0) return cbFound;
    return KLIB_FAIL(KLIB_ERR_NOT_FOUND, 0);
}
