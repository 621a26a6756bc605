#include <sys/stat.h>

#include "file_internal.h"
#include "klibc.h"
#include "line_reader.h"

namespace {

// Copies the target to out without the key's lines; the count of lines left out.
int CopyWithoutKey(FILE *target, FILE *out, const char *szKey) {
    int removed = 0;
    LineReader reader(target);
    while (char *line = reader.Next()) {
        if (KLIBCFileLineKeyMatch(line, szKey)) {
            ++removed;
        } else if (fwrite(line, 1, reader.length(), out) != reader.length()) {
            return KLIB_FAIL(KLIB_ERR_WRITE_FAILED, -1);
        }
    }
    if (reader.failed()) return KLIB_FAIL(KLIB_ERR_WRITE_FAILED, -1);
    return removed;
}

}  // namespace

int KLIBCFileRemoveKey(const char *szPath, const char *szKey) {
    if (!szPath || !szKey) return KLIB_FAIL(KLIB_ERR_BAD_PARAMETER, -1);
    UniqueFile target;
    struct stat stTarget;
    const int opened = KLIBIOpenTarget(szPath, &target, &stTarget);
    if (opened != 0) return opened > 0 ? 0 : -1;

    KLIBITempFile temp;
    if (temp.Create(szPath) < 0) return -1;
    const int removed = CopyWithoutKey(target.get(), temp.stream(), szKey);
    if (removed <= 0) return removed;  // a file without the key stays as it is
    if (temp.Commit(stTarget, szPath) < 0) return -1;
    return 1;
}
