// The LPR port's settings: the records of the transceive commands and the port context.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <memory>

#include "plugins/frame/mail_store.h"
#include "plugins/frame/plugin_frame.h"
#include "plugins/frame/port_job.h"
#include "plugins/lpr/lpr_records.h"

class LpdExchange;

class LprPortContext : public PortContext {
public:
    LprPortContext(PMONITORINIT init, std::string portName, std::string queue, std::string server,
                   DWORD transferMode, DWORD banner);

    // Reads "Ports\<name>", its "Timeouts" and "ErrorEnv"; what cannot be read keeps its value.
    void readSettings();
    // Writes the settings; false when a key or value could not be written.
    bool writeSettings() const;
    // Writes what "LPR:AddPort" stores; false when a key or value could not be written.
    bool writeNewPort() const;

    void fromRecord(const LprConfigRecord& record);
    void toRecord(LprConfigRecord& record) const;

    PMONITORINIT init;
    std::string queue = "lp";
    std::string server;
    DWORD transferMode = 0;
    DWORD banner = 0;
    DWORD commandTimeout = 10;
    DWORD dataTimeout = 10;
    DWORD retryInterval = 5;
    DWORD retryCount = 5;
    MailSettings mail = frame::defaultMailSettings();
    DWORD lprRetryTimeout = 10;
    DWORD lprRetryCount = 0;
    DWORD retryInfinity = 1;

    frame::SocketLibrary* sockets = nullptr;  // owned; made by OpenPort
    // The job in progress, from StartDocPort to its end.
    frame::PortJob job;
    std::unique_ptr<LpdExchange> exchange;  // the job's LPD exchange
    std::string spoolFileName;              // spooled mode: the job's bytes until EndDocPort
    HANDLE spoolFile = nullptr;
    uint64_t bytesAccepted = 0;
    std::string buffer;  // streaming mode: the transfer buffer; capacity kept between jobs
    std::string viewerPath;

    ~LprPortContext() override;

private:
    bool writeTimeouts(const class MonitorKey& port) const;
};

// Server before the first "@", queue after it; false when there is no "@".
bool splitPortName(const std::string& portName, std::string& server, std::string& queue);
// The name rules of the port dialogs.
bool isValidQueueName(const std::string& queue);
bool isValidServerName(const std::string& server);
