// kelo-update-status's readers of what other users can write: the progress record, a
// checksum list, a version file and a line of the update log.
#include <cstdlib>
#include <string>

#include "fuzz_support.h"
#include "status.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t cb) {
    const auto parts = SplitInput(pData, cb, '\x01', 4);
    const std::string &progress = parts[0];
    const std::string list = parts.size() > 1 ? parts[1] : "";
    const std::string version = parts.size() > 2 ? parts[2] : "";
    const std::string logLine = parts.size() > 3 ? parts[3] : "";

    ProgressRecord record;
    if (ParseProgressRecord(progress, record) &&
        (std::string("APCRS").find(record.letter) == std::string::npos || record.value > 100 || record.value < -999)) {
        abort();
    }
    // No name a list gives may reach outside its directory.
    for (const ListEntry &entry : ParseChecksumList(list).entries) {
        if (entry.name.empty() || entry.name.find('/') != std::string::npos || entry.name == "." || entry.name == "..") {
            abort();
        }
    }
    std::string release;
    if (ParseRelease(version, release) && release.find_first_not_of("0123456789.-") != std::string::npos) abort();
    (void)ParseLogLine(logLine);
    return 0;
}
