/*
 * Implements the temporary file that replaces a target by rename: Create makes it beside the
 * target, the caller writes through stream(), and Commit publishes it; the destructor deletes it
 * whenever Commit did not reach the rename.
 */
#include <cstdlib>
#include <fcntl.h>
#include <cstring>
#include <libgen.h>
#include <unistd.h>

#include "file_internal.h"
#include "klibc.h"

KLIBITempFile::~KLIBITempFile() {
    if (stream_) (void)fclose(stream_);
    if (blLive_) (void)unlink(szPath_);
}

int KLIBITempFile::Create(const char *szTarget) {
    int n = snprintf(szPath_, sizeof(szPath_), "%s.XXXXXX", szTarget);
    if (n < 0 || static_cast<size_t>(n) >= sizeof(szPath_)) return KLIB_FAIL(KLIB_ERR_OPEN_FAILED, -1);

    UniqueFd fd(mkostemp(szPath_, O_CLOEXEC));
    if (!fd) return KLIB_FAIL(KLIB_ERR_OPEN_FAILED, -1);
    // Marked live before fdopen, so the file is removed even when the stream cannot be made.
    blLive_ = true;
    stream_ = fdopen(fd.get(), "w");
    if (!stream_) return KLIB_FAIL(KLIB_ERR_OPEN_FAILED, -1);
    (void)fd.release();
    return 0;
}

int KLIBITempFile::Commit(const struct stat &stTarget, const char *szTarget) {
    const int fd = fileno(stream_);
    if (fflush(stream_) != 0 || fsync(fd) != 0 || fchown(fd, stTarget.st_uid, stTarget.st_gid) != 0 ||
        fchmod(fd, stTarget.st_mode & 07777) != 0) {
        return KLIB_FAIL(KLIB_ERR_WRITE_FAILED, -1);
    }
    FILE *closing = stream_;
    // Cleared before fclose so the destructor never closes the stream a second time.
    stream_ = nullptr;
    if (fclose(closing) != 0) return KLIB_FAIL(KLIB_ERR_WRITE_FAILED, -1);
    if (rename(szPath_, szTarget) != 0) return KLIB_FAIL(KLIB_ERR_RENAME_FAILED, -1);
    // Once renamed, the name belongs to the target and must not be unlinked.
    blLive_ = false;
    // The rename is on disk only once the directory is.
    char szDir[sizeof(szPath_)];
    // dirname may modify its argument, so it works on a copy.
    KLIBIStrCopy(szDir, sizeof(szDir), szTarget);
    UniqueFd dir(open(dirname(szDir), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir || fsync(dir.get()) != 0) return KLIB_FAIL(KLIB_ERR_WRITE_FAILED, -1);
    return 0;
}
