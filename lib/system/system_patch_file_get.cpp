/*
 * Lists the names of the regular files in a directory into caller-supplied rows of KELO_PATCH_ROW
 * bytes, skipping the fixed set of system patch files. Names are stored in readdir order, and
 * *pCount is written only on success.
 */
#include <algorithm>
#include <dirent.h>

#include <cstring>

#include "kelo_system.h"
#include "klibc.h"
#include "owners.h"

namespace {

// The system archive, its companions, the checksum list, the signature and the raw-flash image.
constexpr char kSystemPatchFiles[][KELO_PATCH_ROW] = {
    "hda1.tgz", "indexdb.txz", "kelohdpack_img.txz", "checksum.kelo", "Kelovant.sig", "RedBoot.msys",
};

// Exact, case-sensitive comparison against each of the six names.
bool IsSystemPatchFile(const char *szName) {
    return std::ranges::any_of(kSystemPatchFiles, [szName](const char *szPatch) { return strcmp(szName, szPatch) == 0; });
}

}  // namespace

int KELOSystemPatchFileGet(const char *szDir, char (*rgszPathInfo)[KELO_PATCH_ROW], size_t cbPathInfo, int *pCount) {
    if (!szDir || !rgszPathInfo || !pCount || cbPathInfo == 0) {
        KLOG_ERR("parameter cannot be NULL");
        return -1;
    }
    UniqueDir dir(opendir(szDir));
    if (!dir) {
        KLOG_ERR("failed to open %s directory", szDir);
        return -5;
    }
    int count = 0;
    while (const struct dirent *entry = readdir(dir.get())) {
        // Directories, symlinks and any entry whose d_type is not DT_REG are skipped.
        if (entry->d_type != DT_REG || IsSystemPatchFile(entry->d_name)) continue;
        // cbPathInfo counts bytes, not rows. With cbPathInfo 128, names at count 0 and 1 fit, and
        // a third fails because 128 <= 2*64.
        if (cbPathInfo <= static_cast<size_t>(count) * KELO_PATCH_ROW) {
            KLOG_ERR("not enough space for rgszPathInfo[][]");
            return -7;
        }
        // A name that would run into the next row is refused, never cut.
        if (strlen(entry->d_name) >= KELO_PATCH_ROW) {
            KLOG_ERR("file name too long for rgszPathInfo[][]: %s", entry->d_name);
            return -7;
        }
        // The copy includes the terminator, so every filled row is a C string.
        memcpy(rgszPathInfo[count], entry->d_name, strlen(entry->d_name) + 1);
        ++count;
    }
    *pCount = count;
    return 0;
}
