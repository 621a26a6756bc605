// Platform support library. Its sections, in order:
//   Error record          codes, the per-thread record, logging macros, bounded copy
//   String lists          SzList, tokens, trimming, Unicode upper-casing and comparison
//   Key-value files       reading, setting and matching keys, sections, directory listings
//   Process execution     fork with child preparations, execute-and-wait, pipes
//   System facts          platform support flags, disaster recovery, cluster role
//   Named file locks      the lock table under /run/kelosdk/lock
//   Service store         the layered service configuration files
//
// Results: 0 (or a count, or a pointer) on success; -1, null or 0 on failure,
// with the calling thread's error record saying what failed and where.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <sys/types.h>
#include <syslog.h>
#include <unicode/utypes.h>

// ---- Error record -------------------------------------------------------

#define KLIB_ERR_BUFFER_TOO_SMALL 0x0100
#define KLIB_ERR_OUT_OF_MEMORY 0x0200
#define KLIB_ERR_LOCK_FAILED 0x0400
#define KLIB_ERR_UNLOCK_FAILED 0x0500
#define KLIB_ERR_NOT_EXIST 0x0700
#define KLIB_ERR_EXISTS_NOT_DIR 0x0800
#define KLIB_ERR_OPEN_FAILED 0x0900
#define KLIB_ERR_READ_FAILED 0x0A00
#define KLIB_ERR_WRITE_FAILED 0x0B00
#define KLIB_ERR_BAD_PARAMETER 0x0D00
#define KLIB_ERR_NOT_FOUND 0x2000
#define KLIB_ERR_STAT_FAILED 0x2700
#define KLIB_ERR_RENAME_FAILED 0x2800
#define KLIB_ERR_CHILD_FAILED 0x2A00
#define KLIB_ERR_MKDIR_FAILED 0x3C00
#define KLIB_ERR_BAD_CONFIG 0x4000
#define KLIB_ERR_UNICODE 0x8000
#define KLIB_ERR_SYSTEM_CALL 0x8100
#define KLIB_ERR_VOLUME_LIST 0x8300
#define KLIB_ERR_FORK_FAILED 0x9700
#define KLIB_ERR_NOT_DIR 0xA100
#define KLIB_ERR_OUTPUT_TOO_LONG 0xBF00
#define KLIB_ERR_NOT_PIPE_STREAM 0xE300
#define KLIB_ERR_VOLUME_TABLE 0xF100

void KLIBCErrorSet(int code, const char *szFile, int line);
int KLIBCErrorGetCode();
const char *KLIBCErrorGetFile();
int KLIBCErrorGetLine();
// The name of a code ("KLIB_ERR_BAD_PARAMETER"), or "KLIB_ERR_UNKNOWN".
const char *KLIBCErrorName(int code);
int KLIBCErrorLogSet(const char *szPath, const char *szText);

// The reporting file's base name, as every log line and error record carries it.
#define KLIB_SOURCE_NAME __FILE_NAME__

// Records the code at this file and line and yields the failure value:
//   return KLIB_FAIL(KLIB_ERR_BAD_PARAMETER, -1);
#define KLIB_FAIL(code, ret) (KLIBCErrorSet((code), KLIB_SOURCE_NAME, __LINE__), (ret))

// One system-log line, prefixed with "file:line ".
#define KLOG(prio, fmt, ...) syslog((prio), "%s:%d " fmt, KLIB_SOURCE_NAME, __LINE__, ##__VA_ARGS__)
#define KLOG_ERR(fmt, ...) KLOG(LOG_ERR, fmt, ##__VA_ARGS__)

// The error record as callers end their log lines with it.
#define KLIB_ERR_TRIPLE "[0x%04X %s:%d]"
#define KLIB_ERR_TRIPLE_ARGS \
    KLIBCErrorGetCode(), (KLIBCErrorGetFile() ? KLIBCErrorGetFile() : ""), KLIBCErrorGetLine()

