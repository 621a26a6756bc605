// The update driver's shared declarations: run settings, reporting channels,
// version records and the upgrade-path rule.
#pragma once

#include <cstdint>

// ---- Fixed paths ----------------------------------------------------------

#define UPDT_PROGRESS_FILE "/tmp/update.progress"
#define UPDT_MESSAGE_FILE "/tmp/update.message"
#define UPDT_UPDATE_LOG "/var/log/keloupdate.log"
#define UPDT_MESSAGE_KEY "extramsg"
#define UPDT_MESSAGE_FORMAT "%s=\"%s\"\n"

// ---- Run settings, filled once at start ----------------------------------

struct RunSettings {
    char szVolumePath[32];
    char szUpdaterPath[256];
    char szLangCode[8];
    char szProgramPath[1024];
    bool blGroupUpdate;
    bool blNetworkInstall;
    bool blSupportEmmcBoot;
};

extern RunSettings g_settings;

// ---- Reporting channels ------------------------------------------------------

// The UI polls the progress file: one record "%c:%d:      ", written in place.
void WriteProgress(char stage, int value);
// 0 written; -1 cannot open or create; -2 lock not obtained; -3 write failed.
int WriteLockedFile(const char *szPath, const char *szText, bool blWait);
void AppendUpdateLog(const char *szText);
// Sets "extramsg" in the message file; logs and returns -1 when that fails.
int WriteUpdateMessage(const char *szText);
// Progress value (0 to 70) while the system archive is unpacked.
int DecompressProgress(int64_t cbUnpacked, int64_t extractSizeKiB);

// ---- Version records ----------------------------------------------------------

struct SystemVersion {
    int32_t majorversion;
    int32_t minorversion;
    int32_t versioncode;
    int32_t buildnumber;
    int32_t buildphase;
    char productversion[33];
    char unique[129];
    char os_name[9];
};

struct UpdateVersion {
    char unique[129];
    char productversion[33];
    int32_t majorversion;
    int32_t minorversion;
    int32_t buildphase;
    int32_t buildnumber;
    int32_t versioncode;
    int64_t extractsize;
    int64_t packageextractsize;
    int64_t indexdbextractsize;
    int64_t kelohdpackimgextractsize;
};

// Error codes of the version readers and the upgrade-path rule.
enum : int {
    UPDT_ERR_SYSTEM_VERSION = 6,
    UPDT_ERR_UPDATE_VERSION = 7,
    UPDT_ERR_SYSTEM_UNIQUE = 8,
    UPDT_ERR_UPDATE_UNIQUE = 9,
    UPDT_ERR_OLDER_BUILD = 10,
    UPDT_ERR_MAJOR_VERSION = 13,
    UPDT_ERR_TOO_OLD = 20,
};

int ReadSystemVersion(const char *szRoot, SystemVersion *pVersion, int *pError);
int ReadUpdateVersion(const char *szUpdateDir, UpdateVersion *pVersion, int *pError);
int CheckUpgradePath(const SystemVersion *pSystem, const UpdateVersion *pUpdate, bool blNetworkInstall,
                     bool blAllowSameBuild, int *pError);

// ---- Checksum-list samples ------------------------------------------------------

// Result codes of FileSample beyond the support library's.
enum : int {
    UPDT_ERR_SAMPLE_SEEK = 0x2600,    // positioning at the sample offset failed
    UPDT_ERR_SAMPLE_OFFSET = 0x3200,  // the sample offset would be negative
};

// The sample of a checksum-list line: *pOffset in is negative (pick one at random)
// or a stored "size + offset"; out are the offset, the size and the byte sum.
// Returns 0 or an error code.
int FileSample(const char *szPath, int64_t *pOffset, int64_t *pSize, int64_t *pSum);
