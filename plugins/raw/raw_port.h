// The RAW port: its settings (the registry values and the transceive record) and its job.
#pragma once

#include <string>

#include "plugins/frame/plugin_frame.h"
#include "plugins/frame/port_commands.h"
#include "plugins/frame/port_job.h"
#include "plugins/raw/raw_records.h"

class RawContext : public PortContext {
public:
    RawContext(PMONITORINIT init, std::string name, DWORD portNr, DWORD dataTimeout);
    ~RawContext() override;

    // The printer: everything before the last "_" of the port name.
    std::string server() const;
    // Reads the port's values; what cannot be read keeps its value.
    void readSettings();
    // The settings as the port commands see them: record, registry values and defaults.
    frame::BoundFields settingFields();

    PMONITORINIT init;
    std::string portUI;
    DWORD portNr, dataTimeout, retryInterval, retryCount, retryInfinity;
    MailSettings mail;

    frame::SocketLibrary* sockets = nullptr;  // owned; made by OpenPort
    frame::PortJob job;                       // the job from StartDocPort to its end
    uint64_t bytesSent = 0;
    std::string viewerPath;
};

namespace raw {

// The printer of a port: everything before the last "_" of its name.
std::string serverOf(const std::string& portName);

BOOL openPort(LPCSTR portName, PortHandleRecord* record);
BOOL startDocPort(PortHandleRecord* record, LPCSTR printerName, LPBYTE docInfo);
BOOL writePort(PortHandleRecord* record, LPBYTE data, DWORD size, LPDWORD written);
BOOL endDocPort(PortHandleRecord* record);
BOOL closePort(PortHandleRecord* record);

}  // namespace raw
