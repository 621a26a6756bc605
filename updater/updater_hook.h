// Version hooks: work done on the running system right before (-k pre) and
// right after (-k post) an update, chosen by the running system's build number.
#pragma once

#include <cstdint>

#define HOOK_TYPE_SOFT 1  // a failure is only logged
#define HOOK_TYPE_HARD 2  // a failing pre-hook stops the update
// The status by which a soft pre-hook stops the update all the same: it found work that
// only it can do and could not finish it, and after the update it would never run again.
#define HOOK_STATUS_STOP_UPDATE 3

struct UpdaterHook {
    uint32_t version;  // runs when the system's build number is at most this; 0: always
    int (*action)();   // 0 is success; a null action ends a table
    int32_t type;
};

// Phase 1 runs the pre-hooks, any other phase the post-hooks. Returns 0, or the
// status of the hard pre-hook that failed.
int RunUpdaterHooks(int phase);
// 0 when the hook succeeded or does not apply, -1 for a missing entry, else its status.
int RunHookEntry(const UpdaterHook *pEntry, uint32_t buildNumber);
// Runs the action in a child with null standard streams: its exit status, or -1
// when no child could be started.
int RunHookAction(int (*action)());

// The hooks of the pre-hook table.
int ClusterPreUpgradeHook();
// 0 when the vault is current or was sealed again; -1 when there is none or no key opens
// it; HOOK_STATUS_STOP_UPDATE when it opens only with the legacy key and cannot be sealed
// again (it is then left as it was).
int UpdateKeloPKIVaultKey();
