// The LPR plug-in's port operations for one job.
#pragma once

#include "plugins/lpr/lpr_config.h"

namespace lpr {

BOOL openPort(LPCSTR portName, PortHandleRecord* record);
BOOL startDocPort(PortHandleRecord* record, LPCSTR printerName, LPBYTE docInfo);
BOOL writePort(PortHandleRecord* record, LPBYTE data, DWORD size, LPDWORD written);
BOOL endDocPort(PortHandleRecord* record);
BOOL closePort(PortHandleRecord* record);

}  // namespace lpr
