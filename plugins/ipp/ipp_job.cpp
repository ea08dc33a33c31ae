// The IPP port's jobs: the spooler's port operations, each a thin entry into the job's exchange
// (ipp_exchange.h), and what the port's life means for the jobs the printer still holds.
#include "plugins/ipp/ipp_job.h"

#include <new>

#include "plugins/frame/job_watch.h"
#include "plugins/ipp/ipp_call.h"
#include "plugins/ipp/ipp_exchange.h"
#include "plugins/ipp/ipp_monitor.h"
#include "plugins/ipp/ipp_watcher.h"
#include "portkit/spooler_queries.h"
#include "portkit/utility.h"
#include "spooler/winspool.h"
#include "win/windows.h"

namespace ipp {

namespace {

IppContext& contextOf(PortHandleRecord* record) {
    return *static_cast<IppContext*>(record->context);
}

IppMonIntf* monitorOf(IppContext& port) {
    return static_cast<IppMonIntf*>(port.job.monitor());
}

CMonIntf* makeIppMonitor() {
    return new (std::nothrow) IppMonIntf;
}

int ask(UINT textId, UINT type) {
    frame::MessageBoxAsker asker;
    return asker.ask(textId, type);
}

// Credentials changed since they were last used: the ones this process keeps for the printer
// (or the proxy) are forgotten. The job is sent with the values read now, whatever changes
// meanwhile.
void takeSettings(IppContext& port, const UrlParts& parts) {
    Settings fresh = readSettings(port.init, port.portName());
    Settings last;
    {
        std::lock_guard guard(port.settingsLock);
        last = port.settings;
        port.settings = fresh;
    }
    port.jobSettings = fresh;
    if (fresh.userName != last.userName || fresh.password != last.password) {
        ServerInfo server{};
        copyTerminated(server.host, parts.host);
        server.port = static_cast<USHORT>(parts.port);
        copyTerminated(server.path, parts.path.empty() ? parts.path : parts.path.substr(1));
        removeAuthInfo(server);
    } else if (fresh.proxy && (fresh.proxyUserName != last.proxyUserName ||
                               fresh.proxyPassword != last.proxyPassword)) {
        ServerInfo proxy{};
        copyTerminated(proxy.host, "PROXY");
        removeAuthInfo(proxy);
    }
}

// StartDocPort's preparation: the printer's address, the job's owner and settings, the job
// taken from the spooler and announced. ERROR_SUCCESS, or why the job cannot be taken (the job
// has then been released).
DWORD takeJob(IppContext& port, PortHandleRecord* record, JobExchange::Engine& engine) {
    if (port.busyJob != record->jobId) {
        port.busyJob = record->jobId;
        port.checkBusyAnswers = port.printBusyAnswers = 0;
        port.mailed = false;
    }
    UrlParts parts = splitUrl(port.portName());
    if (!printableScheme(parts.scheme) || parts.host.empty() ||
        !resolveName(parts.host, port.address))
        return ERROR_INVALID_PARAMETER;
    char user[65] = {};
    DWORD size = sizeof user;
    port.user = GetUserNameA(user, &size) ? user : "";
    takeSettings(port, parts);

    frame::PortJob& job = port.job;
    if (port.viewerPath.empty()) port.viewerPath = frame::viewerPath(port.init);
    job.makeMonitor = makeIppMonitor;
    job.setPeer(port.portName());
    if (!job.begin(port.viewerPath, record, port.transfers)) {
        job.release();
        return ERROR_INVALID_PRINTER_NAME;
    }
    if (std::string refusal = job.whyNotServed(); !refusal.empty()) {
        job.fail(refusal);
        job.release();
        return ERROR_BAD_ENVIRONMENT;
    }
    engine = port.jobSettings.transferEncoding == kIppStreamed ? JobExchange::Engine::kStreamed
                                                               : JobExchange::Engine::kSpooled;
    // A streamed job through a proxy goes sized (a proxy need not pass chunks on), so its length
    // must be known when its Print-Job starts. While the spooler still spools it, that length
    // would be outgrown: this job is then sent as a spooled one, once the spooler has all of it.
    DWORD spooling = 0;
    if (engine == JobExchange::Engine::kStreamed && port.jobSettings.proxy != kIppDirect &&
        GetJobStatus(job.printer(), job.id(), &spooling) && (spooling & JOB_STATUS_SPOOLING)) {
        engine = JobExchange::Engine::kSpooled;
        winplat::logLine(kPluginProtocol.name,
                         "job " + std::to_string(job.id()) + ", port " + port.portName() +
                             ": streamed through the proxy, which needs its length, while it is "
                             "still spooled: it goes once the spooler has all of it");
    }
    if (IppMonIntf* monitor = monitorOf(port)) {
        monitor->address = port.address;
        monitor->chunked = engine == JobExchange::Engine::kStreamed && port.jobSettings.proxy == kIppDirect;
    }
    job.announce();
    job.startSending();
    return ERROR_SUCCESS;
}

// The job is in its blocks: the spooler hands them over.
bool inBlocks(const IppContext& port) {
    return port.job.active() && port.exchange &&
           port.exchange->state() == JobExchange::State::kBlocks;
}

}  // namespace

BOOL openPort(LPCSTR, PortHandleRecord* record) {
    IppContext& port = contextOf(record);
    if (port.job.active()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    ++port.openCount;
    return TRUE;
}

BOOL closePort(PortHandleRecord* record) {
    IppContext& port = contextOf(record);
    if (port.openCount <= 0 || port.job.active()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    --port.openCount;
    return TRUE;
}

BOOL startDocPort(PortHandleRecord* record, LPCSTR printerName, LPBYTE docInfo) {
    IppContext& port = contextOf(record);
    if (!printerName || !docInfo || port.openCount <= 0 || port.job.active()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    port.exchange.reset();
    JobExchange::Engine engine{};
    if (DWORD error = takeJob(port, record, engine)) {
        SetLastError(error);
        return FALSE;
    }
    port.exchange = std::make_unique<JobExchange>(port, record, engine);
    if (port.exchange->runUntil(JobExchange::State::kBlocks)) return TRUE;
    port.job.release();
    SetLastError(port.exchange->error());
    return FALSE;
}

BOOL writePort(PortHandleRecord* record, LPBYTE data, DWORD size, LPDWORD written) {
    IppContext& port = contextOf(record);
    if (!written) {
        port.exchange.reset();
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *written = 0;
    if (!inBlocks(port)) return TRUE;  // the job ended: nothing more goes out
    Block block{reinterpret_cast<const char*>(data), size};
    winspool::spoolFileOfBlock(data, size, &block.file, &block.at);
    return port.exchange->feed(block, *written) ? TRUE : FALSE;
}

BOOL endDocPort(PortHandleRecord* record) {
    IppContext& port = contextOf(record);
    frame::PortJob& job = port.job;
    if (job.active() && (!inBlocks(port) || record->jobId == 0)) {
        port.exchange.reset();
        job.fail(frame::resourceText(kTextNoJobInProgress));
    }
    if (!job.active()) {  // it ended already, with its reason
        port.exchange.reset();
        job.release();
        return TRUE;
    }
    bool ok = port.exchange->runUntil(JobExchange::State::kDone) && port.exchange->ok();
    DWORD error = port.exchange->error();
    port.exchange.reset();
    job.release();
    SetLastError(error);
    return ok ? TRUE : FALSE;
}

void terminate() {
    stopWatcher();
    releaseClient();
}

void portCreated(IppContext& port) {
    cookieOf(port);
    setWatchInterval(port.settings.jobsInterval);
    if (port.viewerPath.empty()) port.viewerPath = frame::viewerPath(port.init);
    restoreWatchedJobs(port);
}

void settingsWritten(const Settings& settings) {
    setWatchInterval(settings.jobsInterval);
}

bool forgetWatchedJobs(IppContext& port) {
    constexpr UINT kAskForgetJobs = 1324;
    if (watchedJobsOf(port) > 0 && ask(kAskForgetJobs, MB_YESNO) != IDYES) return false;
    removeWatchedJobs(port);
    return true;
}

void portAdded(IppContext& port) {
    cookieOf(port);
    setWatchInterval(port.settings.jobsInterval);  // the monitor's value was just written
}

void portDestroyed(IppContext& port) {
    forgetCookie(port);
    letGoOfPort(port);
}

}  // namespace ipp
