// What the builder takes as a package file: a regular file it can read without
// waiting, and for the updater a program the appliance can run.
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "owners.h"
#include "package.h"

namespace {

// Opens a regular file for reading without ever blocking (a FIFO or a device would).
int OpenRegular(const std::string &path, std::string *pFault) {
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd) {
        *pFault = std::string("cannot be read: ") + strerror(errno);
        return -1;
    }
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        *pFault = S_ISDIR(st.st_mode) ? "is a directory, not a file" : "is not a regular file";
        return -1;
    }
    return fd.release();
}

}  // namespace

bool IsX86_64Elf(const std::string &path) {
    std::string fault;
    const UniqueFd fd(OpenRegular(path, &fault));
    Elf64_Ehdr header{};
    if (!fd || read(fd.get(), &header, sizeof(header)) != static_cast<ssize_t>(sizeof(header))) return false;
    return memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 && header.e_ident[EI_CLASS] == ELFCLASS64 &&
           header.e_ident[EI_DATA] == ELFDATA2LSB && header.e_machine == EM_X86_64 &&
           (header.e_type == ET_EXEC || header.e_type == ET_DYN);
}

std::string InputFileFault(const std::string &name, const std::string &path) {
    std::string fault;
    const UniqueFd fd(OpenRegular(path, &fault));
    if (!fd) return fault;
    char byte;
    if (read(fd.get(), &byte, 1) < 0) return std::string("cannot be read: ") + strerror(errno);
    const bool blProgram = name == "updater" || name == "kelo-update-status" || name == "kelo-update-restore";
    if (blProgram && !IsX86_64Elf(path)) return "is not an x86-64 ELF executable (the appliance's)";
    return "";
}
