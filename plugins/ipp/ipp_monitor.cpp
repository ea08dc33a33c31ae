// The IPP port's job-monitor interface.
#include "plugins/ipp/ipp_monitor.h"

#include <algorithm>
#include <cstring>

#include "win/windows.h"

namespace ipp {

namespace {
// A writer waits this long for the status monitor to let go of the records.
constexpr DWORD kMutexWaitMs = 5000;

// Cuts the text to the field's N - 1 bytes and always ends it with a NUL, so an overlong URI or
// reason is shortened and never runs into the next field.
template <size_t N>
void copyText(CHAR (&field)[N], const std::string& text) {
    size_t n = std::min(text.size(), N - 1);
    std::memcpy(field, text.data(), n);
    field[n] = '\0';
}
}  // namespace

IppMonIntf::~IppMonIntf() {
    if (ippMap_) CloseHandle(ippMap_);
}

BOOL IppMonIntf::InitInterfaceEx(LPCSTR viewerPath) {
    if (!CMonIntf::InitInterfaceEx(viewerPath)) return FALSE;
    // A second call keeps the mapping that is already there; the destructor closes it once.
    if (!ippMap_)
        ippMap_ = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                     sizeof(_tagComIppJobMap), nullptr);
    return ippMap_ != nullptr;
}

BOOL IppMonIntf::SetPrinterInfo(HANDLE printer, DWORD printerId, DWORD jobId,
                                _tagComMap* record) {
    BOOL filled = CMonIntf::SetPrinterInfo(printer, printerId, jobId, record);
    // A chunked job is sent without a length, so its size field holds all ones in place of a
    // count.
    record->IppJobSize = chunked ? 0xFFFFFFFFu : jobSize;
    record->Reserved1 = 0;
    record->IppChunked = chunked ? 1 : 0;
    record->Reserved2 = 0;
    record->Reserved3 = 0;
    record->IppAddress = address;
    return filled;
}

BOOL IppMonIntf::PostIppRecord(UINT message, DWORD printerId, DWORD jobId,
                               const std::string& jobUri, DWORD state, const std::string& reason,
                               const std::string& portName) {
    if (!ippMap_ || !mutex_) return FALSE;
    DWORD wait = WaitForSingleObject(mutex_, kMutexWaitMs);
    // An abandoned mutex is owned by this thread all the same, and whatever its last holder left
    // half written is cleared below.
    if (wait != WAIT_OBJECT_0 && wait != WAIT_ABANDONED) return FALSE;
    auto* record =
        static_cast<_tagComIppJobMap*>(MapViewOfFile(ippMap_, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    if (!record) {
        ReleaseMutex(mutex_);
        return FALSE;
    }
    // Clears what the previous job left behind, since copyText writes no further than the NUL.
    std::memset(record, 0, sizeof *record);
    copyText(record->JobUri, jobUri);
    record->JobState = state;
    copyText(record->JobStateReason, reason);
    copyText(record->PortName, portName);
    FlushViewOfFile(record, sizeof *record);
    UnmapViewOfFile(record);
    ReleaseMutex(mutex_);
    // Posted after the mutex is released. Printer 3 with job 70000 (0x11170) gives 0x00031170: the
    // job's higher bits are lost.
    return postHandle(ippMap_, message, (printerId << 16) | (jobId & 0xFFFF));
}

}  // namespace ipp
