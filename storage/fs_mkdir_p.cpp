/*
 * Rejects a null or empty path as a bad parameter, and otherwise passes every argument unchanged
 * to KLIBCFileMkdirP.
 */
#include "storage.h"

int KELOFSMkdirP(const char *szPath, char **ppszEnd, int blReplace, uid_t uid, gid_t gid, int mode) {
    if (!szPath || !*szPath) {
        KLOG_ERR("Invaild Argument (%s)=[%d]\n", !szPath ? "((void *)0) != szPath" : "0 != *szPath", 0);
        return KLIB_FAIL(KLIB_ERR_BAD_PARAMETER, -1);
    }
    return KLIBCFileMkdirP(szPath, ppszEnd, blReplace, uid, gid, mode);
}
