// The copy of a request's body kept for sending the request again (after an authentication
// challenge): a private file per request identifier, emptied when a new request starts. Large
// blocks are sent from it, so that keeping them costs no extra pass over the bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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
    // Appends body bytes that stay in the caller's file (kept unchanged until the request ends):
    // only where they are is noted.
    void appendExternal(HANDLE file, uint64_t offset, uint64_t length);
    // Reads `length` bytes of the body from `offset`, wherever they are kept; false when they
    // cannot be read.
    bool readAt(uint64_t offset, char* buffer, size_t length) const;
    // The body's bytes so far; those in the copy's own file, and that file (null before the
    // first write).
    uint64_t size() const { return size_; }
    uint64_t ownSize() const { return ownSize_; }
    HANDLE file() const { return file_; }
    // Some of the body stays in a caller's file: the body's offsets are not the copy file's.
    bool hasExternal() const { return external_; }

private:
    bool open();
    // Where a stretch of the body is: the file and the offset in it.
    struct Piece {
        uint64_t at;  // the body's offset of its first byte
        uint64_t length;
        HANDLE file;  // null: the copy's own file
        uint64_t fileAt;
    };

    std::string path_;
    HANDLE file_ = nullptr;
    uint64_t size_ = 0;
    uint64_t ownSize_ = 0;
    bool external_ = false;
    std::vector<Piece> pieces_;
};

}  // namespace httpcli
