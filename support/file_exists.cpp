/*
 * 1 when the path can be stat'ed, following links only when asked; else 0.
 */
#include <sys/stat.h>

#include "klibc.h"

int KLIBCFileExists(const char *szPath, bool blFollowLink) {
    struct stat st {};
    if (!szPath) return 0;
    return (blFollowLink ? stat(szPath, &st) : lstat(szPath, &st)) == 0 ? 1 : 0;
}
