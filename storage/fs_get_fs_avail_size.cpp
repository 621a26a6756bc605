/*
 * Bytes that unprivileged users may still use on szPath's file system (f_bavail × f_bsize);
 * returns 0 when szPath is null or statfs fails.
 */
#include <sys/statfs.h>
#include <syslog.h>

#include "storage.h"

uint64_t FSGetFSAvailSize(const char *szPath) {
    if (!szPath) {
        syslog(LOG_ERR, "%s(%d)bad parameter", KLIB_SOURCE_NAME, __LINE__);
        return 0;
    }
    struct statfs st {};
    if (statfs(szPath, &st) != 0) return 0;
    return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_bsize);
}