// Bounded copy: copies at most cbDst - 1 bytes and always terminates.
// Returns the length of szSrc (so a result >= cbDst means the text was cut).
size_t KLIBIStrCopy(char *szDst, size_t cbDst, const char *szSrc);

// ---- String lists -------------------------------------------------------

#define KLIB_SZLIST_SORT_NONE 0
#define KLIB_SZLIST_SORT_BYTES 1
#define KLIB_SZLIST_SORT_NOCASE 0x10

// One block: a 32-byte header, the item pointers growing upward after it,
// and the strings packed downward from the end of the block.
struct SzList {
    int32_t cbSize;
    int32_t nItem;
    int32_t cbFree;
    int32_t nSortMode;
    char *pszStrStart;
    char *pszEmpty;
    char *rgpszItem[];
};
static_assert(sizeof(SzList) == 32, "SzList header layout");

SzList *KLIBCSzListAlloc(int cbSize);
void KLIBCSzListFree(SzList *pList);
void KLIBCSzListClear(SzList *pList);
SzList *KLIBCSzListExpand(SzList *pList);
const char *KLIBCSzListGet(const SzList *pList, int index);
int KLIBCSzListInsert(SzList **ppList, int index, const char *sz);
int KLIBCSzListPush(SzList **ppList, const char *sz);
const char *KLIBCSzListRemove(SzList *pList, int index);
int KLIBCSzListFind(const SzList *pList, const char *sz);
int KLIBCSzListDump2Str(const SzList *pList, const char *szSep, char *szBuf, int cbBuf);

char *KLIBCStrSepSkipEmpty(char **ppsz, const char *szDelim);
int KLIBCStrTok(const char *sz, const char *szDelim, SzList **ppList);
int KLIBCStrTrimSpace(char *szSrc, char *szDst);

int KLIBCUnicodeUtf8StrUpper(const char *szSrc, char *szDst, int cbDst);
int KLIBCUnicodeUtf16StrUpper(const UChar *pSrc, UChar **ppBuf, int cchCapacity);
int KLIBCUnicodeUtf8StrCaseCmp(const char *szA, const char *szB);
struct UCollator;
UCollator *KLIBCUnicodeOpenCollator();

// ---- Key-value configuration files --------------------------------------

#define KLIB_FILE_MATCH_PREFIX 0x02
#define KLIB_FILE_MATCH_SUFFIX 0x04
#define KLIB_FILE_ENUM_DIR 0x40
#define KLIB_FILE_ENUM_REG 0x80
#define KLIB_FILE_MATCH_NOCASE 0x400

int KLIBCFileGetKeyValue(const char *szPath, const char *szKey, char *szBuf, int cbBuf, int flags);
int KLIBCFileSetKeyValue(const char *szPath, const char *szKey, const char *szValue,
                         const char *szLineFormat);
