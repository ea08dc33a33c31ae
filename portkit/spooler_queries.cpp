// Printer and job queries: each asks for the level's size first, then reads the record.
#include "portkit/spooler_queries.h"

#include "portkit/internal.h"

#include <new>
#include <vector>

#include "spooler/winspool.h"
#include "win/windows.h"

namespace {

// Answers questions about a printer or a print job from the spooler's own records, and writes a
// job's status text back. A function hands portkit::readRecord a lambda that makes one spooler
// call with a given buffer, and gets the record as bytes, empty when nothing could be read.
// jobRecord does this for the job functions, which differ in the level they ask for. The record's
// strings lie in the same bytes, so they are usable only while the vector lives.
std::vector<BYTE> jobRecord(HANDLE printer, DWORD jobId, DWORD level,
                            bool* secondFailed = nullptr) {
    return portkit::readRecord(
        [&](LPBYTE b, DWORD n, LPDWORD need) { return GetJobA(printer, jobId, level, b, n, need); },
        secondFailed);
}

}  // namespace

extern "C" {

// status must not be null. It is zeroed before the spooler is asked, so a failed read never leaves
// the caller's old value there.
BOOL GetPrinterStatus(HANDLE printer, DWORD* status) {
    *status = 0;
    auto record = portkit::readRecord(
        [&](LPBYTE b, DWORD n, LPDWORD need) { return GetPrinterA(printer, 2, b, n, need); });
    if (record.empty()) return FALSE;
    *status = reinterpret_cast<PRINTER_INFO_2A*>(record.data())->Status;
    return TRUE;
}

BOOL GetJobStatus(HANDLE printer, DWORD jobId, DWORD* status) {
    *status = 0;
    auto record = jobRecord(printer, jobId, 1);
    if (record.empty()) return FALSE;
    *status = reinterpret_cast<JOB_INFO_1A*>(record.data())->Status;
    return TRUE;
}

DWORD GetJobSize(HANDLE printer, DWORD jobId) {
    bool secondFailed = false;
    auto record = jobRecord(printer, jobId, 2, &secondFailed);
    // Tested before the empty check, so that a read that failed after sizing is told apart from
    // the failures that answer 0.
    if (secondFailed) return CM_JOB_SIZE_FAILED;
    if (record.empty()) return 0;
    return reinterpret_cast<JOB_INFO_2A*>(record.data())->Size;
}

BOOL SetJobStatusString(HANDLE printer, DWORD jobId, LPCSTR text) {
    auto record = jobRecord(printer, jobId, 1);
    if (record.empty()) return FALSE;
    auto* job = reinterpret_cast<JOB_INFO_1A*>(record.data());
    // The other fields go back as they were read, because level 1 sets more than the status text.
    // The cast only fits the structure's non-const field.
    job->pStatus = const_cast<LPSTR>(text);
    job->Position = 0;  // no move in the queue
    return SetJobA(printer, jobId, 1, record.data(), 0);
}

BOOL IsTrueJob(HANDLE printer, DWORD jobId) {
    auto record = jobRecord(printer, jobId, 1);
    if (record.empty()) return FALSE;
    auto* job = reinterpret_cast<JOB_INFO_1A*>(record.data());
    return !(job->Status & JOB_STATUS_DELETING) && job->pDocument && *job->pDocument ? TRUE : FALSE;
}

}  // extern "C"
