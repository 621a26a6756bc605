// The volume table, volume paths and the appliance's partition lines.
#include "fuzz_support.h"
#include "storage.h"
#include "updater_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t cb) {
    const std::string text(reinterpret_cast<const char *>(pData), cb);
    VOL_PATH_INFO shape{};
    VOL_ROOT_INFO root{};
    (void)VolumePathParse(text.c_str(), &shape);
    (void)VolumePathParseRoot(text.c_str(), &root);
    unsigned long start = 0, id = 0;
    (void)RCPartitionLineParse(text.c_str(), &start, &id);

    const std::string path = ScratchPath("volumetab");
    WriteScratch(path, text);
    // Admits every location the filter knows, so rows of any location reach the list-building
    // code.
    int mask = VOL_LOC_INTERNAL | VOL_LOC_EUNIT | VOL_LOC_USB | VOL_LOC_ESATA;
    const VOLTAB_FILTER filter = {VolumeLocationFilter, &mask};
    VOLTAB_ENTRY *pRows = nullptr;
    if (VolumeTableEnumFile(path.c_str(), &pRows, &filter) == 0) {
        VOL_INFO *pList = nullptr;
        // The info list is built and sorted only when the table was read, and the sorted result is
        // what gets freed.
        if (VolumeInfoListFromTable(&pList, pRows, 0, 0) == 0) VolumeInfoListFree(VolumeInfoListSort(pList));
        // The table rows are freed after the info list, whether or not building it succeeded.
        VolumeTableFree(pRows);
    }
    return 0;
}
