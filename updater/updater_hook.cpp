// The hook tables and their runner. Each hook runs in a child of its own, so its
// memory, descriptors and locks end with it; only its effects on files remain.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "klibc.h"
#include "updater_hook.h"
#include "updater_version.h"

namespace {

int NoAction() { return 0; }

const UpdaterHook kPreHooks[] = {
    {0, NoAction, HOOK_TYPE_HARD},
    {0, ClusterPreUpgradeHook, HOOK_TYPE_HARD},
    {23722, UpdateKeloPKIVaultKey, HOOK_TYPE_SOFT},
    {0, nullptr, 0},
};

const UpdaterHook kPostHooks[] = {
    {0, NoAction, HOOK_TYPE_HARD},
    {0, nullptr, 0},
};

// An unreadable file reads as build 0, to which every hook applies.
uint32_t RunningBuildNumber() {
    char szBuild[16] = "";
    if (ReadInstalledBuildNumber(szBuild, sizeof(szBuild)) < 0) {
        KLOG_ERR("Failed to get buildnum from %s", UPDT_SYSTEM_VERSION_FILE);
        return 0;
    }
    return static_cast<uint32_t>(strtoul(szBuild, nullptr, 10));
}

int RunPreHooks(uint32_t buildNumber) {
    for (const UpdaterHook *pEntry = kPreHooks; pEntry->action; ++pEntry) {
        const int result = RunHookEntry(pEntry, buildNumber);
        if (result != 0 && (pEntry->type == HOOK_TYPE_HARD || result == HOOK_STATUS_STOP_UPDATE)) {
            KLOG_ERR("upgrade flow is interruptted by hard type pre-hook, err=%d", result);
            return result;
        }
    }
    return 0;
}

int RunPostHooks(uint32_t buildNumber) {
    for (const UpdaterHook *pEntry = kPostHooks; pEntry->action; ++pEntry) {
        const int result = RunHookEntry(pEntry, buildNumber);
        if (result != 0) {
            KLOG_ERR("post-hook of version %d failed, err=%d", static_cast<int>(pEntry->version), result);
        }
    }
    return 0;
}

}  // namespace

int RunUpdaterHooks(int phase) {
    const uint32_t buildNumber = RunningBuildNumber();
    return phase == 1 ? RunPreHooks(buildNumber) : RunPostHooks(buildNumber);
}

int RunHookEntry(const UpdaterHook *pEntry, uint32_t buildNumber) {
    if (!pEntry || !pEntry->action) {
        KLOG_ERR("bad parameter");
        return -1;
    }
    if (pEntry->version != 0) {
        if (pEntry->version < buildNumber) return 0;
        KLOG_ERR("execute hook action for version: %d", static_cast<int>(pEntry->version));
    }
    const int result = RunHookAction(pEntry->action);
    if (result != 0) {
        KLOG_ERR("failed to execute action: %d", static_cast<int>(pEntry->version));
        return result;
    }
    return 0;
}

int RunHookAction(int (*action)()) {
    const int pid = KLIBCProcForkCloseIo();
    if (pid < 0) {
        KLOG_ERR("fork failed");
        return -1;
    }
    if (pid == 0) {
        // Leave at once: exit handlers and buffered output belong to the parent.
        _exit(action());
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return 0;
    }
    // A hook that was killed has failed; its status must never read as success.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}