// Removes every line of the key, the other lines kept, through a temporary file and a
// rename as the setter writes: 1 removed, 0 when the file or the key is not there, -1.
int KLIBCFileRemoveKey(const char *szPath, const char *szKey);
int KLIBCFileCheckKeyValue(const char *szPath, const char *szKey, const char *szExpected);
int KLIBCFileReplaceSubStr(const char *szPath, const char *szOld, const char *szNew);
int KLIBCFileLineKeyMatch(char *szLine, const char *szKey);
int FileEnumSection(const char *szPath, SzList **ppList);
int KLIBCFileLineMatch(const char *szText, const char *szPattern, int flags);
int KLIBCFileEnumDir(const char *szDir, const char *szPattern, SzList **ppList, int flags);
int KLIBCFileReadLines(const char *szPath, SzList **ppList);
int KLIBCFileTouch(const char *szPath);
int KLIBCFileIsRegular(const char *szPath);
// Creates a file anew for writing: whatever is at the path (a link, a FIFO, another
// user's file) is removed first and never opened. A descriptor, or -1.
int KLIBCFileCreateFresh(const char *szPath, int mode);
// Opens a file at a fixed path in a directory that other users can write (/tmp), for
// reading and writing, as the caller's own: a regular file of the caller's that no one
// else can write and that has no other name is opened as it is. A missing file, or
// one that another user owns, that others can write or that has another name, is
// replaced by a fresh empty file of the mode (made under a unique name beside it and
// renamed over it). The caller's own link, FIFO or device there is refused. A
// descriptor, or -1.
int KLIBCFileOpenOwn(const char *szPath, int mode);
// Writes all the bytes, going on after short writes: 0, or -1 (0x0B00).
int KLIBCFileWriteAll(int fd, const void *pData, size_t cbData);
// 1 when something is at the path: the link itself, or with blFollowLink what it leads to.
int KLIBCFileExists(const char *szPath, bool blFollowLink);
// Creates a directory and its missing parents. uid and gid -1 keep the creator's,
// mode -1 leaves the umask in charge. On failure *ppszEnd points past the component
// that could not be made.
int KLIBCFileMkdirP(const char *szPath, char **ppszEnd, int blReplace, uid_t uid, gid_t gid, int mode);

// ---- Process execution --------------------------------------------------

#define KLIB_PROC_NULL_STDIO 0x01
#define KLIB_PROC_CLOSE_LOCKS 0x02
#define KLIB_PROC_CLOSE_FDS 0x04
#define KLIB_PROC_PATH_ONLY_ENV 0x08
#define KLIB_PROC_CHDIR_ROOT 0x10
#define KLIB_PROC_SETSID 0x20
#define KLIB_PROC_DETACH 0x40
#define KLIB_PROC_RESET_PRIORITY 0x80
#define KLIB_PROC_OWNER_CREDENTIALS 0x100

// Copies of boot images and the like run with these; KLIBCProcRun adds "/" as working directory.
#define KLIB_PROC_FLAGS_COPY                                                                 \
    (KLIB_PROC_NULL_STDIO | KLIB_PROC_CLOSE_LOCKS | KLIB_PROC_PATH_ONLY_ENV | KLIB_PROC_SETSID | \
     KLIB_PROC_RESET_PRIORITY)
#define KLIB_PROC_FLAGS_RUN (KLIB_PROC_FLAGS_COPY | KLIB_PROC_CHDIR_ROOT)
static_assert(KLIB_PROC_FLAGS_COPY == 0xAB && KLIB_PROC_FLAGS_RUN == 0xBB, "the flag sets in use");

// A program to run and wait for. rgszArgv[0] is its path, the vector ends with null.
struct KLIBProcCommand {
    const char *const *rgszArgv = nullptr;
    int flags = 0;                   // KLIB_PROC_* preparations of the child
    int fdStdout = -1;               // standard output onto this descriptor, or
    const char *szStdout = nullptr;  // into this file: created fresh
    bool blAppend = false;           // ... or appended to; a link there is never followed
    int notExecutedStatus = 255;     // the status when the program cannot be executed
    bool blSignalAsShell = false;    // a signal death reads 128 + signal instead of -1
};
// Runs the program and waits for it: its exit status (0 to 255), or -1 with 0x2A00
// when it could not be started or, unless blSignalAsShell, was ended by a signal.
// With KLIB_PROC_DETACH: 0 once the detached program exists.
int KLIBCProcCommandRun(const KLIBProcCommand &command);
// The same in two steps, for a caller with work to do while the program runs: the
// child's process id (or -1), and the result of its wait status as above.
int KLIBCProcCommandStart(const KLIBProcCommand &command);
int KLIBCProcCommandStatus(const KLIBProcCommand &command, int waitStatus);

