// Version records of the installed system and of the update package.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <sys/stat.h>

#include "klibc.h"
#include "updater_version.h"

namespace {

// Value buffers: the longest text each key may have, plus its terminator.
constexpr int kUniqueSize = 129;
constexpr int kOsNameSize = 9;
constexpr int kMajorSize = 5;
constexpr int kMinorSize = 5;
constexpr int kBuildPhaseSize = 17;
constexpr int kProductVersionSize = 33;
constexpr int kBuildNumberSize = 9;
// Each of the four size values in an update VERSION file gets this buffer; the other sizes match
// the char arrays in the header's records, so copying into those fields keeps the whole text.
constexpr int kSizeValueSize = 128;

// True when the key has a usable value (an empty one counts; a too long one does not).
bool ReadValue(const char *szPath, const char *szKey, char *szBuf, int cbBuf) {
    // Cleared first so the buffer holds an empty string rather than stale stack bytes when the
    // reader writes nothing.
    szBuf[0] = '\0';
    // Only a positive result from the key-value reader counts as success; zero and negative
    // results both make the caller treat the key as missing.
    return KLIBCFileGetKeyValue(szPath, szKey, szBuf, cbBuf, 0) > 0;
}

// Base 10 with no end pointer: text such as "7a" parses as 7, and text with no leading digits
// parses as 0, so a non-numeric buildnumber becomes 0 and is rejected by the readers' final check.
int32_t ParseInt(const char *sz) { return static_cast<int32_t>(strtol(sz, nullptr, 10)); }
int64_t ParseInt64(const char *sz) { return static_cast<int64_t>(strtoll(sz, nullptr, 10)); }
// Example: major 7 and minor 1 give 701; minor 123 keeps only 23, giving 723. A major of 0 with a
// minor from 0 to 99 gives 99 or less, which the readers reject.
int32_t VersionCode(int32_t major, int32_t minor) { return major * 100 + minor % 100; }

// One key a reader insists on: where its text goes and the line logged when it has no value.
struct RequiredValue {
    const char *szKey;
    char *szBuf;
    int cbBuf;
    const char *szMissing;  // log text; a "%s" in it names the file
};

// Reads each key in order. At the first without a value, logs its line, sets
// the error code and returns false.
bool ReadRequired(const char *szPath, const RequiredValue *rgItems, size_t count, int errorCode, int *pError) {
    // Stops at the first failure, so the buffers of later keys stay unwritten; both callers return
    // at once in that case and never read them.
    for (size_t i = 0; i < count; ++i) {
        if (ReadValue(szPath, rgItems[i].szKey, rgItems[i].szBuf, rgItems[i].cbBuf)) continue;
        char szLine[256];
        (void)snprintf(szLine, sizeof(szLine), rgItems[i].szMissing, szPath);
        KLOG_ERR("%s", szLine);
        *pError = errorCode;
        return false;
    }
    return true;
}

// The product version is optional: only an unreadable file or a too long value is reported.
void ReadProductVersion(const char *szPath, char *szBuf, int cbBuf, const char *szUnreadable) {
    szBuf[0] = '\0';
    // Only a negative result is logged; any other result keeps what the reader left in the buffer.
    if (KLIBCFileGetKeyValue(szPath, "productversion", szBuf, cbBuf, 0) < 0) {
        char szLine[256];
        (void)snprintf(szLine, sizeof(szLine), szUnreadable, szPath);
        KLOG_ERR("%s", szLine);
        // Reset so a failed read puts an empty product version into the record, not partial text.
        szBuf[0] = '\0';
    }
}

}  // namespace

// Reads the fixed system path, not one under a root as ReadSystemVersion does, and returns the
// reader's result unchanged.
int ReadInstalledBuildNumber(char *szBuild, int cbBuild) {
    return KLIBCFileGetKeyValue(UPDT_SYSTEM_VERSION_FILE, "buildnumber", szBuild, cbBuild, 0);
}

