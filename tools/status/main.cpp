// kelo-update-status: what state this appliance's update is in, and what would bring it
// back. This file reads the command line; the work is in status_*.cpp.
#include <cstdio>
#include <cstring>
#include <string>

#include "status.h"

namespace {

// Printed to stdout for --help or -h; the exit statuses listed here are the ones main returns.
const char kUsage[] =
    "usage: kelo-update-status [--json] [--volume PATH]\n"
    "\n"
    "Says what state this appliance's update is in and what would bring it back: the\n"
    "installed release, the boot images and which set they are, the boot loader, what is\n"
    "staged for the next boot, the backup, the migration copy, the boot lock, the vault and\n"
    "the last outcome, then a verdict and the next step. Read-only; run as root.\n"
    "  --json          one object per finding (name, state, evidence, code) and the verdict\n"
    "  --volume PATH   the staging volume (default /volume1)\n"
    "Exit status: 0 healthy, update staged or complete with a reboot pending, 1 needs attention,\n"
    "2 bad usage, 3 cannot inspect.\n";

// An empty problem means help was asked for, which exits 0. Otherwise a single line goes to stderr
// and the exit status is kStatusUsage (2).
int Usage(const std::string &problem) {
    if (problem.empty()) {
        (void)fputs(kUsage, stdout);
        return 0;
    }
    (void)fprintf(stderr, "kelo-update-status: %s\nTry 'kelo-update-status --help'.\n", problem.c_str());
    return kStatusUsage;
}

}  // namespace

int main(int argc, char **argv) {
    bool blJson = false;
    ApplianceState state;
    // Arguments are read in order and the first decisive one ends the loop, so "--bogus --help"
    // exits 2 while "--help --bogus" prints the help and exits 0.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") return Usage("");
        if (arg == "--version") {
            printf("kelo-update-status %s\nLicense: Apache-2.0\n", KOS_UPDATER_VERSION);
            return 0;
        }
        if (arg == "--json") {
            blJson = true;
        } else if (arg == "--volume") {
            if (i + 1 == argc) return Usage("--volume takes a path");
            // A later --volume replaces an earlier one.
            state.volume = argv[++i];
        } else if (arg.rfind("--volume=", 0) == 0) {
            state.volume = arg.substr(strlen("--volume="));
        } else {
            return Usage("unknown argument " + arg);
        }
    }
    // This is checked after the loop, so the default /volume1 passes, while "--volume=" or
    // "--volume data" exits 2.
    if (state.volume.empty() || state.volume[0] != '/') return Usage("--volume takes an absolute path");
    std::string reason;
    // A nonzero result is used as the exit status as it is, and nothing else is printed.
    if (const int status = InspectAppliance(state, reason); status != 0) {
        (void)fprintf(stderr, "kelo-update-status: cannot inspect: %s\n", reason.c_str());
        return status;
    }
    const Verdict verdict = Decide(state);
    const std::vector<Finding> findings = Findings(state);
    if (blJson) {
        PrintJson(findings, verdict);
    } else {
        PrintSummary(findings, verdict);
    }
    // Text mode and JSON mode exit with the same status, the one the verdict carries.
    return verdict.status;
}
