// The boot media: the appliance-wide boot lock, opening a boot partition at the one
// mount point, the hardware version, and the checksum lists of boot image sets.
#pragma once

#include <cstddef>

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
int KELOBootUnlock();
int KELOBootSemPost();
int KELOBootMountDevice(const char *szDevice, const char *szMountPoint);
int KELOBootOpen(const char *szDevice);
int KELOBootClose(const char *szDevice);
bool KELOBootPartitionsPresent();
int KELOHwVersionGet(char *szBuf, size_t cbBuf);

// Result codes of the checksum-list verification beyond the support library's.
#define KELO_CKSUM_ERR_SEEK 0x2600
#define KELO_CKSUM_ERR_NO_DIR 0x3100
#define KELO_CKSUM_ERR_OFFSET 0x3200
#define KELO_CKSUM_ERR_MISMATCH 0x3800

int KELOChecksumListCheck(const char *szDir, bool blStrict);
int KELOChecksumListVerify(const char *szDir);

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
