// The replay copy of a request body in the process owner's private temporary folder.
#include "httpcli/replay_copy.h"

#include <atomic>
#include <string>

#include "win/windows.h"

namespace httpcli {
namespace {
std::atomic<unsigned> nextCopyNumber{0};
}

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
    size_ = 0;
    atEnd_ = true;
    if (!file_) return true;
    return SetFilePointer(file_, 0, nullptr, FILE_BEGIN) == 0 && SetEndOfFile(file_);
}

bool ReplayCopy::append(const char* data, size_t length) {
    if (!writesEnabled || length == 0) return true;
    if (!open()) return false;
    if (!atEnd_) {
        LARGE_INTEGER end;
        end.QuadPart = static_cast<LONGLONG>(size_);
        if (!SetFilePointerEx(file_, end, nullptr, FILE_BEGIN)) return false;
        atEnd_ = true;
    }
    while (length > 0) {
        DWORD piece = static_cast<DWORD>(std::min<size_t>(length, 1u << 30));
        DWORD written = 0;
        if (!WriteFile(file_, data, piece, &written, nullptr) || written != piece) return false;
        data += piece;
        length -= piece;
        size_ += piece;
    }
    return true;
}

long long ReplayCopy::read(uint64_t offset, char* buffer, size_t length) {
    if (!file_) return -1;
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(offset);
    DWORD got = 0;
    atEnd_ = false;
    if (!SetFilePointerEx(file_, at, nullptr, FILE_BEGIN) ||
        !ReadFile(file_, buffer, static_cast<DWORD>(std::min<size_t>(length, 1u << 30)), &got,
                  nullptr))
        return -1;
    return got;
}

}  // namespace httpcli