int ReadSystemVersion(const char *szRoot, SystemVersion *pVersion, int *pError) {
    if (!szRoot || !pVersion || !pError) {
        KLOG_ERR("bad parameters");
        return -1;
    }
    // Both files are read under szRoot, so the same code serves the running system or a mounted
    // root; a long root is cut at 128 bytes.
    char szConfPath[128];
    char szVersionPath[128];
    (void)snprintf(szConfPath, sizeof(szConfPath), "%s/%s", szRoot, "/etc.defaults/keloinfo.conf");
    (void)snprintf(szVersionPath, sizeof(szVersionPath), "%s/%s", szRoot, "/etc.defaults/VERSION");

    char szUnique[kUniqueSize];
    char szOsName[kOsNameSize];
    char szMajor[kMajorSize];
    char szMinor[kMinorSize];
    char szBuildPhase[kBuildPhaseSize];
    char szProductVersion[kProductVersionSize];
    char szBuildNumber[kBuildNumberSize];

    // The unique value is read first and has its own error code, so a caller can tell a missing
    // identity from a bad version.
    if (!ReadValue(szConfPath, "unique", szUnique, sizeof(szUnique))) {
        KLOG_ERR("fail to read company in %s", szConfPath);
        *pError = UPDT_ERR_SYSTEM_UNIQUE;
        return -1;
    }
    // os_name is optional: without a usable value it falls back to "KOS", which fits the 9-byte
    // buffer.
    if (!ReadValue(szConfPath, "os_name", szOsName, sizeof(szOsName))) KLIBIStrCopy(szOsName, sizeof(szOsName), "KOS");

    // Read in this order; the first key without a value decides the logged line.
    const RequiredValue versionKeys[] = {
        {"majorversion", szMajor, kMajorSize, "fail to read major version in %s"},
        {"minorversion", szMinor, kMinorSize, "fail to read minor version in %s"},
        {"buildphase", szBuildPhase, kBuildPhaseSize, "fail to read buildphase in %s"},
    };
    if (!ReadRequired(szVersionPath, versionKeys, std::size(versionKeys), UPDT_ERR_SYSTEM_VERSION, pError)) return -1;
    // Read between the two required groups; its failure neither stops the read nor sets *pError.
    ReadProductVersion(szVersionPath, szProductVersion, kProductVersionSize, "fail to read porduct version in %s");
    const RequiredValue buildKey[] = {{"buildnumber", szBuildNumber, kBuildNumberSize, "fail to read buildnumber in %s"}};
    if (!ReadRequired(szVersionPath, buildKey, std::size(buildKey), UPDT_ERR_SYSTEM_VERSION, pError)) return -1;

    // Parsing starts only after every required key was read, so each buffer holds its key's text
    // here.
    pVersion->majorversion = ParseInt(szMajor);
    pVersion->minorversion = ParseInt(szMinor);
    pVersion->versioncode = VersionCode(pVersion->majorversion, pVersion->minorversion);
    pVersion->buildnumber = ParseInt(szBuildNumber);
    pVersion->buildphase = ParseInt(szBuildPhase);
    KLIBIStrCopy(pVersion->productversion, sizeof(pVersion->productversion), szProductVersion);
    KLIBIStrCopy(pVersion->unique, sizeof(pVersion->unique), szUnique);
    KLIBIStrCopy(pVersion->os_name, sizeof(pVersion->os_name), szOsName);

    // Checks the parsed numbers, not the text: majorversion "0" with minorversion "5" gives
    // versioncode 5 and fails. *pVersion is already filled in when this fails.
    if (pVersion->buildnumber == 0 || pVersion->versioncode <= 99) {
        KLOG_ERR("bad buildnumber or version of system in [%s]: %s, %s, %s", szRoot, szBuildNumber, szMajor, szMinor);
        *pError = UPDT_ERR_SYSTEM_VERSION;
        return -1;
    }
    return 0;
}

