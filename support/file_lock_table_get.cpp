/*
 * Holds each thread's copy of the lock table and the calls that close its files. A thread's first
 * use copies the constant table, so threads never share streams or hold counts; the fork handler
 * clears the copy in a child so it holds nothing it did not lock itself.
 */
#include <cerrno>
#include <pthread.h>

#include "file_lock_internal.h"
#include "klibc.h"

// Adjacent string literals join the lock directory and the file name; each entry gets one id bit
// from 4 to 31, leaving bits 0 to 3 free.
#define LOCK_ENTRY(name, bit) {nullptr, KLIB_LOCK_DIR "/" name, 1u << (bit), 0, 0}

namespace {

constexpr KLIBILockEntry kTable[] = {
    LOCK_ENTRY("lock_keloinfo", 11),     LOCK_ENTRY("lock_pw", 4),
    LOCK_ENTRY("lock_gr", 5),            LOCK_ENTRY("lock_rc", 7),
    LOCK_ENTRY("lock_host", 8),          LOCK_ENTRY("lock_smb", 6),
    LOCK_ENTRY("lock_exports", 9),       LOCK_ENTRY("lock_nw", 10),
    LOCK_ENTRY("lock_apple", 12),        LOCK_ENTRY("lock_snmp", 13),
    LOCK_ENTRY("lock_win", 14),          LOCK_ENTRY("lock_tapebkp", 15),
    LOCK_ENTRY("lock_connect", 16),      LOCK_ENTRY("lock_usbidmap", 17),
    LOCK_ENTRY("lock_duseruid", 18),     LOCK_ENTRY("lock_dusergid", 19),
    LOCK_ENTRY("lock_fstab", 20),        LOCK_ENTRY("lock_hotswap", 21),
    LOCK_ENTRY("lock_space", 22),        LOCK_ENTRY("lock_ttys1", 23),
    LOCK_ENTRY("lock_srvmgr", 24),       LOCK_ENTRY("lock_kelomount", 25),
    LOCK_ENTRY("lock_lunbkptask", 26),   LOCK_ENTRY("lock_lunbkp_env", 27),
    LOCK_ENTRY("lock_pkg", 28),          LOCK_ENTRY("lock_ftp_currlog", 29),
    LOCK_ENTRY("lock_sshd_refernce", 30), LOCK_ENTRY("lock_sftp_currlog", 31),
    {nullptr, nullptr, 0, 0, 0},
};

struct LockTable {
    KLIBILockEntry entries[sizeof(kTable) / sizeof(kTable[0])];
    LockTable() noexcept {
        for (size_t i = 0; i < sizeof(kTable) / sizeof(kTable[0]); ++i) entries[i] = kTable[i];
    }
};

// thread_local: each thread starts with no lock files open.
thread_local LockTable t_table;

// A forked child holds nothing: the locks stay with the parent's open files.
void DropInheritedLocks() {
    // Runs in the child after fork, on the forking thread's copy; closing the inherited
    // descriptors leaves the flock locks in place while the parent keeps its own.
    for (KLIBILockEntry *entry = KLIBIFileLockTableGet(); entry->id; ++entry) {
        if (entry->stream) (void)fclose(entry->stream);
        entry->stream = nullptr;
        entry->holdCount = 0;
        entry->mode = 0;
    }
}

}  // namespace

KLIBILockEntry *KLIBIFileLockTableGet() { return t_table.entries; }

int KLIBCFileLockCloseAll() {
    int result = 0;
    for (KLIBILockEntry *entry = KLIBIFileLockTableGet(); entry->id; ++entry) {
        // Every entry is reset even when a close fails; -1 reports that at least one did.
        if (entry->stream && fclose(entry->stream) != 0) result = -1;
        entry->stream = nullptr;
        entry->holdCount = 0;
    }
    return result;
}

void KLIBCFileLockRegisterForkHandler() {
    int rc = pthread_atfork(nullptr, nullptr, DropInheritedLocks);
    if (rc != 0) {
        // pthread_atfork returns the error number instead of setting errno, so it is copied there
        // for %m.
        errno = rc;
        KLOG_ERR("Failed to register fork handler (%m)");
    }
}
