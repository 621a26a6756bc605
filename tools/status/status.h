// kelo-update-status: what state an appliance's update is in, and what would bring it back.
// Read-only: it mounts the boot partitions read-only in a mount namespace of its own,
// under the boot lock, and writes no file.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "mount_table.h"
#include "owners.h"

// One thing the tool looked at: its name, the state found, the evidence that decides it,
// and a stable code for scripts.
struct Finding {
    std::string name;
    std::string state;
    std::string evidence;
    std::string code;
};

// Which set the boot images are, as far as the lists tell.
inline constexpr const char *kSetOld = "old (the backup's)";
inline constexpr const char *kSetNew = "new (the update package's)";
inline constexpr const char *kSetMigration = "the migration copy's";
inline constexpr const char *kSetNotNew = "not the update package's";
inline constexpr const char *kSetUnknown = "cannot be told";

struct BootImages {
    bool blInspected = false;  // the partition could be mounted
    bool blBusy = false;       // mounted where this process cannot see it
    std::string seenThrough;   // the mount that was there already, "" when mounted afresh
    std::vector<std::string> images;
    int verify = -1;           // the checksum-list verifier's result (0: the set verifies)
    bool blPackageLines = false;  // the images match the package's lines for them
    std::string set;           // which set it is, when that can be told
};

// Everything the inspection found.
struct ApplianceState {
    std::string volume = "/volume1";
    bool blLockTaken = false;
    bool blUpdaterAlive = false;
    int semaphore = -1;
    std::string referenceCount;
    std::string lastProgress;                // the record as "R:0", "" when none was read
    std::string progressNote;                // why the progress file was not read
    std::vector<std::string> logTail;
    std::string release;
    std::string runningRelease;              // "6.2-7321", "" when unreadable
    std::string packageRelease;              // the update package's, "" when not known
    std::string model;
    BootImages boot2;
    bool blFactoryInspected = false;
    bool blFactoryBusy = false;
    std::string loaderVersion;
    int loaderVerify = -1;
    std::string loaderProblem;               // what keeps its lists from being read
    std::string archive;                     // the staged archive's name, "" when none
    std::string archiveCheck;                // "matches its list", or what is wrong
    std::vector<std::string> companions;
    std::vector<std::string> unstaged;       // the package's items still in the update directory
    bool blArchiveIsPackages = true;         // the staged archive's line is the package's line for it
    bool blStrayList = false;                // a list left without an archive (harmless)
    std::vector<std::string> inconsistencies;
    std::string backup = "absent";           // "absent", "complete" or "incomplete"
    int backupVerify = -1;
    std::string migration = "not inspected";  // the -a verification of the migration copy
    std::string vault = "absent";            // "absent", "current key", "legacy key only", ...
    long long vaultSize = -1;
};

// The verdict: one of a fixed set, the next step, and the exit status.
struct Verdict {
    std::string code;
    std::string text;
    std::string nextStep;
    int status;
};

// ---- Readers of what others may have written (status_parse.cpp, status_files.cpp) ----

// A progress record in its documented shape.
struct ProgressRecord {
    char letter = 0;
    int value = 0;
};
bool ParseProgressRecord(std::string_view text, ProgressRecord &record);

// One line of a checksum list; Key() is "CHECKSUM SIZE NAME".
struct ListEntry {
    std::string checksum, size, name, position, sum;
    std::string Key() const;
};
struct ChecksumList {
    std::vector<ListEntry> entries;
    std::string problem;  // empty when the list has its documented shape
};
// An entry whose name is a path (a "/" in it, or "." or "..") refuses the whole list.
ChecksumList ParseChecksumList(std::string_view text);
// "MAJOR.MINOR-BUILD" from a version file's keys.
bool ParseRelease(std::string_view text, std::string &release);
// A line of the update log: the local time, a tab, the text.
bool ParseLogLine(std::string_view line);

enum class GuardedRead { kRead, kAbsent, kRefused };
UniqueFd OpenDirectory(const std::string &path);
UniqueFd OpenDirectoryAt(int dirFd, const char *szName);
// A regular file of at most cbCap bytes (with blRootOnly, root's), opened without
// following a link or waiting.
GuardedRead ReadGuarded(int dirFd, const char *szName, size_t cbCap, bool blRootOnly, std::string &text);
// The whole lines of the last cbTail bytes of root's regular file.
GuardedRead ReadGuardedTail(const char *szPath, size_t cbTail, std::string &text);
ChecksumList ReadChecksumList(int dirFd);
// The verifier's result for the entries, checked in the directory; VerifyDirectory
// checks a directory against its own list (returned through pList).
int VerifyEntries(int dirFd, const std::vector<ListEntry> &entries);
int VerifyDirectory(int dirFd, ChecksumList *pList = nullptr);

// ---- Mounts (status_mounts.cpp) ----------------------------------------------------------

// A mount namespace of this process alone, its mounts private; then a tmpfs at szTop.
bool EnterPrivateNamespace(std::string &reason);
bool LayPrivateTop(const char *szTop, std::string &reason);
// A handle of the mount of the whole device that exists already (its path in point),
// if any; taken in the namespace where it is bind-mounted.
UniqueFd ExistingMountOf(const char *szDevice, std::string &point);

// A partition seen read-only at a directory of the private tmpfs: through its existing
// mount (existingFd), or mounted afresh when blMayMount; gone with the owner.
class ReadOnlyView {
public:
    ReadOnlyView(const char *szDevice, const std::string &point, const char *const *rgszTypes, int existingFd,
                 bool blMayMount);
    ~ReadOnlyView();
    ReadOnlyView(const ReadOnlyView &) = delete;
    ReadOnlyView &operator=(const ReadOnlyView &) = delete;
    explicit operator bool() const { return blMounted_; }
    const std::string &point() const { return point_; }
    bool busy() const { return blBusy_; }      // mounted where this process cannot see it
    bool reused() const { return blReused_; }  // seen through a mount that was there

private:
    std::string point_;
    bool blMounted_ = false;
    bool blBusy_ = false;
    bool blReused_ = false;
};

// Exit statuses.
constexpr int kStatusFine = 0;
constexpr int kStatusAttention = 1;
constexpr int kStatusUsage = 2;
constexpr int kStatusCannotInspect = 3;

// A result code of the verifier as it is shown ("0x3800").
std::string ResultCode(int result);

// Looks at the appliance; 0, or the exit status (with the reason) when it cannot be inspected.
int InspectAppliance(ApplianceState &state, std::string &reason);
Verdict Decide(const ApplianceState &state);
std::vector<Finding> Findings(const ApplianceState &state);
void PrintSummary(const std::vector<Finding> &findings, const Verdict &verdict);
void PrintJson(const std::vector<Finding> &findings, const Verdict &verdict);
