// BER primitives of the SNMP manager: element headers, INTEGERs and OBJECT IDENTIFIERs written
// into and read from bounded byte buffers (no I/O, no allocation).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace snmpmgr::ber {

// Tag bytes (ASN.1 identifiers) of the types SNMPv1 carries; they are also the type codes of
// values everywhere in the manager.
inline constexpr uint8_t kBoolean = 0x01;
inline constexpr uint8_t kInteger = 0x02;
inline constexpr uint8_t kOctetString = 0x04;
inline constexpr uint8_t kNull = 0x05;
inline constexpr uint8_t kObjectIdentifier = 0x06;
inline constexpr uint8_t kSequence = 0x30;
inline constexpr uint8_t kIpAddress = 0x40;
inline constexpr uint8_t kCounter = 0x41;
inline constexpr uint8_t kGauge = 0x42;
inline constexpr uint8_t kTimeTicks = 0x43;
inline constexpr uint8_t kOpaque = 0x44;

// No element we write or accept is longer than this (two length bytes).
inline constexpr uint64_t kMaxLength = 65535;
// OBJECT IDENTIFIERs we write: at most this many content bytes and sub-identifiers.
inline constexpr uint64_t kMaxOidContent = 100;
inline constexpr size_t kMaxOidWriteCount = 255;
// A received sub-identifier above this makes the OID (and its message) invalid. Agents number
// rows far above 16 bits (a Linux host's devices are 196608 and up), so every 32-bit value goes.
inline constexpr uint32_t kMaxSubIdentifier = UINT32_MAX;

// Appends to a caller's buffer of fixed capacity. A write that does not fit, or a length that
// cannot be written, marks the writer failed; later writes then do nothing.
class Writer {
public:
    Writer(uint8_t* data, uint64_t capacity) : data_(data), capacity_(capacity) {}

    bool ok() const { return ok_; }
    uint64_t size() const { return size_; }
    const uint8_t* data() const { return data_; }

    void byte(uint8_t value) {
        if (!ok_ || size_ >= capacity_) {
            ok_ = false;
            return;
        }
        data_[size_++] = value;
    }
    void bytes(const uint8_t* source, uint64_t count) {
        if (!ok_ || count > capacity_ - size_) {
            ok_ = false;
            return;
        }
        if (count) std::memcpy(data_ + size_, source, count);
        size_ += count;
    }
    // Tag and length field; lengths above kMaxLength fail.
    void header(uint8_t tag, uint64_t length);
    // Back to an earlier size, forgetting a failure after it.
    void rewind(uint64_t size);
    void fail() { ok_ = false; }

private:
    uint8_t* data_;
    uint64_t capacity_;
    uint64_t size_ = 0;
    bool ok_ = true;
};

// Bytes of the length field for a content length (1 to 3; lengths above kMaxLength count 3).
uint64_t lengthFieldSize(uint64_t length);
// A whole element of one tag byte: header and content.
inline uint64_t elementSize(uint64_t contentLength) {
    return 1 + lengthFieldSize(contentLength) + contentLength;
}

// INTEGER-like values (kInteger signed, kCounter, kGauge and kTimeTicks unsigned) in their
// shortest form: an unsigned value whose shortest form has the top bit set gets a 0x00 first.
uint64_t integerContentSize(uint8_t tag, uint32_t bits);
void writeInteger(Writer& out, uint8_t tag, uint32_t bits);

// Content bytes of an OBJECT IDENTIFIER, 0 when we do not write it: fewer than 2 or more than
// kMaxOidWriteCount sub-identifiers, a first arc above 2, a second arc above 39 under arcs 0 and
// 1, or more than kMaxOidContent bytes.
uint64_t oidContentSize(const uint32_t* subIds, size_t count);
// The whole element (tag 0x06); false (and the writer failed) when it cannot be written.
bool writeOid(Writer& out, const uint32_t* subIds, size_t count);
// The same with the content size already known: `contentSize` is what oidContentSize gave for
// these sub-identifiers (0 fails, as there).
bool writeOid(Writer& out, const uint32_t* subIds, size_t count, uint64_t contentSize);

// Reads elements from a bounded piece of a message; every element must fit in what remains.
class Reader {
public:
    Reader() = default;
    Reader(const uint8_t* data, uint64_t size) : data_(data), size_(size) {}

    const uint8_t* data() const { return data_; }
    uint64_t size() const { return size_; }
    bool atEnd() const { return size_ == 0; }

    // The next element: its tag and its content. Refused: a universal tag numbered 0, any
    // multi-byte tag, the indefinite length, more than 4 length bytes, a length above
    // kMaxLength or past the end of this piece.
    bool next(uint8_t& tag, Reader& content);
    // The next element, which must carry `tag`.
    bool expect(uint8_t tag, Reader& content);

private:
    const uint8_t* data_ = nullptr;
    uint64_t size_ = 0;
};

// INTEGER-like content into 32 bits: sign-extended for kInteger, zero-extended for the unsigned
// types. Empty content is refused; content longer than 4 bytes only when the bytes before the
// last 4 carry no value (sign or zero extension), so no value is ever cut.
bool readInteger(const Reader& content, uint8_t tag, uint32_t& bits);

// OBJECT IDENTIFIER content into at most `capacity` sub-identifiers, the first encoded value
// split into two arcs (below 40 arc 0, below 80 arc 1, else arc 2). Refused: empty content, a
// sub-identifier cut off at the end, one above kMaxSubIdentifier, more than `capacity`.
bool readOid(const Reader& content, uint32_t* out, size_t capacity, size_t& count);

}  // namespace snmpmgr::ber
