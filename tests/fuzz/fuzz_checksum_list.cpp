// Checksum-list lines and trailers, and the check of a directory against its list.
#include "fuzz_support.h"
#include "kelo_boot.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t cb) {
    const std::string text(reinterpret_cast<const char *>(pData), cb);
    // Splitting on line feeds stops after 64 parts; the last part keeps any further line feeds.
    for (const std::string &line : SplitInput(pData, cb, '\n', 64)) {
        KELOChecksumEntry entry;
        KELOChecksumTotals totals;
        char szChecksum[16], szSize[16];
        // The totals are only added to when a line parses as an entry. The trailer parser then
        // reads into the same totals.
        if (KELOChecksumLineParse(line.c_str(), &entry)) KELOChecksumTotalsAdd(&totals, entry);
        (void)KELOChecksumTrailerParse(line.c_str(), &totals);
        (void)KELOChecksumProgramWords(line.c_str(), szChecksum, szSize);
        char szLine[300];
        (void)KELOChecksumLineFormat(szLine, sizeof(szLine), line.c_str(), totals.positions, totals.sums);
        (void)KELOChecksumTrailerFormat(szLine, sizeof(szLine), totals);
    }
    // The whole input becomes the list file. The file "a" with fixed content gives its entries
    // something real to match.
    WriteScratch(ScratchPath("checksum.kelo"), text);
    WriteScratch(ScratchPath("a"), "abcdef");
    (void)KELOChecksumListCheck(ScratchDir().c_str(), cb > 0 && (pData[0] & 1));
    return 0;
}
