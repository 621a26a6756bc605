/*
 * 1 when the path, links followed, names a regular file; else 0.
 */
#include <sys/stat.h>

#include "klibc.h"

int KLIBCFileIsRegular(const char *szPath) {
    struct stat st;
    return szPath && stat(szPath, &st) == 0 && S_ISREG(st.st_mode) ? 1 : 0;
}
