#include <syslog.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "storage.h"

namespace {

struct PathShape {
    const char *prefix;
    int kind;
    bool blDigits;  // only digits may follow, up to the end or a "/"
};
// Longer prefixes first: "/volume" would match them all.
constexpr PathShape kShapes[] = {
    {"/volumeX", VOL_LOC_EUNIT, true},       {"/volumeUSB", VOL_LOC_USB, false},
    {"/volumeSATA", VOL_LOC_ESATA, false},   {"/volumeGluster", VOL_LOC_GLUSTER, false},
    {"/volume", VOL_LOC_INTERNAL, true},
};

bool OnlyDigitsToSlash(const char *sz) {
    for (; *sz && *sz != '/'; ++sz) {
        if (!isdigit(static_cast<unsigned char>(*sz))) return false;
    }
    return true;
}

bool BeginsWith(const char *sz, const char *szPrefix) { return strncmp(sz, szPrefix, strlen(szPrefix)) == 0; }

}  // namespace

int VolumePathParse(const char *szPath, VOL_PATH_INFO *pInfo) {
    if (!szPath || !pInfo) return KLIB_FAIL(KLIB_ERR_BAD_PARAMETER, -1);
    for (const PathShape &shape : kShapes) {
        if (!BeginsWith(szPath, shape.prefix)) continue;
        const char *szRest = szPath + strlen(shape.prefix);
        if (shape.blDigits && !OnlyDigitsToSlash(szRest)) break;
        pInfo->number = atoi(szRest);
        pInfo->kind = shape.kind;
        return 1;
    }
    KLOG(LOG_DEBUG, "NOT supported volume path: %s", szPath);
    return 0;
}

int VolumePathParseRoot(const char *szPath, VOL_ROOT_INFO *pInfo) {
    if (!szPath || !pInfo) return KLIB_FAIL(KLIB_ERR_BAD_PARAMETER, -1);
    char *szRoot = pInfo->root;
    const size_t cbRoot = sizeof(pInfo->root);
    int a = 0, b = 0, c = 0;
    char szShare[128] = "";

    const auto found = [&](int kind) {
        pInfo->kind = kind;
        return 0;
    };
    if (sscanf(szPath, "/volume%d.snap_%d/%*s", &a, &b) == 2) {
        (void)snprintf(szRoot, cbRoot, "%s%d.snap_%d", "/volume", a, b);
        return found(VOL_LOC_INTERNAL);
    }
    if (sscanf(szPath, "/volume%d/%*s", &a) == 1) {
        (void)snprintf(szRoot, cbRoot, "%s%d", "/volume", a);
        return found(VOL_LOC_INTERNAL);
    }
    if (sscanf(szPath, "/volumeGluster%d/%*s", &a) == 1) {
        (void)snprintf(szRoot, cbRoot, "%s%d", "/volumeGluster", a);
        return found(VOL_LOC_GLUSTER);
    }
    if (sscanf(szPath, "/volumeX%d/%*s", &a) == 1) {
        (void)snprintf(szRoot, cbRoot, "%s%d", "/volumeX", a);
        return found(VOL_LOC_EUNIT);
    }
    if (sscanf(szPath, "/volumeUSB%d/usbshare%d-%d/%*s", &a, &b, &c) == 3) {
        (void)snprintf(szRoot, cbRoot, "%s%d/%s%d-%d", "/volumeUSB", a, "usbshare", b, c);
        return found(VOL_LOC_USB);
    }
    if (sscanf(szPath, "/volumeUSB%d/%127[^/]*/%*s", &a, szShare) == 2 && strncmp(szShare, "usbshare", 8) == 0) {
        (void)snprintf(szRoot, cbRoot, "%s%d/%s", "/volumeUSB", a, szShare);
        return found(VOL_LOC_USB);
    }
    if (sscanf(szPath, "/volumeSATA%d/satashare%d-%d/%*s", &a, &b, &c) == 3) {
        (void)snprintf(szRoot, cbRoot, "%s%d/%s%d-%d", "/volumeSATA", a, "satashare", b, c);
        return found(VOL_LOC_ESATA);
    }
    if (sscanf(szPath, "/volumeSATA%d/%127[^/]*/%*s", &a, szShare) == 2 && strcmp(szShare, "satashare") == 0) {
        (void)snprintf(szRoot, cbRoot, "%s%d/%s", "/volumeSATA", a, "satashare");
        return found(VOL_LOC_ESATA);
    }
    if (BeginsWith(szPath, "/volumeSATA/satashare")) {
        if (sscanf(szPath, "/volumeSATA/satashare%d-%d/%*s", &a, &b) == 2) {
            (void)snprintf(szRoot, cbRoot, "%s/%s%d-%d", "/volumeSATA", "satashare", a, b);
        } else {
            (void)snprintf(szRoot, cbRoot, "%s/%s", "/volumeSATA", "satashare");
        }
        return found(VOL_LOC_ESATA);
    }
    return -1;
}
