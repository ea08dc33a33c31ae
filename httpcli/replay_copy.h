// The copy of a request's body kept for sending the request again (after an authentication
// challenge): a private file per request identifier, emptied when a new request starts. Large
// blocks are sent from it, so that keeping them costs no extra pass over the bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "win/types.h"

namespace httpcli {

class ReplayCopy {
public:
    ReplayCopy() = default;
    ~ReplayCopy();
    ReplayCopy(const ReplayCopy&) = delete;
    ReplayCopy& operator=(const ReplayCopy&) = delete;

    // Picks the file's name in the temporary folder; false when the folder cannot be read.
    bool choosePath();
    // Empties the copy for a new request.
    bool clear();
    // Appends body bytes (the file is made by the first write); false when they cannot be kept.
    bool append(const char* data, size_t length);
    // Reads `length` bytes kept at `offset`; false when they cannot be read.
    bool readAt(uint64_t offset, char* buffer, size_t length) const;
    // The bytes kept for this request, and the open file that holds them (null before the
    // first write).
    uint64_t size() const { return size_; }
    HANDLE file() const { return file_; }

private:
    bool open();

    std::string path_;
    HANDLE file_ = nullptr;
    uint64_t size_ = 0;
};

}  // namespace httpcli
