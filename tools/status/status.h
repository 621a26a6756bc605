// kelo-update-status: what state an appliance's update is in, and what would bring it back.
// Read-only: it mounts the boot partitions read-only in a mount namespace of its own,
// under the boot lock, and writes no file.
#pragma once

#include <string>
#include <vector>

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
    std::vector<std::string> images;
    int verify = -1;           // the checksum-list verifier's result (0: the set verifies)
    std::string set;           // which set it is, when that can be told
};

// Everything the inspection found.
struct ApplianceState {
    std::string volume = "/volume1";
    bool blLockTaken = false;
    bool blUpdaterAlive = false;
    int semaphore = -1;
    std::string referenceCount;
    std::string lastProgress;
    std::vector<std::string> logTail;
    std::string release;
    std::string model;
    BootImages boot2;
    bool blFactoryInspected = false;
    std::string loaderVersion;
    int loaderVerify = -1;
    std::string archive;                     // the staged archive's name, "" when none
    std::string archiveCheck;                // "matches its list", or what is wrong
    std::vector<std::string> companions;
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

// Exit statuses.
constexpr int kStatusFine = 0;
constexpr int kStatusAttention = 1;
constexpr int kStatusUsage = 2;
constexpr int kStatusCannotInspect = 3;

// A result code of the verifier as it is shown ("0x3800").
std::string ResultCode(int result);

// Looks at the appliance; false (with the reason) when it cannot be inspected at all.
bool InspectAppliance(ApplianceState &state, std::string &reason);
Verdict Decide(const ApplianceState &state);
std::vector<Finding> Findings(const ApplianceState &state);
void PrintSummary(const std::vector<Finding> &findings, const Verdict &verdict);
void PrintJson(const std::vector<Finding> &findings, const Verdict &verdict);
