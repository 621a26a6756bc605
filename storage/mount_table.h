// The mount table of this process's namespace, as /proc/self/mountinfo gives it: the
// companion tools use it to find a partition that is mounted already and to tell a
// mounted volume from a plain directory.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

struct MountEntry {
    dev_t device;
    std::string root;   // the part of the file system mounted there
    std::string point;  // unescaped
};

std::vector<MountEntry> ReadMountTable();
// True when the path (links resolved) is a mount point.
bool IsMountPoint(const std::string &path);
// Where the block device is mounted (with blWholeOnly, its whole file system), "" when nowhere.
std::string MountPointOf(const char *szDevice, bool blWholeOnly);
