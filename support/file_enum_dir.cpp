/*
 * Appends to an existing list the names of a directory's entries that are directories or regular
 * files, optionally filtered by a pattern, and returns the list's item count.
 */
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>

#include "klibc.h"
#include "owners.h"

int KLIBCFileEnumDir(const char *szDir, const char *szPattern, SzList **ppList, int flags) {
    if (!szDir || !ppList || !*ppList || flags < 0) return KLIB_FAIL(KLIB_ERR_BAD_PARAMETER, -1);
    UniqueDir dir(opendir(szDir));
    if (!dir) return KLIB_FAIL(KLIB_ERR_OPEN_FAILED, -1);

    bool blWantDirs = (flags & KLIB_FILE_ENUM_DIR) != 0;
    bool blWantFiles = (flags & KLIB_FILE_ENUM_REG) != 0;
    // Asking for neither kind means both.
    if (!blWantDirs && !blWantFiles) blWantDirs = blWantFiles = true;

    while (struct dirent *entry = readdir(dir.get())) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
        char szPath[4096];
        int n = snprintf(szPath, sizeof(szPath), "%s/%s", szDir, entry->d_name);
        if (n < 0 || static_cast<size_t>(n) >= sizeof(szPath)) continue;
        struct stat st;
        // stat follows links, so a link to a directory counts as a directory; entries that cannot
        // be stat'ed, or whose full path exceeds 4095 bytes, are skipped.
        if (stat(szPath, &st) != 0) continue;
        if (!((blWantDirs && S_ISDIR(st.st_mode)) || (blWantFiles && S_ISREG(st.st_mode)))) continue;
        // The same flags reach the matcher, which never matches names starting with '#' or ';'.
        if (szPattern && KLIBCFileLineMatch(entry->d_name, szPattern, flags) != 1) continue;
        if (KLIBCSzListPush(ppList, entry->d_name) < 0) return -1;
    }
    // The count includes items already in the list before the call.
    return (*ppList)->nItem;
}
