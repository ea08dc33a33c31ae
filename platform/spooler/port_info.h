// Packing of Win32 records with their strings into one caller buffer: the records from the
// front, the strings from the back, as EnumPorts, GetPrinter and GetJob return them.
#pragma once

#include <cstring>
#include <string>

#include "win/types.h"

namespace spool {

class RecordPacker {
public:
    // With a null buffer the packer only measures.
    RecordPacker(LPBYTE buffer, size_t size) : base_(buffer), top_(size & ~(kAlign - 1)) {}

    // Room for a record; null when measuring or when it does not fit.
    void* record(size_t bytes) {
        size_t at = front_;
        front_ += align(bytes);
        return fits() ? base_ + at : nullptr;
    }
    template <typename Char>
    Char* string(const std::basic_string<Char>& text) {
        return static_cast<Char*>(blob(text.c_str(), (text.size() + 1) * sizeof(Char)));
    }
    void* blob(const void* data, size_t bytes) {
        back_ += align(bytes);
        if (!fits()) return nullptr;
        LPBYTE at = base_ + top_ - back_;
        std::memcpy(at, data, bytes);
        return at;
    }
    size_t needed() const { return front_ + back_; }
    bool fits() const { return base_ && front_ + back_ <= top_; }

private:
    static constexpr size_t kAlign = alignof(void*);
    static size_t align(size_t n) { return (n + kAlign - 1) & ~(kAlign - 1); }
    LPBYTE base_;
    size_t top_;
    size_t front_ = 0;
    size_t back_ = 0;
};

}  // namespace spool
