// The command line: the option grammar, read into the run settings and the entry's flags.
#pragma once

enum class HookPhase { kNone, kPre, kPost };

// Per-run flags held by the entry only.
struct EntryFlags {
    bool blSmallUpdate = false;
    bool blDecompress = false;
    bool blMigrationBackup = false;
    bool blAltCompletion = false;
    bool blDiskCheck = false;
    bool blRecoveryCheck = false;
    bool blFullVolume = false;
    char szRecoveryRoot[32] = "";
    HookPhase hook = HookPhase::kNone;
};

// What the options ask for. -h, -f and -b act as soon as they are read, so the
// options after them are never read.
enum class OptionOutcome { kRunMode, kHelp, kFactory, kBios, kInvalidOption, kInvalidHookPhase };

// Reads the options (the option string "hgxspv:ir:d:a:f:b:k:l:") into the run settings
// and *pFlags; *pLetter is the letter of an invalid option.
OptionOutcome ReadOptions(int argc, char **argv, EntryFlags *pFlags, char *pLetter);
