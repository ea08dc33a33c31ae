// The setup program's question before it removes the monitor or one of its protocols: does a
// printer still print through a port of the monitor?
#pragma once

#include "win/types.h"

extern "C" {
// The answers of UnInstallCheckEx.
enum {
    kUninstallNotInUse = 0,
    kUninstallInUse = -1,
    kUninstallCannotTell = -2,  // the printers or the monitor's ports could not be read
};

// -1 when a printer uses a port of the monitor key (HKLM-relative) of `protocol` (0 for any,
// 1 LPR, 2 IPP, 3 RAW), else 0; with 0 for protocol 0 the status monitor's "jobwatch.ini" in
// the install folder is deleted too. The first argument is not used. A check that could not
// look answers -1 as well: the monitor stays rather than taking ports that printers use along.
__attribute__((visibility("default"))) int UnInstallCheck(void* reserved, DWORD protocol,
                                                          LPCSTR monitorKey);

// The same check with "could not look" told apart (kUninstallCannotTell, with the reason in
// `reason` when one is given). The printers come from the spooler, or from its store while it
// is not running.
__attribute__((visibility("default"))) int UnInstallCheckEx(void* reserved, DWORD protocol,
                                                            LPCSTR monitorKey, char* reason,
                                                            DWORD reasonSize);
}
