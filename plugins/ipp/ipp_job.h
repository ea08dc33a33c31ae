// The IPP port's jobs: the port operations between OpenPort and ClosePort, and what the port's
// life means for the jobs the printer still holds (the job watcher).
#pragma once

#include "plugins/frame/plugin_interface.h"
#include "plugins/ipp/ipp_port.h"

namespace ipp {

BOOL openPort(LPCSTR portName, PortHandleRecord* record);
BOOL startDocPort(PortHandleRecord* record, LPCSTR printerName, LPBYTE docInfo);
BOOL writePort(PortHandleRecord* record, LPBYTE data, DWORD size, LPDWORD written);
BOOL endDocPort(PortHandleRecord* record);
BOOL closePort(PortHandleRecord* record);
// The plug-in is let go: nothing of it may run afterwards.
void terminate();

// A port was made from the registry at start, or added.
void portCreated(IppContext& port);
void portAdded(IppContext& port);
// The port object goes (the monitor lets it go, or it was deleted): nothing may use it after.
void portDestroyed(IppContext& port);
// A port's values were written: the job-watch interval is the monitor's.
void settingsWritten(const Settings& settings);
// The port is being deleted: its watched jobs go (the user is asked first when there are any);
// false when the user keeps them, which keeps the port.
bool forgetWatchedJobs(IppContext& port);

}  // namespace ipp
