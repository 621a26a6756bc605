// The checks before an update: the upgrade-path rule and the space checks.
#pragma once

#include "updater_version.h"

// 0 when the update may replace the installed release; else -1 with *pError set.
int CheckUpgradePath(const SystemVersion *pSystem, const UpdateVersion *pUpdate, bool blNetworkInstall,
                     bool blAllowSameBuild, int *pError);

long RCPartitionConfigs(int partition, const char *szDisk, unsigned long *pStart, unsigned long *pId);
bool IsSystemPartitionResizable(long sectors);
bool CheckSystemPartitionSize(long long needKiB);
// The internal-volume space rule; szCaller names it in the log lines.
bool CheckInternalVolumeSpace(const char *szCaller, long long needKiB, bool *pblListed);
// Pre-flight of a full update: 0, or the error code of the refusal.
int CheckPackageSize(bool blNetworkInstall, UpdateVersion *pVersion);
