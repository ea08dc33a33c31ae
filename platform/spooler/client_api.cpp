// The winspool-shaped client calls over the spooler service: handles, levels and the packing
// of records into the caller's buffers.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "spooler/port_info.h"
#include "spooler/service.h"
#include "spooler/wire.h"
#include "win/handles.h"
#include "win/windows.h"

namespace spool {
namespace {

// A printer handle, a transceive handle (xcv != 0) or a server handle (no printer).
class PrinterHandle : public winplat::KernelObject {
public:
    // The name as the service gave it at opening. It is empty for server and transceive handles,
    // which is how the printer and job calls recognise and refuse them.
    std::string printer;
    uint64_t xcv = 0;
    // Zero means that no document is open. StartDocPrinterA sets it, WritePrinter requires it, and
    // EndDocPrinter clears it.
    DWORD docJob = 0;     // the job StartDocPrinter began on this handle
    std::string devmode;  // from the defaults the handle was opened with; given to its jobs
    // Runs when the last shared reference goes, which may be after CloseHandle if a call on
    // another thread still holds the object. Only a transceive handle has something to close at
    // the service.
    ~PrinterHandle() override {
        if (xcv)
            if (Service* s = service()) s->xcvClose(xcv);
    }
};

// Returns FALSE so that a caller can set the error and leave in one statement. In a function
// returning DWORD the same value serves as 0, the failed job id.
BOOL fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

// Runs `call` on the service; FALSE with the error when there is none or the call fails.
template <typename Call>
BOOL withService(Call call) {
    // `call` receives the service and returns a Win32 error code, with results going out through
    // the variables it captures. The last error is left untouched on success.
    Service* s = service();
    if (!s) return FALSE;  // service() set the last error
    DWORD error = call(*s);
    return error == ERROR_SUCCESS ? TRUE : fail(error);
}

// The shared pointer keeps the object alive for the whole call, even if the handle is closed
// meanwhile. It is null when the handle does not name a PrinterHandle.
std::shared_ptr<PrinterHandle> handleOf(HANDLE h) {
    return winplat::lookupHandleAs<PrinterHandle>(h);
}

// Packs `items` with `pack(packer, item)` into the caller's buffer, Win32 style.
template <typename Item, typename Pack>
BOOL packAll(const std::vector<Item>& items, Pack pack, LPBYTE buffer, DWORD cbBuf, LPDWORD needed,
             LPDWORD returned) {
    // Cleared first, so that a failing call reports no records.
    if (returned) *returned = 0;
    // `pack` runs twice over the same items: once without a buffer to learn the size, then into
    // the caller's memory. It must therefore make the same record and string requests in both
    // passes, whether or not it is given memory to write to.
    RecordPacker measure(nullptr, 0);
    for (auto& item : items) pack(measure, item);
    if (!needed) return fail(ERROR_INVALID_PARAMETER);
    *needed = static_cast<DWORD>(measure.needed());
    // The usual first call with a null buffer and cbBuf 0 ends here with the size in *needed, and
    // the caller repeats it with that much memory. When nothing is needed, a null buffer is
    // accepted. The callers fetch their data afresh each time, so the size can grow between two
    // calls.
    if (cbBuf < *needed || (!buffer && *needed)) return fail(ERROR_INSUFFICIENT_BUFFER);
    RecordPacker fill(buffer, cbBuf);
    for (auto& item : items) pack(fill, item);
    if (returned) *returned = static_cast<DWORD>(items.size());
    return TRUE;
}

LPSTR str(RecordPacker& p, const std::string& s) {
    return p.string(s);
}

// Returns false for a level it does not know. GetPrinterA and EnumPrintersA ignore the result
// because they have already limited the level to 2 or 5.
bool packPrinter(RecordPacker& p, const PrinterData& d, DWORD level) {
    if (level == 2) {
        auto* r = static_cast<PRINTER_INFO_2A*>(p.record(sizeof(PRINTER_INFO_2A)));
        // The record is filled in a local and copied only when record() gave memory. This way the
        // strings are requested, and so counted, in the measuring pass as well.
        PRINTER_INFO_2A v{};
        v.pServerName = nullptr;
        v.pPrinterName = str(p, d.name);
        v.pShareName = str(p, "");
        v.pPortName = str(p, d.port);
        v.pDriverName = str(p, d.driver);
        v.pComment = str(p, d.comment);
        v.pLocation = str(p, d.location);
        v.pSepFile = str(p, "");
        v.pPrintProcessor = str(p, "winprint");
        v.pDatatype = str(p, d.datatype);
        v.pParameters = str(p, "");
        v.Attributes = d.attributes;
        v.Priority = d.priority;
        v.DefaultPriority = d.priority;
        v.Status = d.status;
        v.cJobs = d.jobs;
        if (r) *r = v;
        return true;
    }
    if (level == 5) {
        auto* r = static_cast<PRINTER_INFO_5A*>(p.record(sizeof(PRINTER_INFO_5A)));
        LPSTR name = str(p, d.name), port = str(p, d.port);
        // The last two values are the same for each printer; PrinterData has no part in them.
        if (r) *r = PRINTER_INFO_5A{name, port, d.attributes, 15000, 45000};
        return true;
    }
    return false;
}

// Any level other than 1 is packed as level 2, so callers must check the level first, as GetJobA
// and EnumJobsA do.
void packJob(RecordPacker& p, const JobData& d, DWORD level) {
    if (level == 1) {
        auto* r = static_cast<JOB_INFO_1A*>(p.record(sizeof(JOB_INFO_1A)));
        // The braces follow the member order of JOB_INFO_1A, and braced initialisers are evaluated
        // left to right, so the strings are requested in the same order in both passes.
        JOB_INFO_1A v{d.id,
                      str(p, d.printer),
                      str(p, d.machine),
                      str(p, d.user),
                      str(p, d.document),
                      str(p, d.datatype),
                      str(p, d.statusText),
                      d.status,
                      d.priority,
                      d.position,
                      d.totalPages,
                      d.pagesPrinted,
                      d.submitted};
        if (r) *r = v;
        return;
    }
    auto* r = static_cast<JOB_INFO_2A*>(p.record(sizeof(JOB_INFO_2A)));
    JOB_INFO_2A v{};
    v.JobId = d.id;
    v.pPrinterName = str(p, d.printer);
    v.pMachineName = str(p, d.machine);
    v.pUserName = str(p, d.user);
    v.pDocument = str(p, d.document);
    v.pNotifyName = str(p, d.user);
    v.pDatatype = str(p, d.datatype);
    v.pPrintProcessor = str(p, "winprint");
    v.pParameters = str(p, "");
    v.pDriverName = str(p, "");
    // A job without a DEVMODE gets a null pointer rather than an empty block, so a client must
    // test it.
    v.pDevMode = static_cast<LPDEVMODEA>(
        d.devmode.empty() ? nullptr : p.blob(d.devmode.data(), d.devmode.size()));
    v.pStatus = str(p, d.statusText);
    v.Status = d.status;
    v.Priority = d.priority;
    v.Position = d.position;
    v.TotalPages = d.totalPages;
    // The field has only 32 bits, so larger sizes are capped instead of wrapping. A job of
    // 5,368,709,120 bytes is shown as 4,294,967,295, where a plain cast would give 1,073,741,824.
    v.Size = d.size > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<DWORD>(d.size);
    v.Submitted = d.submitted;
    v.PagesPrinted = d.pagesPrinted;
    if (r) *r = v;
}

// ",XcvMonitor NAME" or ",XcvPort NAME", optionally behind a server name.
bool parseXcv(const std::string& name, XcvKind& kind, std::string& object) {
    // Everything up to the first comma is skipped. ",XcvMonitor Local Port" gives kMonitor and
    // "Local Port"; "\\srv,XcvPort LPT1:" gives kPort and "LPT1:". A name with a comma but neither
    // prefix returns false with the outputs untouched, and OpenPrinterA then treats it as a
    // printer name.
    size_t comma = name.find(',');
    if (comma == std::string::npos) return false;
    std::string rest = name.substr(comma + 1);
    for (auto [prefix, k] :
         {std::pair{"XcvMonitor ", XcvKind::kMonitor}, std::pair{"XcvPort ", XcvKind::kPort}}) {
        if (rest.rfind(prefix, 0) == 0) {
            kind = k;
            object = rest.substr(std::strlen(prefix));
            return true;
        }
    }
    return false;
}

}  // namespace
}  // namespace spool

