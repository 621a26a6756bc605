/*
 * Lists the base config files that pass validation, appending their full paths to the caller's
 * list. Regular files in the base directory whose names end in .cfg are validated one by one. A
 * file that fails is moved into the error directory, so later calls no longer list it.
 */
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

#include "owners.h"
#include "servicecfg_internal.h"

namespace {

bool EndsWith(const char *sz, const char *szSuffix) {
    const size_t cb = strlen(sz), cbSuffix = strlen(szSuffix);
    // The length check comes first so the pointer arithmetic stays inside the string. For example,
    // "a.cfg" matches ".cfg" but "cfg" does not.
    return cb >= cbSuffix && strcmp(sz + cb - cbSuffix, szSuffix) == 0;
}

// Moves an invalid base file out of the way, so that later listings no longer see it.
void Quarantine(const char *szPath, const char *szName) {
    // mkdir fails, and is logged, whenever the directory already exists. The rename is tried
    // either way.
    if (mkdir(KLIB_SERVICE_ERROR_DIR, 0755) != 0) {
        KLOG_ERR("Failed to mkdir [%s] errno=%d/%m", KLIB_SERVICE_ERROR_DIR, errno);
    }
    char szTarget[512];
    (void)snprintf(szTarget, sizeof(szTarget), "%s/%s", KLIB_SERVICE_ERROR_DIR, szName);
    if (rename(szPath, szTarget) != 0) {
        KLOG_ERR("Failed to move file [%s] to [%s] errno=%d/%m", szPath, szTarget, errno);
    }
}

}  // namespace

int KLIBCServiceCfgEnum(SzList **ppList) {
    if (!ppList) return KLIB_FAIL(KLIB_ERR_BAD_PARAMETER, -1);
    SzListOwner names(KLIBCSzListAlloc(1024));
    if (!names) return -1;
    if (KLIBCFileEnumDir(KLIB_SERVICE_BASE_DIR, nullptr, names.addr(), KLIB_FILE_ENUM_REG) < 0) return -1;
    for (int i = 0; i < names.get()->nItem; ++i) {
        const char *szName = KLIBCSzListGet(names.get(), i);
        if (!EndsWith(szName, ".cfg")) continue;
        char szPath[255];
        (void)snprintf(szPath, sizeof(szPath), "%s/%s", KLIB_SERVICE_BASE_DIR, szName);
        if (KLIBCServiceCfgValidate(szPath) == 0) {
            (void)KLIBCSzListPush(ppList, szPath);
        } else {
            Quarantine(szPath, szName);
        }
    }
    return 0;
}
