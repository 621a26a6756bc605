// Verification of a directory against its checksum list "checksum.kelo".
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kelo_boot.h"
#include "klibc.h"
#include "owners.h"

namespace {

long long ToNumber(const char *sz) { return strtoll(sz, nullptr, 10); }

// What the checksum program says of the path, or the fixed text that stands for a kind
// of file it is not run for: its first line into szFirst, and every line onto fdCopy
// when one is given.
int ProgramAnswer(const char *szPath, const struct stat &st, char *szFirst, size_t cbFirst, int fdCopy) {
    char szFixed[64] = "";
    if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
        (void)snprintf(szFixed, sizeof(szFixed), "0 0\n");
    } else if (S_ISLNK(st.st_mode)) {
        (void)snprintf(szFixed, sizeof(szFixed), "0 %ld\n", static_cast<long>(st.st_size));
    } else {
        FILE *pPipe = KLIBCProcPopen("/usr/bin/cksum", "re", "-o", "3", szPath, nullptr);
        if (!pPipe) return KLIB_ERR_SYSTEM_CALL;
        char szLine[512];
        bool blFirst = true;
        while (KLIBCProcFgets(szLine, sizeof(szLine), pPipe)) {
            if (blFirst) KLIBIStrCopy(szFirst, cbFirst, szLine);
            blFirst = false;
            const size_t cb = strlen(szLine);
            if (fdCopy >= 0 && KLIBCProcWrite(fdCopy, szLine, cb) != static_cast<ssize_t>(cb)) {
                (void)KLIBCProcPclose(pPipe);
                return KLIB_ERR_WRITE_FAILED;
            }
        }
        return KLIBCProcPclose(pPipe) == 0 ? 0 : KLIB_ERR_SYSTEM_CALL;
    }
    KLIBIStrCopy(szFirst, cbFirst, szFixed);
    const size_t cb = strlen(szFixed);
    return fdCopy < 0 || KLIBCProcWrite(fdCopy, szFixed, cb) == static_cast<ssize_t>(cb) ? 0 : KLIB_ERR_SYSTEM_CALL;
}

// Fills the temporary file with what the checksum program says of the path.
int WriteProgramOutput(const char *szPath, const struct stat &st) {
    // Created afresh at a fixed path in /tmp: whatever is there (a link included) is
    // removed, never written through.
    (void)unlink(KELO_CHECKSUM_TMP);
    UniqueFd fd(open(KELO_CHECKSUM_TMP, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) return KLIB_ERR_SYSTEM_CALL;
    char szFirst[512];
    return ProgramAnswer(szPath, st, szFirst, sizeof(szFirst), fd.get());
}

// The first two words of the program's answer must be the entry's checksum and size.
int CompareWords(const char *szLine, const KELOChecksumEntry &entry) {
    char szChecksum[16], szSize[16];
    if (!KELOChecksumProgramWords(szLine, szChecksum, szSize)) return KELO_CKSUM_ERR_MISMATCH;
    return strcmp(szChecksum, entry.szChecksum) == 0 && strcmp(szSize, entry.szSize) == 0 ? 0
                                                                                          : KELO_CKSUM_ERR_MISMATCH;
}

int CompareProgramOutput(const KELOChecksumEntry &entry) {
    UniqueFile file(fopen(KELO_CHECKSUM_TMP, "re"));
    if (!file) return KLIB_ERR_OPEN_FAILED;
    char szLine[512] = "";
    if (!fgets(szLine, sizeof(szLine), file.get())) return KELO_CKSUM_ERR_MISMATCH;
    return CompareWords(szLine, entry);
}

// With blQuiet the program's answer stays in memory instead of the temporary file.
int CheckEntry(const char *szDir, const KELOChecksumEntry &entry, bool blQuiet) {
    char szPath[256];
    const int cbPath = snprintf(szPath, sizeof(szPath), "%s/%s", szDir, entry.szName);
    struct stat st {};
    if (cbPath < 0 || static_cast<size_t>(cbPath) >= sizeof(szPath) || lstat(szPath, &st) != 0) {
        return KLIB_ERR_STAT_FAILED;
    }
    char szAnswer[512] = "";
    const int written = blQuiet ? ProgramAnswer(szPath, st, szAnswer, sizeof(szAnswer), -1)
                                : WriteProgramOutput(szPath, st);
    if (written != 0) return written;
    int64_t offset = ToNumber(entry.szPosition), size = 0, sum = 0;
    if (const int result = FileSample(szPath, &offset, &size, &sum); result != 0) return result;
    if (sum != ToNumber(entry.szSum) || size != ToNumber(entry.szSize)) return KELO_CKSUM_ERR_MISMATCH;
    return blQuiet ? CompareWords(szAnswer, entry) : CompareProgramOutput(entry);
}

bool SameTotals(const KELOChecksumTotals &a, const KELOChecksumTotals &b) {
    return a.sizes == b.sizes && a.positions == b.positions && a.sums == b.sums;
}

// The trailer line ends the list: it must follow at least one entry and give their totals.
int CheckTrailer(const char *szLine, const KELOChecksumTotals &totals, bool blSeen) {
    KELOChecksumTotals trailer;
    const bool blMatch = KELOChecksumTrailerParse(szLine, &trailer) && SameTotals(trailer, totals);
    return blMatch && blSeen ? 0 : KELO_CKSUM_ERR_MISMATCH;
}

int CheckList(const char *szDir, bool blStrict, bool blQuiet) {
    char szList[256];
    (void)snprintf(szList, sizeof(szList), "%s/%s", szDir, KELO_CHECKSUM_LIST);
    UniqueFile list(fopen(szList, "re"));
    if (!list) return KLIB_ERR_OPEN_FAILED;
    KELOChecksumTotals totals;
    bool blSeen = false;
    char szLine[512];
    for (;;) {
        if (!fgets(szLine, sizeof(szLine), list.get())) return !blStrict && blSeen ? 0 : KELO_CKSUM_ERR_MISMATCH;
        if (szLine[0] == '\n' || szLine[0] == '\0') return KELO_CKSUM_ERR_MISMATCH;
        if (szLine[0] == '#') return CheckTrailer(szLine, totals, blSeen);
        KELOChecksumEntry entry;
        if (!KELOChecksumLineParse(szLine, &entry)) return KELO_CKSUM_ERR_MISMATCH;
        if (const int result = CheckEntry(szDir, entry, blQuiet); result != 0) return result;
        KELOChecksumTotalsAdd(&totals, entry);
        blSeen = true;
        const int next = fgetc(list.get());
        if (next == EOF) return blStrict ? KELO_CKSUM_ERR_MISMATCH : 0;
        (void)ungetc(next, list.get());
    }
}

}  // namespace

int KELOChecksumListCheck(const char *szDir, bool blStrict) { return CheckList(szDir, blStrict, false); }

int KELOChecksumListVerify(const char *szDir) {
    if (!szDir || !*szDir) return KELO_CKSUM_ERR_NO_DIR;
    return KELOChecksumListCheck(szDir, false);
}

int KELOChecksumListVerifyQuiet(const char *szDir) {
    if (!szDir || !*szDir) return KELO_CKSUM_ERR_NO_DIR;
    return CheckList(szDir, false, true);
}

int KELOChecksumEntryVerify(const char *szDir, const KELOChecksumEntry &entry) {
    if (!szDir || !*szDir) return KELO_CKSUM_ERR_NO_DIR;
    return CheckEntry(szDir, entry, true);
}
