// The replay copy of a request body in the process owner's private temporary folder.
#include "httpcli/replay_copy.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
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

// The copies a process of this user left behind when it was killed: each copy's name carries its
// process's id, and the copy of a process that is gone is nobody's. Once per process, before
// its first copy.
void removeLeftovers(const std::string& folder) {
    static std::once_flag once;
    std::call_once(once, [&] {
        const std::string prefix = "Http_temp_";
        DWORD self = GetCurrentProcessId();
        WIN32_FIND_DATAA found;
        HANDLE search = FindFirstFileA((folder + prefix + "*.txt").c_str(), &found);
        if (search == INVALID_HANDLE_VALUE) return;
        do {
            std::string name = found.cFileName;
            char* end = nullptr;
            unsigned long pid = std::strtoul(name.c_str() + prefix.size(), &end, 10);
            if (name.rfind(prefix, 0) != 0 || !end || *end != '_' || pid == 0 || pid == self ||
                (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
                continue;
            HANDLE process = OpenProcess(0, FALSE, static_cast<DWORD>(pid));
            if (process) {
                CloseHandle(process);  // its process still runs: its copy is in use
                continue;
            }
            DeleteFileA((folder + name).c_str());
        } while (FindNextFileA(search, &found));
        FindClose(search);
    });
}
}  // namespace

ReplayCopy::~ReplayCopy() {
    if (file_) CloseHandle(file_);
    if (!path_.empty()) DeleteFileA(path_.c_str());
}

bool ReplayCopy::choosePath() {
    char folder[MAX_PATH];
    DWORD length = GetTempPathA(sizeof folder, folder);
    if (length == 0 || length >= sizeof folder) return false;
    removeLeftovers(folder);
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
    size_ = ownSize_ = 0;
    external_ = false;
    pieces_.clear();
    if (!file_) return true;
    // Bytes of the last request that are still on their way out keep their pages: the pages
    // leave the file, and the next request's bytes go into new ones.
    return SetFilePointer(file_, 0, nullptr, FILE_BEGIN) == 0 && SetEndOfFile(file_);
}

bool ReplayCopy::append(const char* data, size_t length) {
    if (length == 0) return true;
    if (!open()) return false;
    uint64_t firstAt = size_, firstFileAt = ownSize_, kept = 0;
    bool whole = true;
    while (length > 0 && whole) {
        DWORD piece = static_cast<DWORD>(std::min<size_t>(length, kWritePiece));
        DWORD written = 0;
        // At the end of what is kept, wherever a read left the file pointer.
        OVERLAPPED at = overlappedAt(ownSize_);
        whole = WriteFile(file_, data, piece, &written, &at) && written == piece;
        // The sizes stay the file's, so later blocks are found where they are.
        ownSize_ += written;
        size_ += written;
        kept += written;
        data += piece;
        length -= piece;
    }
    if (kept > 0) pieces_.push_back({firstAt, kept, nullptr, firstFileAt});
    return whole;
}

void ReplayCopy::appendExternal(HANDLE file, uint64_t offset, uint64_t length) {
    if (length == 0) return;
    pieces_.push_back({size_, length, file, offset});
    size_ += length;
    external_ = true;
}

bool ReplayCopy::readAt(uint64_t offset, char* buffer, size_t length) const {
    if (length == 0) return true;
    if (offset + length > size_) return false;
    for (const Piece& piece : pieces_) {
        if (length == 0) break;
        if (offset >= piece.at + piece.length) continue;
        uint64_t within = offset - piece.at;
        size_t take = static_cast<size_t>(std::min<uint64_t>(length, piece.length - within));
        HANDLE from = piece.file ? piece.file : file_;
        if (!from) return false;
        OVERLAPPED at = overlappedAt(piece.fileAt + within);
        DWORD read = 0;
        if (!ReadFile(from, buffer, static_cast<DWORD>(take), &read, &at) || read != take)
            return false;
        buffer += take;
        offset += take;
        length -= take;
    }
    return length == 0;
}

}  // namespace httpcli
