// The IPP port's channel to the status monitor: the job map with the IPP fields, and the IPP
// job record (job URI, state, reason, port) posted with 2057 and 2058.
#pragma once

#include <string>

#include "portkit/mon_intf.h"

namespace ipp {

class IppMonIntf : public CMonIntf {
public:
    ~IppMonIntf() override;
    BOOL InitInterfaceEx(LPCSTR viewerPath) override;

    // What the job map's IPP fields say of the job in progress.
    DWORD jobSize = 0;
    bool chunked = false;
    DWORD address = 0;  // the printer's IPv4 address, network order

    // Writes the IPP record under the monitor mutex and posts `message` with it; wParam is the
    // printer identifier in the high word and the job's low 16 bits in the low word.
    BOOL PostIppRecord(UINT message, DWORD printerId, DWORD jobId, const std::string& jobUri,
                       DWORD state, const std::string& reason, const std::string& portName);

protected:
    BOOL SetPrinterInfo(HANDLE printer, DWORD printerId, DWORD jobId,
                        _tagComMap* record) override;

private:
    HANDLE ippMap_ = nullptr;
};

}  // namespace ipp
