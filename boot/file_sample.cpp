// The byte sample that every checksum-list line carries: a few bytes at a random
// position, their sum, and fixed values for the kinds of file that are never read.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "kelo_boot.h"
#include "klibc.h"
#include "owners.h"

namespace {

// Fixed sums that stand for the kinds of file that are never read.
constexpr int64_t kBlockDeviceOffset = 117, kBlockDeviceSum = 2552;
constexpr int64_t kCharDeviceOffset = 130, kCharDeviceSum = 1814;
constexpr int64_t kPipeOffset = 51, kPipeSum = 1824;
constexpr int64_t kEmptyFileSum = 2767;
constexpr int64_t kSampleBytes = 4;

int64_t RandomBelow(int64_t limit) {
    const uint64_t value = (static_cast<uint64_t>(arc4random()) << 32) | arc4random();
    return static_cast<int64_t>(value % static_cast<uint64_t>(limit));
}

// The sample position of a file that is read: close enough to the start that the
// whole sample fits before its end.
int64_t FitSampleOffset(int64_t offset, int64_t size) {
    if (offset + 3 < size) return offset;
    if (offset > 3) return offset - kSampleBytes;
    return size < kSampleBytes ? 0 : size - kSampleBytes;
}

int SumSample(const char *szPath, int64_t offset, int64_t size, int64_t *pSum) {
    UniqueFd fd(open(szPath, O_RDONLY | O_CLOEXEC));
    if (!fd) return KLIB_ERR_OPEN_FAILED;
    if (lseek(fd.get(), offset, SEEK_SET) != offset) return KELO_CKSUM_ERR_SEEK;
    unsigned char bytes[kSampleBytes];
    const ssize_t want = size < kSampleBytes ? size : kSampleBytes;
    if (read(fd.get(), bytes, static_cast<size_t>(want)) != want) return KLIB_ERR_READ_FAILED;
    int64_t sum = 0;
    for (ssize_t i = 0; i < want; ++i) sum += bytes[i];
    *pSum = sum;
    return 0;
}

}  // namespace

int FileSample(const char *szPath, int64_t *pOffset, int64_t *pSize, int64_t *pSum) {
    struct stat st {};
    if (!szPath || !pOffset || !pSize || !pSum || lstat(szPath, &st) != 0) return KLIB_ERR_STAT_FAILED;

    const auto fixed = [&](int64_t offset, int64_t sum) {
        *pOffset = offset;
        *pSize = 0;
        *pSum = sum;
        return 0;
    };
    if (S_ISBLK(st.st_mode)) return fixed(kBlockDeviceOffset, kBlockDeviceSum);
    if (S_ISCHR(st.st_mode)) return fixed(kCharDeviceOffset, kCharDeviceSum);
    if (S_ISFIFO(st.st_mode)) return fixed(kPipeOffset, kPipeSum);
    const int64_t size = st.st_size;
    if (size == 0) return fixed(0, kEmptyFileSum);

    int64_t offset = *pOffset < 0 ? RandomBelow(size) : *pOffset - size;
    if (offset < 0) return KELO_CKSUM_ERR_OFFSET;
    if (S_ISLNK(st.st_mode)) {
        // A link is described by its own text's length and never followed.
        *pOffset = offset;
        *pSize = size;
        *pSum = offset;
        return 0;
    }
    offset = FitSampleOffset(offset, size);
    int64_t sum = 0;
    if (const int result = SumSample(szPath, offset, size, &sum); result != 0) return result;
    *pOffset = offset;
    *pSize = size;
    *pSum = sum;
    return 0;
}
