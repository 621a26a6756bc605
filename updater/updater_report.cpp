// The channels the update machinery and the web UI follow: the progress file,
// the message file and the update log.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "klibc.h"
#include "owners.h"
#include "updater_report.h"
#include "updater_settings.h"

namespace {

constexpr int kLockRetries = 20;
constexpr useconds_t kLockRetrySleepUs = 337;

// The channel files live in /tmp, where any user could have made them first: the UI
// trusts what they say, so the updater writes only files of its own, never through a
// link, and replaces another user's file with a fresh one.
constexpr int kChannelFileMode = 0644;

}  // namespace

int WriteLockedFile(const char *szPath, const char *szText, bool blWait) {
    UniqueFd fd(KLIBCFileOpenOwn(szPath, kChannelFileMode));
    if (!fd) return -1;

    for (int retry = 0;; ++retry) {
        if (flock(fd.get(), LOCK_EX | LOCK_NB) == 0) break;
        if (!blWait || retry == kLockRetries) return -2;
        (void)usleep(kLockRetrySleepUs);
    }
    // Never truncated: a record is replaced by one short write from the first byte.
    const bool blWritten = KLIBCFileWriteAll(fd.get(), szText, strlen(szText)) == 0;
    (void)flock(fd.get(), LOCK_UN);
    return blWritten ? 0 : -3;
}

void WriteProgress(char stage, int value) {
    if (value > 100) value = 100;
    char szRecord[32];
    (void)snprintf(szRecord, sizeof(szRecord), "%c:%d:      ", stage, value);
    (void)WriteLockedFile(UPDT_PROGRESS_FILE, szRecord, true);
}

void AppendUpdateLog(const char *szText) {
    if (!szText) return;

    char szTime[64] = "";
    time_t now = time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local)) (void)strftime(szTime, sizeof(szTime), "%Y/%m/%d %H:%M:%S", &local);

    const size_t cbLine = strlen(szText) + 24;
    MallocPtr<char> line(static_cast<char *>(malloc(cbLine)));
    if (!line) return;
    (void)snprintf(line.get(), cbLine, "%s\t%s", szTime, szText);
    (void)KLIBCErrorLogSet(UPDT_UPDATE_LOG, line.get());
}

int WriteUpdateMessage(const char *szText) {
    // The setter keeps the file's owner and mode: the file must be ours before it runs.
    const UniqueFd own(KLIBCFileOpenOwn(UPDT_MESSAGE_FILE, kChannelFileMode));
    if (!own || KLIBCFileSetKeyValue(UPDT_MESSAGE_FILE, UPDT_MESSAGE_KEY, szText, UPDT_MESSAGE_FORMAT) < 0) {
        KLOG_ERR("Failed to KLIBCFileSetKeyValue" KLIB_ERR_TRIPLE, KLIB_ERR_TRIPLE_ARGS);
        return -1;
    }
    return 0;
}

void ClearUpdateMessage() {
    struct stat st {};
    if (lstat(UPDT_MESSAGE_FILE, &st) != 0) return;  // no file: no reason to clear
    // As for the setter: another user's file is replaced by one of ours first.
    const UniqueFd own(KLIBCFileOpenOwn(UPDT_MESSAGE_FILE, kChannelFileMode));
    if (!own || KLIBCFileRemoveKey(UPDT_MESSAGE_FILE, UPDT_MESSAGE_KEY) < 0) {
        KLOG_ERR("Failed to remove %s from %s" KLIB_ERR_TRIPLE, UPDT_MESSAGE_KEY, UPDT_MESSAGE_FILE,
                 KLIB_ERR_TRIPLE_ARGS);
    }
}

int DecompressProgress(int64_t cbUnpacked, int64_t extractSizeKiB) {
    // A package that declares no size shows no progress rather than dividing by zero.
    if (extractSizeKiB <= 0 || cbUnpacked <= 0) return 0;
    const int32_t percent = static_cast<int32_t>(((cbUnpacked >> 10) * 100) / extractSizeKiB);
    return static_cast<int>(0.7 * percent);
}
