// The option grammar and the run settings it fills.
#include <getopt.h>

#include <cstring>

#include "fuzz_support.h"
#include "klibc.h"
#include "updater_options.h"
#include "updater_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t cb) {
    std::vector<std::string> words = SplitInput(pData, cb, '\0', 64);
    // Puts a program name at argv[0], as getopt expects; the zero-separated words follow it.
    words.insert(words.begin(), "updater");
    std::vector<char *> argv;
    for (std::string &word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    // Resets the global settings and restores the volume and language defaults, so one input
    // cannot carry state into the next.
    memset(&g_settings, 0, sizeof(g_settings));
    KLIBIStrCopy(g_settings.szVolumePath, sizeof(g_settings.szVolumePath), "/volume1");
    KLIBIStrCopy(g_settings.szLangCode, sizeof(g_settings.szLangCode), "enu");
    // With glibc, setting optind to 0 makes getopt reinitialize fully, including its position
    // inside a grouped option word.
    optind = 0;  // a full reset of getopt between inputs
    // Keeps getopt from printing messages about unknown options.
    opterr = 0;
    EntryFlags flags;
    char letter = '?';
    (void)ReadOptions(static_cast<int>(argv.size() - 1), argv.data(), &flags, &letter);
    // Aborts when either string fills its whole buffer with no terminator, which the fuzzer
    // reports as a finding.
    if (strnlen(g_settings.szVolumePath, sizeof(g_settings.szVolumePath)) == sizeof(g_settings.szVolumePath)) abort();
    if (strnlen(g_settings.szLangCode, sizeof(g_settings.szLangCode)) == sizeof(g_settings.szLangCode)) abort();
    return 0;
}
