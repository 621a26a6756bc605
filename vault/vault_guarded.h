// Key material lives in libsodium's guarded memory, wiped when it is freed.
#pragma once

#include <cstddef>

#include <sodium.h>

class GuardedBytes {
public:
    explicit GuardedBytes(size_t cb) : cb_(cb) {
        if (sodium_init() >= 0) p_ = static_cast<unsigned char *>(sodium_malloc(cb));
    }
    GuardedBytes(const GuardedBytes &) = delete;
    GuardedBytes &operator=(const GuardedBytes &) = delete;
    ~GuardedBytes() { sodium_free(p_); }

    unsigned char *get() const { return p_; }
    size_t size() const { return cb_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    unsigned char *p_ = nullptr;
    size_t cb_;
};
