// What the spooler offers its clients, in plain records: the in-process spooler and the
// connection to a spooler in another process both implement it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "spooler/winspool.h"

namespace spool {

// Who calls: administer rights belong to root and to the user that runs the spooler.
struct Caller {
    uid_t uid = 0;
    std::string user;
    bool admin = false;
};

struct PrinterData {
    std::string name;
    std::string port;
    std::string driver;
    std::string comment;
    std::string location;
    std::string datatype = "RAW";
    DWORD attributes = PRINTER_ATTRIBUTE_QUEUED | PRINTER_ATTRIBUTE_LOCAL;
    DWORD status = 0;
    DWORD priority = 1;
    DWORD jobs = 0;
};

struct JobData {
    DWORD id = 0;
    std::string printer;
    std::string machine;
    std::string user;
    std::string document;
    std::string datatype;
    std::string statusText;
    DWORD status = 0;
    DWORD priority = 1;
    DWORD position = 0;
    DWORD totalPages = 0;
    DWORD pagesPrinted = 0;
    uint64_t size = 0;       // bytes spooled so far; grows while the job is spooling
    uint64_t bytesSent = 0;  // bytes the port monitor has taken
    SYSTEMTIME submitted{};
    std::string devmode;  // a DEVMODEA's bytes, or empty
};

struct PortData {
    std::string name;
    std::string monitor;
    std::string description;
    DWORD type = PORT_TYPE_WRITE;
};

// How a job ended, for clients that wait for it.
enum class JobOutcome : uint32_t {
    kPending = 0,
    kSent = 1,
    kCancelled = 2,
    kFailed = 3,
    kUnknown = 4
};

// A job that left the queue: how, why, and when. A queued job is kPending; one that ended too
// long ago to be remembered is kUnknown.
struct JobEnd {
    DWORD id = 0;
    JobOutcome outcome = JobOutcome::kUnknown;
    std::string printer;
    std::string document;
    std::string reason;  // why it failed, or who cancelled it; empty when it was sent
    SYSTEMTIME ended{};
    // The job's owner, for the spooler to decide who may see the document's name; it does not
    // travel to other processes.
    std::string user;
};

// The job status bits a port monitor sets with a status text (JOB_INFO_1): the printer's state as
// the monitor sees it. The other bits belong to the spooler.
constexpr DWORD kMonitorStatusBits = JOB_STATUS_ERROR | JOB_STATUS_OFFLINE | JOB_STATUS_PAPEROUT |
                                     JOB_STATUS_BLOCKED_DEVQ | JOB_STATUS_USER_INTERVENTION;

enum class XcvKind : uint32_t { kMonitor = 0, kPort = 1 };

// Every call returns a Win32 error code (0 for success).
class Service {
public:
    virtual ~Service() = default;
    virtual DWORD addPrinter(const PrinterData& printer) = 0;
    virtual DWORD deletePrinter(const std::string& name) = 0;
    virtual DWORD getPrinter(const std::string& name, PrinterData& out) = 0;
    virtual DWORD enumPrinters(std::vector<PrinterData>& out) = 0;
    virtual DWORD enumPorts(std::vector<PortData>& out) = 0;
    virtual DWORD getJob(const std::string& printer, DWORD id, JobData& out) = 0;
    virtual DWORD enumJobs(const std::string& printer, std::vector<JobData>& out) = 0;
    // A null status text leaves the text and the monitor's status bits alone; with a text,
    // `statusBits` replaces the bits of kMonitorStatusBits. Command 0 sends no command.
    virtual DWORD setJob(const std::string& printer, DWORD id, const std::string* statusText,
                         DWORD statusBits, DWORD command) = 0;
    // `devmode`: the DEVMODEA bytes the printer handle was opened with, or empty.
    virtual DWORD startDoc(const std::string& printer, const std::string& document,
                           const std::string& datatype, const std::string& devmode,
                           DWORD& jobId) = 0;
    virtual DWORD writeDoc(DWORD jobId, const void* data, size_t size) = 0;
    virtual DWORD endDoc(DWORD jobId) = 0;
    // How the job ended (kPending while it is queued).
    virtual DWORD jobEnd(DWORD jobId, JobEnd& out) = 0;
    // The jobs that ended recently, oldest first.
    virtual DWORD recentJobs(std::vector<JobEnd>& out) = 0;
    DWORD jobOutcome(DWORD jobId, JobOutcome& outcome) {
        JobEnd end;
        DWORD error = jobEnd(jobId, end);
        outcome = end.outcome;
        return error;
    }
    virtual DWORD xcvOpen(XcvKind kind, const std::string& object, ACCESS_MASK desired,
                          uint64_t& xcv) = 0;
    virtual DWORD xcvData(uint64_t xcv, const std::u16string& command, const std::string& input,
                          DWORD outputSize, std::string& output, DWORD& needed, DWORD& status) = 0;
    virtual DWORD xcvClose(uint64_t xcv) = 0;
};

// The spooler of this process when one runs here, else the connection to the instance's
// spooler; null (with the last error RPC_S_SERVER_UNAVAILABLE) when none can be reached.
WINPLAT_API Service* service();

// The name of the instance's spooler socket (Linux abstract namespace, without the leading 0).
WINPLAT_API std::string socketName();

}  // namespace spool
