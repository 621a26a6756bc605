// The boot media: the appliance-wide boot lock, opening a boot partition at the one
// mount point, the hardware version, and the checksum lists of boot image sets.
#pragma once

#include <cstddef>
#include <cstdint>

#define KELO_BOOT_DEVICE_FACTORY "/dev/keloboot1"
#define KELO_BOOT_DEVICE_IMAGES "/dev/keloboot2"
#define KELO_BOOT_MOUNT "/tmp/bootmnt"
#define KELO_BOOT_SEM_KEY 0x97472015
#define KELO_INSTALL_FLAG "/proc/sys/kernel/kelo_install_flag"
#define KELO_HW_VERSION "/proc/sys/kernel/kelo_hw_version"
#define KELO_CHECKSUM_LIST "checksum.kelo"
#define KELO_CHECKSUM_TMP "/tmp/cksum.tmp"

int KELOBootSemGet(int *pSemId);
int KELOBootLock();
// The lock as KELOBootLock takes it, waiting at most SECONDS: 1 taken, 0 not.
int KELOBootLockWithin(int seconds);
int KELOBootUnlock();
int KELOBootSemPost();
int KELOBootMountDevice(const char *szDevice, const char *szMountPoint);
int KELOBootOpen(const char *szDevice);
int KELOBootClose(const char *szDevice);
bool KELOBootPartitionsPresent();
int KELOHwVersionGet(char *szBuf, size_t cbBuf);

// Result codes of the byte sample and the checksum-list verification beyond the
// support library's.
#define KELO_CKSUM_ERR_SEEK 0x2600    // positioning at the sample offset failed
#define KELO_CKSUM_ERR_NO_DIR 0x3100
#define KELO_CKSUM_ERR_OFFSET 0x3200  // the sample offset would be negative
#define KELO_CKSUM_ERR_MISMATCH 0x3800

// ---- Checksum lists -----------------------------------------------------------------
//
// Each file has a line "CHECKSUM SIZE NAME POSITION SUM": the checksum program's
// three words, the sample's position (offset + size) and its byte sum. A list may
// end with the trailer "#Kelocksum SIZES POSITIONS SUMS", the totals of its lines.

// The POSIX checksum that "cksum" prints, computed as data passes.
struct KELOCksum {
    uint32_t crc = 0;
    uint64_t length = 0;
};
void KELOCksumUpdate(KELOCksum *pSum, const void *pData, size_t cbData);
// The checksum of everything given so far.
uint32_t KELOCksumFinish(const KELOCksum &sum);
// The checksum of a whole regular file, read without following a link or blocking (a
// FIFO or a device is refused). False when it cannot be read.
bool KELOCksumFile(const char *szPath, KELOCksum *pSum);

// The sample of a line: *pOffset in is negative (pick one at random) or a stored
// position; out are the offset, the size and the byte sum. Returns 0 or an error code.
int FileSample(const char *szPath, int64_t *pOffset, int64_t *pSize, int64_t *pSum);

struct KELOChecksumEntry {
    char szChecksum[16];
    char szSize[16];
    char szName[256];
    char szPosition[16];
    char szSum[16];
};
struct KELOChecksumTotals {
    long long sizes = 0;
    long long positions = 0;
    long long sums = 0;
};

// A line from the checksum program's "CHECKSUM SIZE NAME" and the sample. Returns
// what snprintf returns.
int KELOChecksumLineFormat(char *szLine, size_t cbLine, const char *szProgramLine, int64_t position, int64_t sum);
bool KELOChecksumLineParse(const char *szLine, KELOChecksumEntry *pEntry);
// The first two words of the checksum program's line (16 bytes each).
bool KELOChecksumProgramWords(const char *szLine, char *szChecksum, char *szSize);
void KELOChecksumTotalsAdd(KELOChecksumTotals *pTotals, const KELOChecksumEntry &entry);
int KELOChecksumTrailerFormat(char *szLine, size_t cbLine, const KELOChecksumTotals &totals);
bool KELOChecksumTrailerParse(const char *szLine, KELOChecksumTotals *pTotals);

int KELOChecksumListCheck(const char *szDir, bool blStrict);
int KELOChecksumListVerify(const char *szDir);
// The same verification for a reader that must leave the appliance as it is: the
// checksum program's answers are kept in memory, not in KELO_CHECKSUM_TMP.
int KELOChecksumListVerifyQuiet(const char *szDir);
// One entry of a list checked the same quiet way against the file of its name in szDir.
int KELOChecksumEntryVerify(const char *szDir, const KELOChecksumEntry &entry);

// An open boot partition: closed (unmounted, lock released) when the owner goes.
class BootPartition {
public:
    BootPartition() = default;
    BootPartition(const BootPartition &) = delete;
    BootPartition &operator=(const BootPartition &) = delete;
    ~BootPartition() { Close(); }

    // 0 when the partition is open at KELO_BOOT_MOUNT.
    int Open(const char *szDevice) {
        Close();
        if (KELOBootOpen(szDevice) != 0) return -1;
        szDevice_ = szDevice;
        return 0;
    }
    void Close() {
        if (szDevice_) (void)KELOBootClose(szDevice_);
        szDevice_ = nullptr;
    }
    bool IsOpen() const { return szDevice_ != nullptr; }

private:
    const char *szDevice_ = nullptr;
};
