// The spooler's socket protocol: length-prefixed frames of little-endian fields. A request is
// an operation number and its arguments; a reply is a Win32 error code and the results.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "spooler/service.h"

namespace spool {

// Frames larger than this are refused: a document travels in pieces well below it.
constexpr uint32_t kMaxFrame = 16u << 20;
// Largest piece of document data one WritePrinter request carries.
constexpr size_t kMaxWritePiece = 1u << 20;
// Largest DEVMODE (public part and driver part) a job may carry.
constexpr size_t kMaxDevmode = 64u << 10;

enum class Op : uint32_t {
    kAddPrinter = 1,
    kDeletePrinter,
    kGetPrinter,
    kEnumPrinters,
    kEnumPorts,
    kGetJob,
    kEnumJobs,
    kSetJob,
    kStartDoc,
    kWriteDoc,
    kEndDoc,
    kJobEnd,
    kXcvOpen,
    kXcvData,
    kXcvClose,
    kStatus,    // answers the spooler's process id
    kShutdown,  // stops the spooler (administer rights)
    kRecentJobs,
};

class WireWriter {
public:
    WireWriter& u32(uint32_t v);
    WireWriter& u64(uint64_t v);
    WireWriter& str(std::string_view s);
    WireWriter& wstr(const std::u16string& s);
    WireWriter& put(const PrinterData& d);
    WireWriter& put(const JobData& d);
    WireWriter& put(const PortData& d);
    WireWriter& put(const JobEnd& d);
    const std::string& bytes() const { return buf_; }

private:
    std::string buf_;
};

// Reads fields; any read past the end leaves ok() false and yields zero values.
class WireReader {
public:
    explicit WireReader(const std::string& bytes)
        : p_(bytes.data()), end_(bytes.data() + bytes.size()) {}
    uint32_t u32();
    uint64_t u64();
    std::string str();
    // The next string where it lies in the frame: valid while the frame is.
    std::string_view view();
    std::u16string wstr();
    void get(PrinterData& d);
    void get(JobData& d);
    void get(PortData& d);
    void get(JobEnd& d);
    bool ok() const { return ok_; }

private:
    bool take(void* out, size_t n);
    const char* p_;
    const char* end_;
    bool ok_ = true;
};

// Whole frames over a stream socket; false when the peer went away or sent a bad frame.
// The payload is `head` followed by `tail`; a large tail goes out from where it lies.
bool sendFrame(int fd, std::string_view head, std::string_view tail = {});
bool receiveFrame(int fd, std::string& payload);

}  // namespace spool
