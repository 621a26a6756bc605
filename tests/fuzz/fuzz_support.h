// Shared by the fuzz targets: one scratch directory per process and input splitting.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

inline const std::string &ScratchDir() {
    static const std::string dir = [] {
        // In memory: the setter syncs what it writes, which a disk would make slow.
        char szTemplate[] = "/dev/shm/updater-fuzz.XXXXXX";
        if (!mkdtemp(szTemplate)) abort();
        return std::string(szTemplate);
    }();
    static const bool blCleanup = atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(ScratchDir(), ignored);
    }) == 0;
    (void)blCleanup;
    return dir;
}

inline std::string ScratchPath(const char *szName) { return ScratchDir() + "/" + szName; }

inline void WriteScratch(const std::string &path, const std::string &data) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) abort();
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n <= 0) abort();
        done += static_cast<size_t>(n);
    }
    close(fd);
}

// The input cut at every separator byte into at most `limit` parts (the last takes the rest).
inline std::vector<std::string> SplitInput(const uint8_t *pData, size_t cb, char separator, size_t limit) {
    std::vector<std::string> parts(1);
    for (size_t i = 0; i < cb; ++i) {
        if (static_cast<char>(pData[i]) == separator && parts.size() < limit) {
            parts.emplace_back();
        } else {
            parts.back().push_back(static_cast<char>(pData[i]));
        }
    }
    return parts;
}
