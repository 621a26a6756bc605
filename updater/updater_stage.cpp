// Staging of the system archive and its companions on the volume for the next boot.
#include <fcntl.h>
#include <poll.h>
#include <libgen.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <memory>
#include <new>

#include "klibc.h"
#include "owners.h"
#include "kelo_boot.h"
#include "updater_exec.h"
#include "updater_report.h"
#include "updater_settings.h"
#include "updater_stage.h"

namespace {

constexpr long long kUnpackHeadroomKiB = 10240;
constexpr size_t kUnpackBuffer = 1 << 20;
constexpr int kPollMilliseconds = 20;

// What staging leaves on the volume for the next boot.
constexpr const char *kArchive = "hda1.tgz";
constexpr const char *kUnpackedArchive = "KeloUpgrade.tar";
constexpr const char *kMovedArchive = "KeloUpgrade.tar.gz";
struct Companion {
    const char *source;  // in the update directory
    const char *staged;  // on the volume
    bool blTree;         // a directory, removed with "/bin/rm -rf"
};
constexpr Companion kCompanions[] = {
    {"packages", "KeloUpgradePackages", true},
    {"indexdb.txz", "KeloUpgradeIndexdb.txz", false},
    {"kelohdpack_img.txz", "KeloUpgradeKelohdpackImg.txz", false},
};
constexpr const char *kSasTool = "sas_fw_upgrade_tool";

// What a move puts on the volume, by the bit it has in FullRun::stagedMoves: on a failed
// staging each goes back into the update directory under its own name.
struct MovedItem {
    const char *source;
    const char *staged;
};
constexpr MovedItem kMovedItems[] = {
    {kArchive, kMovedArchive},
    {kCompanions[0].source, kCompanions[0].staged},
    {kCompanions[1].source, kCompanions[1].staged},
    {kCompanions[2].source, kCompanions[2].staged},
    {kSasTool, kSasTool},
};
static_assert(std::size(kCompanions) == 3, "every companion has its bit");
constexpr unsigned kArchiveMoved = 1u << 0;
constexpr unsigned CompanionMoved(size_t index) { return 1u << (1 + index); }
constexpr unsigned kSasToolMoved = 1u << 4;
// A small file of every update, on which the checksum program is asked once.
constexpr const char *kProbeFile = "VERSION";

struct Paths {
    char szSource[4096];
    char szTarget[4096];
};

Paths PathsOf(const char *szSourceName, const char *szTargetName) {
    Paths paths;
    (void)snprintf(paths.szSource, sizeof(paths.szSource), "%s/%s", g_settings.szUpdaterPath, szSourceName);
    (void)snprintf(paths.szTarget, sizeof(paths.szTarget), "%s/%s", g_settings.szVolumePath, szTargetName);
    return paths;
}

// Removes a staged name from the volume: a tree with "/bin/rm -rf", anything else
// by unlink; a link there is removed itself, never followed. True when nothing is
// left under the name.
bool RemoveStaged(const char *szName, bool blTree) {
    char szPath[4096];
    (void)snprintf(szPath, sizeof(szPath), "%s/%s", g_settings.szVolumePath, szName);
    if (!KLIBCFileExists(szPath, false)) return true;
    if (blTree) {
        if (KLIBCProcRun("/bin/rm", "-rf", szPath) == 0) return true;
        KLOG_ERR("remove %s fail [%m]", szPath);
    } else {
        if (unlink(szPath) == 0) return true;
        KLOG_ERR("unlink %s fail [%m]", szPath);
    }
    return false;
}

// What an earlier run staged under a name, but the next boot never installed, goes
// before the new item takes the name: mv would put the new item inside a directory
// already there (or follow a link to one), and the next boot would find the old one.
bool RemoveEarlierStaged(const char *szName) {
    char szPath[4096];
    (void)snprintf(szPath, sizeof(szPath), "%s/%s", g_settings.szVolumePath, szName);
    struct stat st {};
    if (lstat(szPath, &st) != 0) return true;
    return RemoveStaged(szName, S_ISDIR(st.st_mode));
}

// Moves a file of the update directory onto the volume; the paths come from outside,
// so the move runs from an argument vector.
int MoveToVolume(const char *szSourceName, const char *szTargetName, char *szDisplay, size_t cbDisplay) {
    const Paths paths = PathsOf(szSourceName, szTargetName);
    (void)snprintf(szDisplay, cbDisplay, "/bin/mv -f %s %s", paths.szSource, paths.szTarget);
    const char *const rgszArgv[] = {"/bin/mv", "-f", paths.szSource, paths.szTarget, nullptr};
    return UPDTExecuteArgv(szDisplay, rgszArgv);
}

bool ShouldUnpack(const FullRun &run) {
    if (run.options.blDecompress) return true;
    const UpdateVersion &v = run.version;
    const long long need = SaturatingAdd(SaturatingAdd(v.extractsize, v.packageextractsize),
                                         SaturatingAdd(v.indexdbextractsize, v.kelohdpackimgextractsize));
    if (need <= 0) {
        KLOG_ERR("Bad parameters %lld", need);
        return false;
    }
    struct statfs st {};
    if (statfs(g_settings.szVolumePath, &st) != 0) {
        KLOG_ERR("Failed to statfs %s [%m]", g_settings.szVolumePath);
        return false;
    }
    const unsigned long long freeKiB =
        (static_cast<unsigned long long>(st.f_bsize) * static_cast<unsigned long long>(st.f_bavail)) / 1024;
    const unsigned long long required = static_cast<unsigned long long>(SaturatingAdd(need, kUnpackHeadroomKiB));
    if (freeKiB >= required) return true;
    KLOG_ERR("Require %llu KB > free space %llu KB", required, freeKiB);
    return false;
}

// Reads what the decompressor has written since *pOffset into the checksum. Returns
// false when the file cannot be read.
bool ChecksumWritten(int fd, char *pBuffer, int64_t *pOffset, KELOCksum *pSum) {
    for (;;) {
        const ssize_t cb = pread(fd, pBuffer, kUnpackBuffer, *pOffset);
        if (cb < 0 && errno == EINTR) continue;
        if (cb < 0) return false;
        if (cb == 0) return true;
        KELOCksumUpdate(pSum, pBuffer, static_cast<size_t>(cb));
        *pOffset += cb;
    }
}

// Waits up to a short while for the child to end; true once it has (*pStatus set).
bool ChildEnded(pid_t pid, int pidfd, int *pStatus) {
    if (pidfd >= 0) {
        struct pollfd ready = {pidfd, POLLIN, 0};
        (void)poll(&ready, 1, kPollMilliseconds);
    } else {
        (void)usleep(kPollMilliseconds * 1000);
    }
    pid_t result;
    do {
        result = waitpid(pid, pStatus, WNOHANG);
    } while (result < 0 && errno == EINTR);
    if (result == pid) return true;
    if (result == 0) return false;
    *pStatus = -1;  // a child that can no longer be waited for has failed, and the polling stops
    return true;
}

// The target opened a second time, for reading, by its path: the same file that the
// decompressor writes, or nothing (the volume is the users', a name can be swapped).
int OpenForReadingBack(const char *szPath, int fdWritten) {
    UniqueFd reading(open(szPath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat written {}, read {};
    if (!reading || fstat(fdWritten, &written) != 0 || fstat(reading.get(), &read) != 0 ||
        written.st_dev != read.st_dev || written.st_ino != read.st_ino) {
        return -1;
    }
    return reading.release();
}

// Unpacks hda1.tgz onto the volume. The decompressor (xz, on every core) writes the
// archive. With pSum, the updater reads each part back from the page cache as soon as
// it is written, so the checksum line is ready when the archive is, without a second
// pass over the disk. Progress follows the bytes written, once a second.
int UnpackArchive(const FullRun &run, char *szStaged, size_t cbStaged, KELOCksum *pSum) {
    KLOG_ERR("Decompress hda1.tgz to KeloUpgrade.tar");
    const Paths paths = PathsOf(kArchive, kUnpackedArchive);
    char szCmd[8300];
    (void)snprintf(szCmd, sizeof(szCmd), "/usr/bin/xz -cd %s > %s", paths.szSource, paths.szTarget);
    if (!RemoveEarlierStaged(kMovedArchive) || !RemoveEarlierStaged(kUnpackedArchive)) {
        KLOG_ERR("UPDTExecute(%s) fail.", szCmd);
        return -1;
    }
    UniqueFd target(KLIBCFileCreateFresh(paths.szTarget, 0644));
    const UniqueFd written(target ? OpenForReadingBack(paths.szTarget, target.get()) : -1);
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[kUnpackBuffer]);
    if (!target || !written || !buffer) {
        KLOG_ERR("UPDTExecute(%s) fail.", szCmd);
        return -1;
    }
    const char *const rgszArgv[] = {"/usr/bin/xz", "-T0", "-cd", paths.szSource, nullptr};
    KLIBProcCommand command;
    command.rgszArgv = rgszArgv;
    command.flags = KLIB_PROC_NULL_STDIO;  // its messages reach nobody; its output is the archive
    command.fdStdout = target.get();
    const pid_t pid = KLIBCProcCommandStart(command);
    target.reset();
    if (pid < 0) {
        KLOG_ERR("KLIBCProcFork fail" KLIB_ERR_TRIPLE, KLIB_ERR_TRIPLE_ARGS);
        return -1;
    }
    // A descriptor that becomes readable when the child ends, so the wait ends with it.
    const UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    int64_t cbDone = 0;
    int status = 0;
    bool blRead = true, blEnded = false;
    time_t lastReport = 0;
    // Without a checksum to take on the way, progress follows the file's size.
    const auto advance = [&] {
        if (pSum) return ChecksumWritten(written.get(), buffer.get(), &cbDone, pSum);
        struct stat st {};
        if (fstat(written.get(), &st) == 0) cbDone = st.st_size;
        return true;
    };
    while (!blEnded) {
        if (const time_t now = time(nullptr); now != lastReport) {
            WriteProgress('C', DecompressProgress(cbDone, run.version.extractsize));
            lastReport = now;
        }
        blRead = blRead && advance();
        blEnded = ChildEnded(pid, pidfd.get(), &status);
    }
    blRead = blRead && advance();
    // A decompressor that fails, or is killed, fails the unpacking.
    if (!blRead || status == -1 || KLIBCProcCommandStatus(command, status) != 0) {
        KLOG_ERR("UPDTExecute(%s) fail.", szCmd);
        return -1;
    }
    KLIBIStrCopy(szStaged, cbStaged, paths.szTarget);
    return 0;
}

int MoveArchive(FullRun &run, char *szStaged, size_t cbStaged) {
    KLOG_ERR("Move hda1.tgz to %s", kMovedArchive);
    char szCmd[8300];
    // The next boot must find one archive only: an earlier run's, under either name, goes.
    const bool blRemoved = RemoveEarlierStaged(kUnpackedArchive) && RemoveEarlierStaged(kMovedArchive);
    if (!blRemoved || MoveToVolume(kArchive, kMovedArchive, szCmd, sizeof(szCmd)) != 0) {
        KLOG_ERR("UPDTExecute(%s) fail.", szCmd);
        return -1;
    }
    run.stagedMoves |= kArchiveMoved;
    (void)snprintf(szStaged, cbStaged, "%s/%s", g_settings.szVolumePath, kMovedArchive);
    return 0;
}

// The last line the checksum program prints for a file of the current directory. A
// program that fails, or a line without its checksum and size, fails the staging: a
// list without them would stop the next boot from installing the archive.
bool ReadChecksumProgramLine(const char *szName, char *szLine, size_t cbLine) {
    UniquePipe pipe(KLIBCProcPopen("/usr/bin/cksum", "re", "-o", "3", szName, nullptr));
    if (!pipe) {
        KLOG_ERR("cksum popen failed!");
        return false;
    }
    szLine[0] = '\0';
    char szRead[512];
    while (KLIBCProcFgets(szRead, sizeof(szRead), pipe.get())) {
        szRead[strcspn(szRead, "\n")] = '\0';
        KLIBIStrCopy(szLine, cbLine, szRead);
    }
    const int status = KLIBCProcPclose(pipe.release());
    char szChecksum[16], szSize[16];
    if (status != 0 || !KELOChecksumProgramWords(szLine, szChecksum, szSize)) {
        KLOG_ERR("cksum of %s failed, status %d, output [%s]", szName, status, szLine);
        return false;
    }
    return true;
}

// The next boot checks the staged archive with the appliance's own checksum program,
// so its line must be what that program prints. The archive can be checksummed while
// it is unpacked only when the program computes the same CRC as the updater: asked
// about a small file of the update (in the update directory, the current one), it
// must give the same checksum and size.
bool ChecksumProgramAgrees() {
    KELOCksum sum;
    char szLine[256], szChecksum[16], szSize[16];
    if (!KELOCksumFile(kProbeFile, &sum) || !ReadChecksumProgramLine(kProbeFile, szLine, sizeof(szLine)) ||
        !KELOChecksumProgramWords(szLine, szChecksum, szSize)) {
        return false;
    }
    char szOwnChecksum[16], szOwnSize[32];
    (void)snprintf(szOwnChecksum, sizeof(szOwnChecksum), "%u", KELOCksumFinish(sum));
    (void)snprintf(szOwnSize, sizeof(szOwnSize), "%llu", static_cast<unsigned long long>(sum.length));
    return strcmp(szChecksum, szOwnChecksum) == 0 && strcmp(szSize, szOwnSize) == 0;
}

// A staged file's directory and name.
struct StagedName {
    char szDir[256];
    char szBase[256];
};

StagedName SplitStagedPath(const char *szStaged) {
    StagedName name{};
    char szDirCopy[256], szBaseCopy[256];
    KLIBIStrCopy(szDirCopy, sizeof(szDirCopy), szStaged);
    KLIBIStrCopy(szBaseCopy, sizeof(szBaseCopy), szStaged);
    KLIBIStrCopy(name.szDir, sizeof(name.szDir), dirname(szDirCopy));
    KLIBIStrCopy(name.szBase, sizeof(name.szBase), basename(szBaseCopy));
    return name;
}

// The list is created fresh: a link planted on the volume is removed, never written through.
bool WriteListLine(const char *szDir, const char *szCksum, int64_t position, int64_t sum) {
    char szListPath[4200];
    (void)snprintf(szListPath, sizeof(szListPath), "%s/checksum.kelo", szDir);
    UniqueFd list(KLIBCFileCreateFresh(szListPath, 0644));
    if (!list) {
        KLOG_ERR("Failed to open file %s", szListPath);
        return false;
    }
    char szLine[256];
    (void)KELOChecksumLineFormat(szLine, sizeof(szLine), szCksum, position, sum);
    // A list cut short would keep the next boot from installing the archive.
    if (KLIBCFileWriteAll(list.get(), szLine, strlen(szLine)) != 0) {
        KLOG_ERR("writing unequal bytes to file");
        return false;
    }
    return true;
}

// Run in the staged file's directory, so that the checksum program names it plainly.
// pKnown is the checksum of a file that passed through the updater, which then needs no
// second reading: the line is the checksum program's own "CRC SIZE NAME".
bool WriteChecksumListHere(const char *szStaged, const StagedName &name, const KELOCksum *pKnown) {
    if (KLIBCFileIsRegular(name.szBase) != 1) {
        KLOG_ERR("%s not exists!", szStaged);
        return false;
    }
    char szCksum[256];
    if (pKnown) {
        const int cb = snprintf(szCksum, sizeof(szCksum), "%u %llu %.200s", KELOCksumFinish(*pKnown),
                                static_cast<unsigned long long>(pKnown->length), name.szBase);
        if (cb < 0 || static_cast<size_t>(cb) >= sizeof(szCksum)) return false;
    } else if (!ReadChecksumProgramLine(name.szBase, szCksum, sizeof(szCksum))) {
        return false;
    }
    int64_t offset = -1, size = 0, sum = 0;
    if (FileSample(name.szBase, &offset, &size, &sum) != 0) {
        KLOG_ERR("Failed to calculate checksum of %s", szStaged);
        return false;
    }
    return WriteListLine(name.szDir, szCksum, offset + size, sum);
}

// Writes the one-line checksum list beside the staged archive, in its directory.
// Does the work in a directory (so that the checksum program names its files plainly)
// and comes back to the current one.
template <typename Work>
bool InDirectory(const char *szDir, Work work) {
    char szCwd[4096];
    if (!getcwd(szCwd, sizeof(szCwd))) {
        KLOG_ERR("Failed to getcwd [%m]");
        return false;
    }
    if (chdir(szDir) != 0) {
        KLOG_ERR("Failed to chdir [%m]");
        return false;
    }
    const bool blDone = work();
    if (chdir(szCwd) != 0) {
        KLOG_ERR("Failed to chdir back to %s [%m]", szCwd);
        return false;
    }
    return blDone;
}

bool WriteStagedChecksumList(const char *szStaged, const KELOCksum *pKnown) {
    const StagedName name = SplitStagedPath(szStaged);
    const bool blWritten = InDirectory(name.szDir, [&] { return WriteChecksumListHere(szStaged, name, pKnown); });
    if (blWritten) KLOG_ERR("checksum of %s is written", szStaged);
    return blWritten;
}

// The first line of the staged list, parsed.
bool ReadStagedListLine(KELOChecksumEntry *pEntry) {
    char szList[4096];
    (void)snprintf(szList, sizeof(szList), "%s/%s", g_settings.szVolumePath, KELO_CHECKSUM_LIST);
    const UniqueFile list(fopen(szList, "re"));
    char szLine[512];
    return list && fgets(szLine, sizeof(szLine), list.get()) && KELOChecksumLineParse(szLine, pEntry);
}

// Drops the file's pages from the page cache (they are clean once the volume is synced),
// so that the next reading comes from the media.
bool DropCachedPages(const char *szPath) {
    const UniqueFd file(open(szPath, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    return file && fdatasync(file.get()) == 0 && posix_fadvise(file.get(), 0, 0, POSIX_FADV_DONTNEED) == 0;
}

void ReplaceSasTool(FullRun &run) {
    const Paths paths = PathsOf(kSasTool, kSasTool);
    if (access(paths.szSource, X_OK) != 0) return;
    (void)RemoveStaged(kSasTool, true);
    char szCmd[8300];
    if (MoveToVolume(kSasTool, kSasTool, szCmd, sizeof(szCmd)) != 0) {
        KLOG_ERR("%s fail.", szCmd);
        return;
    }
    run.stagedMoves |= kSasToolMoved;
}

void MoveCompanions(FullRun &run) {
    WriteProgress('C', 70);
    for (size_t i = 0; i < std::size(kCompanions); ++i) {
        const Companion &companion = kCompanions[i];
        if (!KLIBCFileExists(PathsOf(companion.source, companion.staged).szSource, false)) continue;
        char szCmd[8300];
        if (!RemoveEarlierStaged(companion.staged) ||
            MoveToVolume(companion.source, companion.staged, szCmd, sizeof(szCmd)) != 0) {
            KLOG_ERR("mv %s to %s/%s fail.", companion.source, g_settings.szVolumePath, companion.staged);
            continue;
        }
        run.stagedMoves |= CompanionMoved(i);
    }
    ReplaceSasTool(run);
}

// An earlier run staged what the next boot never installed: none of it may be installed
// with this update, whether this package brings its own or not.
bool RemoveEveryEarlierStaged() {
    bool blRemoved = RemoveEarlierStaged(kUnpackedArchive) && RemoveEarlierStaged(kMovedArchive);
    for (const Companion &companion : kCompanions) blRemoved = RemoveEarlierStaged(companion.staged) && blRemoved;
    blRemoved = RemoveEarlierStaged(kSasTool) && blRemoved;
    if (!blRemoved) KLOG_ERR("Failed to remove what an earlier update staged on %s", g_settings.szVolumePath);
    return blRemoved;
}

// Puts a moved item back under its own name; false when it stays on the volume.
bool ReturnMoved(const MovedItem &item) {
    const Paths paths = PathsOf(item.source, item.staged);
    struct stat st {};
    if (lstat(paths.szSource, &st) == 0 || errno != ENOENT) {
        KLOG_ERR("cannot put %s back: %s is taken", paths.szTarget, paths.szSource);
        return false;
    }
    char szCmd[8300];
    (void)snprintf(szCmd, sizeof(szCmd), "/bin/mv %s %s", paths.szTarget, paths.szSource);
    const char *const rgszArgv[] = {"/bin/mv", paths.szTarget, paths.szSource, nullptr};
    if (UPDTExecuteArgv(szCmd, rgszArgv) != 0) {
        KLOG_ERR("%s fail.", szCmd);
        return false;
    }
    KLOG_ERR("%s put back as %s", paths.szTarget, paths.szSource);
    return true;
}

// With a checksum program that agrees with the updater's CRC, the archive is
// checksummed while it is unpacked; otherwise that program reads it afterwards.
bool ChecksumWhileUnpacking() {
    if (ChecksumProgramAgrees()) {
        KLOG_ERR("cksum agrees with the updater's CRC, the archive is checksummed as it is unpacked");
        return true;
    }
    KLOG_ERR("cksum differs from the updater's CRC, it checksums the archive after unpacking");
    return false;
}

}  // namespace

int StageSystemArchive(FullRun &run) {
    if (!RemoveEveryEarlierStaged()) return -1;
    if (KLIBCFileExists(PathsOf(kArchive, "").szSource, false)) {
        char szStaged[4096];
        KELOCksum sum;
        const bool blUnpack = ShouldUnpack(run);
        const KELOCksum *pKnown = blUnpack && ChecksumWhileUnpacking() ? &sum : nullptr;
        const int result = blUnpack ? UnpackArchive(run, szStaged, sizeof(szStaged), pKnown ? &sum : nullptr)
                                    : MoveArchive(run, szStaged, sizeof(szStaged));
        if (result != 0) return -1;
        if (!WriteStagedChecksumList(szStaged, pKnown)) {
            KLOG_ERR("Failed to write checksum of %s under %s", szStaged, g_settings.szVolumePath);
            return -1;
        }
    }
    MoveCompanions(run);
    return 0;
}

void ReturnMovedFiles(FullRun &run) {
    for (size_t i = 0; i < std::size(kMovedItems); ++i) {
        if ((run.stagedMoves & (1u << i)) != 0 && ReturnMoved(kMovedItems[i])) run.stagedMoves &= ~(1u << i);
    }
}

int VerifyStagedArchive() {
    const char *szName = nullptr;
    char szPath[4096];
    for (const char *szCandidate : {kUnpackedArchive, kMovedArchive}) {
        (void)snprintf(szPath, sizeof(szPath), "%s/%s", g_settings.szVolumePath, szCandidate);
        if (KLIBCFileIsRegular(szPath) == 1) {
            szName = szCandidate;
            break;
        }
    }
    if (!szName) return 0;  // the package brought no system archive
    KELOChecksumEntry entry;
    if (!ReadStagedListLine(&entry) || strcmp(entry.szName, szName) != 0) {
        KLOG_ERR("the staged list does not name %s", szPath);
        return -1;
    }
    char szLine[256], szChecksum[16] = "", szSize[16] = "";
    const bool blRead = DropCachedPages(szPath) && InDirectory(g_settings.szVolumePath, [&] {
        return ReadChecksumProgramLine(szName, szLine, sizeof(szLine)) &&
               KELOChecksumProgramWords(szLine, szChecksum, szSize);
    });
    if (!blRead || strcmp(szChecksum, entry.szChecksum) != 0 || strcmp(szSize, entry.szSize) != 0) {
        KLOG_ERR("staged archive %s reads back from the volume as [%s %s], its list says [%s %s]", szPath,
                 szChecksum, szSize, entry.szChecksum, entry.szSize);
        return -1;
    }
    KLOG_ERR("staged archive %s reads back from the volume as its list says", szPath);
    return 0;
}

void CleanStagedFiles() {
    (void)RemoveStaged(kUnpackedArchive, false);
    (void)RemoveStaged(kMovedArchive, false);
    for (const Companion &companion : kCompanions) (void)RemoveStaged(companion.staged, companion.blTree);
    (void)RemoveStaged(kSasTool, true);
}
