// Reads a stream one whole line at a time into one growing buffer, so a
// file is never held in memory and lines have no length limit.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <sys/types.h>

class LineReader {
public:
    explicit LineReader(FILE *stream) : stream_(stream) {}
    LineReader(const LineReader &) = delete;
    LineReader &operator=(const LineReader &) = delete;
    ~LineReader() { free(line_); }

    // The next line with its line feed (if it had one), or null at the end
    // of the file or when reading fails.
    char *Next() {
        length_ = getline(&line_, &capacity_, stream_);
        return length_ < 0 ? nullptr : line_;
    }
    size_t length() const { return length_ < 0 ? 0 : static_cast<size_t>(length_); }
    // After Next() gave null: true when reading stopped before the end of the file.
    bool failed() const { return feof(stream_) == 0; }

private:
    FILE *stream_;
    char *line_ = nullptr;
    size_t capacity_ = 0;
    ssize_t length_ = -1;
};
