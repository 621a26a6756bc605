// Files read on an appliance where other users can write: /tmp, the volume, a package.
// Nothing is opened through a link or with a wait (a FIFO, a device), nothing larger
// than its cap is read, and a checksum list is verified entry by entry on descriptors of
// its own directory, so that no name in it reaches outside.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "kelo_boot.h"
#include "klibc.h"
#include "owners.h"
#include "status.h"

namespace {

constexpr size_t kListCap = size_t{64} * 1024;
constexpr int64_t kSampleBytes = 4;
// Fixed sums of the kinds of file that are never read, as the lists carry them.
constexpr int64_t kPipeSum = 1824, kCharDeviceSum = 1814, kBlockDeviceSum = 2552, kEmptyFileSum = 2767;

std::string ReadAll(int fd, size_t cb) {
    std::string text(cb, '\0');
    size_t done = 0;
    while (done < cb) {
        const ssize_t got = pread(fd, text.data() + done, cb - done, static_cast<off_t>(done));
        if (got <= 0) break;
        done += static_cast<size_t>(got);
    }
    text.resize(done);
    return text;
}

// The checksum program's first two words for an open regular file. It is given the
// descriptor's own path, so it reads the very file that was opened.
bool ProgramWords(int fd, std::string &checksum, std::string &size) {
    const UniqueFd inherited(fcntl(fd, F_DUPFD, 3));  // without close-on-exec: the program opens it
    if (!inherited) return false;
    const std::string path = "/proc/self/fd/" + std::to_string(inherited.get());
    FILE *pPipe = KLIBCProcPopen("/usr/bin/cksum", "re", "-o", "3", path.c_str(), nullptr);
    if (!pPipe) return false;
    char szLine[512] = "", szFirst[512] = "";
    bool blFirst = true;
    while (KLIBCProcFgets(szLine, sizeof(szLine), pPipe)) {
        if (blFirst) (void)snprintf(szFirst, sizeof(szFirst), "%s", szLine);
        blFirst = false;
    }
    char szChecksum[16], szSize[16];
    if (KLIBCProcPclose(pPipe) != 0 || !KELOChecksumProgramWords(szFirst, szChecksum, szSize)) return false;
    checksum = szChecksum;
    size = szSize;
    return true;
}

// The sample of a regular file at a stored position: its size and byte sum.
int SampleOpen(int fd, int64_t size, int64_t position, int64_t &sum) {
    if (size == 0) {
        sum = kEmptyFileSum;
        return 0;
    }
    int64_t offset = position - size;
    if (offset < 0) return KELO_CKSUM_ERR_OFFSET;
    if (offset + 3 >= size) offset = offset > 3 ? offset - kSampleBytes : (size < kSampleBytes ? 0 : size - kSampleBytes);
    unsigned char bytes[kSampleBytes];
    const ssize_t want = size < kSampleBytes ? size : kSampleBytes;
    if (pread(fd, bytes, static_cast<size_t>(want), offset) != want) return KLIB_ERR_READ_FAILED;
    sum = 0;
    for (ssize_t i = 0; i < want; ++i) sum += bytes[i];
    return 0;
}

long long Number(const std::string &text) { return strtoll(text.c_str(), nullptr, 10); }

int CheckEntry(int dirFd, const ListEntry &entry) {
    struct stat st {};
    if (fstatat(dirFd, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return KLIB_ERR_STAT_FAILED;
    std::string checksum = "0", size = "0";
    int64_t sampleSize = 0, sum = 0;
    if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
        sum = S_ISFIFO(st.st_mode) ? kPipeSum : S_ISCHR(st.st_mode) ? kCharDeviceSum : kBlockDeviceSum;
    } else if (S_ISLNK(st.st_mode)) {
        // A link is described by its own text's length and never followed.
        size = std::to_string(st.st_size);
        sampleSize = st.st_size;
        sum = Number(entry.position) - st.st_size;
        if (sum < 0) return KELO_CKSUM_ERR_OFFSET;
    } else {
        const UniqueFd file(openat(dirFd, entry.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat opened {};
        if (!file || fstat(file.get(), &opened) != 0 || opened.st_ino != st.st_ino || !S_ISREG(opened.st_mode)) {
            return KLIB_ERR_OPEN_FAILED;
        }
        if (!ProgramWords(file.get(), checksum, size)) return KLIB_ERR_SYSTEM_CALL;
        sampleSize = opened.st_size;
        if (const int result = SampleOpen(file.get(), opened.st_size, Number(entry.position), sum); result != 0) {
            return result;
        }
    }
    const bool blSame = sum == Number(entry.sum) && sampleSize == Number(entry.size) && checksum == entry.checksum &&
                        size == entry.size;
    return blSame ? 0 : KELO_CKSUM_ERR_MISMATCH;
}

}  // namespace

UniqueFd OpenDirectory(const std::string &path) {
    return UniqueFd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

UniqueFd OpenDirectoryAt(int dirFd, const char *szName) {
    return UniqueFd(openat(dirFd, szName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

GuardedRead ReadGuarded(int dirFd, const char *szName, size_t cbCap, bool blRootOnly, std::string &text) {
    text.clear();
    const UniqueFd fd(openat(dirFd, szName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return errno == ENOENT ? GuardedRead::kAbsent : GuardedRead::kRefused;
    struct stat st {};
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
        static_cast<size_t>(st.st_size) > cbCap || (blRootOnly && st.st_uid != 0)) {
        return GuardedRead::kRefused;
    }
    text = ReadAll(fd.get(), static_cast<size_t>(st.st_size));
    return GuardedRead::kRead;
}

GuardedRead ReadGuardedTail(const char *szPath, size_t cbTail, std::string &text) {
    text.clear();
    const UniqueFd fd(open(szPath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return errno == ENOENT ? GuardedRead::kAbsent : GuardedRead::kRefused;
    struct stat st {};
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0) return GuardedRead::kRefused;
    const off_t start = st.st_size > static_cast<off_t>(cbTail) ? st.st_size - static_cast<off_t>(cbTail) : 0;
    text.resize(static_cast<size_t>(st.st_size - start));
    const ssize_t got = pread(fd.get(), text.data(), text.size(), start);
    text.resize(got > 0 ? static_cast<size_t>(got) : 0);
    // A line cut by the start of the tail is not one of the log's lines.
    if (start > 0) text.erase(0, text.find('\n') == std::string::npos ? text.size() : text.find('\n') + 1);
    return GuardedRead::kRead;
}

ChecksumList ReadChecksumList(int dirFd) {
    std::string text;
    switch (ReadGuarded(dirFd, KELO_CHECKSUM_LIST, kListCap, false, text)) {
    case GuardedRead::kAbsent: return {{}, "absent"};
    case GuardedRead::kRefused: return {{}, "not a regular file of at most 64 KiB"};
    case GuardedRead::kRead: break;
    }
    return ParseChecksumList(text);
}

int VerifyEntries(int dirFd, const std::vector<ListEntry> &entries) {
    if (entries.empty()) return KELO_CKSUM_ERR_MISMATCH;
    for (const ListEntry &entry : entries) {
        if (const int result = CheckEntry(dirFd, entry); result != 0) return result;
    }
    return 0;
}

int VerifyDirectory(int dirFd, ChecksumList *pList) {
    ChecksumList list = ReadChecksumList(dirFd);
    const int result = !list.problem.empty() ? (list.problem == "absent" ? KLIB_ERR_OPEN_FAILED : KELO_CKSUM_ERR_MISMATCH)
                                             : VerifyEntries(dirFd, list.entries);
    if (pList) *pList = std::move(list);
    return result;
}
