#include "klibc.h"
#include "owners.h"

int KLIBCFileReadLines(const char *szPath, SzList **ppList) {
    if (!szPath || !ppList || !*ppList) return KLIB_FAIL(KLIB_ERR_BAD_PARAMETER, -1);
    UniqueFile file(fopen(szPath, "re"));
    if (!file) return KLIB_FAIL(KLIB_ERR_OPEN_FAILED, -1);

    // Pieces of at most 1023 bytes: a longer line becomes several items.
    char szPiece[1024];
    while (fgets(szPiece, sizeof(szPiece), file.get())) {
        if (KLIBCSzListPush(ppList, szPiece) < 0) return -1;
    }
    return feof(file.get()) ? 0 : -1;
}
