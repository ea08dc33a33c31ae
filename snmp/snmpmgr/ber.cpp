// BER primitives of the SNMP manager: headers, INTEGERs and OBJECT IDENTIFIERs on bounded buffers.
#include "snmp/snmpmgr/ber.h"

#include <cstring>

namespace snmpmgr::ber {

namespace {

// Base-128 bytes of one sub-identifier (1 to 5).
uint64_t base128Size(uint32_t value) {
    uint64_t n = 1;
    while (value >>= 7) ++n;
    return n;
}

void writeBase128(Writer& out, uint32_t value) {
    if (value < 0x80) return out.byte(static_cast<uint8_t>(value));  // most sub-identifiers
    for (uint64_t shift = 7 * (base128Size(value) - 1); shift > 0; shift -= 7)
        out.byte(static_cast<uint8_t>(0x80 | ((value >> shift) & 0x7f)));
    out.byte(static_cast<uint8_t>(value & 0x7f));
}

bool isUnsignedType(uint8_t tag) {
    return tag == kCounter || tag == kGauge || tag == kTimeTicks;
}

}  // namespace

void Writer::header(uint8_t tag, uint64_t length) {
    if (length > kMaxLength) {
        ok_ = false;
        return;
    }
    byte(tag);
    if (length < 0x80) {
        byte(static_cast<uint8_t>(length));
    } else if (length <= 0xff) {
        byte(0x81);
        byte(static_cast<uint8_t>(length));
    } else {
        byte(0x82);
        byte(static_cast<uint8_t>(length >> 8));
        byte(static_cast<uint8_t>(length));
    }
}

void Writer::rewind(uint64_t size) {
    if (size <= size_) size_ = size;
    ok_ = true;
}

uint64_t lengthFieldSize(uint64_t length) {
    return length < 0x80 ? 1 : length <= 0xff ? 2 : 3;
}

uint64_t integerContentSize(uint8_t tag, uint32_t bits) {
    if (isUnsignedType(tag)) {
        // Bytes up to the highest non-zero one, plus a 0x00 when its top bit is set.
        uint64_t n = 1;
        while (n < 4 && (bits >> (8 * n)) != 0) ++n;
        return ((bits >> (8 * n - 1)) & 1) ? n + 1 : n;
    }
    // Signed: drop leading bytes that only repeat the sign of the next one.
    auto value = static_cast<int32_t>(bits);
    uint64_t n = 4;
    while (n > 1) {
        int32_t shifted = value >> (8 * (n - 1) - 1);  // the top byte and the next byte's top bit
        if (shifted != 0 && shifted != -1) break;
        --n;
    }
    return n;
}

void writeInteger(Writer& out, uint8_t tag, uint32_t bits) {
    uint64_t n = integerContentSize(tag, bits);
    out.header(tag, n);
    if (n == 5) {
        out.byte(0x00);
        n = 4;
    }
    for (uint64_t i = n; i > 0; --i) out.byte(static_cast<uint8_t>(bits >> (8 * (i - 1))));
}

uint64_t oidContentSize(const uint32_t* subIds, size_t count) {
    if (count < 2 || count > kMaxOidWriteCount) return 0;
    uint32_t first = subIds[0], second = subIds[1];
    if (first > 2 || (first < 2 && second > 39) || second > UINT32_MAX - 80) return 0;
    uint64_t size = base128Size(first * 40 + second);
    for (size_t i = 2; i < count; ++i) size += base128Size(subIds[i]);
    return size <= kMaxOidContent ? size : 0;
}

bool writeOid(Writer& out, const uint32_t* subIds, size_t count) {
    return writeOid(out, subIds, count, oidContentSize(subIds, count));
}

bool writeOid(Writer& out, const uint32_t* subIds, size_t count, uint64_t size) {
    if (size == 0) {
        out.fail();
        return false;
    }
    out.header(kObjectIdentifier, size);
    writeBase128(out, subIds[0] * 40 + subIds[1]);
    for (size_t i = 2; i < count; ++i) writeBase128(out, subIds[i]);
    return out.ok();
}

bool Reader::next(uint8_t& tag, Reader& content) {
    if (size_ < 2) return false;
    tag = data_[0];
    // Universal tag 0 is reserved; tag number 31 announces a multi-byte tag, which SNMP never
    // uses and which we do not read in any class.
    if ((tag & 0x1f) == 0x1f || (tag < 0x40 && (tag & 0x1f) == 0)) return false;
    uint8_t first = data_[1];
    uint64_t headerSize = 2;
    uint64_t length = first;
    if (first & 0x80) {
        uint64_t lengthBytes = first & 0x7f;
        // 0x80 is the indefinite form; more than 4 bytes is never a length we accept.
        if (lengthBytes == 0 || lengthBytes > 4 || size_ - 2 < lengthBytes) return false;
        length = 0;
        for (uint64_t i = 0; i < lengthBytes; ++i) length = (length << 8) | data_[2 + i];
        headerSize += lengthBytes;
    }
    if (length > kMaxLength || length > size_ - headerSize) return false;
    content = Reader(data_ + headerSize, length);
    data_ += headerSize + length;
    size_ -= headerSize + length;
    return true;
}

bool Reader::expect(uint8_t tag, Reader& content) {
    uint8_t actual = 0;
    return next(actual, content) && actual == tag;
}

bool readInteger(const Reader& content, uint8_t tag, uint32_t& bits) {
    const uint8_t* p = content.data();
    uint64_t n = content.size();
    if (n == 0) return false;
    bool negative = tag == kInteger && (p[0] & 0x80);
    if (n > 4) {
        // The leading bytes must only extend the last 4: all 0x00, or all 0xff before a value
        // with its top bit set when signed.
        uint8_t fill = negative ? 0xff : 0x00;
        for (uint64_t i = 0; i < n - 4; ++i)
            if (p[i] != fill) return false;
        if (tag == kInteger && ((p[n - 4] & 0x80) != 0) != negative) return false;
        p += n - 4;
        n = 4;
    }
    uint32_t value = negative ? UINT32_MAX : 0;
    for (uint64_t i = 0; i < n; ++i) value = (value << 8) | p[i];
    bits = value;
    return true;
}

bool readOid(const Reader& content, uint32_t* out, size_t capacity, size_t& count) {
    const uint8_t* p = content.data();
    uint64_t n = content.size();
    count = 0;
    if (n == 0 || capacity < 2) return false;
    uint64_t i = 0;
    bool first = true;
    while (i < n) {
        uint64_t wide = 0;  // checked after every byte, so it never passes 39 bits
        uint8_t b = 0;
        do {
            if (i == n) return false;  // cut off: the last byte still had bit 7 set
            b = p[i++];
            wide = (wide << 7) | (b & 0x7f);
            if (wide > kMaxSubIdentifier) return false;
        } while (b & 0x80);
        uint32_t value = static_cast<uint32_t>(wide);
        if (first) {
            uint32_t arc = value < 40 ? 0 : value < 80 ? 1 : 2;
            out[count++] = arc;
            out[count++] = value - 40 * arc;
            first = false;
        } else {
            if (count == capacity) return false;
            out[count++] = value;
        }
    }
    return true;
}

}  // namespace snmpmgr::ber
