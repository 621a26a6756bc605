// Version records of the installed system ("/etc.defaults/VERSION" with the factory
// configuration) and of an update package (its "VERSION"). Sizes are in KiB.
#pragma once

#include <cstdint>

struct SystemVersion {
    int32_t majorversion;
    int32_t minorversion;
    int32_t versioncode;  // majorversion * 100 + minorversion % 100
    int32_t buildnumber;
    int32_t buildphase;
    char productversion[33];
    char unique[129];
    char os_name[9];
};

struct UpdateVersion {
    char unique[129];
    char productversion[33];
    int32_t majorversion;
    int32_t minorversion;
    int32_t buildphase;
    int32_t buildnumber;
    int32_t versioncode;
    int64_t extractsize;
    int64_t packageextractsize;
    int64_t indexdbextractsize;
    int64_t kelohdpackimgextractsize;
};

// Sizes from a VERSION file may be anything up to the 64-bit limit: sums and multiples
// of them saturate there instead of wrapping round to a small or negative need.
inline int64_t SaturatingAdd(int64_t a, int64_t b) {
    int64_t sum;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    return b > 0 ? INT64_MAX : INT64_MIN;
}
inline int64_t SaturatingMul(int64_t a, int64_t b) {
    int64_t product;
    if (!__builtin_mul_overflow(a, b, &product)) return product;
    return (a < 0) == (b < 0) ? INT64_MAX : INT64_MIN;
}

// Error codes of the version readers and the upgrade-path rule.
enum : int {
    UPDT_ERR_SYSTEM_VERSION = 6,
    UPDT_ERR_UPDATE_VERSION = 7,
    UPDT_ERR_SYSTEM_UNIQUE = 8,
    UPDT_ERR_UPDATE_UNIQUE = 9,
    UPDT_ERR_OLDER_BUILD = 10,
    UPDT_ERR_MAJOR_VERSION = 13,
    UPDT_ERR_TOO_OLD = 20,
};

#define UPDT_SYSTEM_VERSION_FILE "/etc.defaults/VERSION"

// The installed release's "buildnumber" text, in a buffer of the caller's size:
// the key-value reader's result (negative when unreadable or too long for the buffer).
int ReadInstalledBuildNumber(char *szBuild, int cbBuild);

// 0, or -1 with *pError set to one of the codes above.
int ReadSystemVersion(const char *szRoot, SystemVersion *pVersion, int *pError);
int ReadUpdateVersion(const char *szUpdateDir, UpdateVersion *pVersion, int *pError);
