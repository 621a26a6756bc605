// The reporting channels: the progress file the UI polls, the message file with the
// user-facing reason for a refusal, and the update log that survives across runs.
#pragma once

#include <cstdint>

#define UPDT_PROGRESS_FILE "/tmp/update.progress"
#define UPDT_MESSAGE_FILE "/tmp/update.message"
#define UPDT_UPDATE_LOG "/var/log/keloupdate.log"
#define UPDT_MESSAGE_KEY "extramsg"
#define UPDT_MESSAGE_FORMAT "%s=\"%s\"\n"

// The UI polls the progress file: one record "%c:%d:      ", written in place.
void WriteProgress(char stage, int value);
// 0 written; -1 cannot open or create; -2 lock not obtained; -3 write failed.
int WriteLockedFile(const char *szPath, const char *szText, bool blWait);
void AppendUpdateLog(const char *szText);
// Sets "extramsg" in the message file; logs and returns -1 when that fails.
int WriteUpdateMessage(const char *szText);
// A new run starts without the last run's reason: the UI would show it for this one.
void ClearUpdateMessage();
// Progress value (0 to 70) while the system archive is unpacked.
int DecompressProgress(int64_t cbUnpacked, int64_t extractSizeKiB);
