// The setup program's question before it removes the monitor or one of its protocols: does a
// printer still print through a port of the monitor?
#pragma once

#include "win/types.h"

extern "C" {
// -1 when a printer uses a port of the monitor key (HKLM-relative) of `protocol` (0 for any,
// 1 LPR, 2 IPP, 3 RAW), else 0; with 0 for protocol 0 the status monitor's "jobwatch.ini" in
// the install folder is deleted too. The first argument is not used.
__attribute__((visibility("default"))) int UnInstallCheck(void* reserved, DWORD protocol,
                                                          LPCSTR monitorKey);
}
