#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
    // Opened as the setter opens it: never through a link, never blocking on a FIFO.
    UniqueFd fdTarget(open(szPath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fdTarget) return errno == ENOENT ? 0 : KLIB_FAIL(KLIB_ERR_OPEN_FAILED, -1);
    struct stat stTarget;
    if (fstat(fdTarget.get(), &stTarget) != 0) return KLIB_FAIL(KLIB_ERR_STAT_FAILED, -1);
    if (!S_ISREG(stTarget.st_mode)) return KLIB_FAIL(KLIB_ERR_OPEN_FAILED, -1);
    UniqueFile target(fdopen(fdTarget.get(), "r"));
    if (!target) return KLIB_FAIL(KLIB_ERR_OPEN_FAILED, -1);
    (void)fdTarget.release();

    KLIBITempFile temp;
    if (temp.Create(szPath) < 0) return -1;
    const int removed = CopyWithoutKey(target.get(), temp.stream(), szKey);
    if (removed <= 0) return removed;  // a file without the key stays as it is
    if (temp.Commit(stTarget, szPath) < 0) return -1;
    return 1;
}
