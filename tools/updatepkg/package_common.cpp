/*
 * Helpers that the package builder and checker share for checksum lines and extract sizes.
 * ChecksumProgramLine produces a cksum-style line, either computed in-process or taken from an
 * external program. MakeChecksumLine adds a sampled region picked by a seeded generator, so the
 * same seed gives the same list. ExtractSizes measures what the three xz archives and the packages
 * directory unpack to, in KiB, for comparison with the VERSION declarations.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "klibc.h"
#include "package.h"
#include "kelo_boot.h"
#include "owners.h"

namespace fs = std::filesystem;

namespace {

// The POSIX CRC of "cksum" and the size, of a regular file only (a FIFO or a device
// would never end).
bool PosixChecksumLine(const std::string &name, std::string &line) {
    KELOCksum sum;
    if (!KELOCksumFile(name.c_str(), &sum)) return false;
    // The line has the form "<crc> <length> <name>".
    line = std::to_string(KELOCksumFinish(sum)) + " " + std::to_string(sum.length) + " " + name;
    return true;
}

}  // namespace

bool IsGzip(const std::string &path) {
    unsigned char magic[2] = {};
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer.
    const UniqueFd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    // True only when two bytes are read and they are the gzip magic; a failed open gives false.
    return fd && read(fd.get(), magic, sizeof(magic)) == 2 && magic[0] == 0x1f && magic[1] == 0x8b;
}

bool ChecksumProgramLine(const std::string &name, const std::string &cksumProgram, std::string &line) {
    // An empty program name selects the in-process POSIX checksum.
    if (cksumProgram.empty()) return PosixChecksumLine(name, line);
    // The program runs from an argument vector, not through a shell, with "-o 3" before the file
    // name.
    const char *argv[] = {cksumProgram.c_str(), "-o", "3", name.c_str(), nullptr};
    FILE *pipe = KLIBCProcPopenArgv(cksumProgram.c_str(), "re", const_cast<char *const *>(argv));
    if (!pipe) return false;
    char szLine[512];
    std::string last;
    while (KLIBCProcFgets(szLine, sizeof(szLine), pipe)) last = szLine;
    // Only the last output line is kept; a non-zero close status or no output at all fails.
    if (KLIBCProcPclose(pipe) != 0 || last.empty()) return false;
    while (!last.empty() && (last.back() == '\n' || last.back() == '\r')) last.pop_back();
    line = last;
    return true;
}

namespace {

// splitmix64: a small generator whose sequence depends on the seed alone.
unsigned long long NextRandom(unsigned long long *pState) {
    // The state moves by a fixed step on every call, so the caller's seed decides every later
    // value.
    unsigned long long z = (*pState += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

}  // namespace

bool MakeChecksumLine(const std::string &name, const std::string &cksumProgram, unsigned long long *pRandom,
                      std::string &line, std::string &problem) {
    std::string programLine;
    if (!ChecksumProgramLine(name, cksumProgram, programLine)) {
        problem = "cannot checksum " + name;
        return false;
    }
    // A stored position is the offset plus the size, which FileSample turns back into the offset.
    struct stat st {};
    // An empty file, or one lstat cannot read, keeps offset -1 for FileSample.
    int64_t offset = -1, size = 0, sum = 0;
    if (lstat(name.c_str(), &st) == 0 && st.st_size > 0) {
        // The value given to FileSample is already in stored form. For example, a 1000-byte file
        // with random 123456 gives 123456 % 1000 + 1000 = 1456.
        offset = static_cast<int64_t>(NextRandom(pRandom) % static_cast<unsigned long long>(st.st_size)) + st.st_size;
    }
    // FileSample writes offset, size and sum back through the pointers; a non-zero result is shown
    // in hex in the problem.
    if (const int result = FileSample(name.c_str(), &offset, &size, &sum); result != 0) {
        char szCode[16];
        (void)snprintf(szCode, sizeof(szCode), "0x%04X", result);
        problem = "cannot sample " + name + " (" + szCode + ")";
        return false;
    }
    char szLine[768];
    // The program's line is followed by the stored position and the sample sum.
    KELOChecksumLineFormat(szLine, sizeof(szLine), programLine.c_str(), offset + size, sum);
    line = szLine;
    return true;
}

long long XzUncompressedSize(const std::string &path) {
    // Only the "totals" line of the machine-readable listing is used, and its fifth field holds
    // the uncompressed bytes.
    const char *argv[] = {"xz", "--robot", "--list", path.c_str(), nullptr};
    FILE *pipe = KLIBCProcPopenArgv("/usr/bin/xz", "r", const_cast<char *const *>(argv));
    if (!pipe) return -1;
    long long size = -1;
    char szLine[1024];
    while (KLIBCProcFgets(szLine, sizeof(szLine), pipe)) {
        // "totals <streams> <blocks> <compressed> <uncompressed> ..."
        std::istringstream fields(szLine);
        std::string kind;
        long long streams = 0, blocks = 0, compressed = 0, uncompressed = 0;
        if (fields >> kind >> streams >> blocks >> compressed >> uncompressed && kind == "totals") size = uncompressed;
    }
    // -1 when xz cannot start, exits non-zero, or prints no totals line.
    return KLIBCProcPclose(pipe) == 0 ? size : -1;
}

long long ContentKiB(const std::string &path) {
    constexpr long long kBlockKiB = 4;
    // Regular files count whole 4096-byte blocks, rounded up; directories count one block; links
    // and other kinds count none. A 5000-byte file is 2 blocks, 8 KiB.
    const auto blocks = [](const struct stat &st) -> long long {
        if (S_ISDIR(st.st_mode)) return 1;
        return S_ISREG(st.st_mode) ? (static_cast<long long>(st.st_size) + 4095) / 4096 : 0;
    };
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return -1;
    long long total = blocks(st);
    if (S_ISDIR(st.st_mode)) {
        std::error_code error;
        // Links are not followed, and an entry that fails lstat is skipped. Any iteration error
        // makes the whole result -1.
        for (auto it = fs::recursive_directory_iterator(path, error); !error && it != fs::end(it);
             it.increment(error)) {
            if (lstat(it->path().c_str(), &st) == 0) total += blocks(st);
        }
        if (error) return -1;
    }
    return total * kBlockKiB;
}

std::map<std::string, long long> ExtractSizes(const std::string &dir, std::vector<Problem> &problems) {
    std::map<std::string, long long> sizes;
    // An absent archive measures 0 KiB. One that is present but not a regular xz archive is
    // reported and also measures 0.
    const auto xzKiB = [&](const char *name, const char *key) {
        const std::string path = dir + "/" + name;
        long long kib = 0;
        if (fs::exists(fs::symlink_status(path))) {
            const long long bytes = fs::is_regular_file(fs::symlink_status(path)) ? XzUncompressedSize(path) : -1;
            if (bytes < 0) problems.push_back({"not-xz", name, "", std::string(name) + " is not an xz archive" +
                                                                   (IsGzip(path) ? " (it is gzip; the appliance unpacks xz)" : "")});
            // Bytes round up to whole KiB: 1025 bytes gives 2 KiB.
            kib = bytes < 0 ? 0 : (bytes + 1023) / 1024;
        }
        sizes[key] = kib;
    };
    xzKiB("hda1.tgz", "extractsize");
    xzKiB("indexdb.txz", "indexdbextractsize");
    xzKiB("kelohdpack_img.txz", "kelohdpackimgextractsize");
    const std::string packages = dir + "/packages";
    // A -1 from ContentKiB is stored unchanged, so it will differ from any declared size.
    sizes["packageextractsize"] = fs::exists(fs::symlink_status(packages)) ? ContentKiB(packages) : 0;
    return sizes;
}
