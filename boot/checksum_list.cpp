// Verification of a directory against its checksum list "checksum.kelo".
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kelo_boot.h"
#include "klibc.h"
#include "owners.h"
#include "updater.h"

namespace {

constexpr size_t kNumberWidth = 15;
constexpr size_t kNameWidth = 255;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsSeparator(char c) { return IsBlank(c) || c == '\n' || c == '\0'; }

long long ToNumber(const std::string &text) { return strtoll(text.c_str(), nullptr, 10); }

// Reads one field of at most `width` characters. A field cut at its width goes on
// into the next one; otherwise it must be followed by blanks and a further
// character when `blMore` is set.
bool ReadField(const char *&p, size_t width, bool blMore, std::string &field) {
    size_t n = 0;
    while (n < width && !IsSeparator(p[n])) ++n;
    field.assign(p, n);
    p += n;
    if (field.empty()) return false;
    if (!blMore) return true;
    if (!IsSeparator(*p)) return true;  // cut at the width: the rest starts the next field
    if (!IsBlank(*p)) return false;
    while (IsBlank(*p)) ++p;
    return !IsSeparator(*p);
}

struct Entry {
    std::string checksum, size, name, position, sum;
};

bool ParseEntry(const char *szLine, Entry &entry) {
    const char *p = szLine;
    while (IsBlank(*p)) ++p;
    return ReadField(p, kNumberWidth, true, entry.checksum) && ReadField(p, kNumberWidth, true, entry.size) &&
           ReadField(p, kNameWidth, true, entry.name) && ReadField(p, kNumberWidth, true, entry.position) &&
           ReadField(p, kNumberWidth, false, entry.sum);
}

struct Totals {
    long long sizes = 0, positions = 0, sums = 0;
};

bool TrailerMatches(const char *szLine, const Totals &totals) {
    const char *p = szLine + 1;
    while (IsBlank(*p)) ++p;
    std::string keyword, a, b, c;
    if (!ReadField(p, kNumberWidth, true, keyword) || keyword != "Kelocksum") return false;
    if (!ReadField(p, kNumberWidth, true, a) || !ReadField(p, kNumberWidth, true, b) ||
        !ReadField(p, kNumberWidth, false, c)) {
        return false;
    }
    return ToNumber(a) == totals.sizes && ToNumber(b) == totals.positions && ToNumber(c) == totals.sums;
}

// Fills the temporary file with what the checksum program says of the path, or
// with the fixed text that stands for a kind of file it is not run for.
int WriteProgramOutput(const char *szPath, const struct stat &st) {
    // Created afresh at a fixed path in /tmp: whatever is there (a link included) is
    // removed, never written through.
    (void)unlink(KELO_CHECKSUM_TMP);
    UniqueFd fd(open(KELO_CHECKSUM_TMP, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) return KLIB_ERR_SYSTEM_CALL;
    char szFixed[64] = "";
    if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
        (void)snprintf(szFixed, sizeof(szFixed), "0 0\n");
    } else if (S_ISLNK(st.st_mode)) {
        (void)snprintf(szFixed, sizeof(szFixed), "0 %ld\n", static_cast<long>(st.st_size));
    } else {
        FILE *pPipe = KLIBCProcPopen("/usr/bin/cksum", "r", "-o", "3", szPath, nullptr);
        if (!pPipe) return KLIB_ERR_SYSTEM_CALL;
        char szLine[512];
        while (KLIBCProcFgets(szLine, sizeof(szLine), pPipe)) {
            const size_t cb = strlen(szLine);
            if (KLIBCProcWrite(fd.get(), szLine, cb) != static_cast<ssize_t>(cb)) {
                (void)KLIBCProcPclose(pPipe);
                return KLIB_ERR_WRITE_FAILED;
            }
        }
        return KLIBCProcPclose(pPipe) == 0 ? 0 : KLIB_ERR_SYSTEM_CALL;
    }
    const size_t cb = strlen(szFixed);
    return KLIBCProcWrite(fd.get(), szFixed, cb) == static_cast<ssize_t>(cb) ? 0 : KLIB_ERR_SYSTEM_CALL;
}

// The first two fields of the temporary file must be the entry's checksum and size.
int CompareProgramOutput(const Entry &entry) {
    UniqueFile file(fopen(KELO_CHECKSUM_TMP, "re"));
    if (!file) return KLIB_ERR_OPEN_FAILED;
    char szLine[512] = "";
    if (!fgets(szLine, sizeof(szLine), file.get())) return KELO_CKSUM_ERR_MISMATCH;
    const char *p = szLine;
    while (IsBlank(*p)) ++p;
    std::string checksum, size;
    if (!ReadField(p, kNumberWidth, true, checksum)) return KELO_CKSUM_ERR_MISMATCH;
    if (!ReadField(p, kNumberWidth, false, size)) return KELO_CKSUM_ERR_MISMATCH;
    return checksum == entry.checksum && size == entry.size ? 0 : KELO_CKSUM_ERR_MISMATCH;
}

int CheckEntry(const char *szDir, const Entry &entry, Totals &totals) {
    char szPath[256];
    (void)snprintf(szPath, sizeof(szPath), "%s/%s", szDir, entry.name.c_str());
    struct stat st {};
    if (lstat(szPath, &st) != 0) return KLIB_ERR_STAT_FAILED;
    if (const int result = WriteProgramOutput(szPath, st); result != 0) return result;
    totals.positions += ToNumber(entry.position);
    int64_t offset = ToNumber(entry.position), size = 0, sum = 0;
    if (const int result = FileSample(szPath, &offset, &size, &sum); result != 0) return result;
    if (sum != ToNumber(entry.sum) || size != ToNumber(entry.size)) return KELO_CKSUM_ERR_MISMATCH;
    totals.sums += sum;
    if (const int result = CompareProgramOutput(entry); result != 0) return result;
    totals.sizes += size;
    return 0;
}

}  // namespace

int KELOChecksumListCheck(const char *szDir, bool blStrict) {
    char szList[256];
    (void)snprintf(szList, sizeof(szList), "%s/%s", szDir, KELO_CHECKSUM_LIST);
    UniqueFile list(fopen(szList, "re"));
    if (!list) return KLIB_ERR_OPEN_FAILED;
    Totals totals;
    bool blSeen = false;
    char szLine[512];
    for (;;) {
        if (!fgets(szLine, sizeof(szLine), list.get())) return !blStrict && blSeen ? 0 : KELO_CKSUM_ERR_MISMATCH;
        if (szLine[0] == '\n' || szLine[0] == '\0') return KELO_CKSUM_ERR_MISMATCH;
        if (szLine[0] == '#') return TrailerMatches(szLine, totals) && blSeen ? 0 : KELO_CKSUM_ERR_MISMATCH;
        Entry entry;
        if (!ParseEntry(szLine, entry)) return KELO_CKSUM_ERR_MISMATCH;
        if (const int result = CheckEntry(szDir, entry, totals); result != 0) return result;
        blSeen = true;
        const int next = fgetc(list.get());
        if (next == EOF) return blStrict ? KELO_CKSUM_ERR_MISMATCH : 0;
        (void)ungetc(next, list.get());
    }
}

int KELOChecksumListVerify(const char *szDir) {
    if (!szDir || !*szDir) return KELO_CKSUM_ERR_NO_DIR;
    return KELOChecksumListCheck(szDir, false);
}
