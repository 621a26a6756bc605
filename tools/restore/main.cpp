// kelo-update-restore: puts the old boot images back from the volume's backup after an
// interrupted update. This file reads the command line; the work is in restore_*.cpp.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "restore.h"

namespace {

const char kUsage[] =
    "usage: kelo-update-restore [--dry-run] [--json] [--volume PATH]\n"
    "\n"
    "Puts the old boot images back on /dev/keloboot2 from the backup an interrupted update\n"
    "left in VOLUME/kelob@ckup, exactly as the backup's checksum.kelo names them, removes\n"
    "the images the old set lacked and what the update staged for the next boot, and\n"
    "removes the backup once the old set verifies. Takes the boot lock as the updater does;\n"
    "refuses while an update runs, when the running release is the update package's or the\n"
    "boot images are the installed system's set (the migration copy's), and a backup that\n"
    "anyone but root could have written. Run as root.\n"
    "  --dry-run       check everything and say what it would do; change nothing\n"
    "  --json          one object: the result, the message and the steps\n"
    "  --volume PATH   the staging volume, a mounted directory (default /volume1)\n"
    "Exit status: 0 the old set is back and verifies (or, with --dry-run, would be),\n"
    "1 refused or failed (running it again completes once the cause is gone), 2 bad usage.\n";

int Usage(const std::string &problem) {
    if (problem.empty()) {
        (void)fputs(kUsage, stdout);
        return 0;
    }
    (void)fprintf(stderr, "kelo-update-restore: %s\nTry 'kelo-update-restore --help'.\n", problem.c_str());
    return kRestoreUsage;
}

void NoteStop(int signal) { g_stopSignal = signal; }

// SIGINT, SIGTERM and SIGHUP are noted, not obeyed at once: the restore stops at its next
// step (or, once it writes the partition, finishes), unmounts and releases the boot lock;
// then the signal ends the program. The programs it runs start with the default handling.
void NoteStopSignals() {
    struct sigaction action {};
    action.sa_handler = NoteStop;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) (void)sigaction(signal, &action, nullptr);
}

}  // namespace

int main(int argc, char **argv) {
    RestoreOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") return Usage("");
        if (arg == "--version") {
            printf("kelo-update-restore %s\nLicense: Apache-2.0\n", KOS_UPDATER_VERSION);
            return 0;
        }
        if (arg == "--json") {
            options.blJson = true;
        } else if (arg == "--dry-run") {
            options.blDryRun = true;
        } else if (arg == "--volume") {
            if (i + 1 >= argc) return Usage("--volume needs a path");
            options.volume = argv[++i];
        } else if (arg.rfind("--volume=", 0) == 0) {
            options.volume = arg.substr(strlen("--volume="));
        } else {
            return Usage("unknown argument " + arg);
        }
    }
    if (options.volume.empty() || options.volume[0] != '/') return Usage("--volume takes an absolute path");
    while (options.volume.size() > 1 && options.volume.back() == '/') options.volume.pop_back();
    NoteStopSignals();
    RestoreReport report;
    RunRestore(options, report);
    PrintReport(options, report);
    if (const int signal = g_stopSignal; signal != 0) {
        (void)::signal(signal, SIG_DFL);
        (void)raise(signal);
    }
    return report.status;
}
