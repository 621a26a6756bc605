#include <unistd.h>

#include "klibc.h"
#include "owners.h"

int KLIBCErrorLogSet(const char *szPath, const char *szText) {
    if (!szPath || !szText) return KLIB_FAIL(KLIB_ERR_BAD_PARAMETER, -1);

    UniqueFile file(fopen(szPath, "a+e"));
    if (!file) return KLIB_FAIL(KLIB_ERR_OPEN_FAILED, -1);

    // The text is data, never a format: a per-cent sign in it is harmless.
    if (fputs(szText, file.get()) == EOF || fputc('\n', file.get()) == EOF) {
        return KLIB_FAIL(KLIB_ERR_WRITE_FAILED, -1);
    }
    // The update log must survive a power cut right after the update.
    (void)fflush(file.get());
    (void)fsync(fileno(file.get()));
    return 0;
}