int ReadUpdateVersion(const char *szUpdateDir, UpdateVersion *pVersion, int *pError) {
    if (!szUpdateDir || !pVersion || !pError) {
        KLOG_ERR("bad parameters");
        return -1;
    }
    // The package has a single file, VERSION directly in szUpdateDir.
    char szPath[512];
    (void)snprintf(szPath, sizeof(szPath), "%s/%s", szUpdateDir, "VERSION");

    struct stat st;
    // The file must exist, be a regular file, have the owner read bit and be non-empty before any
    // key is read; each of these cases gives the same error code.
    if (stat(szPath, &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & S_IRUSR) || st.st_size == 0) {
        KLOG_ERR("the file [%s]", szPath);
        *pError = UPDT_ERR_UPDATE_VERSION;
        return -1;
    }

    char szUnique[kUniqueSize];
    char szMajor[kMajorSize];
    char szMinor[kMinorSize];
    char szBuildPhase[kBuildPhaseSize];
    char szProductVersion[kProductVersionSize];
    char szBuildNumber[kBuildNumberSize];
    char szExtract[kSizeValueSize];
    char szPackage[kSizeValueSize];
    char szIndexDb[kSizeValueSize];
    char szHdPack[kSizeValueSize];

    // A missing unique has its own code, UPDT_ERR_UPDATE_UNIQUE, distinct from the version errors.
    if (!ReadValue(szPath, "unique", szUnique, sizeof(szUnique))) {
        *pError = UPDT_ERR_UPDATE_UNIQUE;
        return -1;
    }

    // Split in two so the optional product version is read between buildphase and buildnumber, the
    // same order as in ReadSystemVersion.
    const RequiredValue leading[] = {
        {"majorversion", szMajor, kMajorSize, "Fail to read new major version"},
        {"minorversion", szMinor, kMinorSize, "Fail to read new minor version"},
        {"buildphase", szBuildPhase, kBuildPhaseSize, "Fail to read new build phase"},
    };
    const RequiredValue trailing[] = {
        {"buildnumber", szBuildNumber, kBuildNumberSize, "Fail to read new build number"},
        {"extractsize", szExtract, kSizeValueSize, "Fail to get patch size"},
        {"packageextractsize", szPackage, kSizeValueSize, "Fail to get package size"},
        {"indexdbextractsize", szIndexDb, kSizeValueSize, "Fail to get indexdb size"},
        {"kelohdpackimgextractsize", szHdPack, kSizeValueSize, "Fail to get kelohdpack size"},
    };
    if (!ReadRequired(szPath, leading, std::size(leading), UPDT_ERR_UPDATE_VERSION, pError)) return -1;
    ReadProductVersion(szPath, szProductVersion, kProductVersionSize, "Fail to read new product version");
    if (!ReadRequired(szPath, trailing, std::size(trailing), UPDT_ERR_UPDATE_VERSION, pError)) return -1;

    KLIBIStrCopy(pVersion->unique, sizeof(pVersion->unique), szUnique);
    KLIBIStrCopy(pVersion->productversion, sizeof(pVersion->productversion), szProductVersion);
    pVersion->majorversion = ParseInt(szMajor);
    pVersion->minorversion = ParseInt(szMinor);
    pVersion->buildphase = ParseInt(szBuildPhase);
    pVersion->buildnumber = ParseInt(szBuildNumber);
    pVersion->versioncode = VersionCode(pVersion->majorversion, pVersion->minorversion);
    // strtoll clamps out-of-range text to the 64-bit limits, so a huge size arrives as INT64_MAX
    // rather than wrapping.
    pVersion->extractsize = ParseInt64(szExtract);
    pVersion->packageextractsize = ParseInt64(szPackage);
    pVersion->indexdbextractsize = ParseInt64(szIndexDb);
    pVersion->kelohdpackimgextractsize = ParseInt64(szHdPack);

    // Only buildnumber and versioncode are checked; the four sizes are accepted as parsed.
    if (pVersion->buildnumber == 0 || pVersion->versioncode <= 99) {
        KLOG_ERR("bad buildnumber or version of patch in [%s]: %s, %s, %s", szPath, szBuildNumber, szMajor, szMinor);
        *pError = UPDT_ERR_UPDATE_VERSION;
        return -1;
    }
    return 0;
}
