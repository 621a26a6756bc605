// kelo-updatepkg: builds update directories that the updater accepts, and checks them.
// This file reads the command line and reports; the work is in package_*.cpp.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string>

#include "owners.h"
#include "package.h"

namespace {

// Shown by --help and -h at the top level; the build and check texts below are shown by each
// command's own --help.
const char kUsage[] =
    "usage: kelo-updatepkg build OUT_DIR [options]   build an update package\n"
    "       kelo-updatepkg check [--json] DIR         say what the updater would refuse\n"
    "       kelo-updatepkg --help | --version\n"
    "Each command takes --help. Exit status: 0 done, 1 bad input, 2 bad usage, 130 interrupted.\n";

const char kBuildUsage[] =
    "usage: kelo-updatepkg build OUT_DIR [options]\n"
    "\n"
    "Builds an update package in OUT_DIR, which must not exist: VERSION with the four extract\n"
    "sizes computed from the contents, the archives packed (tar + xz, reproducibly), and\n"
    "checksum.kelo with a line per file and the totals. Nothing is left behind on failure.\n"
    "Options take their value as --option VALUE or --option=VALUE.\n"
    "\n"
    "version keys of the VERSION file (plain digits for N; no quotes, backslashes or control\n"
    "characters in TEXT; major version 2 or more, minor version 0 to 99):\n"
    "  --unique TEXT --productversion TEXT --majorversion N --minorversion N\n"
    "  --buildphase TEXT --buildnumber N\n"
    "package files (FILE is copied; an archive may be given as a directory, packed as tar + xz;\n"
    "a directory may hold no symbolic links; programs get mode 0755, the rest 0644):\n"
    "  --updater FILE (required, x86-64) --zImage FILE (required)     --rd.gz FILE (required)\n"
    "  --grub_cksum.kelo FILE (required) --vender FILE                --hda1.tgz FILE|DIR\n"
    "  --packages DIR                    --indexdb.txz FILE|DIR       --kelohdpack_img.txz FILE|DIR\n"
    "  --stage2 FILE  --grub.oldmodel FILE  --GRUB_VER FILE  --grub.conf FILE\n"
    "  --updater_manutil FILE  --uboot_do_upd.sh FILE  --sas_fw_upgrade_tool FILE\n"
    "  --texts DIR (required)            the web UI's texts, LANG/strings (enu/strings at least)\n"
    "  --kelo-update-status FILE         the status tool, for support engineers on the appliance\n"
    "  --kelo-update-restore FILE        the restore of the old boot images, for the same\n"
    "  (zImage, rd.gz and grub_cksum.kelo are optional with --noflashupdate)\n"
    "other options (each option at most once):\n"
    "  --noflashupdate                   leave the boot media alone\n"
    "  --seed N                          seed of the sampled checksum fields (default 0): the same\n"
    "                                    inputs and seed give a byte-identical package\n"
    "  --cksum-program PATH              the appliance's checksum program: PATH -o 3 NAME prints\n"
    "                                    \"CHECKSUM SIZE NAME\" (default: the POSIX CRC of cksum)\n";

const char kCheckUsage[] =
    "usage: kelo-updatepkg check [--json] [--cksum-program PATH] DIR\n"
    "\n"
    "Checks an update package as the appliance would see it: its VERSION, its updater and boot\n"
    "images, the web UI's texts, links, and every line of checksum.kelo. Exit status 0 when the\n"
    "appliance accepts it, 1 otherwise.\n"
    "  --json                 print {\"schema\", \"package\", \"accepted\", \"problems\"} as JSON;\n"
    "                         each problem has a stable \"code\", its \"file\", \"field\" and \"message\"\n"
    "  --cksum-program PATH   the appliance's checksum program, as for build\n";

// Exit statuses as the usage text states; 130 is the shell's 128 plus the number of SIGINT.
constexpr int kBadInput = 1;
constexpr int kBadUsage = 2;
constexpr int kInterrupted = 130;
constexpr int kJsonSchema = 1;

bool IsHelp(const std::string &arg) { return arg == "--help" || arg == "-h"; }

// With a problem, the problem and a hint go to stderr and the status is 2; without one the text is
// asked-for help, printed to stdout with status 0.
int Usage(const char *szText, const std::string &problem = "") {
    if (!problem.empty()) {
        (void)fprintf(stderr, "kelo-updatepkg: %s\n", problem.c_str());
        // Pointers are compared, so only the two command texts themselves select a command's hint;
        // kUsage gives the bare one.
        const char *szCommand = szText == kCheckUsage ? " check" : szText == kBuildUsage ? " build" : "";
        (void)fprintf(stderr, "Try 'kelo-updatepkg%s --help'.\n", szCommand);
        return kBadUsage;
    }
    (void)fputs(szText, stdout);
    return 0;
}

// Edit distance of two option names, letter case aside.
size_t Distance(const std::string &a, const std::string &b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        // diagonal carries the previous row's entry at j - 1, which the row has already
        // overwritten.
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t above = row[j];
            const bool same = tolower(static_cast<unsigned char>(a[i - 1])) == tolower(static_cast<unsigned char>(b[j - 1]));
            // Deleting, inserting or substituting, a substitution free when the letters match
            // regardless of case.
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// An option that takes no value, given one ("--noflashupdate=yes").
std::string FlagWithValue(const std::string &text) {
    // The name is the text before the first "=": --noflashupdate=yes suggests --noflashupdate.
    return "unknown option " + text + " (did you mean " + text.substr(0, text.find('=')) + "?)";
}

std::string UnknownOption(const std::string &option, const std::vector<std::string> &known) {
    std::string best;
    // Only distances 0 to 2 are suggested; with "<" the first name at the best distance is kept.
    // Example: --sed gets --seed, --xyz gets nothing.
    size_t bestDistance = 3;  // suggest only near misses
    for (const std::string &name : known) {
        const size_t distance = Distance(option, "--" + name);
        if (distance < bestDistance) best = name, bestDistance = distance;
    }
    return "unknown option " + option + (best.empty() ? "" : " (did you mean --" + best + "?)");
}

// The next option of a command line: "--name value" or "--name=value".
struct Option {
    std::string name;                  // without the dashes; empty for an operand
    std::optional<std::string> value;  // given after "="
    std::string text;                  // as given
};

Option NextOption(const std::string &arg) {
    // Anything not starting with "--", and a bare "--", is an operand with an empty name; callers
    // refuse operands that start with a dash, so "-x" and "--" end as bad usage.
    if (arg.rfind("--", 0) != 0 || arg == "--") return {"", std::nullopt, arg};
    const size_t equals = arg.find('=');
    if (equals == std::string::npos) return {arg.substr(2), std::nullopt, arg};
    // Split at the first "=": --seed=1=2 gives name seed and value 1=2; --seed= gives an empty
    // value that is still present, so no next argument is taken.
    return {arg.substr(2, equals - 2), arg.substr(equals + 1), arg};
}

// The checksum program by its absolute path: check runs it from the package's directory.
bool ParseProgram(const std::string &given, std::string *pProgram) {
    // realpath makes the path absolute and follows links, so it still names the same program from
    // another working directory; X_OK asks for execute permission.
    char szReal[PATH_MAX];
    if (!realpath(given.c_str(), szReal) || access(szReal, X_OK) != 0) return false;
    *pProgram = szReal;
    return true;
}

bool ParseSeed(const std::string &text, unsigned long long *pSeed) {
    // Digits only, since strtoull would also take leading blanks and a sign; errno then catches a
    // value above ULLONG_MAX.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
    errno = 0;
    *pSeed = strtoull(text.c_str(), nullptr, 10);
    return errno == 0;
}

std::vector<std::string> BuildOptionNames() {
    // Every name build accepts: the version keys, the package files, and the four others; help is
    // listed so that --help=x is met as a flag given a value.
    std::vector<std::string> names(std::begin(kVersionKeys), std::end(kVersionKeys));
    for (const std::string &name : PackageFileNames()) names.push_back(name);
    for (const char *name : {"noflashupdate", "seed", "cksum-program", "help"}) names.emplace_back(name);
    return names;
}

void ReportProblems(const std::vector<Problem> &problems) {
    for (const Problem &problem : problems) (void)fprintf(stderr, "kelo-updatepkg: %s\n", problem.message.c_str());
}

// Takes the value of a value option; returns false (bad usage) when there is none.
bool TakeValue(const Option &option, int argc, char **argv, int *pIndex, std::string *pValue) {
    // A value after "=" wins even when empty; otherwise the next argument is taken as it stands
    // and the index moves past it, so the loop does not read it again.
    if (option.value) {
        *pValue = *option.value;
        return true;
    }
    if (*pIndex + 1 >= argc) return false;
    *pValue = argv[++*pIndex];
    return true;
}

// Takes the value of a build option; returns what is wrong with it ("" when nothing).
std::string ApplyBuildValue(const std::string &name, const std::string &value, PackageInputs *pInputs) {
    // Names reaching here passed OptionFault and are not flags, so whatever is not seed,
    // cksum-program or a package file is a version key.
    const std::vector<std::string> files = PackageFileNames();
    if (name == "seed") return ParseSeed(value, &pInputs->seed) ? "" : "--seed takes a number, not " + value;
    if (name == "cksum-program") {
        return ParseProgram(value, &pInputs->cksumProgram) ? "" : "--cksum-program: not an executable: " + value;
    }
    (std::find(files.begin(), files.end(), name) != files.end() ? pInputs->files : pInputs->versionKeys)[name] = value;
    return "";
}

// What is wrong with an option as given ("" when nothing): unknown, given twice (a second
// value would silently replace the first), or a value for an option that takes none.
std::string OptionFault(const Option &option, const std::vector<std::string> &known,
                        const std::vector<std::string> &flags, std::set<std::string> *pGiven) {
    // Checked in order: unknown, repeated, then a value on a flag; the name is recorded as given
    // before the flag check.
    if (std::find(known.begin(), known.end(), option.name) == known.end()) {
        return UnknownOption("--" + option.name, known);
    }
    // insert returns false as second for a name already in the set.
    if (!pGiven->insert(option.name).second) return "--" + option.name + " is given twice";
    const bool flag = std::find(flags.begin(), flags.end(), option.name) != flags.end();
    return flag && option.value ? FlagWithValue(option.text) : "";
}

int BuildAndReport(PackageInputs &inputs, const std::string &outDir) {
    // Progress is shown only when stderr is a terminal, not when it goes to a file or pipe.
    inputs.showProgress = isatty(STDERR_FILENO) == 1;
    std::vector<Problem> problems;
    if (!BuildPackage(inputs, outDir, problems)) {
        ReportProblems(problems);
        const auto interrupted = [](const Problem &problem) { return problem.code == "interrupted"; };
        // One problem coded "interrupted" is enough for status 130; any other failure is bad
        // input.
        return std::any_of(problems.begin(), problems.end(), interrupted) ? kInterrupted : kBadInput;
    }
    printf("built %s\n", outDir.c_str());
    return 0;
}

int Build(int argc, char **argv) {
    PackageInputs inputs;
    std::string outDir;
    std::set<std::string> given;
    const std::vector<std::string> known = BuildOptionNames();
    // argv[1] is the command, so options start at 2. Help anywhere on the line ends the run with
    // status 0, even after other options.
    for (int i = 2; i < argc; ++i) {
        const Option option = NextOption(argv[i]);
        if (IsHelp(option.text)) return Usage(kBuildUsage);
        if (option.name.empty()) {
            // A second operand, or one starting with a dash, is refused; OUT_DIR may stand
            // anywhere among the options.
            if (!outDir.empty() || option.text.rfind('-', 0) == 0) return Usage(kBuildUsage, "unexpected " + option.text);
            outDir = option.text;
            continue;
        }
        // The flags list holds noflashupdate and help, the names that take no value.
        if (const std::string fault = OptionFault(option, known, {"noflashupdate", "help"}, &given); !fault.empty()) {
            return Usage(kBuildUsage, fault);
        }
        if (option.name == "noflashupdate") {
            inputs.noFlashUpdate = true;
            continue;
        }
        std::string value;
        // TakeValue may advance i past the value's argument.
        if (!TakeValue(option, argc, argv, &i, &value)) return Usage(kBuildUsage, "--" + option.name + " needs a value");
        if (const std::string fault = ApplyBuildValue(option.name, value, &inputs); !fault.empty()) {
            return Usage(kBuildUsage, fault);
        }
    }
    // Checked after the loop, since OUT_DIR may come last.
    if (outDir.empty()) return Usage(kBuildUsage, "build needs OUT_DIR");
    return BuildAndReport(inputs, outDir);
}

// "accepted" is true exactly when the problem list is empty, matching the exit status of check.
void PrintJson(const std::string &dir, const std::vector<Problem> &problems) {
    JsonOwner answer(json_object_new_object());
    json_object *pProblems = json_object_new_array();
    for (const Problem &problem : problems) {
        json_object *pProblem = json_object_new_object();
        json_object_object_add(pProblem, "code", json_object_new_string(problem.code.c_str()));
        json_object_object_add(pProblem, "file", json_object_new_string(problem.file.c_str()));
        json_object_object_add(pProblem, "field", json_object_new_string(problem.field.c_str()));
        json_object_object_add(pProblem, "message", json_object_new_string(problem.message.c_str()));
        json_object_array_add(pProblems, pProblem);
    }
    json_object_object_add(answer.get(), "schema", json_object_new_int(kJsonSchema));
    json_object_object_add(answer.get(), "package", json_object_new_string(dir.c_str()));
    json_object_object_add(answer.get(), "accepted", json_object_new_boolean(problems.empty()));
    json_object_object_add(answer.get(), "problems", pProblems);
    printf("%s\n", json_object_to_json_string_ext(answer.get(), JSON_C_TO_STRING_PRETTY | JSON_C_TO_STRING_NOSLASHESCAPE));
}

int CheckAndReport(const std::string &dir, const std::string &cksumProgram, bool blJson) {
    const std::vector<Problem> problems = CheckPackage(dir, cksumProgram);
    // In JSON mode the problems go only to stdout inside the answer; the exit status is the same
    // in both modes.
    if (blJson) {
        PrintJson(dir, problems);
    } else if (problems.empty()) {
        printf("%s: the updater accepts this package\n", dir.c_str());
    } else {
        ReportProblems(problems);
    }
    return problems.empty() ? 0 : kBadInput;
}

int Check(int argc, char **argv) {
    bool blJson = false;
    std::string dir, cksumProgram;
    std::set<std::string> given;
    for (int i = 2; i < argc; ++i) {
        const Option option = NextOption(argv[i]);
        if (IsHelp(option.text)) return Usage(kCheckUsage);
        if (option.name.empty()) {
            if (!dir.empty() || option.text.rfind('-', 0) == 0) return Usage(kCheckUsage, "unexpected " + option.text);
            dir = option.text;
            continue;
        }
        // check knows only three names, so a misspelt build option is matched against these and
        // may get no suggestion.
        const std::string fault = OptionFault(option, {"json", "cksum-program", "help"}, {"json", "help"}, &given);
        if (!fault.empty()) return Usage(kCheckUsage, fault);
        if (option.name == "json") {
            blJson = true;
            continue;
        }
        std::string value;
        // Only --cksum-program gets here: --json was taken above, and --help is caught by IsHelp
        // or, with a value, by OptionFault.
        if (!TakeValue(option, argc, argv, &i, &value)) return Usage(kCheckUsage, "--cksum-program needs a value");
        // Without the option cksumProgram stays empty when passed to CheckPackage.
        if (!ParseProgram(value, &cksumProgram)) return Usage(kCheckUsage, "--cksum-program: not an executable: " + value);
    }
    if (dir.empty()) return Usage(kCheckUsage, "check needs DIR");
    return CheckAndReport(dir, cksumProgram, blJson);
}

}  // namespace

int main(int argc, char **argv) {
    // Without a command the run is bad usage, status 2.
    if (argc < 2) return Usage(kUsage, "a command is needed");
    const std::string command = argv[1];
    // --help, -h and --version are recognized only as the command itself; after a command they
    // belong to it.
    if (IsHelp(command)) return Usage(kUsage);
    if (command == "--version") {
        // KOS_UPDATER_VERSION supplies the version string.
        printf("kelo-updatepkg %s\nLicense: Apache-2.0\n", KOS_UPDATER_VERSION);
        return 0;
    }
    if (command == "build") return Build(argc, argv);
    if (command == "check") return Check(argc, argv);
    return Usage(kUsage, "unknown command " + command);
}
