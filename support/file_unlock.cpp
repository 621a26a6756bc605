/*
 * Releases the named locks whose bits are set in ids, walking the shared lock table to its zero-id
 * end; a failure makes the result -1, but the walk goes on.
 */
#include <sys/file.h>

#include "file_lock_internal.h"
#include "klibc.h"

int KLIBCFileUnlock(uint32_t ids) {
    int result = 0;
    for (KLIBILockEntry *entry = KLIBIFileLockTableGet(); entry->id; ++entry) {
        if (!(entry->id & ids) || !entry->stream) continue;
        // A lock held more than once only loses a count and stays locked and open.
        if (entry->holdCount > 1) {
            entry->holdCount--;
            continue;
        }
        if (flock(fileno(entry->stream), LOCK_UN) != 0) {
            KLIBCErrorSet(KLIB_ERR_UNLOCK_FAILED, KLIB_SOURCE_NAME, __LINE__);
            result = -1;
        }
        if (fclose(entry->stream) != 0) result = -1;
        entry->stream = nullptr;
        entry->holdCount = 0;
    }
    return result;
}
