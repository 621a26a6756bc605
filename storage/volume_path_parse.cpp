/*
 * Recognises volume path shapes. VolumePathParse matches fixed prefixes and returns 1 with the
 * number and kind, or 0 for an unknown shape. VolumePathParseRoot tries sscanf patterns in a fixed
 * order, sets the kind and rebuilds the volume root; it returns 0, or -1 when no pattern matches.
 */
#include <syslog.h>

#include <cctype>
#include <cstdarg>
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

// An empty rest passes, so "/volume" alone reads as number 0.
bool OnlyDigitsToSlash(const char *sz) {
    for (; *sz && *sz != '/'; ++sz) {
        if (!isdigit(static_cast<unsigned char>(*sz))) return false;
    }
    return true;
}

bool BeginsWith(const char *sz, const char *szPrefix) { return strncmp(sz, szPrefix, strlen(szPrefix)) == 0; }

// Builds the root in its 128-byte field; a longer root is cut.
__attribute__((format(printf, 2, 3))) int Found(VOL_ROOT_INFO *pInfo, const char *szFormat, ...) {
    va_list args;
    va_start(args, szFormat);
    (void)vsnprintf(pInfo->root, sizeof(pInfo->root), szFormat, args);
    va_end(args);
    return 0;
}

}  // namespace

int VolumePathParse(const char *szPath, VOL_PATH_INFO *pInfo) {
    if (!szPath || !pInfo) return KLIB_FAIL(KLIB_ERR_BAD_PARAMETER, -1);
    for (const PathShape &shape : kShapes) {
        if (!BeginsWith(szPath, shape.prefix)) continue;
        const char *szRest = szPath + strlen(shape.prefix);
        if (shape.blDigits && !OnlyDigitsToSlash(szRest)) break;
        // Shapes without the digit test take whatever number leads the rest: "/volumeUSB1" gives
        // 1, and "/volumeUSBx" gives 0 and is still USB.
        pInfo->number = static_cast<int>(strtol(szRest, nullptr, 10));  // as atoi reads it
        pInfo->kind = shape.kind;
        return 1;
    }
    KLOG(LOG_DEBUG, "NOT supported volume path: %s", szPath);
    return 0;
}

// The volume-path grammar is sscanf's: a number too long for an int reads as the C
// library's conversion gives it, and the root is rebuilt from what was read.
// NOLINTBEGIN(cert-err34-c)
int VolumePathParseRoot(const char *szPath, VOL_ROOT_INFO *pInfo) {
    if (!szPath || !pInfo) return KLIB_FAIL(KLIB_ERR_BAD_PARAMETER, -1);
    int a = 0, b = 0, c = 0;
    char szShare[128] = "";
    // This is tried before the plain form, which would also accept "/volume1.snap_2/x" with one
    // number read.
    if (sscanf(szPath, "/volume%d.snap_%d/%*s", &a, &b) == 2) {
        pInfo->kind = VOL_LOC_INTERNAL;
        return Found(pInfo, "%s%d.snap_%d", "/volume", a, b);
    }
    // Only the count of numbers read is tested, so what follows need not match: "/volume3" and
    // "/volume3abc" both give root "/volume3". "/volumeX1" fails here because %d cannot read "X1".
    if (sscanf(szPath, "/volume%d/%*s", &a) == 1) {
        pInfo->kind = VOL_LOC_INTERNAL;
        return Found(pInfo, "%s%d", "/volume", a);
    }
    if (sscanf(szPath, "/volumeGluster%d/%*s", &a) == 1) {
        pInfo->kind = VOL_LOC_GLUSTER;
        return Found(pInfo, "%s%d", "/volumeGluster", a);
    }
    if (sscanf(szPath, "/volumeX%d/%*s", &a) == 1) {
        pInfo->kind = VOL_LOC_EUNIT;
        return Found(pInfo, "%s%d", "/volumeX", a);
    }
    // "/volumeUSB1/usbshare2-3/f" gives root "/volumeUSB1/usbshare2-3".
    if (sscanf(szPath, "/volumeUSB%d/usbshare%d-%d/%*s", &a, &b, &c) == 3) {
        pInfo->kind = VOL_LOC_USB;
        return Found(pInfo, "%s%d/%s%d-%d", "/volumeUSB", a, "usbshare", b, c);
    }
    // Any other first component starting with "usbshare" is kept as read, up to 127 bytes.
    if (sscanf(szPath, "/volumeUSB%d/%127[^/]*/%*s", &a, szShare) == 2 && strncmp(szShare, "usbshare", 8) == 0) {
        pInfo->kind = VOL_LOC_USB;
        return Found(pInfo, "%s%d/%s", "/volumeUSB", a, szShare);
    }
    if (sscanf(szPath, "/volumeSATA%d/satashare%d-%d/%*s", &a, &b, &c) == 3) {
        pInfo->kind = VOL_LOC_ESATA;
        return Found(pInfo, "%s%d/%s%d-%d", "/volumeSATA", a, "satashare", b, c);
    }
    // Here the component must be exactly "satashare", and the root is built from the literal.
    if (sscanf(szPath, "/volumeSATA%d/%127[^/]*/%*s", &a, szShare) == 2 && strcmp(szShare, "satashare") == 0) {
        pInfo->kind = VOL_LOC_ESATA;
        return Found(pInfo, "%s%d/%s", "/volumeSATA", a, "satashare");
    }
    // These paths have no unit number, and the numbers after satashare are optional.
    if (BeginsWith(szPath, "/volumeSATA/satashare")) {
        pInfo->kind = VOL_LOC_ESATA;
        if (sscanf(szPath, "/volumeSATA/satashare%d-%d/%*s", &a, &b) == 2) {
            return Found(pInfo, "%s/%s%d-%d", "/volumeSATA", "satashare", a, b);
        }
        return Found(pInfo, "%s/%s", "/volumeSATA", "satashare");
    }
    // Everything else, such as "/volumeUSB1/other/f", gives -1 with pInfo unchanged.
    return -1;
}
// NOLINTEND(cert-err34-c)
