/*
 * Reads /proc/self/mountinfo into entries of device number, mounted root and mount point, and
 * answers two lookups over a fresh read on every call. The lookups are whether a resolved path is
 * a mount point, and where a block device is mounted. Lines whose first five fields or major:minor
 * pair do not parse are skipped.
 */
#include "mount_table.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

// A path as mountinfo writes it: blanks, tabs, line ends and backslashes as octal escapes.
std::string Unescaped(const std::string &field) {
    std::string path;
    for (size_t i = 0; i < field.size(); ++i) {
        // substr stops at the end of the field, so a backslash with fewer than three characters
        // after it is copied as it is.
        const std::string octal = field.substr(i + 1, 3);
        if (field[i] == '\\' && octal.size() == 3 && octal.find_first_not_of("01234567") == std::string::npos) {
            // For example, "\040" becomes a blank.
            path += static_cast<char>(std::stoi(octal, nullptr, 8));
            i += 3;
            continue;
        }
        path += field[i];
    }
    return path;
}

}  // namespace

std::vector<MountEntry> ReadMountTable() {
    std::vector<MountEntry> table;
    std::ifstream mountinfo("/proc/self/mountinfo");
    for (std::string line; std::getline(mountinfo, line);) {
        std::istringstream fields(line);
        std::string id, parent, numbers, root, point;
        if (!(fields >> id >> parent >> numbers >> root >> point)) continue;
        char *pEnd = nullptr;
        const unsigned long major = strtoul(numbers.c_str(), &pEnd, 10);
        // "8:1" gives major 8 and minor 1; any other text after either number skips the line.
        if (*pEnd != ':') continue;
        const unsigned long minor = strtoul(pEnd + 1, &pEnd, 10);
        if (*pEnd != '\0') continue;
        table.push_back({makedev(major, minor), Unescaped(root), Unescaped(point)});
    }
    return table;
}

bool IsMountPoint(const std::string &path) {
    char szReal[PATH_MAX];
    if (!realpath(path.c_str(), szReal)) return false;
    for (const MountEntry &entry : ReadMountTable()) {
        if (entry.point == szReal) return true;
    }
    return false;
}

std::string MountPointOf(const char *szDevice, bool blWholeOnly) {
    struct stat device {};
    if (stat(szDevice, &device) != 0 || !S_ISBLK(device.st_mode)) return "";
    for (const MountEntry &entry : ReadMountTable()) {
        // With blWholeOnly, a mount of a subdirectory (root other than "/") is passed over; the
        // first matching line wins.
        if (entry.device == device.st_rdev && (!blWholeOnly || entry.root == "/")) return entry.point;
    }
    return "";
}
