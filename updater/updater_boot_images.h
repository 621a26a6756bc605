// The boot images of the second boot partition and the factory partition.
// The partition is open at KELO_BOOT_MOUNT; relative names are in the update directory.
#pragma once

#include <cstdint>

struct PATCHINFO {
    const char *part;  // the image's name in the table and in log lines
    const char *file;  // name in the update directory, on the partition, in the checksum list and the backup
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

#define UPDT_BACKUP_DIR_NAME "kelob@ckup"

void BootImageTableInit(PATCHINFO *pTable);
int KELOBootInitPatch(PATCHINFO *pTable, int count);
int BackupBootImages(PATCHINFO *pTable, int count);
int InstallBootImages(PATCHINFO *pTable, int count, bool blSmallUpdate);
int RestoreBootImages(PATCHINFO *pTable, int count);
int KELOBootVerifyPatch(const char *szDir);
int UpgradeGrub();
int KELOFactoryVerifyPatch(int flags);
int UpdateFactoryPartition(int *pblVerifyFailed);
