// Pre-flight rules of a full update: which installed releases an update may replace.
#include <cstdio>

#include "klibc.h"
#include "updater.h"

namespace {

constexpr int kFirstDirectBuild = 7321;  // older builds need an intermediate release

// The release the user must install first, by the installed version code and build.
const char *IntermediateReleaseText(const SystemVersion &system) {
    if (system.versioncode <= 200) return "Please upgrade to KOS 2.1 first.";
    if (system.versioncode <= 402) return "Please upgrade to KOS 4.3 first.";
    if (system.versioncode <= 499) return "Please upgrade to KOS 5.0 first.";
    if (system.buildnumber <= 5564) return "Please upgrade to KOS 5.2-5565 first.";
    return "Please upgrade to KOS 6.0-7321 first.";
}

void LogAcceptedPath(const SystemVersion &system, const UpdateVersion &update) {
    char szLine[1024];
    if (system.productversion[0] != '\0') {
        (void)snprintf(szLine, sizeof(szLine), "Upgrade from version %s.%d to version %s.%d", system.productversion,
                       system.buildnumber, update.productversion, update.buildnumber);
    } else {
        (void)snprintf(szLine, sizeof(szLine), "Upgrade from version %d.%d.%d.%d to version %s.%d",
                       system.majorversion, system.minorversion, system.buildphase, system.buildnumber,
                       update.productversion, update.buildnumber);
    }
    AppendUpdateLog(szLine);
}

}  // namespace

int CheckUpgradePath(const SystemVersion *pSystem, const UpdateVersion *pUpdate, bool blNetworkInstall,
                     bool blAllowSameBuild, int *pError) {
    if (!pSystem || !pUpdate || !pError) {
        KLOG_ERR("bad parameters");
        return -1;
    }
    if (pSystem->majorversion <= 1 || pUpdate->majorversion <= 1) {
        KLOG_ERR("orgMajorVersion=%d, patch version: %d", pSystem->majorversion, pUpdate->majorversion);
        *pError = UPDT_ERR_MAJOR_VERSION;
        return -1;
    }
    if (!blNetworkInstall && pSystem->buildnumber < kFirstDirectBuild) {
        KLOG_ERR("orgKOSVersion=%d", pSystem->versioncode);
        (void)WriteUpdateMessage(IntermediateReleaseText(*pSystem));
        *pError = UPDT_ERR_TOO_OLD;
        return -1;
    }

    const bool blSameAllowed = blNetworkInstall || blAllowSameBuild;
    const bool blNewer = blSameAllowed ? pUpdate->buildnumber >= pSystem->buildnumber
                                       : pUpdate->buildnumber > pSystem->buildnumber;
    KLOG_ERR("orgBuildNumber = %d, newBuildNumber=%d", pSystem->buildnumber, pUpdate->buildnumber);
    if (!blNewer) {
        *pError = UPDT_ERR_OLDER_BUILD;
        return -1;
    }
    LogAcceptedPath(*pSystem, *pUpdate);
    return 0;
}
