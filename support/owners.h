// Small RAII owners for descriptors, streams, directory handles, malloc'd memory,
// string lists, pipes to programs and json-c objects. Each has release() to hand
// ownership on.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <json-c/json.h>
#include <memory>
#include <unistd.h>

#include "klibc.h"

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd &&other) noexcept : fd_(other.release()) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept {
        reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closing never changes errno, so a caller can report the error that made it give up.
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            int saved = errno;
            (void)close(fd_);
            errno = saved;
        }
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

struct FileCloser {
    void operator()(FILE *p) const {
        int saved = errno;
        (void)fclose(p);
        errno = saved;
    }
};
using UniqueFile = std::unique_ptr<FILE, FileCloser>;

struct DirCloser {
    void operator()(DIR *p) const { (void)closedir(p); }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

struct FreeDeleter {
    void operator()(void *p) const { free(p); }
};
template <typename T>
using MallocPtr = std::unique_ptr<T, FreeDeleter>;

// Owns an SzList; addr() is what the growing operations take, as growth moves the block.
class SzListOwner {
public:
    explicit SzListOwner(SzList *p = nullptr) : p_(p) {}
    SzListOwner(const SzListOwner &) = delete;
    SzListOwner &operator=(const SzListOwner &) = delete;
    ~SzListOwner() { KLIBCSzListFree(p_); }

    SzList *get() const { return p_; }
    SzList **addr() { return &p_; }
    explicit operator bool() const { return p_ != nullptr; }
    SzList *release() {
        SzList *p = p_;
        p_ = nullptr;
        return p;
    }

private:
    SzList *p_;
};

// Owns a stream from KLIBCProcPopen: closing it also collects the program.
struct PipeCloser {
    void operator()(FILE *p) const {
        int saved = errno;
        (void)KLIBCProcPclose(p);
        errno = saved;
    }
};
using UniquePipe = std::unique_ptr<FILE, PipeCloser>;

// One reference of a json-c object, released when the owner goes.
struct JsonReleaser {
    void operator()(json_object *p) const { (void)json_object_put(p); }
};
using JsonOwner = std::unique_ptr<json_object, JsonReleaser>;
