// The spooler stand-in: printers persisted in the registry, jobs spooled to private files, port
// monitors loaded as the Windows spooler loads them, and one worker per printer that runs its
// jobs through the monitor's entries.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "spooler/service.h"
#include "spooler/winsplp.h"

namespace spool {

class WINPLAT_API Spooler {
public:
    Spooler();
    ~Spooler();
    Spooler(const Spooler&) = delete;
    Spooler& operator=(const Spooler&) = delete;

    // Loads the monitors, the printers and the jobs kept in the spool folder, and starts the
    // workers; from then on this process's client calls go to this spooler. False when another
    // spooler already runs in the process, or when the instance's registry store is damaged
    // (`problem` then says what is wrong with which file).
    bool start(std::string* problem = nullptr);
    // Stops the workers and shuts the monitors down. A running job's transfer is abandoned (the
    // monitor is told the job starts over); queued and running jobs stay in the spool folder and
    // run again at the next start.
    void stop();

    // The calls of Service, for a given caller.
    DWORD addPrinter(const Caller& caller, const PrinterData& printer);
    DWORD deletePrinter(const Caller& caller, const std::string& name);
    DWORD getPrinter(const std::string& name, PrinterData& out);
    DWORD enumPrinters(std::vector<PrinterData>& out);
    DWORD enumPorts(std::vector<PortData>& out);
    DWORD getJob(const std::string& printer, DWORD id, JobData& out);
    DWORD enumJobs(const std::string& printer, std::vector<JobData>& out);
    DWORD setJob(const Caller& caller, const std::string& printer, DWORD id,
                 const std::string* statusText, DWORD statusBits, DWORD command);
    DWORD startDoc(const Caller& caller, const std::string& printer, const std::string& document,
                   const std::string& datatype, const std::string& devmode, DWORD& jobId);
    DWORD writeDoc(const Caller& caller, DWORD jobId, const void* data, size_t size);
    DWORD endDoc(const Caller& caller, DWORD jobId);
    DWORD jobEnd(DWORD jobId, JobEnd& out);
    DWORD recentJobs(std::vector<JobEnd>& out);
    // A document its program did not finish: the job fails, and nothing more of it is sent.
    void abandonDoc(DWORD jobId, const std::string& why);
    DWORD xcvOpen(const Caller& caller, XcvKind kind, const std::string& object,
                  ACCESS_MASK desired, uint64_t& xcv);
    DWORD xcvData(uint64_t xcv, const std::u16string& command, const std::string& input,
                  DWORD outputSize, std::string& output, DWORD& needed, DWORD& status);
    DWORD xcvClose(uint64_t xcv);

    // The caller that calls from inside the spooler process.
    static Caller localCaller();

private:
    struct Monitor;
    struct Job;
    struct Printer;
    struct Xcv;

    // Loads each registered monitor that is not loaded yet (all of them at start); true when one
    // came. A call that names a monitor or port the spooler does not know loads again, so that a
    // monitor registered while the spooler runs is usable at once.
    bool loadMonitors();
    void loadPrinters();
    void startWorker(const std::shared_ptr<Printer>& printer);
    void work(std::shared_ptr<Printer> printer);
    void runJob(Printer& printer, const std::shared_ptr<Job>& job);
    void finish(Printer& printer, const std::shared_ptr<Job>& job, bool delivered);
    static JobEnd endOf(const Printer& printer, const Job& job, bool delivered);
    void failJob(Job& job, const std::string& why);
    // Jobs outlive the spooler: each queued job has a record beside its spool file.
    void saveJob(const Printer& printer, const Job& job);
    void loadJobs();
    static std::vector<PortData> portsOf(const Monitor& monitor);
    Monitor* monitorForPort(const std::string& port, std::string* exactName);
    // Whether a printer prints to the port named by a UTF-16 transceive input.
    bool portInUse(const std::string& utf16Name);
    std::shared_ptr<Printer> findPrinter(const std::string& name);
    std::shared_ptr<Job> findJob(DWORD id);
    void fillJobData(const Printer& printer, const Job& job, JobData& out);
    bool persistPrinter(const PrinterData& printer);

    std::mutex lock_;
    std::mutex loading_;  // one monitor load at a time, outside lock_ (a monitor may call back)
    std::condition_variable changed_;
    bool stopping_ = false;
    bool started_ = false;
    std::vector<std::unique_ptr<Monitor>> monitors_;
    std::vector<std::shared_ptr<Printer>> printers_;
    std::vector<std::thread> retiredWorkers_;  // of deleted printers, joined at stop
    std::map<uint64_t, std::unique_ptr<Xcv>> xcvs_;
    uint64_t nextXcv_ = 1;
    std::map<DWORD, JobEnd> finished_;  // how recent jobs ended
    std::deque<DWORD> finishedOrder_;
    DWORD nextJobId_ = 1;
    std::string spoolFolder_;
};

// The built-in monitor whose ports are file paths: a job is written into its port's file.
WINPLAT_API const MONITOR2* localMonitorTable(HANDLE* monitorHandle, PMONITORINIT init);

}  // namespace spool
