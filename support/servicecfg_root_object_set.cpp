/*
 * Writes a json object to a service config path in three steps: create the parent directories,
 * render pretty-printed text into a temporary file, then commit it. The commit gets a stat holding
 * the effective uid and gid and mode 0644. KLIBCServiceCfgRootObjectSet only turns a service and
 * layer into that path.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <libgen.h>

#include "file_internal.h"
#include "servicecfg_internal.h"

int KLIBCServiceCfgObjectWrite(const char *szPath, json_object *pObj) {
    if (!szPath) return KLIBI_SERVICE_BAD_ARG("((void *)0) != szPath");
    if (!pObj) return KLIBI_SERVICE_BAD_ARG("NULL != pObj");

    char szDir[4095];
    KLIBIStrCopy(szDir, sizeof(szDir), szPath);
    // dirname may modify its argument, which is why the path is copied into szDir first.
    const char *szParent = dirname(szDir);
    if (!szParent) {
        KLOG_ERR("faild to get dir path [%s]", szPath);
        return -1;
    }
    // An EEXIST left by the mkdir is tolerated, so an existing directory is not a failure.
    if (KLIBCFileMkdirP(szParent, nullptr, 0, static_cast<uid_t>(-1), static_cast<gid_t>(-1), 0755) != 0 &&
        errno != EEXIST) {
        KLOG_ERR("KELOFSMkdirP(%s) failed. " KLIB_ERR_TRIPLE " (%m)", szParent, KLIB_ERR_TRIPLE_ARGS);
        return -1;
    }
    // Services read these files at any time: the new content replaces the old by rename.
    KLIBITempFile temp;
    if (temp.Create(szPath) != 0) return -1;
    // The text comes from json-c and belongs to pObj, so it is not freed here.
    const char *szText = json_object_to_json_string_ext(pObj, JSON_C_TO_STRING_PRETTY);
    if (!szText || fputs(szText, temp.stream()) < 0) return KLIB_FAIL(KLIB_ERR_WRITE_FAILED, -1);
    struct stat target {};
    target.st_uid = geteuid();
    target.st_gid = getegid();
    target.st_mode = 0644;
    return temp.Commit(target, szPath);
}

int KLIBCServiceCfgRootObjectSet(const char *szServ, json_object *pObj, int layer) {
    if (!szServ || !pObj) return KLIB_FAIL(KLIB_ERR_BAD_PARAMETER, -1);
    char szPath[4095];
    if (KLIBCServiceCfgConfigPathGet(layer, szServ, szPath, sizeof(szPath)) != 0) return -1;
    return KLIBCServiceCfgObjectWrite(szPath, pObj);
}
