// A spooled IPP job's document until EndDocPort: kept where the spooler's own spool file has it
// while its blocks follow one another there, else written to a spool file of the port's.
#pragma once

#include <cstdint>
#include <string>

#include "plugins/ipp/ipp_call.h"
#include "win/types.h"

namespace ipp {

class JobSpool {
public:
    JobSpool() = default;
    ~JobSpool();
    JobSpool(const JobSpool&) = delete;
    JobSpool& operator=(const JobSpool&) = delete;

    // Makes the port's spool file ("TMP%05u.IPP", exclusively, in the temporary folder).
    bool create();
    // One block the spooler hands over; false when the port's file cannot take it.
    bool take(const Block& block);
    // The whole document, as a range of the file it lies in; false when it cannot be read.
    bool document(Block& whole);
    // The port's file goes (closed and deleted); what lies in the spooler's file is forgotten.
    void discard();

private:
    bool copyKept();

    std::string path_;
    HANDLE file_ = nullptr;
    // While every block so far lay, one after the other, in the spooler's spool file: where
    // they lie there (its handle is the spooler's, never closed here). The port's file stays
    // empty meanwhile.
    Block kept_{};
    uint64_t taken_ = 0;
};

}  // namespace ipp
