// Internals shared by the key-value file operations.
#pragma once

#include <cstdio>
#include <sys/stat.h>

#include "owners.h"

// Bounds of the key piece of a line: equals signs at the start are skipped,
// the piece runs to the next "=" or the end of the line.
void KLIBIKeyPiece(const char *szLine, const char **ppBegin, const char **ppEnd);

// Opens a key-value file that is to be replaced, for reading: never through a link, never
// blocking, a regular file only. 0 opened (*pTarget, *pStat set), 1 no such file, -1.
int KLIBIOpenTarget(const char *szPath, UniqueFile *pTarget, struct stat *pStat);

// A temporary file beside a target, which replaces the target by rename once
// it is complete. Until Commit() succeeds, the destructor removes it.
class KLIBITempFile {
public:
    KLIBITempFile() = default;
    KLIBITempFile(const KLIBITempFile &) = delete;
    KLIBITempFile &operator=(const KLIBITempFile &) = delete;
    ~KLIBITempFile();

    // Creates "<target>.XXXXXX" (owner-only) with a stream on it; -1 with 0x0900.
    int Create(const char *szTarget);
    FILE *stream() const { return stream_; }
    // Flushes, syncs, gives it the target's owner, group and mode bits, closes
    // it (0x0B00 on failure) and renames it over the target (0x2800).
    int Commit(const struct stat &stTarget, const char *szTarget);

private:
    char szPath_[4096] = {};
    FILE *stream_ = nullptr;
    bool blLive_ = false;
};
