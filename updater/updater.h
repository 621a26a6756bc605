// The update driver's shared declarations: run settings, reporting channels,
// version records and the upgrade-path rule.
#pragma once

#include <cstddef>
#include <cstdint>

#include "owners.h"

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

// ---- Full update ---------------------------------------------------------------------

#define UPDT_ROOT_MOUNT "/tmpRoot"
#define UPDT_BACKUP_DIR_NAME "kelob@ckup"

// Error codes of a full run: the exit status and, negated, the last progress value.
enum : int {
    UPDT_ERR_OPEN_CWD = 1,
    UPDT_ERR_RETURN_CWD = 2,
    UPDT_ERR_ENTER_DIR = 3,
    UPDT_ERR_MOUNT_ROOT = 5,
    UPDT_ERR_SMALL_UNIQUE = 12,
    UPDT_ERR_BACKUP_IMAGES = 15,
    UPDT_ERR_SPACE = 16,
    UPDT_ERR_INSTALL_IMAGES = 16,
    UPDT_ERR_INIT_IMAGES = 19,
    UPDT_ERR_FLASH = 21,
    UPDT_ERR_STAGE = 26,
    UPDT_ERR_MIGRATION = 61,
};

// The options of a full run that the entry reads.
struct FullRunOptions {
    const char *szProgram;  // the program path as invoked
    bool blSmallUpdate;     // -r
    bool blDecompress;      // -x
    bool blMigrationBackup; // -i
    bool blAltCompletion;   // -s
};

// One boot image of the second boot partition.
struct PATCHINFO {
    const char *part;  // name on the partition, in the checksum list and in the backup
    const char *file;  // name in the update directory
    uint32_t start;
    int64_t datalen;
    uint32_t size;
    int32_t balance;
    uint32_t reserved;
    uint32_t fneedupdate;
    uint32_t required;
    bool blWasOnPartition;  // the partition held it before the installation
};

constexpr int kBootImageCount = 8;

// State of one full run, held by the driver for the length of the run.
struct FullRun {
    FullRunOptions options;
    int error;
    char letter;
    UniqueFd savedDir;
    bool blFlashUntouched;
    UpdateVersion version;
    PATCHINFO bootImages[kBootImageCount];
};

int RunFullUpdate(const FullRunOptions &options);

// Exit status of a fixed shell line (0-255, 128 + signal for a signal, -1 when
// the shell cannot be run).
int UPDTRunShell(const char *szCmd);
// The same for a program run from an argument vector without a shell.
int UPDTRunArgv(const char *const rgszArgv[], const char *szStdout = nullptr, bool blAppend = false);
// Runs a fixed command line through the shell: 0 when it ended with status 0, else -1.
int UPDTExecute(const char *szCmd);
// Runs a program from an argument vector, without a shell (for commands that carry
// paths from outside); szStdout, when given, receives its standard output.
// (created without following a link, appended to with blAppend). szDisplay is the
// command as logged. 0 when it ended with status 0, else -1.
int UPDTExecuteArgv(const char *szDisplay, const char *const rgszArgv[], const char *szStdout = nullptr,
                    bool blAppend = false);
int UnmountPath(const char *szMountPoint);
int MountRootPartition(const char *szDevice);

// ---- Pre-flight space checks ----------------------------------------------------------

long RCPartitionConfigs(int partition, const char *szDisk, unsigned long *pStart, unsigned long *pId);
bool IsSystemPartitionResizable(long sectors);
bool CheckSystemPartitionSize(long long needKiB);
// The internal-volume space rule; szCaller names it in the log lines.
bool CheckInternalVolumeSpace(const char *szCaller, long long needKiB, bool *pblListed);
int CheckPackageSize(bool blNetworkInstall, UpdateVersion *pVersion);

// ---- Stages ------------------------------------------------------------------------------

int StageSystemArchive(const FullRun &run);
void CleanStagedFiles();
void RunPostAction(FullRun &run);
int WriteSystemMigrationBackup();
void ResetUpgradeReason();
// Enters the update directory (the program's own) and sets szUpdaterPath.
bool EnterUpdateDirectory(const char *szProgram);

// How the boot flash stage ends.
enum class FlashOutcome {
    kFinished,       // go on with staging
    kLeave,          // return to the saved directory, failure tail, no rollback
    kRollback,       // roll the boot images back, then the failure tail
    kFailureTail,    // straight to the failure tail
    kReturnAndTail,  // return to the saved directory, failure tail, "kelob@ckup" kept
};
FlashOutcome RunFlashStage(FullRun &run);
// Reopens the second boot partition and puts the backed-up images back.
int RollBackBootImages(FullRun &run);
// Removes a file from the second boot partition: -1 when the partition cannot be
// opened, 0 when absent or removed, the removal's wait status when it failed.
int RemoveBootPartitionFile(const char *szName);

// ---- Boot images and the factory partition -------------------------------------------

void BootImageTableInit(PATCHINFO *pTable);
int KELOBootInitPatch(PATCHINFO *pTable, int count);
int BackupBootImages(PATCHINFO *pTable, int count);
int InstallBootImages(PATCHINFO *pTable, int count, bool blSmallUpdate);
int RestoreBootImages(PATCHINFO *pTable, int count);
int KELOBootVerifyPatch(const char *szDir);
int UpgradeGrub();
int KELOFactoryVerifyPatch(int flags);
int UpdateFactoryPartition(int *pblVerifyFailed);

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
// A checksum-list line: the checksum program's "CHECKSUM SIZE NAME", the sample
// position (offset + size) and the byte sum. Returns what snprintf returns.
int UPDTChecksumLineFormat(char *szLine, size_t cbLine, const char *szCksum, int64_t position, int64_t sum);
