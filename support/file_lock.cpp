/*
 * Takes a set of named file locks all together with flock, polling until all are held or a timeout
 * passes. The request's low four bits are the flock operation and the rest select table entries;
 * TryOnce walks the per-thread table in its fixed order, counting nested holds on entries already
 * open, and Undo rolls back one attempt so a failed attempt keeps nothing new.
 */
#include <sys/file.h>
#include <unistd.h>

#include "file_lock_internal.h"
#include "klibc.h"

namespace {

constexpr uint32_t kOperationBits = 0xF;
constexpr int kPollMs = 50;

enum class Attempt { kLocked, kRetry, kRefused };

// Undoes one attempt: entries it counted lose that count, entries it opened are unlocked and closed.
void Undo(KLIBILockEntry *const *rgTouched, const bool *rgOpened, int count) {
    for (int i = 0; i < count; ++i) {
        KLIBILockEntry *entry = rgTouched[i];
        if (!rgOpened[i]) {
            entry->holdCount--;
            continue;
        }
        if (entry->stream) {
            (void)flock(fileno(entry->stream), LOCK_UN);
            (void)fclose(entry->stream);
        }
        entry->stream = nullptr;
        entry->holdCount = 0;
    }
}

// Opening or counting each entry adds it to rgTouched, so a failure undoes exactly what this
// attempt did.
Attempt TryOnce(uint32_t ids, int operation) {
    KLIBILockEntry *rgTouched[32];
    bool rgOpened[32];
    int touched = 0;
    bool blAllLocked = true;

    for (KLIBILockEntry *entry = KLIBIFileLockTableGet(); entry->id; ++entry) {
        if (!(entry->id & ids)) continue;
        if (entry->stream) {
            // A shared non-blocking hold cannot become an exclusive non-blocking one, so the
            // request is refused without retrying.
            if (entry->mode == (KLIB_LOCK_SH | KLIB_LOCK_NB) && operation == (KLIB_LOCK_EX | KLIB_LOCK_NB)) {
                Undo(rgTouched, rgOpened, touched);
                return Attempt::kRefused;
            }
            entry->holdCount++;
            rgTouched[touched] = entry;
            rgOpened[touched++] = false;
            continue;
        }
        entry->stream = fopen(entry->szPath, "re");
        if (!entry->stream) {
            // A lock file that cannot be opened does not stop the walk, but the whole attempt is
            // undone and retried.
            blAllLocked = false;
            continue;
        }
        entry->holdCount = 1;
        rgTouched[touched] = entry;
        rgOpened[touched++] = true;
        if (flock(fileno(entry->stream), operation) != 0) {
            Undo(rgTouched, rgOpened, touched);
            return Attempt::kRetry;
        }
        entry->mode = operation;
    }
    if (blAllLocked) return Attempt::kLocked;
    Undo(rgTouched, rgOpened, touched);
    return Attempt::kRetry;
}

}  // namespace

int KLIBCFileLock(uint32_t request, int timeoutSeconds) {
    if (KLIBIFileLockCheckDir() < 0) return -1;
    if (timeoutSeconds < -1) return KLIB_FAIL(KLIB_ERR_LOCK_FAILED, -1);

    const uint32_t ids = request & ~kOperationBits;
    const int operation = static_cast<int>(request & kOperationBits);
    // Each 50 ms poll adds 5 to elapsed; with a 2 s timeout the limit is 200, passed after the
    // 41st poll. -1 waits forever and 0 tries once.
    const long limit = static_cast<long>(timeoutSeconds) * 100;  // in units of 10 ms
    long elapsed = 0;
    for (;;) {
        Attempt attempt = TryOnce(ids, operation);
        if (attempt == Attempt::kLocked) return 0;
        if (attempt == Attempt::kRefused || timeoutSeconds == 0) return KLIB_FAIL(KLIB_ERR_LOCK_FAILED, -1);
        (void)usleep(kPollMs * 1000);
        elapsed += kPollMs / 10;
        if (timeoutSeconds != -1 && elapsed > limit) return KLIB_FAIL(KLIB_ERR_LOCK_FAILED, -1);
    }
}
