// Storage information: mounted file systems, free space, directory creation,
// the volume table and the shapes of volume paths.
#pragma once

#include <cstdint>
#include <sys/types.h>

#include "klibc.h"

// ---- File systems -------------------------------------------------------------

#define FS_ACCESS_RW 1
#define FS_ACCESS_RO 2

struct FS_INFO {
    char path[256];
    char device[256];
    uint64_t availBytes;
    uint64_t totalBytes;
    int access;
    int fsType;
    uint64_t freeInodes;
    uint64_t totalInodes;
};

struct FS_PATH_FILTER {
    const char *prefix;
    int accessMask;  // bit 1 read-write mounts, bit 2 read-only mounts, 0 both
};

int FSPathEnum(const FS_PATH_FILTER *pFilter, SzList **ppList);
uint64_t FSGetFSAvailSize(const char *szPath);
int FSInfoGetAll(const SzList *pList, FS_INFO ***prgpFSInfo);
int FSInfoGet(const char *szMountPoint, FS_INFO **ppFSInfo);
void FSInfoFree(FS_INFO *pFSInfo);
int KELOFSMkdirP(const char *szPath, char **ppszEnd, int blReplace, uid_t uid, gid_t gid, int mode);

// ---- Volume table and volume paths -----------------------------------------------

#define VOLTAB_PATH "/run/kelostorage/volumetab"

enum VolumeLocation {
    VOL_LOC_INTERNAL = 1,
    VOL_LOC_EUNIT = 2,
    VOL_LOC_USB = 4,
    VOL_LOC_ESATA = 8,
    VOL_LOC_GLUSTER = 64,
};

struct VOLTAB_ENTRY {
    char devPath[128];
    char mountPoint[128];
    int status;  // 1 normal, 2 crashed
    int task;    // 1 none, 2 building
    int container;
    int location;
    VOLTAB_ENTRY *next;
};

struct VOLTAB_FILTER {
    int (*callback)(const VOLTAB_ENTRY *pEntry, void *pUser);
    void *user;
};

// Answers of a VOLTAB_FILTER callback.
enum { VOLTAB_DROP = 1, VOLTAB_KEEP_STOP = 2, VOLTAB_FAIL = 3 };

struct VOL_PATH_INFO {
    int number;
    int kind;
};

struct VOL_ROOT_INFO {
    char root[128];
    int kind;
};

struct VOL_INFO {
    int number;
    int kind;
    int container;
    int fsType;
    char device[32];
    int mounted;
    char path[32];
    uint64_t availBytes;
    uint64_t totalBytes;
    int writable;
    VOL_INFO *next;
};

int VolumeTableEnum(VOLTAB_ENTRY **ppHead, const VOLTAB_FILTER *pFilter);
// The same from a table at another path.
int VolumeTableEnumFile(const char *szPath, VOLTAB_ENTRY **ppHead, const VOLTAB_FILTER *pFilter);
void VolumeTableFree(VOLTAB_ENTRY *pHead);
// The location filter: pUser points to an int mask of location kinds.
int VolumeLocationFilter(const VOLTAB_ENTRY *pEntry, void *pUser);
int VolumePathParse(const char *szPath, VOL_PATH_INFO *pInfo);
int VolumePathParseRoot(const char *szPath, VOL_ROOT_INFO *pInfo);
int VolumeInfoListFromTable(VOL_INFO **ppHead, const VOLTAB_ENTRY *pRows, int blFirstOnly, int blIncludeBricks);
VOL_INFO *VolumeInfoListSort(VOL_INFO *pHead);
void VolumeInfoListFree(VOL_INFO *pHead);
VOL_INFO *VolumeMountVolInfoEnum(int blFirstOnly, int blIncludeBricks);
VOL_INFO *VolumeMountVolAllEnum(int blFirstOnly, int kindsMask, int blIncludeBricks);
int VolumeIsUsedByGlusterfs(const char *szMountPoint);

// ---- Cluster file-system queries -----------------------------------------------------

int GlusterConfGet(const char *szKey, char *szBuf, int cbBuf);
int GlusterRoleGet();
int GlusterNodeRoleGet();
int GlusterIdGet(char *szBuf, int cbBuf);
int GlusterRoleHas(int mask);
int GlusterIsStorageNode();
