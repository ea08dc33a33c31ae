// The LPR port's settings: the records of the transceive commands and the port context.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <memory>

#include "plugins/frame/mail_store.h"
#include "plugins/frame/plugin_frame.h"
#include "plugins/frame/port_commands.h"
#include "plugins/frame/port_job.h"
#include "plugins/lpr/lpr_records.h"

class LpdExchange;

class LprPortContext : public PortContext {
public:
    LprPortContext(PMONITORINIT init, std::string portName, std::string queue, std::string server,
                   DWORD transferMode, DWORD banner);

    // Reads "Ports\<name>", its "Timeouts" and "ErrorEnv"; what cannot be read keeps its value.
    void readSettings();
    // The settings as the port commands see them: record, registry values and defaults.
    frame::BoundFields settingFields();

    PMONITORINIT init;
    std::string queue;
    std::string server;
    DWORD transferMode;
    DWORD banner;
    DWORD commandTimeout;
    DWORD dataTimeout;
    DWORD retryInterval;
    DWORD retryCount;
    MailSettings mail;
    DWORD lprRetryTimeout;
    DWORD lprRetryCount;
    DWORD retryInfinity;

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
};

// What the LPR port commands work with.
extern const frame::PortCommandSet kLprPortCommands;

// Server before the first "@", queue after it; false when there is no "@".
bool splitPortName(const std::string& portName, std::string& server, std::string& queue);
// The name rules of the port dialogs.
bool isValidQueueName(const std::string& queue);
bool isValidServerName(const std::string& server);