using namespace spool;

extern "C" {

BOOL OpenPrinterA(LPSTR printerName, LPHANDLE printer, LPPRINTER_DEFAULTSA defaults) {
    if (!printer) return fail(ERROR_INVALID_PARAMETER);
    *printer = nullptr;
    // The object is filled first and becomes a handle only at the end. An early return destroys
    // it, and its destructor then closes a transceive session that was already opened.
    auto handle = std::make_shared<PrinterHandle>();
    std::string name = printerName ? printerName : "";
    XcvKind kind;
    std::string object;
    ACCESS_MASK access = defaults ? defaults->DesiredAccess : 0;
    BOOL ok;
    if (parseXcv(name, kind, object))
        ok = withService([&](Service& s) { return s.xcvOpen(kind, object, access, handle->xcv); });
    else if (name.empty())
        ok = service() != nullptr;  // a handle on the server itself
    else
        ok = withService([&](Service& s) {
            // The lookup proves that the printer exists when it is opened. The name kept is the
            // one in the returned data, not the caller's spelling.
            PrinterData data;
            DWORD error = s.getPrinter(name, data);
            handle->printer = data.name;
            return error;
        });
    if (!ok) return FALSE;
    if (defaults && defaults->pDevMode && !handle->xcv) {
        const DEVMODEA* dm = defaults->pDevMode;
        // A DEVMODE is a public part of dmSize bytes followed by dmDriverExtra bytes of driver
        // data; 156 and 100 make a block of 256 bytes. dmSize must at least reach dmFields, so
        // that both size fields lie inside the block, and the total may not exceed kMaxDevmode.
        size_t size = static_cast<size_t>(dm->dmSize) + dm->dmDriverExtra;
        if (dm->dmSize < offsetof(DEVMODEA, dmFields) || size > kMaxDevmode)
            return fail(ERROR_INVALID_PARAMETER);
        // Copied, so the caller may free its DEVMODE after opening. StartDocPrinterA hands this
        // copy to each job begun on the handle.
        handle->devmode.assign(reinterpret_cast<const char*>(dm), size);
    }
    *printer = winplat::insertHandle(handle);
    return TRUE;
}

BOOL OpenPrinterW(LPWSTR printerName, LPHANDLE printer, LPPRINTER_DEFAULTSW defaults) {
    // `name` must outlive the call below, which receives a pointer into it. A null name is passed
    // on as null and opens the server, as an empty one does.
    std::string name = printerName ? winplat::fromWide(printerName) : "";
    PRINTER_DEFAULTSA ansi{nullptr, defaults ? defaults->pDevMode : nullptr,
                           defaults ? defaults->DesiredAccess : 0};
    return OpenPrinterA(printerName ? name.data() : nullptr, printer, defaults ? &ansi : nullptr);
}

BOOL ClosePrinter(HANDLE printer) {
    // Checked here because CloseHandle accepts other kinds of handle as well; this call is only
    // for handles made by OpenPrinter.
    if (!handleOf(printer)) return fail(ERROR_INVALID_HANDLE);
    return CloseHandle(printer);
}

BOOL GetPrinterA(HANDLE printer, DWORD level, LPBYTE buffer, DWORD cbBuf, LPDWORD needed) {
    auto h = handleOf(printer);
    // The handle stores only the name, so the printer's data is fetched from the service at each
    // call and reflects its present state.
    if (!h || h->printer.empty()) return fail(ERROR_INVALID_HANDLE);
    if (level != 2 && level != 5) return fail(ERROR_INVALID_LEVEL);
    PrinterData data;
    if (!withService([&](Service& s) { return s.getPrinter(h->printer, data); })) return FALSE;
    return packAll(
        std::vector<PrinterData>{data}, [&](RecordPacker& p, auto& d) { packPrinter(p, d, level); },
        buffer, cbBuf, needed, nullptr);
}

// The flags and the name are ignored: the result covers whatever printers the service lists.
BOOL EnumPrintersA(DWORD, LPSTR, DWORD level, LPBYTE buffer, DWORD cbBuf, LPDWORD needed,
                   LPDWORD returned) {
    if (level != 2 && level != 5) return fail(ERROR_INVALID_LEVEL);
    std::vector<PrinterData> printers;
    if (!withService([&](Service& s) { return s.enumPrinters(printers); })) return FALSE;
    return packAll(
        printers, [&](RecordPacker& p, auto& d) { packPrinter(p, d, level); }, buffer, cbBuf,
        needed, returned);
}

BOOL EnumPortsA(LPSTR, DWORD level, LPBYTE buffer, DWORD cbBuf, LPDWORD needed, LPDWORD returned) {
    if (level != 1 && level != 2) return fail(ERROR_INVALID_LEVEL);
    std::vector<PortData> ports;
    if (!withService([&](Service& s) { return s.enumPorts(ports); })) return FALSE;
    return packAll(
        ports,
        [&](RecordPacker& p, const PortData& d) {
            if (level == 1) {
                auto* r = static_cast<PORT_INFO_1A*>(p.record(sizeof(PORT_INFO_1A)));
                LPSTR n = str(p, d.name);
                // pName is the only member of this record, so it is set directly; level 2 writes
                // the whole structure at once.
                if (r) r->pName = n;
            } else {
                auto* r = static_cast<PORT_INFO_2A*>(p.record(sizeof(PORT_INFO_2A)));
                LPSTR n = str(p, d.name), m = str(p, d.monitor), ds = str(p, d.description);
                if (r) *r = PORT_INFO_2A{n, m, ds, d.type, 0};
            }
        },
        buffer, cbBuf, needed, returned);
}

BOOL GetJobA(HANDLE printer, DWORD jobId, DWORD level, LPBYTE buffer, DWORD cbBuf, LPDWORD needed) {
    auto h = handleOf(printer);
    if (!h || h->printer.empty()) return fail(ERROR_INVALID_HANDLE);
    if (level != 1 && level != 2) return fail(ERROR_INVALID_LEVEL);
    JobData job;
    if (!withService([&](Service& s) { return s.getJob(h->printer, jobId, job); })) return FALSE;
    return packAll(
        std::vector<JobData>{job}, [&](RecordPacker& p, auto& d) { packJob(p, d, level); }, buffer,
        cbBuf, needed, nullptr);
}

BOOL EnumJobsA(HANDLE printer, DWORD firstJob, DWORD count, DWORD level, LPBYTE buffer, DWORD cbBuf,
               LPDWORD needed, LPDWORD returned) {
    auto h = handleOf(printer);
    if (!h || h->printer.empty()) return fail(ERROR_INVALID_HANDLE);
    if (level != 1 && level != 2) return fail(ERROR_INVALID_LEVEL);
    std::vector<JobData> jobs;
    if (!withService([&](Service& s) { return s.enumJobs(h->printer, jobs); })) return FALSE;
    std::vector<JobData> wanted;
    // `firstJob` is a position counted from zero, not a job id. With four jobs, firstJob 2 and
    // count 3 give the jobs at positions 2 and 3. A start beyond the end gives an empty list, not
    // an error.
    for (size_t i = firstJob; i < jobs.size() && wanted.size() < count; ++i)
        wanted.push_back(jobs[i]);
    return packAll(
        wanted, [&](RecordPacker& p, auto& d) { packJob(p, d, level); }, buffer, cbBuf, needed,
        returned);
}

BOOL SetJobA(HANDLE printer, DWORD jobId, DWORD level, LPBYTE job, DWORD command) {
    auto h = handleOf(printer);
    if (!h || h->printer.empty()) return fail(ERROR_INVALID_HANDLE);
    std::string status;
    // Stays null at level 0, where only `command` applies. At level 1 it points to `status`, even
    // if that is empty, so the service can tell "no text given" from "empty text".
    const std::string* statusText = nullptr;
    DWORD bits = 0;
    if (level == 1 && job) {
        auto* info = reinterpret_cast<JOB_INFO_1A*>(job);
        status = info->pStatus ? info->pStatus : "";
        statusText = &status;
        // Only the bits in kMonitorStatusBits are taken from the caller; other status bits in the
        // structure are dropped here.
        bits = info->Status & kMonitorStatusBits;
    } else if (level != 0) {
        return fail(ERROR_INVALID_LEVEL);
    }
    return withService(
        [&](Service& s) { return s.setJob(h->printer, jobId, statusText, bits, command); });
}

HANDLE AddPrinterA(LPSTR, DWORD level, LPBYTE printer) {
    if (level != 2 || !printer) {
        fail(level != 2 ? ERROR_INVALID_LEVEL : ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto* info = reinterpret_cast<PRINTER_INFO_2A*>(printer);
    PrinterData data;
    auto text = [](LPSTR s) { return std::string(s ? s : ""); };
    data.name = text(info->pPrinterName);
    data.port = text(info->pPortName);
    data.driver = text(info->pDriverName);
    data.comment = text(info->pComment);
    data.location = text(info->pLocation);
    // For the datatype, attributes and priority, an empty or zero value keeps what PrinterData
    // starts with. The text fields above are taken as they are, with null read as empty.
    if (info->pDatatype && *info->pDatatype) data.datatype = info->pDatatype;
    if (info->Attributes) data.attributes = info->Attributes;
    if (info->Priority) data.priority = info->Priority;
    if (!withService([&](Service& s) { return s.addPrinter(data); })) return nullptr;
    HANDLE handle = nullptr;
    // The new printer is opened by name like any other, so the handle returned has the same state
    // as one from OpenPrinterA and is closed with ClosePrinter.
    OpenPrinterA(data.name.data(), &handle, nullptr);
    return handle;
}

BOOL DeletePrinter(HANDLE printer) {
    auto h = handleOf(printer);
    if (!h || h->printer.empty()) return fail(ERROR_INVALID_HANDLE);
    return withService([&](Service& s) { return s.deletePrinter(h->printer); });
}

DWORD StartDocPrinterA(HANDLE printer, DWORD level, LPBYTE docInfo) {
    auto h = handleOf(printer);
    if (!h || h->printer.empty()) return fail(ERROR_INVALID_HANDLE);
    if (level != 1 || !docInfo)
        return fail(level != 1 ? ERROR_INVALID_LEVEL : ERROR_INVALID_PARAMETER);
    if (h->docJob) return fail(ERROR_INVALID_PRINTER_COMMAND);  // one document at a time
    auto* doc = reinterpret_cast<DOC_INFO_1A*>(docInfo);
    DWORD jobId = 0;
    if (!withService([&](Service& s) {
            return s.startDoc(h->printer, doc->pDocName ? doc->pDocName : "",
                              doc->pDatatype ? doc->pDatatype : "", h->devmode, jobId);
        }))
        return 0;
    // Stored only after the service has accepted the document, so a failed start leaves the handle
    // free for another attempt.
    h->docJob = jobId;
    return jobId;
}

BOOL WritePrinter(HANDLE printer, LPVOID buffer, DWORD cbBuf, LPDWORD written) {
    auto h = handleOf(printer);
    // Cleared before the handle is checked, so each failure reports zero bytes. On success the
    // full cbBuf is reported; there is no partial count.
    if (written) *written = 0;
    if (!h || !h->docJob) return fail(ERROR_INVALID_HANDLE);
    if (!withService([&](Service& s) { return s.writeDoc(h->docJob, buffer, cbBuf); }))
        return FALSE;
    if (written) *written = cbBuf;
    return TRUE;
}

BOOL EndDocPrinter(HANDLE printer) {
    auto h = handleOf(printer);
    if (!h || !h->docJob) return fail(ERROR_INVALID_HANDLE);
    DWORD job = h->docJob;
    // Cleared before the service is called, so the handle can start another document even if
    // endDoc() reports an error.
    h->docJob = 0;
    return withService([&](Service& s) { return s.endDoc(job); });
}

BOOL XcvDataW(HANDLE xcv, LPCWSTR dataName, PBYTE inputData, DWORD cbInputData, PBYTE outputData,
              DWORD cbOutputData, PDWORD cbOutputNeeded, PDWORD status) {
    auto h = handleOf(xcv);
    if (!h || !h->xcv) return fail(ERROR_INVALID_HANDLE);
    if (!dataName || !status || !cbOutputNeeded) return fail(ERROR_INVALID_PARAMETER);
    // A null input pointer counts as empty input whatever size came with it. In the same way, a
    // null output pointer is passed to the service as a size of 0.
    std::string input(reinterpret_cast<const char*>(inputData), inputData ? cbInputData : 0);
    std::string output;
    DWORD needed = 0, result = 0;
    if (!withService([&](Service& s) {
            return s.xcvData(h->xcv, dataName, input, outputData ? cbOutputData : 0, output, needed,
                             result);
        }))
        return FALSE;
    // Copies no more than the caller's buffer holds: 300 bytes of output into a buffer of 200
    // copies 200.
    if (outputData && !output.empty())
        std::memcpy(outputData, output.data(), std::min<size_t>(output.size(), cbOutputData));
    *cbOutputNeeded = needed;
    *status = result;
    // TRUE means only that the request reached the service and was carried through. The outcome of
    // the request itself is in *status, which the caller must check separately from the last
    // error.
    return TRUE;
}

}  // extern "C"
