// Entry of the updater: run settings, options, run-mode dispatch.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include "klibc.h"
#include "updater_boot_images.h"
#include "updater_checks.h"
#include "updater_report.h"
#include "updater_run.h"
#include "updater_settings.h"
#include "updater_hook.h"



namespace {

constexpr const char *kOptions = "hgxspv:ir:d:a:f:b:k:l:";
constexpr const char *kInstallerMarker = "/initrd";
constexpr const char *kDisableNcqScript = "/usr/kelo/etc/rc.d/J30DisableNCQ.sh";
constexpr int kStatusChdirFailed = 3;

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

// ---- Banner ---------------------------------------------------------------------

constexpr char kBannerKey = 0x5A;

// A text kept in the binary in encoded form only; decoded as it is printed.
template <size_t N>
struct EncodedText {
    char bytes[N];
    constexpr EncodedText(const char (&text)[N]) : bytes() {
        for (size_t i = 0; i < N; ++i) bytes[i] = static_cast<char>(text[i] ^ kBannerKey);
    }
    void Print() const {
        for (size_t i = 0; i + 1 < N; ++i) (void)putchar(bytes[i] ^ kBannerKey);
    }
};

constexpr EncodedText kBannerHead("KOS Updater. Copyright (c) 2000-");
constexpr EncodedText kBannerTail(" KELO Systems, Inc. All rights reserved.");

void PrintBanner() {
    // The year is the last word of the build date ("Dec 13 2026").
    const char *szDate = __DATE__;
    const char *szYear = strrchr(szDate, ' ');
    kBannerHead.Print();
    (void)fputs(szYear ? szYear + 1 : szDate, stdout);
    kBannerTail.Print();
    (void)putchar('\n');
}

void PrintUsage() {
    static const char *const kUsage[] = {
        "updater [-h] [[-g][-v vol][-x]] [-d vol] [-a] [-k type]",
        " -g: for group update",
        " -v: specify an avaible volume for upgrade task.",
        " -x: decompress hda1.tgz to KeloUpgrade.tar, default to mv hda1.tgz to KeloUpgrade.tar.gz",
        " -d: specify an upd@ter path and check version of system on disk.",
        " -a: check the recover patch is available or not.",
        " -k: execute pre/post hook",
        " -f: update factory partition.",
        " -b: update bios.",
    };
    PrintBanner();
    for (const char *szLine : kUsage) (void)printf("%s\n", szLine);
    (void)fflush(stdout);
}

// ---- Modes --------------------------------------------------------------------------

// -f and -b take their directory from the third command-line word.
int EnterImmediateDirectory(int argc, char **argv) {
    const char *szDir = argc > 2 ? argv[2] : nullptr;
    if (!szDir) {
        errno = ENOENT;  // the directory was not given apart from the option
    } else if (chdir(szDir) == 0) {
        return 0;
    }
    KLOG_ERR("fail to chdir, errno = %d, %s", errno, strerror(errno));
    return -1;
}

int RunFactoryUpgrade(int argc, char **argv) {
    if (EnterImmediateDirectory(argc, argv) != 0) return kStatusChdirFailed;
    int blVerifyFailed = 0;  // only a group update reacts to it
    return UpdateFactoryPartition(&blVerifyFailed);
}

// The copy of the boot images kept on a root partition for a system migration.
int CheckRecoveryPatch(const char *szRoot) {
    char szPath[64];
    (void)snprintf(szPath, sizeof(szPath), "%s/.kelo/patch", szRoot);
    if (KELOBootVerifyPatch(szPath) == 0) return 0;
    KLOG_ERR("fail to verify recover patch at %s", szPath);
    return -1;
}

int RunBiosUpgrade(int argc, char **argv) {
    if (EnterImmediateDirectory(argc, argv) != 0) return kStatusChdirFailed;
    KLOG_ERR("Skip BIOS upgrade with this platform.");
    return 0;
}

void SetDefaults() {
    memset(&g_settings.szUpdaterPath, 0, sizeof(g_settings.szUpdaterPath));
    memset(&g_settings.szProgramPath, 0, sizeof(g_settings.szProgramPath));
    KLIBIStrCopy(g_settings.szVolumePath, sizeof(g_settings.szVolumePath), "/volume1");
    KLIBIStrCopy(g_settings.szLangCode, sizeof(g_settings.szLangCode), "enu");
    g_settings.blGroupUpdate = false;
    g_settings.blNetworkInstall = false;
}

int InvalidOption(char letter) {
    KLOG_ERR("updater: invalid option [%c]", letter);
    WriteProgress('A', -21);
    return -1;
}

// Reads the options into the settings and flags. Returns 1 to go on to the
// mode, or 0 with *pStatus set when an option ends the run.
int ReadOptions(int argc, char **argv, EntryFlags *pFlags, int *pStatus) {
    int option;
    while ((option = getopt(argc, argv, kOptions)) != -1) {
        switch (option) {
        case 'h':
            PrintUsage();
            *pStatus = 0;
            return 0;
        case 'g':
            g_settings.blGroupUpdate = true;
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
        case 'f':
            *pStatus = RunFactoryUpgrade(argc, argv);
            return 0;
        case 'b':
            *pStatus = RunBiosUpgrade(argc, argv);
            return 0;
        case 'k':
            if (strcmp(optarg, "pre") == 0) {
                pFlags->hook = HookPhase::kPre;
            } else if (strcmp(optarg, "post") == 0) {
                pFlags->hook = HookPhase::kPost;
            } else {
                KLOG_ERR("updater: invalid option for -k [pre/post]");
                WriteProgress('A', -21);
                *pStatus = -1;
                return 0;
            }
            break;
        case 'l':
            if (optarg[0] != '\0') KLIBIStrCopy(g_settings.szLangCode, sizeof(g_settings.szLangCode), optarg);
            break;
        default:
            *pStatus = InvalidOption(static_cast<char>(option));
            return 0;
        }
    }
    return 1;
}

void DisableNcqForInstaller() {
    if (access(kDisableNcqScript, F_OK) != 0) return;
    if (KLIBCProcExecl("/bin/sh", 0, kDisableNcqScript, nullptr) == 0) KLOG_ERR("Disable NCQ done");
}

int RunFullUpdateWith(const EntryFlags &flags, const char *szProgram) {
    FullRunOptions options{};
    options.szProgram = szProgram;
    options.blSmallUpdate = flags.blSmallUpdate;
    options.blDecompress = flags.blDecompress;
    options.blMigrationBackup = flags.blMigrationBackup;
    options.blAltCompletion = flags.blAltCompletion;
    return RunFullUpdate(options);
}

int Dispatch(const EntryFlags &flags, const char *szProgram) {
    struct stat st;
    if (stat(kInstallerMarker, &st) != 0 || !S_ISDIR(st.st_mode)) g_settings.blNetworkInstall = true;

    if (g_settings.blNetworkInstall) {
        DisableNcqForInstaller();
        if (flags.blDiskCheck) return CheckDiskVersion(g_settings.szVolumePath);
        if (flags.blRecoveryCheck) return CheckRecoveryPatch(flags.szRecoveryRoot);
        return RunFullUpdateWith(flags, szProgram);
    }
    if (flags.blDiskCheck) {
        KLOG_ERR("Bad parameters: is network install: %d", 0);
        return -1;
    }
    if (flags.blRecoveryCheck) return CheckRecoveryPatch(flags.szRecoveryRoot);
    if (flags.blFullVolume) return CheckPackageSizeFullVolume();
    if (flags.hook == HookPhase::kPre) return RunUpdaterHooks(1);
    if (flags.hook == HookPhase::kPost) return RunUpdaterHooks(0);
    return RunFullUpdateWith(flags, szProgram);
}

}  // namespace

int main(int argc, char **argv) {
    // The update machinery may start us with these ignored: an ignored SIGCHLD lets the
    // kernel reap our children, so a failed command would read as "no child", success.
    (void)signal(SIGCHLD, SIG_DFL);
    (void)signal(SIGPIPE, SIG_DFL);
    KLIBCFileLockRegisterForkHandler();
    g_settings.blSupportEmmcBoot = KLIBCConfSupportFlag("support_emmc_boot") == 1;
    KLOG_ERR("Start of the updater...");
    AppendUpdateLog("Start of the update...");
    SetDefaults();

    EntryFlags flags;
    int status = 0;
    if (!ReadOptions(argc, argv, &flags, &status)) return status;
    return Dispatch(flags, argv[0]);
}
