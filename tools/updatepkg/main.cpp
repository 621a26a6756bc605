// kelo-updatepkg: builds update directories that the updater accepts, and checks them.
#include <climits>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "owners.h"
#include "package.h"

namespace {

const char kUsage[] =
    "usage: kelo-updatepkg build OUT_DIR [options]   build an update package\n"
    "       kelo-updatepkg check [--json] DIR         say what the updater would refuse\n"
    "       kelo-updatepkg --help | --version\n"
    "Each command takes --help. Exit status: 0 done, 1 bad input, 2 bad usage.\n";

const char kBuildUsage[] =
    "usage: kelo-updatepkg build OUT_DIR [options]\n"
    "\n"
    "Builds an update package in OUT_DIR, which must not exist: VERSION with the four extract\n"
    "sizes computed from the contents, the archives packed (tar + xz, reproducibly), and\n"
    "checksum.kelo with a line per file and the totals. Nothing is left behind on failure.\n"
    "\n"
    "version keys of the VERSION file:\n"
    "  --unique TEXT --productversion TEXT --majorversion N --minorversion N\n"
    "  --buildphase TEXT --buildnumber N\n"
    "package files (FILE is copied; an archive may be given as a directory, packed as tar + xz):\n"
    "  --updater FILE (required)         --zImage FILE (required)     --rd.gz FILE (required)\n"
    "  --grub_cksum.kelo FILE (required) --vender FILE                --hda1.tgz FILE|DIR\n"
    "  --packages DIR                    --indexdb.txz FILE|DIR       --kelohdpack_img.txz FILE|DIR\n"
    "  --stage2 FILE  --grub.oldmodel FILE  --GRUB_VER FILE  --grub.conf FILE\n"
    "  --updater_manutil FILE  --uboot_do_upd.sh FILE  --sas_fw_upgrade_tool FILE  --texts DIR\n"
    "other options:\n"
    "  --noflashupdate                   leave the boot media alone\n"
    "  --seed N                          seed of the sampled checksum fields (default 0): the same\n"
    "                                    inputs and seed give a byte-identical package\n"
    "  --cksum-program PATH              the appliance's checksum program: PATH -o 3 NAME prints\n"
    "                                    \"CHECKSUM SIZE NAME\" (default: the POSIX CRC of cksum)\n";

const char kCheckUsage[] =
    "usage: kelo-updatepkg check [--json] [--cksum-program PATH] DIR\n"
    "\n"
    "Checks an update package as the updater would see it: its VERSION, its boot images and\n"
    "every line of checksum.kelo. Exit status 0 when the updater accepts it, 1 otherwise.\n"
    "  --json                 print {\"package\", \"accepted\", \"problems\"} as JSON on standard output\n"
    "  --cksum-program PATH   the appliance's checksum program, as for build\n";

constexpr int kBadInput = 1;
constexpr int kBadUsage = 2;

bool IsVersionKey(const std::string &name) {
    for (const char *key : kVersionKeys) {
        if (name == key) return true;
    }
    return false;
}

bool IsHelp(const char *sz) { return strcmp(sz, "--help") == 0 || strcmp(sz, "-h") == 0; }

int Usage(const char *szText, const char *szProblem = nullptr) {
    if (szProblem) fprintf(stderr, "kelo-updatepkg: %s\n", szProblem);
    fputs(szText, szProblem ? stderr : stdout);
    return szProblem ? kBadUsage : 0;
}

int Report(const std::vector<std::string> &problems, const std::string &what) {
    for (const std::string &problem : problems) fprintf(stderr, "kelo-updatepkg: %s\n", problem.c_str());
    if (problems.empty()) printf("%s\n", what.c_str());
    return problems.empty() ? 0 : kBadInput;
}

// The checksum program by its absolute path: check runs it from the package's directory.
bool ParseProgram(const char *sz, std::string *pProgram) {
    char szReal[PATH_MAX];
    if (!realpath(sz, szReal) || access(szReal, X_OK) != 0) return false;
    *pProgram = szReal;
    return true;
}

bool ParseSeed(const char *sz, unsigned long long *pSeed) {
    char *pEnd = nullptr;
    errno = 0;
    *pSeed = strtoull(sz, &pEnd, 10);
    return *sz != '\0' && *sz != '-' && *pEnd == '\0' && errno == 0;
}

int Build(int argc, char **argv) {
    if (argc < 3 || IsHelp(argv[2])) return Usage(kBuildUsage, argc < 3 ? "build needs OUT_DIR" : nullptr);
    PackageInputs inputs;
    const std::string outDir = argv[2];
    for (int i = 3; i < argc; ++i) {
        const std::string option = argv[i];
        if (IsHelp(argv[i])) return Usage(kBuildUsage);
        if (option == "--noflashupdate") {
            inputs.noFlashUpdate = true;
            continue;
        }
        if (option.rfind("--", 0) != 0 || i + 1 >= argc) {
            return Usage(kBuildUsage, ("bad option " + option).c_str());
        }
        const std::string name = option.substr(2);
        const char *szValue = argv[++i];
        if (name == "seed") {
            if (!ParseSeed(szValue, &inputs.seed)) return Usage(kBuildUsage, "--seed takes a number");
            continue;
        }
        if (name == "cksum-program") {
            if (!ParseProgram(szValue, &inputs.cksumProgram)) {
                return Usage(kBuildUsage, (std::string("--cksum-program: not an executable: ") + szValue).c_str());
            }
            continue;
        }
        (IsVersionKey(name) ? inputs.versionKeys : inputs.files)[name] = szValue;
    }
    std::vector<std::string> problems;
    BuildPackage(inputs, outDir, problems);
    return Report(problems, "built " + outDir);
}

void PrintJson(const std::string &dir, const std::vector<std::string> &problems) {
    JsonOwner answer(json_object_new_object());
    json_object *pProblems = json_object_new_array();
    for (const std::string &problem : problems) json_object_array_add(pProblems, json_object_new_string(problem.c_str()));
    json_object_object_add(answer.get(), "package", json_object_new_string(dir.c_str()));
    json_object_object_add(answer.get(), "accepted", json_object_new_boolean(problems.empty()));
    json_object_object_add(answer.get(), "problems", pProblems);
    printf("%s\n", json_object_to_json_string_ext(answer.get(), JSON_C_TO_STRING_PRETTY | JSON_C_TO_STRING_NOSLASHESCAPE));
}

int Check(int argc, char **argv) {
    bool blJson = false;
    const char *szDir = nullptr;
    std::string cksumProgram;
    for (int i = 2; i < argc; ++i) {
        if (IsHelp(argv[i])) return Usage(kCheckUsage);
        if (strcmp(argv[i], "--json") == 0) {
            blJson = true;
        } else if (strcmp(argv[i], "--cksum-program") == 0 && i + 1 < argc) {
            if (!ParseProgram(argv[++i], &cksumProgram)) {
                return Usage(kCheckUsage, (std::string("--cksum-program: not an executable: ") + argv[i]).c_str());
            }
        } else if (!szDir && argv[i][0] != '-') {
            szDir = argv[i];
        } else {
            return Usage(kCheckUsage, (std::string("bad argument ") + argv[i]).c_str());
        }
    }
    if (!szDir) return Usage(kCheckUsage, "check needs DIR");
    const std::vector<std::string> problems = CheckPackage(szDir, cksumProgram);
    if (!blJson) return Report(problems, std::string(szDir) + ": the updater accepts this package");
    PrintJson(szDir, problems);
    return problems.empty() ? 0 : kBadInput;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) return Usage(kUsage, "a command is needed");
    if (IsHelp(argv[1])) return Usage(kUsage);
    if (strcmp(argv[1], "--version") == 0) {
        printf("kelo-updatepkg %s\n", KOS_UPDATER_VERSION);
        return 0;
    }
    if (strcmp(argv[1], "build") == 0) return Build(argc, argv);
    if (strcmp(argv[1], "check") == 0) return Check(argc, argv);
    return Usage(kUsage, (std::string("unknown command ") + argv[1]).c_str());
}
