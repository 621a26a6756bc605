// The system disk: the device of its root partition.
#pragma once

#include <cstddef>

// "/dev/md0" on platforms that keep the system partition on RAID, else "/dev/sda1".
int KELODiskSysDevicePathGet(char *szDevPath, size_t cbDevPath);
