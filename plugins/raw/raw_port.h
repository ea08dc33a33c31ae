// The RAW port: its settings (the registry values and the transceive record) and its job.
#pragma once

#include <string>

#include "plugins/frame/plugin_frame.h"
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
    // Writes them; false when a key or value could not be written.
    bool writeSettings() const;
    void fromRecord(const RawConfigRecord& record);
    void toRecord(RawConfigRecord& record) const;

    PMONITORINIT init;
    std::string portUI = "9100";
    DWORD portNr = kRawDefaultPort, dataTimeout = 10, retryInterval = 5, retryCount = 5,
          retryInfinity = 1;
    MailSettings mail;

    frame::SocketLibrary* sockets = nullptr;  // owned; made by OpenPort
    frame::PortJob job;                       // the job from StartDocPort to its end
    uint64_t bytesSent = 0;
    std::string viewerPath;
};

namespace raw {

BOOL openPort(LPCSTR portName, PortHandleRecord* record);
BOOL startDocPort(PortHandleRecord* record, LPCSTR printerName, LPBYTE docInfo);
BOOL writePort(PortHandleRecord* record, LPBYTE data, DWORD size, LPDWORD written);
BOOL endDocPort(PortHandleRecord* record);
BOOL closePort(PortHandleRecord* record);

}  // namespace raw
