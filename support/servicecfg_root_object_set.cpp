#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <libgen.h>

#include "servicecfg_internal.h"
#include "storage.h"

int KLIBCServiceCfgObjectWrite(const char *szPath, json_object *pObj) {
    if (!szPath) return KLIBI_SERVICE_BAD_ARG("((void *)0) != szPath");
    if (!pObj) return KLIBI_SERVICE_BAD_ARG("NULL != pObj");

    char szDir[4095];
    KLIBIStrCopy(szDir, sizeof(szDir), szPath);
    const char *szParent = dirname(szDir);
    if (!szParent) {
        KLOG_ERR("faild to get dir path [%s]", szPath);
        return -1;
    }
    if (KELOFSMkdirP(szParent, nullptr, 0, static_cast<uid_t>(-1), static_cast<gid_t>(-1), 0755) != 0 &&
        errno != EEXIST) {
        KLOG_ERR("KELOFSMkdirP(%s) failed. " KLIB_ERR_TRIPLE " (%m)", szParent, KLIB_ERR_TRIPLE_ARGS);
        return -1;
    }
    char szTemp[4095];
    const int n = snprintf(szTemp, sizeof(szTemp), "%s.XXXXXX", szPath);
    if (n < 0 || static_cast<size_t>(n) >= sizeof(szTemp)) return KLIB_FAIL(KLIB_ERR_OPEN_FAILED, -1);
    const int fd = mkstemp(szTemp);
    if (fd < 0) return KLIB_FAIL(KLIB_ERR_OPEN_FAILED, -1);
    (void)close(fd);
    // json-c writes the file anew (0644) and reports a failed write or close.
    if (json_object_to_file_ext(szTemp, pObj, JSON_C_TO_STRING_PRETTY) != 0) {
        return KLIB_FAIL(KLIB_ERR_WRITE_FAILED, -1);
    }
    if (rename(szTemp, szPath) != 0) return KLIB_FAIL(KLIB_ERR_RENAME_FAILED, -1);
    if (chmod(szPath, 0644) != 0) {
        KLOG_ERR("Fail to chmod [%s]. errno=%m", szPath);
        return -1;
    }
    return 0;
}

int KLIBCServiceCfgRootObjectSet(const char *szServ, json_object *pObj, int layer) {
    if (!szServ || !pObj) return KLIB_FAIL(KLIB_ERR_BAD_PARAMETER, -1);
    char szPath[4095];
    if (KLIBCServiceCfgConfigPathGet(layer, szServ, szPath, sizeof(szPath)) != 0) return -1;
    return KLIBCServiceCfgObjectWrite(szPath, pObj);
}
