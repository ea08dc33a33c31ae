// The replay copy of a request body in the process owner's private temporary folder.
#include "httpcli/replay_copy.h"

#include <algorithm>
#include <atomic>
#include <string>

#include "httpcli/connection.h"
#include "win/windows.h"

namespace httpcli {
namespace {
std::atomic<unsigned> nextCopyNumber{0};
// Bytes per write. Larger writes make the file system take large blocks of fresh memory for
// its cache, which on a virtual machine whose idle memory went back to the host costs more
// than the copy itself (a 1 GiB body in 1 MiB writes took up to 2 s longer).
constexpr size_t kWritePiece = 64 * 1024;
}  // namespace

ReplayCopy::~ReplayCopy() {
    if (file_) CloseHandle(file_);
    if (!path_.empty()) DeleteFileA(path_.c_str());
}

bool ReplayCopy::choosePath() {
    char folder[MAX_PATH];
    DWORD length = GetTempPathA(sizeof folder, folder);
    if (length == 0 || length >= sizeof folder) return false;
    path_ = std::string(folder) + "Http_temp_" + std::to_string(GetCurrentProcessId()) + "_" +
            std::to_string(nextCopyNumber++) + ".txt";
    return true;
}

bool ReplayCopy::open() {
    if (file_) return true;
    if (path_.empty()) return false;
    // Made exclusively: a file of that name that someone else made is never written into.
    file_ = CreateFileA(path_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file_ == INVALID_HANDLE_VALUE) {
        file_ = nullptr;
        return false;
    }
    return true;
}

bool ReplayCopy::clear() {
    if (!file_) return true;
    // Bytes of the last request that are still on their way out keep their pages: the pages
    // leave the file, and the next request's bytes go into new ones.
    if (SetFilePointer(file_, 0, nullptr, FILE_BEGIN) != 0 || !SetEndOfFile(file_)) return false;
    size_ = 0;
    return true;
}

bool ReplayCopy::append(const char* data, size_t length) {
    if (length == 0) return true;
    if (!open()) return false;
    while (length > 0) {
        DWORD piece = static_cast<DWORD>(std::min<size_t>(length, kWritePiece));
        DWORD written = 0;
        // At the end of what is kept, wherever a read left the file pointer.
        OVERLAPPED at = overlappedAt(size_);
        bool whole = WriteFile(file_, data, piece, &written, &at) && written == piece;
        size_ += written;  // the size stays the file's, so later blocks are found where they are
        if (!whole) return false;
        data += piece;
        length -= piece;
    }
    return true;
}

bool ReplayCopy::readAt(uint64_t offset, char* buffer, size_t length) const {
    if (length == 0) return true;
    if (!file_ || offset + length > size_) return false;
    OVERLAPPED at = overlappedAt(offset);
    DWORD read = 0;
    return ReadFile(file_, buffer, static_cast<DWORD>(length), &read, &at) && read == length;
}

}  // namespace httpcli
