// The option grammar. Reading an option only records what it asks for; the entry acts.
#include <getopt.h>

#include <cstring>

#include "klibc.h"
#include "updater_options.h"
#include "updater_settings.h"

namespace {

// Parses the command line with getopt, storing paths in g_settings and mode switches in the
// caller's EntryFlags. It returns as soon as an option selects a separate mode (help, factory,
// BIOS) or is invalid, leaving later options unread. The options -v, -r and -d all write
// szVolumePath, and -g may overwrite it with "/tmp", so the last of them given wins. Letters
// followed by ':' take an argument.
constexpr const char *kOptions = "hgxspv:ir:d:a:f:b:k:l:";

}  // namespace

OptionOutcome ReadOptions(int argc, char **argv, EntryFlags *pFlags, char *pLetter) {
    int option;
    while ((option = getopt(argc, argv, kOptions)) != -1) {
        switch (option) {
        case 'h': return OptionOutcome::kHelp;
        case 'g':
            g_settings.blGroupUpdate = true;
            // blSupportEmmcBoot must already be set before parsing for -g to redirect the volume
            // path.
            if (g_settings.blSupportEmmcBoot) {
                KLIBIStrCopy(g_settings.szVolumePath, sizeof(g_settings.szVolumePath), "/tmp");
            }
            break;
        case 'x': pFlags->blDecompress = true; break;
        case 's': pFlags->blAltCompletion = true; break;
        case 'p':
            KLIBIStrCopy(g_settings.szProgramPath, sizeof(g_settings.szProgramPath), argv[0]);
            pFlags->blFullVolume = true;
            break;
        case 'v': KLIBIStrCopy(g_settings.szVolumePath, sizeof(g_settings.szVolumePath), optarg); break;
        case 'i': pFlags->blMigrationBackup = true; break;
        case 'r':
            KLIBIStrCopy(g_settings.szVolumePath, sizeof(g_settings.szVolumePath), optarg);
            pFlags->blSmallUpdate = true;
            break;
        case 'd':
            KLIBIStrCopy(g_settings.szVolumePath, sizeof(g_settings.szVolumePath), optarg);
            pFlags->blDiskCheck = true;
            break;
        case 'a':
            KLIBIStrCopy(pFlags->szRecoveryRoot, sizeof(pFlags->szRecoveryRoot), optarg);
            pFlags->blRecoveryCheck = true;
            break;
        // Parsing stops here, so any options after -f or -b are not read.
        case 'f': return OptionOutcome::kFactory;
        case 'b': return OptionOutcome::kBios;
        case 'k':
            // Only exactly "pre" or "post" is accepted; any other value ends parsing.
            if (strcmp(optarg, "pre") == 0) {
                pFlags->hook = HookPhase::kPre;
            } else if (strcmp(optarg, "post") == 0) {
                pFlags->hook = HookPhase::kPost;
            } else {
                return OptionOutcome::kInvalidHookPhase;
            }
            break;
        case 'l':
            // An empty argument leaves the existing language code in place.
            if (optarg[0] != '\0') KLIBIStrCopy(g_settings.szLangCode, sizeof(g_settings.szLangCode), optarg);
            break;
        // Without a leading ':' in kOptions, getopt returns '?' for both an unknown letter and a
        // missing argument, so '?' is what *pLetter receives.
        default:
            *pLetter = static_cast<char>(option);
            return OptionOutcome::kInvalidOption;
        }
    }
    // Reached only when every option was read without an early return.
    return OptionOutcome::kRunMode;
}

