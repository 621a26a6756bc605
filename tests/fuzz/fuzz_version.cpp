// The version records of an update package and of an installed system.
#include <sys/stat.h>

#include "fuzz_support.h"
#include "updater_version.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t cb) {
    const auto parts = SplitInput(pData, cb, '\x01', 2);
    // The first part becomes the package's VERSION file in the scratch directory.
    WriteScratch(ScratchPath("VERSION"), parts[0]);
    UpdateVersion update{};
    int error = 0;
    (void)ReadUpdateVersion(ScratchDir().c_str(), &update, &error);

    // Static, so the directory is made only once per process; later inputs reuse it.
    static const bool blMade = mkdir(ScratchPath("etc.defaults").c_str(), 0755) == 0;
    (void)blMade;
    WriteScratch(ScratchPath("etc.defaults/VERSION"), parts[0]);
    // The last part is the system info file. With one part, both files get the same text.
    WriteScratch(ScratchPath("etc.defaults/keloinfo.conf"), parts.back());
    SystemVersion system{};
    (void)ReadSystemVersion(ScratchDir().c_str(), &system, &error);
    return 0;
}