int KLIBCProcFork(int flags);
int KLIBCProcExecl(const char *szPath, int flags, const char *szArg, ...);
// The same with an argument vector (program arguments only, ending with null;
// the program sees szPath as its argument 0).
int KLIBCProcExecv(const char *szPath, int flags, const char *const *rgszArgs);
int KLIBCProcRun(const char *szPath, const char *szArg1 = nullptr, const char *szArg2 = nullptr,
                 const char *szArg3 = nullptr, const char *szArg4 = nullptr);
int KLIBCProcForkCloseIo();
FILE *KLIBCProcPopen(const char *szPath, const char *szMode, const char *szArg, ...);
FILE *KLIBCProcPopenArgv(const char *szPath, const char *szMode, char *const rgszArgv[]);
int KLIBCProcPclose(FILE *pStream);
char *KLIBCProcFgets(char *szBuf, int cbBuf, FILE *pStream);
ssize_t KLIBCProcWrite(int fd, const void *pData, size_t cbData);

// ---- System facts -------------------------------------------------------

int KLIBCConfSupportFlag(const char *szKey);
int KLIBCConfIsUsbStation();
int KLIBCConfSupportRaid();
int KLIBCConfSupportDualHead();
int KLIBCConfSystemDRRunning();
int KLIBCHaIsRunning();
int KLIBCHaIsRoleActive();

// ---- Named file locks ---------------------------------------------------

#define KLIB_LOCK_SH 1
#define KLIB_LOCK_EX 2
#define KLIB_LOCK_NB 4

#define KLIB_LOCK_DIR "/run/kelosdk/lock"
#define KLIB_LOCK_KELOINFO (1u << 11)
#define KLIB_LOCK_PW (1u << 4)
#define KLIB_LOCK_GR (1u << 5)
#define KLIB_LOCK_RC (1u << 7)
#define KLIB_LOCK_PKG (1u << 28)

int KLIBCFileLock(uint32_t request, int timeoutSeconds);
int KLIBCFileUnlock(uint32_t ids);
int KLIBCFileLockCloseAll();
// Registers the fork handler that drops inherited lock files in every child.
// Called once at program start.
void KLIBCFileLockRegisterForkHandler();

// ---- Service configuration store --------------------------------------------

#define KLIB_SERVICE_LAYER_BASE 0
#define KLIB_SERVICE_LAYER_OVERRIDE 1
#define KLIB_SERVICE_LAYER_RUNTIME 2

#define KLIB_SERVICE_BASE_DIR "/usr/kelo/etc/keloservice.d"
#define KLIB_SERVICE_ERROR_DIR "/usr/kelo/etc/keloservice.d/error"

// Run states of a service.
#define KLIB_SERVICE_ENABLED 1
#define KLIB_SERVICE_DISABLED 2
#define KLIB_SERVICE_PAUSED 3

struct json_object;

int KLIBCServiceCfgConfigPathGet(int layer, const char *szServ, char *szPath, int cbPath);
json_object *KLIBCServiceCfgRootObjectGet(const char *szServ, int layer);
json_object *KLIBCServiceCfgMergedObjectGet(const char *szServ);
int KLIBCServiceCfgRootObjectSet(const char *szServ, json_object *pObj, int layer);
int KLIBCServiceCfgObjectWrite(const char *szPath, json_object *pObj);
int KLIBCServiceCfgValidate(const char *szPath);
int KLIBCServiceCfgEnum(SzList **ppList);
int KLIBCServiceEnum(SzList **ppList);
int KLIBCServiceCfgConfigInfoGet(const char *szServ, int typeBit, SzList **ppList);
int KLIBCServiceCfgConfigInfoSet(const char *szServ, int typeBit, const SzList *pList);
int KLIBCServiceCfgListGetFromArray(json_object *pObj, const char *szKey, SzList **ppList);
int KLIBCServiceCfgStringValueGet(const char *szServ, const char *szKey, char *szBuf, int cbBuf);
int KLIBCServiceCfgServiceRunkeyGet(const char *szServ, int *pState);
bool ServiceIsPackage(const char *szService);
bool ServiceIsEnabled(const char *szService);

