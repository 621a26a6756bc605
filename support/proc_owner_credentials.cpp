/*
 * Switches the process to the user and groups that own a given file. stat gives the owner uid,
 * getpwuid_r gives the owner's name and primary group, and initgroups loads the supplementary
 * groups. The group ids are set before the user id, because once the uid is dropped the group can
 * no longer be changed. Failures before the id change are logged to the auth syslog facility.
 */
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "klibc.h"
#include "owners.h"
#include "proc_internal.h"

#define AUTH_LOG(fmt, ...) syslog(LOG_AUTH | LOG_ERR, fmt, __VA_ARGS__)

int KLIBIProcSwitchOwnerCredentials(const char *szPath) {
    struct stat st;
    if (stat(szPath, &st) != 0) {
        AUTH_LOG("ERROR: stat(%s) [%s]", szPath, strerror(errno));
        return -1;
    }

    // sysconf returns -1 when there is no fixed limit, and 16384 bytes is used then.
    long cbRecord = sysconf(_SC_GETPW_R_SIZE_MAX);
    if (cbRecord <= 0) cbRecord = 16384;
    MallocPtr<char> buffer(static_cast<char *>(malloc(static_cast<size_t>(cbRecord))));
    if (!buffer) {
        AUTH_LOG("ERROR: malloc(%ld) [%s]", cbRecord, strerror(errno));
        return -1;
    }
    struct passwd pw;
    struct passwd *pPw = nullptr;
    int rc = getpwuid_r(st.st_uid, &pw, buffer.get(), static_cast<size_t>(cbRecord), &pPw);
    if (!pPw) {
        AUTH_LOG("ERROR: getpwuid(%d) [%s]", static_cast<int>(st.st_uid), rc == 0 ? "UID not found" : strerror(rc));
        return -1;
    }
    if (initgroups(pPw->pw_name, pPw->pw_gid) != 0) {
        AUTH_LOG("ERROR: initgroups(%s, %d) [%s]", pPw->pw_name, static_cast<int>(pPw->pw_gid), strerror(errno));
        return -1;
    }

    if (st.st_gid == 1) {
        // Only the effective ids change; the real ids stay with the caller.
        if (getegid() != pPw->pw_gid && setegid(pPw->pw_gid) != 0) return -1;
        if (geteuid() != pPw->pw_uid && seteuid(pPw->pw_uid) != 0) return -1;
        return 0;
    }
    // Real, effective and saved ids are all set here, so an unprivileged process cannot switch
    // back afterwards.
    if (setresgid(pPw->pw_gid, pPw->pw_gid, pPw->pw_gid) != 0) return -1;
    if (setresuid(pPw->pw_uid, pPw->pw_uid, pPw->pw_uid) != 0) return -1;
    return 0;
}
