// kelo-updatepkg: builds update directories that the updater accepts, and checks them.
#include <cstdio>
#include <cstring>
#include <string>

#include "package.h"

namespace {

const char kUsage[] =
    "usage: kelo-updatepkg build OUT_DIR [options]\n"
    "       kelo-updatepkg check DIR\n"
    "\n"
    "build options (version keys of the VERSION file; the four extract sizes are computed):\n"
    "  --unique TEXT --productversion TEXT --majorversion N --minorversion N\n"
    "  --buildphase TEXT --buildnumber N\n"
    "package files (FILE is copied; an archive may be given as a directory, packed as tar + xz):\n"
    "  --updater FILE (required)         --zImage FILE (required)     --rd.gz FILE (required)\n"
    "  --grub_cksum.kelo FILE (required) --vender FILE                --hda1.tgz FILE|DIR\n"
    "  --packages DIR                    --indexdb.txz FILE|DIR       --kelohdpack_img.txz FILE|DIR\n"
    "  --stage2 FILE  --grub.oldmodel FILE  --GRUB_VER FILE  --grub.conf FILE\n"
    "  --updater_manutil FILE  --uboot_do_upd.sh FILE  --sas_fw_upgrade_tool FILE  --texts DIR\n"
    "  --noflashupdate                   leave the boot media alone\n";

bool IsVersionKey(const std::string &name) {
    for (const char *key : kVersionKeys) {
        if (name == key) return true;
    }
    return false;
}

int Report(const std::vector<std::string> &problems, const char *what) {
    for (const std::string &problem : problems) fprintf(stderr, "kelo-updatepkg: %s\n", problem.c_str());
    if (problems.empty()) printf("%s\n", what);
    return problems.empty() ? 0 : 1;
}

int Build(int argc, char **argv) {
    PackageInputs inputs;
    const std::string outDir = argv[2];
    for (int i = 3; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--noflashupdate") {
            inputs.noFlashUpdate = true;
            continue;
        }
        if (option.rfind("--", 0) != 0 || i + 1 >= argc) {
            fprintf(stderr, "kelo-updatepkg: bad option %s\n%s", option.c_str(), kUsage);
            return 2;
        }
        const std::string name = option.substr(2);
        (IsVersionKey(name) ? inputs.versionKeys : inputs.files)[name] = argv[++i];
    }
    std::vector<std::string> problems;
    BuildPackage(inputs, outDir, problems);
    return Report(problems, ("built " + outDir).c_str());
}

}  // namespace

int main(int argc, char **argv) {
    if (argc >= 3 && strcmp(argv[1], "build") == 0) return Build(argc, argv);
    if (argc == 3 && strcmp(argv[1], "check") == 0) {
        return Report(CheckPackage(argv[2]), (std::string(argv[2]) + ": the updater accepts this package").c_str());
    }
    fputs(kUsage, stderr);
    return 2;
}
