/*
 * Makes sure each lock file in the table exists as a regular file, creating missing ones read-only
 * for all; only a failed create is an error.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include "file_lock_internal.h"
#include "klibc.h"
#include "owners.h"

int KLIBIFileLockCheckDir() {
    for (const KLIBILockEntry *entry = KLIBIFileLockTableGet(); entry->id; ++entry) {
        struct stat st;
        if (stat(entry->szPath, &st) == 0 && S_ISREG(st.st_mode)) continue;
        UniqueFd fd(open(entry->szPath, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0444));
        if (!fd) return KLIB_FAIL(KLIB_ERR_OPEN_FAILED, -1);
        // fchmod sets exactly 0444, which the umask may have narrowed at creation.
        if (fchmod(fd.get(), 0444) != 0) KLOG_ERR("fchmod failed, %m");
    }
    return 0;
}
