/*
 * Rewrites a file with every occurrence of one string replaced by another, line by line, through a
 * temporary file that replaces the target only when at least one replacement was made. Returns the
 * count, 0 when nothing matched (target untouched), -1 on failure.
 */
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

#include "file_internal.h"
#include "klibc.h"
#include "line_reader.h"

namespace {

bool WriteAll(FILE *out, const char *p, size_t length) { return fwrite(p, 1, length, out) == length; }

}  // namespace

int KLIBCFileReplaceSubStr(const char *szPath, const char *szOld, const char *szNew) {
    // An empty search string is rejected; memmem would find it at the cursor every time.
    if (!szPath || !szOld || !szNew || *szOld == '\0') return KLIB_FAIL(KLIB_ERR_BAD_PARAMETER, -1);

    UniqueFile target(fopen(szPath, "re"));
    if (!target) return KLIB_FAIL(KLIB_ERR_OPEN_FAILED, -1);
    struct stat stTarget;
    if (fstat(fileno(target.get()), &stTarget) != 0) return KLIB_FAIL(KLIB_ERR_STAT_FAILED, -1);
    if (S_ISDIR(stTarget.st_mode)) return KLIB_FAIL(KLIB_ERR_OPEN_FAILED, -1);

    KLIBITempFile temp;
    if (temp.Create(szPath) < 0) return -1;
    FILE *out = temp.stream();

    const size_t cbOld = strlen(szOld);
    const size_t cbNew = strlen(szNew);
    int count = 0;
    LineReader reader(target.get());
    while (char *line = reader.Next()) {
        const char *end = line + reader.length();
        const char *cursor = line;
        // Search the line as read, so replaced text is never searched again.
        while (const char *hit = static_cast<const char *>(memmem(cursor, end - cursor, szOld, cbOld))) {
            if (!WriteAll(out, cursor, hit - cursor) || !WriteAll(out, szNew, cbNew)) {
                return KLIB_FAIL(KLIB_ERR_WRITE_FAILED, -1);
            }
            ++count;
            cursor = hit + cbOld;
        }
        if (!WriteAll(out, cursor, end - cursor)) return KLIB_FAIL(KLIB_ERR_WRITE_FAILED, -1);
    }
    // Returning here lets the temporary file's destructor delete it.
    if (count == 0) return KLIB_FAIL(KLIB_ERR_NOT_FOUND, 0);
    if (reader.failed()) return KLIB_FAIL(KLIB_ERR_READ_FAILED, -1);

    if (temp.Commit(stTarget, szPath) < 0) return -1;
    return count;
}
