// The spooled IPP job's document: the port's spool file, and the blocks kept in the spooler's.
#include "plugins/ipp/ipp_spool.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

#include "win/windows.h"

namespace ipp {

namespace {

// What was kept in the spooler's file is copied into the port's in pieces of this size.
constexpr size_t kCopyPiece = 4u << 20;

}  // namespace

JobSpool::~JobSpool() {
    discard();
}

void JobSpool::discard() {
    if (file_) CloseHandle(file_);
    file_ = nullptr;
    if (!path_.empty()) DeleteFileA(path_.c_str());
    path_.clear();
    kept_ = Block{};
    taken_ = 0;
}

bool JobSpool::create() {
    char folder[MAX_PATH];
    DWORD length = GetTempPathA(sizeof folder, folder);
    if (length == 0 || length >= sizeof folder) return false;
    std::string base = folder;
    if (base.back() != '\\' && base.back() != '/') base += '\\';
    unsigned start = static_cast<unsigned>(std::time(nullptr) % 100000);
    for (unsigned n = 0; n < 100000; ++n) {
        char name[32];
        std::snprintf(name, sizeof name, "TMP%05u.IPP", (start + n) % 100000);
        std::string path = base + name;
        HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                                  nullptr, CREATE_NEW, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            file_ = file;
            path_ = path;
            return true;
        }
        if (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS)
            return false;
    }
    return false;
}

// A block is kept where the spooler's spool file has it when it follows the blocks kept there
// so far (the spooler hands over its file block after block): the document is then sent from
// there, and never written twice. Any other block first has what was kept copied into the
// port's file, and is written after it.
bool JobSpool::take(const Block& block) {
    bool portFileEmpty = taken_ == kept_.length;
    if (portFileEmpty && block.file &&
        (kept_.length == 0 || (block.file == kept_.file && block.at == kept_.at + kept_.length))) {
        if (kept_.length == 0) kept_.file = block.file, kept_.at = block.at;
        kept_.length += block.length;
        taken_ += block.length;
        return true;
    }
    if (kept_.length && !copyKept()) return false;
    if (!block.data) return false;
    DWORD put = 0;
    if (!WriteFile(file_, block.data, static_cast<DWORD>(block.length), &put, nullptr) ||
        put != block.length)
        return false;
    taken_ += block.length;
    return true;
}

bool JobSpool::copyKept() {
    std::vector<char> piece(kCopyPiece);
    for (uint64_t done = 0; done < kept_.length;) {
        DWORD want = static_cast<DWORD>(std::min<uint64_t>(piece.size(), kept_.length - done));
        OVERLAPPED at{};
        uint64_t offset = kept_.at + done;
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        DWORD got = 0, put = 0;
        if (!ReadFile(kept_.file, piece.data(), want, &got, &at) || got != want ||
            !WriteFile(file_, piece.data(), want, &put, nullptr) || put != want)
            return false;
        done += want;
    }
    kept_ = Block{};
    return true;
}

bool JobSpool::document(Block& whole) {
    if (kept_.file) {
        whole = kept_;
        return true;
    }
    LARGE_INTEGER size{};
    if (!file_ || !GetFileSizeEx(file_, &size) ||
        SetFilePointer(file_, 0, nullptr, FILE_BEGIN) != 0)
        return false;
    whole = Block{nullptr, static_cast<size_t>(size.QuadPart), file_, 0};
    return true;
}

}  // namespace ipp
