// Encoding of the spooler's socket protocol.
#include "spooler/wire.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace spool {

// Turns spooler records into bytes and back, and moves those bytes over a socket as frames. A
// WireWriter appends fields to one buffer, sendFrame puts the size in front, receiveFrame gathers
// a whole payload, and a WireReader walks it from front to back. Fields carry no tags, so the put
// and get of a record must name the same fields in the same order. Numbers go low byte first:
// 0x01020304 becomes 04 03 02 01.
WireWriter& WireWriter::u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) buf_.push_back(static_cast<char>(v >> (8 * i)));
    return *this;
}

WireWriter& WireWriter::u64(uint64_t v) {
    u32(static_cast<uint32_t>(v));
    return u32(static_cast<uint32_t>(v >> 32));
}

WireWriter& WireWriter::str(std::string_view s) {
    u32(static_cast<uint32_t>(s.size()));
    buf_.append(s);
    return *this;
}

// The count is in 16-bit units, not bytes: u"AB" goes out as 02 00 00 00 41 00 42 00.
WireWriter& WireWriter::wstr(const std::u16string& s) {
    u32(static_cast<uint32_t>(s.size()));
    for (char16_t c : s)
        buf_.push_back(static_cast<char>(c & 0xFF)), buf_.push_back(static_cast<char>(c >> 8));
    return *this;
}

WireWriter& WireWriter::put(const PrinterData& d) {
    str(d.name).str(d.port).str(d.driver).str(d.comment).str(d.location).str(d.datatype);
    return u32(d.attributes).u32(d.status).u32(d.priority).u32(d.jobs);
}

WireWriter& WireWriter::put(const JobData& d) {
    u32(d.id)
        .str(d.printer)
        .str(d.machine)
        .str(d.user)
        .str(d.document)
        .str(d.datatype)
        .str(d.statusText);
    u32(d.status)
        .u32(d.priority)
        .u32(d.position)
        .u32(d.totalPages)
        .u32(d.pagesPrinted)
        .u64(d.size)
        .u64(d.bytesSent);
    // The time travels as its raw memory bytes inside a counted string, so both ends must share
    // the type's layout.
    std::string submitted(reinterpret_cast<const char*>(&d.submitted), sizeof d.submitted);
    return str(submitted).str(d.devmode);
}

WireWriter& WireWriter::put(const PortData& d) {
    return str(d.name).str(d.monitor).str(d.description).u32(d.type);
}

WireWriter& WireWriter::put(const JobEnd& d) {
    u32(d.id).u32(static_cast<uint32_t>(d.outcome)).str(d.printer).str(d.document).str(d.reason);
    return str(std::string(reinterpret_cast<const char*>(&d.ended), sizeof d.ended));
}

bool WireReader::take(void* out, size_t n) {
    // Once ok_ is false it stays so, even if a later, smaller field would fit; a caller can
    // therefore read a whole record and test ok() once.
    if (!ok_ || static_cast<size_t>(end_ - p_) < n) {
        ok_ = false;
        std::memset(out, 0, n);
        return false;
    }
    std::memcpy(out, p_, n);
    p_ += n;
    return true;
}

uint32_t WireReader::u32() {
    unsigned char b[4];
    if (!take(b, 4)) return 0;
    return b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
}

uint64_t WireReader::u64() {
    // The low half is read in its own statement because the operands of | have no fixed order of
    // evaluation.
    uint64_t low = u32();
    return low | (static_cast<uint64_t>(u32()) << 32);
}

std::string WireReader::str() {
    return std::string(view());
}

std::string_view WireReader::view() {
    uint32_t n = u32();
    if (!ok_ || static_cast<size_t>(end_ - p_) < n) {
        ok_ = false;
        return {};
    }
    std::string_view s(p_, n);
    p_ += n;
    return s;
}

std::u16string WireReader::wstr() {
    uint32_t n = u32();
    // Halving the bytes left, instead of doubling n, avoids a 32-bit wrap: n = 0x80000000 doubled
    // would give 0 and pass. The test also comes before the string is allocated.
    if (!ok_ || static_cast<size_t>(end_ - p_) / 2 < n) {
        ok_ = false;
        return {};
    }
    std::u16string s(n, 0);
    for (uint32_t i = 0; i < n; ++i)
        s[i] = static_cast<char16_t>(static_cast<unsigned char>(p_[2 * i]) |
                                     (static_cast<unsigned char>(p_[2 * i + 1]) << 8));
    p_ += 2 * static_cast<size_t>(n);
    return s;
}

void WireReader::get(PrinterData& d) {
    d.name = str(), d.port = str(), d.driver = str(), d.comment = str(), d.location = str(),
    d.datatype = str();
    d.attributes = u32(), d.status = u32(), d.priority = u32(), d.jobs = u32();
}

void WireReader::get(JobData& d) {
    d.id = u32();
    d.printer = str(), d.machine = str(), d.user = str(), d.document = str(), d.datatype = str();
    d.statusText = str();
    d.status = u32(), d.priority = u32(), d.position = u32(), d.totalPages = u32(),
    d.pagesPrinted = u32();
    d.size = u64(), d.bytesSent = u64();
    std::string submitted = str();
    // A time of another size, or the empty string of a failed read, leaves d.submitted as it was.
    if (submitted.size() == sizeof d.submitted)
        std::memcpy(&d.submitted, submitted.data(), sizeof d.submitted);
    d.devmode = str();
}

void WireReader::get(PortData& d) {
    d.name = str(), d.monitor = str(), d.description = str(), d.type = u32();
}

void WireReader::get(JobEnd& d) {
    d.id = u32();
    d.outcome = static_cast<JobOutcome>(u32());
    d.printer = str(), d.document = str(), d.reason = str();
    std::string ended = str();
    if (ended.size() == sizeof d.ended) std::memcpy(&d.ended, ended.data(), sizeof d.ended);
}

namespace {

bool sendAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        // MSG_NOSIGNAL turns a closed peer into an error here, where SIGPIPE would by default end
        // the process.
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w, n -= static_cast<size_t>(w);
    }
    return true;
}

bool receiveAll(int fd, char* p, size_t n) {
    while (n > 0) {
        ssize_t r = recv(fd, p, n, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r, n -= static_cast<size_t>(r);
    }
    return true;
}

}  // namespace

bool sendFrame(int fd, std::string_view head, std::string_view tail) {
    size_t size = head.size() + tail.size();
    if (size > kMaxFrame) return false;
    // The bytes are copied because the temporary writer is gone after this statement; a reference
    // would dangle. The size leaves out its own 4 bytes: a head of 10 and a tail of 100 give a
    // prefix of 110 and 114 bytes sent.
    std::string start = WireWriter().u32(static_cast<uint32_t>(size)).bytes();
    start.append(head);
    if (tail.size() <= 4096) {  // small frames go in one piece
        start.append(tail);
        return sendAll(fd, start.data(), start.size());
    }
    // Two sends make up one frame, so no other thread may write to fd in between.
    return sendAll(fd, start.data(), start.size()) && sendAll(fd, tail.data(), tail.size());
}

bool receiveFrame(int fd, std::string& payload) {
    std::string header(4, '\0');
    if (!receiveAll(fd, header.data(), 4)) return false;
    uint32_t size = WireReader(header).u32();
    // Tested before the allocation, so a bad prefix can't claim more than 16 MiB. Size 0 succeeds
    // with an empty payload.
    if (size > kMaxFrame) return false;
    payload.assign(size, '\0');
    return receiveAll(fd, payload.data(), size);
}

}  // namespace spool
