// The checks before an update: the upgrade-path rule and the space checks.
#pragma once

#include <cstddef>
#include <string>

#include "updater_version.h"

// The release a system too old for a direct update must be brought to first ("6.0-7321").
const char *IntermediateReleaseLabel(const SystemVersion &system);
// 0 when the update may replace the installed release; else -1 with *pError set.
int CheckUpgradePath(const SystemVersion *pSystem, const UpdateVersion *pUpdate, bool blNetworkInstall,
                     bool blAllowSameBuild, int *pError);

// One line of the appliance's sfdisk ("/dev/sdaN START END SECTORS ID TYPE"): the sector
// count, start and id, or -1 for a line of another shape or with a field that is no number.
long RCPartitionLineParse(const char *szLine, unsigned long *pStart, unsigned long *pId);
long RCPartitionConfigs(int partition, const char *szDisk, unsigned long *pStart, unsigned long *pId);
bool IsSystemPartitionResizable(long sectors);
// True when the system partition holds the need plus the margin; *pblMeasured says whether
// its capacity could be read at all.
bool CheckSystemPartitionSize(long long needKiB, bool *pblMeasured);
// The internal-volume space rule; szCaller names it in the log lines.
bool CheckInternalVolumeSpace(const char *szCaller, long long needKiB, bool *pblListed);
// Pre-flight of a full update: 0, or the error code of the refusal.
int CheckPackageSize(bool blNetworkInstall, UpdateVersion *pVersion);
// The installer's question whether the update in szUpdateDir may go onto the system
// disk: 0, 5 when the disk's root partition does not mount, or the refusal's code.
int CheckDiskVersion(const char *szUpdateDir);

// The texts of the compatibility check come with the package: a language code picks
// a strings file only when it is a plain code, and a text is filled as data (its first
// "%s" takes the argument, nothing else is a format), cut at cbLimit - 1 bytes but never
// inside a UTF-8 character.
bool IsPlainLangCode(const char *szCode);
std::string FillOneString(const std::string &format, const char *szArg, size_t cbLimit);

// The web UI's compatibility pre-check: writes its answer to "/tmp/customized_reason"
// and returns 0 when there is nothing to tell, else 62.
int CheckPackageSizeFullVolume();
