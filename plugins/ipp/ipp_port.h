// The IPP port: its settings (registry values, the transceive record) and its context.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "ippwire/ippwire.h"
#include "plugins/frame/plugin_frame.h"
#include "plugins/frame/port_job.h"
#include "plugins/ipp/ipp_records.h"
#include "plugins/ipp/ipp_url.h"
#include "portkit/mail_settings.h"
#include "spooler/winsplp.h"

namespace ipp {

class JobExchange;

// Everything a port's values say. A copy is what a request is built from, so a thread that
// asks the printer never reads settings another thread is changing.
struct Settings {
    std::string url;  // the port's name
    std::string userName, password;
    DWORD proxy;
    std::string proxyServer;
    DWORD proxyPortNo;
    std::string proxyUserName, proxyPassword;
    DWORD transferEncoding;
    DWORD secondMethod;
    std::string secondPrinter;
    DWORD validJobsWatch;  // the monitor's, for every port
    DWORD jobsInterval;    // the monitor's, for every port
    // The monitor's, for every port: a question that offers to give up on a busy or unreachable
    // printer, when nobody is there to answer it (in the spooler, always), keeps trying (1) or
    // gives up (0).
    DWORD unattendedRetry;
    // The monitor's, for every port, in seconds: how long a request may wait without progress
    // (a printer that stops reading, or does not answer), and how long one answer may take in
    // all (a printer that trickles it).
    DWORD sendTimeout;
    DWORD answerTimeout;
    MailSettings mail{};

    // The defaults of every value.
    Settings();
};

// Reads the port's values, the monitor's job-watch values and the mail settings; what cannot
// be read keeps its default.
Settings readSettings(PMONITORINIT init, const std::string& url);
// Writes kept credentials under the port's key (named in upper case) into the values and the
// port; nothing when the key cannot be opened.
void keepCredentials(PMONITORINIT init, const std::string& url, const std::string& user,
                     const std::string& password, const std::string& proxyUser,
                     const std::string& proxyPassword);

// One IPP operation: its request, its connection while it runs, and the printer's answer.
struct Call {
    IppRequest request{};
    ServerInfo proxy{};
    bool viaProxy = false;
    CredentialCallback callback{};
    bool withCallback = false;
    HttpRequestIdentifier* connection = nullptr;  // null between operations
    unsigned requestId = 0;
    IppReply reply{};

    Call() = default;
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    // Releases the answer; a connection still open is aborted (the request never completes).
    ~Call();
};

}  // namespace ipp

class IppContext : public PortContext {
public:
    IppContext(PMONITORINIT init, std::string url);
    ~IppContext() override;

    PMONITORINIT init;
    // The port's values as last read or written; other threads (the job watcher) copy them
    // under the lock.
    ipp::Settings settings;
    std::mutex settingsLock;
    // The values the job in progress is sent with: the spooler's thread alone uses them.
    ipp::Settings jobSettings;
    int openCount = 0;
    frame::PortJob job;
    std::string viewerPath;
    DWORD cookie = 0;  // how the credentials callback finds the port (0: not yet known)

    // The job in progress, from StartDocPort to its end.
    std::string user;  // the job's owner: the requesting user
    // The job the counts below are for (they count across its restarts): printer checks in a
    // row that found the printer not taking jobs, Print-Jobs in a row it refused as busy, and
    // whether its error report went out (once per job, not once per round).
    DWORD busyJob = 0;
    int checkBusyAnswers = 0;
    int printBusyAnswers = 0;
    bool mailed = false;
    DWORD address = 0;  // the printer's IPv4 address, network order
    // The job's exchange with the printer, from StartDocPort to the job's end.
    std::unique_ptr<ipp::JobExchange> exchange;
};
