// The LPR port's settings: the records of the transceive commands and the port context.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "plugins/frame/plugin_frame.h"

#include "plugins/lpr/lpr_records.h"

class CMonIntf;
class LprConnection;

// The defaults of a port without an "ErrorEnv" key.
MailSettings defaultMailSettings();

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
    MailSettings mail = defaultMailSettings();
    DWORD lprRetryTimeout = 10;
    DWORD lprRetryCount = 0;
    DWORD retryInfinity = 1;
    DWORD currentRetryInterval = 5;

    // The job in progress (from StartDocPort to the end of the job).
    LprConnection* connection = nullptr;  // owned; made by OpenPort
    CMonIntf* jobMonitor = nullptr;       // owned; made on demand
    HANDLE printer = nullptr;
    std::string spoolFileName;
    HANDLE spoolFile = nullptr;
    uint64_t bytesAccepted = 0;
    std::string serverAddress = "127.0.0.1";
    std::string buffer;  // the transfer buffer; capacity kept between jobs
    bool streamingStarted = false;
    uint64_t largestSize = 0;
    DWORD jobId = 0;
    PortHandleRecord* record = nullptr;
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
