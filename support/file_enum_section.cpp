/*
 * Collects the names of INI-style section headers in a file into an existing list and returns the
 * list's item count. Each line from LineReader is tested by IsSectionHeader, and the text between
 * the first '[' and the last ']' is pushed.
 */
#include <cstring>

#include "klibc.h"
#include "line_reader.h"
#include "owners.h"

namespace {

constexpr size_t kMaxHeaderLine = 1024;

// A header starts with '[' in the first column and ends with ']' before any trailing spaces, tabs
// or line end: "[net] \r\n" qualifies, " [net]" does not.
bool IsSectionHeader(const char *szLine, size_t length) {
    if (szLine[0] != '[') return false;
    while (length > 0 && (szLine[length - 1] == ' ' || szLine[length - 1] == '\t' || szLine[length - 1] == '\n' ||
                          szLine[length - 1] == '\r')) {
        --length;
    }
    return length > 0 && szLine[length - 1] == ']';
}

}  // namespace

int FileEnumSection(const char *szPath, SzList **ppList) {
    if (!szPath || !ppList || !*ppList) return KLIB_FAIL(KLIB_ERR_BAD_PARAMETER, -1);
    UniqueFile file(fopen(szPath, "re"));
    if (!file) return KLIB_FAIL(KLIB_ERR_OPEN_FAILED, -1);

    LineReader reader(file.get());
    while (char *line = reader.Next()) {
        if (!IsSectionHeader(line, reader.length())) continue;
        // A header of 1024 bytes or more ends the whole scan with -1.
        if (reader.length() >= kMaxHeaderLine) return -1;
        (void)KLIBCStrTrimSpace(line, nullptr);
        char *open = strchr(line, '[');
        // Taking the last ']' keeps inner brackets: "[a]b]" yields "a]b".
        char *close = strrchr(line, ']');
        if (!open || !close || close < open) continue;
        *close = '\0';
        if (KLIBCSzListPush(ppList, open + 1) < 0) return -1;
    }
    return (*ppList)->nItem;
}
