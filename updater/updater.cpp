// Entry of the updater: run settings, options, run-mode dispatch.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "klibc.h"
#include "updater_boot_images.h"
#include "updater_checks.h"
#include "updater_options.h"
#include "updater_report.h"
#include "updater_run.h"
#include "updater_settings.h"
#include "updater_hook.h"



namespace {

constexpr const char *kInstallerMarker = "/initrd";
constexpr const char *kDisableNcqScript = "/usr/kelo/etc/rc.d/J30DisableNCQ.sh";
constexpr int kStatusChdirFailed = 3;

// ---- Banner ---------------------------------------------------------------------

constexpr char kBannerKey = 0x5A;

// A text kept in the binary in encoded form only; decoded as it is printed.
template <size_t N>
struct EncodedText {
    char bytes[N];
    explicit constexpr EncodedText(const char (&text)[N]) : bytes() {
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

int InvalidHookPhase() {
    KLOG_ERR("updater: invalid option for -k [pre/post]");
    WriteProgress('A', -21);
    return -1;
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
        // The web UI's pre-check and the hooks ask for an answer, never for an update: in
        // the installer they have nothing to answer, and must not rewrite the boot media.
        if (flags.blFullVolume || flags.hook != HookPhase::kNone) {
            KLOG_ERR("Bad parameters: is network install: %d", 1);
            return -1;
        }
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
    char letter = '?';
    switch (ReadOptions(argc, argv, &flags, &letter)) {
    case OptionOutcome::kHelp: PrintUsage(); return 0;
    case OptionOutcome::kFactory: return RunFactoryUpgrade(argc, argv);
    case OptionOutcome::kBios: return RunBiosUpgrade(argc, argv);
    case OptionOutcome::kInvalidOption: return InvalidOption(letter);
    case OptionOutcome::kInvalidHookPhase: return InvalidHookPhase();
    case OptionOutcome::kRunMode: break;
    }
    return Dispatch(flags, argv[0]);
}
