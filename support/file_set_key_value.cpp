#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "file_internal.h"
#include "klibc.h"
#include "line_reader.h"

namespace {

// A missing file gets its single line. O_EXCL: a link planted at the path is never followed.
int CreateWithLine(const char *szPath, const char *szKey, const char *szValue, const char *szFormat) {
    UniqueFd fd(open(szPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd) return KLIB_FAIL(KLIB_ERR_OPEN_FAILED, -1);
    UniqueFile file(fdopen(fd.get(), "w"));
    if (!file) return KLIB_FAIL(KLIB_ERR_OPEN_FAILED, -1);
    (void)fd.release();

    // A file that did not get its line whole is not left behind half written.
    if (fprintf(file.get(), szFormat, szKey, szValue) < 0 || fflush(file.get()) != 0 ||
        fsync(fileno(file.get())) != 0 || fclose(file.release()) != 0) {
        (void)unlink(szPath);
        return KLIB_FAIL(KLIB_ERR_WRITE_FAILED, -1);
    }
    return 1;
}

// A matching line without "=" is the key alone: its line end must not come
// before the new "=" and value.
void DropLineEnd(char *szLine) {
    size_t length = strlen(szLine);
    if (length > 0 && szLine[length - 1] == '\n') szLine[--length] = '\0';
    if (length > 0 && szLine[length - 1] == '\r') szLine[--length] = '\0';
}

// Copies the target to out with the key's first line carrying the new value (later
// lines with the key dropped), or the line appended when the key is not there.
int CopyWithValue(FILE *target, FILE *out, const char *szKey, const char *szValue, const char *szFormat) {
    bool blReplaced = false;
    bool blEndsWithLineFeed = true;  // an empty target needs no line feed before the new line
    LineReader reader(target);
    while (char *line = reader.Next()) {
        blEndsWithLineFeed = reader.length() > 0 && line[reader.length() - 1] == '\n';
        int written;
        if (!KLIBCFileLineKeyMatch(line, szKey)) {
            written = fwrite(line, 1, reader.length(), out) == reader.length() ? 0 : -1;
        } else if (blReplaced) {
            continue;  // later lines with the same key are dropped
        } else {
            DropLineEnd(line);
            written = fprintf(out, szFormat, line, szValue) < 0 ? -1 : 0;
            blReplaced = true;
        }
        if (written < 0) return KLIB_FAIL(KLIB_ERR_WRITE_FAILED, -1);
    }
    if (reader.failed()) return KLIB_FAIL(KLIB_ERR_WRITE_FAILED, -1);
    if (!blReplaced &&
        ((!blEndsWithLineFeed && fputc('\n', out) == EOF) || fprintf(out, szFormat, szKey, szValue) < 0)) {
        return KLIB_FAIL(KLIB_ERR_WRITE_FAILED, -1);
    }
    return 0;
}

}  // namespace

int KLIBCFileSetKeyValue(const char *szPath, const char *szKey, const char *szValue, const char *szLineFormat) {
    if (!szPath || !szKey || !szValue) return KLIB_FAIL(KLIB_ERR_BAD_PARAMETER, -1);
    const char *szFormat = szLineFormat ? szLineFormat : "%s=%s\n";

    UniqueFile target;
    struct stat stTarget;
    const int opened = KLIBIOpenTarget(szPath, &target, &stTarget);
    // Only a missing file is made anew; any other failure must not lose the file's other keys.
    if (opened == 1) return CreateWithLine(szPath, szKey, szValue, szFormat);
    if (opened < 0) return -1;

    KLIBITempFile temp;
    if (temp.Create(szPath) < 0) return -1;
    if (CopyWithValue(target.get(), temp.stream(), szKey, szValue, szFormat) < 0) return -1;
    if (temp.Commit(stTarget, szPath) < 0) return -1;
    return 1;
}
