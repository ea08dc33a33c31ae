// The spooler stand-in's core: printers, jobs, monitors and the per-printer workers.
#include "spooler/spooler.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "spooler/wire.h"
#include "win/posix_error.h"
#include "win/windows.h"

namespace spool {

namespace {

// loadMonitors reads one subkey per monitor here; the subkey's name is the monitor's name and its
// Driver value names the library.
constexpr const char* kMonitorsKey = "SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors";
constexpr const char* kPrintersKey = "SYSTEM\\CurrentControlSet\\Control\\Print\\Printers";
constexpr const char* kLocalMonitorName = "Local Port";
// Largest piece handed to WritePort at a time; the application's writes keep their size up to it.
constexpr size_t kWritePiece = 1024 * 1024;
// Pause before the spooler hands a port data again after its WritePort failed.
constexpr auto kPortRetryDelay = std::chrono::milliseconds(500);
// How many ended jobs keep their outcome for clients that wait for them.
constexpr size_t kFinishedKept = 256;
// Longest printer name, as the Windows spooler allows.
constexpr size_t kMaxPrinterName = 220;

// Set by start only when it is null and set back to null by stop, so one started spooler at most
// exists in the process. localService reads it without a lock.
std::atomic<Spooler*> runningSpooler{nullptr};

// A value that is missing, longer than the 1024-byte buffer or not of type REG_SZ gives the
// fallback.
std::string regString(HKEY key, const char* name, const char* fallback = "") {
    char buffer[1024];
    DWORD size = sizeof buffer, type = 0;
    if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) !=
            ERROR_SUCCESS ||
        type != REG_SZ)
        return fallback;
    // The size may count the terminating zero, and a stored value may lack one. Cutting at the
    // first zero within `size` handles both.
    return std::string(buffer, strnlen(buffer, size));
}

DWORD regDword(HKEY key, const char* name, DWORD fallback) {
    DWORD value = 0, size = sizeof value, type = 0;
    if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) !=
            ERROR_SUCCESS ||
        type != REG_DWORD)
        return fallback;
    return value;
}

// The size includes the terminating zero, as REG_SZ values are stored with it.
void setString(HKEY key, const char* name, const std::string& value) {
    RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>(value.size() + 1));
}

void setDword(HKEY key, const char* name, DWORD value) {
    RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

std::vector<std::string> subKeyNames(HKEY key) {
    std::vector<std::string> names;
    char name[512];
    for (DWORD i = 0;; ++i) {
        // RegEnumKeyExA overwrites cch with the length of the name it found, so the full buffer
        // size has to be set again for each key.
        DWORD cch = sizeof name;
        if (RegEnumKeyExA(key, i, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        names.emplace_back(name, cch);
    }
    return names;
}

// A printer name as people and the registry take it: text of the active code page, no control
// characters (they would split lists and logs), no "\\", "," or "!", at most 220 bytes.
bool validPrinterName(const std::string& name) {
    // persistPrinter appends the name to a registry path, so a backslash would create a nested
    // key: "a\b" would become key b under a. The length limit also keeps the cast to int below in
    // range.
    if (name.empty() || name.size() > kMaxPrinterName ||
        name.find_first_of("\\,!") != std::string::npos)
        return false;
    // Read as unsigned, because bytes from 0x80 up would be negative as plain char and would be
    // refused as control characters.
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7F) return false;
    // Only the length is asked for. With MB_ERR_INVALID_CHARS the call returns 0 for bytes that
    // are not text in the code page.
    return MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, name.data(),
                               static_cast<int>(name.size()), nullptr, 0) > 0;
}

// Case is ignored, so "Office" and "OFFICE" are the same printer, port or monitor wherever names
// are looked up.
bool sameName(const std::string& a, const std::string& b) {
    return lstrcmpiA(a.c_str(), b.c_str()) == 0;
}

}  // namespace

// A loaded port monitor. Entries of monitors_ have a non-null table, since loadMonitors adds no
// others, and they stay until stop, so plain Monitor pointers hold until then.
struct Spooler::Monitor {
    std::string name;
    HMODULE module = nullptr;  // null for the built-in monitor
    // Given to the monitor in `init` and kept open as long as the monitor is loaded; stop closes
    // it after the monitor's shutdown.
    HKEY root = nullptr;
    // The monitor receives a pointer to this structure, so it lives in the heap object, whose
    // address does not change when the unique_ptr moves into monitors_.
    MONITORINIT init{};
    const MONITOR2* table = nullptr;
    HANDLE handle = nullptr;
};

// Shared between the printer's queue and the worker running it, so finish can take it off the
// queue while runJob still uses it. Its changing fields are guarded by the spooler's lock.
struct Spooler::Job {
    // The printer name stays empty here, and size and position are not kept up to date;
    // fillJobData puts the current values into the copy a client gets.
    JobData data;
    std::string spoolPath;
    // Raised by writeDoc only after the bytes are in the file, so the worker does not read beyond
    // what was written.
    uint64_t spooled = 0;          // bytes in the spool file
    // No entry exceeds kWritePiece. Empty for a job brought back by loadJobs, which runJob then
    // cuts into pieces of its own.
    std::vector<uint32_t> pieces;  // sizes of the application's writes, in order
    bool spoolDone = false;        // EndDocPrinter came
    bool running = false;
    // setJob compares it with the calling thread to tell the monitor running the job from everyone
    // else.
    std::thread::id runner;             // the worker thread while the job runs
    bool cancelledFromOutside = false;  // deleted by someone else than the monitor running it
    std::string cancelledBy;            // who did
    bool removedByMonitor = false;      // the monitor running it removed it itself
    std::string failure;                // why the spooler gave the job up, when it did

    // Swaps what follows the last dot: "spool/12.spl" gives "spool/12.job". Dots in folder names
    // do no harm, because the path itself ends in ".spl".
    std::string recordPath() const { return spoolPath.substr(0, spoolPath.rfind('.')) + ".job"; }
};

// The worker thread holds its own reference, so a printer taken out of printers_ lives on until
// its worker has ended.
struct Spooler::Printer {
    PrinterData data;
    // Tells the worker to end; deletePrinter sets it once the printer is out of the list.
    bool removed = false;
    // Jobs in the order they are considered for sending; a job's position is its index plus one.
    std::deque<std::shared_ptr<Job>> queue;
    std::thread worker;
};

// An open transceive handle of a monitor. The plain pointer holds because stop closes these
// handles before it drops the monitors.
struct Spooler::Xcv {
    Monitor* monitor;
    HANDLE handle;
};

Spooler::Spooler() = default;

Spooler::~Spooler() {
    // Returns at once when the spooler was not started or has been stopped already.
    stop();
}

Caller Spooler::localCaller() {
    char user[UNLEN + 1];
    DWORD size = sizeof user;
    Caller caller;
    caller.uid = geteuid();
    // If the name cannot be found the caller is left with an empty user name but keeps administer
    // rights.
    caller.user = GetUserNameA(user, &size) ? user : "";
    caller.admin = true;
    return caller;
}

// Checks the registry store, claims the process's one spooler slot, then loads monitors, printers
// and jobs, and starts the workers last. Both failures return before anything is loaded, so a
// failed start needs no stop.
bool Spooler::start(std::string* problem) {
    std::string damage;
    if (!winplat::checkRegistryStore(damage)) {
        // Nothing is started over a store that lost its printers and ports.
        std::fprintf(stderr, "spooler: %s\n", damage.c_str());
        if (problem) *problem = damage;
        return false;
    }
    // The exchange succeeds only from null, so a second start of this same spooler without a stop
    // between is refused too.
    Spooler* expected = nullptr;
    if (!runningSpooler.compare_exchange_strong(expected, this)) {
        if (problem) *problem = "another spooler runs in this process";
        return false;
    }
    stopping_ = false;  // a spooler may be started again after a stop
    spoolFolder_ = winplat::stateFolder() + "/spool";
    // The folder may be there from an earlier run, in which case mkdir changes nothing; chmod then
    // restricts the existing folder to its owner as well, since it holds users' documents.
    mkdir(spoolFolder_.c_str(), 0700);
    chmod(spoolFolder_.c_str(), 0700);
    loadMonitors();
    loadPrinters();
    // Needs the printers loaded, because each job is put back into the queue of the printer its
    // record names.
    loadJobs();
    // The new workers wait for this lock until all are started. Setting started_ under it decides
    // who starts a worker: this loop for printers already listed, addPrinter for later ones.
    std::lock_guard guard(lock_);
    started_ = true;
    for (auto& p : printers_) startWorker(p);
    return true;
}

// Marks running jobs for a restart, waits for the workers, and only then tears down what they use:
// transceive handles, monitors, printers. The slot in runningSpooler is given up last.
void Spooler::stop() {
    {
        std::lock_guard guard(lock_);
        if (!started_) return;
        stopping_ = true;
        // A running transfer is abandoned, and its job sent again from its first byte at the
        // next start; the monitor sees the restart at its next look at the job.
        for (auto& p : printers_)
            for (auto& j : p->queue)
                if (j->running && !(j->data.status & JOB_STATUS_DELETING))
                    j->data.status |= JOB_STATUS_RESTART;
    }
    // Wakes workers waiting for a job, for more data or for a port retry, and a deletePrinter that
    // waits for its queue to empty.
    changed_.notify_all();
    // Joined without the lock, because a worker needs it to leave its wait and to end its current
    // job.
    for (auto& p : printers_)
        if (p->worker.joinable()) p->worker.join();
    for (auto& t : retiredWorkers_) t.join();
    retiredWorkers_.clear();
    // These handles belong to the monitors, so they are closed while the monitors' code is still
    // loaded.
    for (auto& [id, x] : xcvs_) x->monitor->table->pfnXcvClosePort(x->handle);
    xcvs_.clear();
    for (auto& m : monitors_) {
        // A monitor may have no shutdown function. Its library is unloaded only after the call,
        // and its registry key closed after that.
        if (m->table->pfnShutdown) m->table->pfnShutdown(m->handle);
        if (m->module) FreeLibrary(m->module);
        RegCloseKey(m->root);
    }
    monitors_.clear();
    printers_.clear();  // their jobs stay in the spool folder
    started_ = false;
    runningSpooler.store(nullptr);
}

// Loads the monitors that are not loaded yet and returns true only when it added one, so callers
// know whether a second look for a port is worthwhile. It takes lock_ itself; runJob, addPrinter
// and xcvOpen therefore call it without holding it. loading_ keeps two loads from adding the same
// monitor twice.
bool Spooler::loadMonitors() {
    std::lock_guard loading(loading_);
    HKEY monitors = nullptr;
    RegCreateKeyExA(HKEY_LOCAL_MACHINE, kMonitorsKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                    &monitors, nullptr);
    // The built-in monitor first, then each registered monitor library.
    std::vector<std::string> names{kLocalMonitorName};
    // A registry key named like the built-in monitor is skipped, as that monitor heads the list
    // already.
    for (auto& name : subKeyNames(monitors))
        if (!sameName(name, kLocalMonitorName)) names.push_back(name);
    bool loaded = false;
    for (auto& name : names) {
        {
            std::lock_guard guard(lock_);
            // Already loaded by an earlier call; its library must not be initialised a second
            // time.
            if (std::any_of(monitors_.begin(), monitors_.end(),
                            [&](auto& m) { return sameName(m->name, name); }))
                continue;
        }
        auto m = std::make_unique<Monitor>();
        m->name = name;
        // Opens the key or creates it, so the built-in monitor gets a key even when nothing was
        // ever stored for it.
        if (RegCreateKeyExA(monitors, name.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &m->root, nullptr) != ERROR_SUCCESS)
            continue;
        m->init.cbSize = sizeof(MONITORINIT);
        m->init.hSpooler = reinterpret_cast<HANDLE>(this);
        m->init.hckRegistryRoot = m->root;
        m->init.pMonitorReg = const_cast<PMONITORREG>(winplat::monitorRegistryCallbacks());
        m->init.bLocal = TRUE;
        // An exact comparison is enough: registered names that differ from it only in case were
        // left out of the list above.
        if (name == kLocalMonitorName) {
            m->table = localMonitorTable(&m->handle, &m->init);
        } else {
            // A missing Driver value, a library that does not load and a missing entry point all
            // end in a null table, and the monitor is passed over without stopping the others.
            std::string driver = regString(m->root, "Driver");
            m->module = driver.empty() ? nullptr : LoadLibraryA(driver.c_str());
            auto entry = m->module ? reinterpret_cast<PFN_InitializePrintMonitor2>(
                                         GetProcAddress(m->module, "InitializePrintMonitor2"))
                                   : nullptr;
            m->table = entry ? entry(&m->init, &m->handle) : nullptr;
            // The library loaded but has no entry point or refused to initialise, so nothing will
            // use it.
            if (!m->table && m->module) FreeLibrary(m->module);
        }
        if (m->table) {
            // Held only for the insertion: the monitor's initialisation above ran without lock_.
            std::lock_guard guard(lock_);
            monitors_.push_back(std::move(m));
            loaded = true;
        } else {
            RegCloseKey(m->root);
        }
    }
    RegCloseKey(monitors);
    return loaded;
}

void Spooler::loadPrinters() {
    HKEY printers = nullptr;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kPrintersKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                        &printers, nullptr) != ERROR_SUCCESS)
        return;
    // At least 1, so that 0 is not given out as a job id. loadJobs may raise the number further.
    nextJobId_ = std::max<DWORD>(1, regDword(printers, "NextJobId", 1));
    for (auto& name : subKeyNames(printers)) {
        HKEY key = nullptr;
        if (RegOpenKeyExA(printers, name.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) continue;
        auto p = std::make_shared<Printer>();
        // A printer is loaded even when its port does not exist now; runJob looks for the port
        // when a job comes and holds the job if there is none.
        p->data.name = name;
        p->data.port = regString(key, "Port");
        p->data.driver = regString(key, "Driver");
        p->data.comment = regString(key, "Comment");
        p->data.location = regString(key, "Location");
        p->data.datatype = regString(key, "Datatype", "RAW");
        p->data.attributes = regDword(key, "Attributes", p->data.attributes);
        p->data.priority = regDword(key, "Priority", 1);
        // Only the paused state outlasts a restart; other status bits describe a run that is over.
        p->data.status = regDword(key, "Status", 0) & PRINTER_STATUS_PAUSED;
        RegCloseKey(key);
        printers_.push_back(p);
    }
    RegCloseKey(printers);
}

// Stores the values loadPrinters reads back, in a key named after the printer. An existing key is
// opened and its values are overwritten.
bool Spooler::persistPrinter(const PrinterData& printer) {
    HKEY key = nullptr;
    std::string path = std::string(kPrintersKey) + "\\" + printer.name;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                        &key, nullptr) != ERROR_SUCCESS)
        return false;
    setString(key, "Port", printer.port);
    setString(key, "Driver", printer.driver);
    setString(key, "Comment", printer.comment);
    setString(key, "Location", printer.location);
    setString(key, "Datatype", printer.datatype);
    setDword(key, "Attributes", printer.attributes);
    setDword(key, "Priority", printer.priority);
    setDword(key, "Status", printer.status & PRINTER_STATUS_PAUSED);
    RegCloseKey(key);
    return true;
}

namespace {
constexpr const char* kJobRecordMagic = "portwise job 1";
}  // namespace

void Spooler::saveJob(const Printer& printer, const Job& job) {
    // Called with the lock held. Written aside and renamed, so that a record is whole or absent.
    JobData data = job.data;
    // Queued jobs carry no printer name, but the record needs one: loadJobs finds the queue by it.
    data.printer = printer.data.name;
    // Of the status only the pause is kept, so a job held for its port comes back paused, without
    // its error bit.
    data.status &= JOB_STATUS_PAUSED;
    WireWriter record;
    // loadJobs reads these three in the same order: the marker, the job's data, then 1 if spooling
    // ended and 0 if not.
    record.str(kJobRecordMagic).put(data).u32(job.spoolDone ? 1 : 0);
    std::string path = job.recordPath(), aside = path + ".new";
    // O_TRUNC empties a leftover from an interrupted save. Such a file, say "12.job.new", is also
    // removed by loadJobs, as its ending is neither ".spl" nor ".job".
    int fd = open(aside.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bool ok = fd >= 0 && write(fd, record.bytes().data(), record.bytes().size()) ==
                             static_cast<ssize_t>(record.bytes().size());
    // A finished spooling is what makes the job worth keeping: it reaches the disk first.
    if (ok && job.spoolDone) ok = fdatasync(fd) == 0;
    if (fd >= 0) close(fd);
    // The rename replaces the previous record in one step, so a failure before it leaves the old
    // record as it was.
    if (ok && rename(aside.c_str(), path.c_str()) == 0) return;
    unlink(aside.c_str());
    std::fprintf(stderr, "job %u: its record could not be written: %s\n", job.data.id,
                 std::strerror(errno));
}

void Spooler::loadJobs() {
    // Called before the workers start. Each job whose spooling ended comes back with its spool
    // file; whatever else lies in the folder (a document whose spooling never ended, files of
    // jobs nobody knows) is removed.
    DIR* folder = opendir(spoolFolder_.c_str());
    if (!folder) return;
    // Ordered by id, so the jobs rejoin their printers' queues in ascending order of their
    // numbers.
    std::map<DWORD, std::pair<bool, bool>> found;  // id -> (spool file, record)
    std::vector<std::string> strays;
    while (dirent* entry = readdir(folder)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        // The first dot splits the name, so "12.job.new" has the kind ".job.new". Without a dot
        // the whole name is the stem and the kind is empty.
        size_t dot = name.find('.');
        std::string stem = name.substr(0, dot),
                    kind = dot == std::string::npos ? "" : name.substr(dot);
        // Ten digits are enough for the largest DWORD, 4294967295.
        bool number = !stem.empty() && stem.size() <= 10 &&
                      stem.find_first_not_of("0123456789") == std::string::npos;
        if (number && kind == ".spl")
            found[static_cast<DWORD>(std::stoul(stem))].first = true;
        else if (number && kind == ".job")
            found[static_cast<DWORD>(std::stoul(stem))].second = true;
        else
            strays.push_back(name);
    }
    closedir(folder);
    // Removed only after the folder has been read, so that it does not change under readdir.
    for (auto& name : strays) unlink((spoolFolder_ + "/" + name).c_str());
    for (auto& [id, files] : found) {
        std::string base = spoolFolder_ + "/" + std::to_string(id);
        auto job = std::make_shared<Job>();
        job->spoolPath = base + ".spl";
        std::string bytes;
        // Without a record `bytes` stays empty, and the checks below drop the job.
        if (files.second) {
            int fd = open(job->recordPath().c_str(), O_RDONLY | O_CLOEXEC);
            char chunk[4096];
            ssize_t n;
            while (fd >= 0 && (n = read(fd, chunk, sizeof chunk)) > 0) bytes.append(chunk, n);
            if (fd >= 0) close(fd);
        }
        WireReader record(bytes);
        bool ours = record.str() == kJobRecordMagic;
        record.get(job->data);
        job->spoolDone = record.u32() == 1;
        struct stat st {};
        std::shared_ptr<Printer> printer = findPrinter(job->data.printer);
        // The first reason that applies is the one logged. The record's fields count only once the
        // record proved whole and ours, and stat comes last: when no reason is found it has run
        // and filled `st` for the size used below.
        const char* dropped = !files.first || !files.second || !ours || !record.ok()
                                  ? "its files were incomplete"
                              : !job->spoolDone                        ? "its spooling never ended"
                              : !printer                               ? "its printer is gone"
                              : job->data.id != id                     ? "its record is not its own"
                              : stat(job->spoolPath.c_str(), &st) != 0 ? "its spool file is gone"
                                                                       : nullptr;
        if (dropped) {
            std::fprintf(stderr, "job %u removed at start: %s\n", id, dropped);
            unlink(job->recordPath().c_str());
            unlink(job->spoolPath.c_str());
            continue;
        }
        // Cleared again to match jobs made by startDoc; fillJobData and saveJob put in the name of
        // the printer that holds the job.
        job->data.printer.clear();
        job->data.status &= JOB_STATUS_PAUSED;
        // Nothing is remembered of an interrupted transfer; the job is sent from its first byte.
        job->data.bytesSent = 0;
        // The file is complete, so its size stands for the count writeDoc kept while the job was
        // spooled.
        job->spooled = static_cast<uint64_t>(st.st_size);
        printer->queue.push_back(job);
        // Keeps new ids above those in use: with job 41 kept and a stored number of 40, the next
        // id is 42. Otherwise startDoc could reach 41 and remove that job's spool file.
        nextJobId_ = std::max(nextJobId_, id + 1);
        std::fprintf(stderr, "job %u of printer %s kept from before the start\n", id,
                     printer->data.name.c_str());
    }
}

void Spooler::startWorker(const std::shared_ptr<Printer>& printer) {
    // The thread captures the shared pointer by value, which keeps the printer alive for as long
    // as it works.
    printer->worker = std::thread([this, printer] { work(printer); });
}

// The ports a monitor reports (level 2), with the monitor's own name where it gives none.
std::vector<PortData> Spooler::portsOf(const Monitor& m) {
    std::vector<PortData> out;
    DWORD needed = 0, returned = 0;
    // Asks only for the size: with no buffer the call is expected to fail and set `needed`.
    m.table->pfnEnumPorts(m.handle, nullptr, 2, nullptr, 0, &needed, &returned);
    std::vector<BYTE> buffer(needed);
    // No size means no ports. A failing second call also gives an empty list, as when the port
    // list grew between the two calls.
    if (!needed ||
        !m.table->pfnEnumPorts(m.handle, nullptr, 2, buffer.data(), needed, &needed, &returned))
        return out;
    // The strings lie inside `buffer`, so they are copied out before it is freed.
    auto text = [](LPWSTR s) { return s ? winplat::fromWide(s) : std::string(); };
    auto* ports = reinterpret_cast<PORT_INFO_2W*>(buffer.data());
    for (DWORD i = 0; i < returned; ++i)
        out.push_back(PortData{text(ports[i].pPortName),
                               ports[i].pMonitorName ? text(ports[i].pMonitorName) : m.name,
                               text(ports[i].pDescription), ports[i].fPortType});
    return out;
}

// Asks the monitors for their ports in loading order, the built-in one first, and takes the first
// match. `exactName` receives the monitor's own spelling and is left alone when nothing matches.
// The caller holds the lock.
Spooler::Monitor* Spooler::monitorForPort(const std::string& port, std::string* exactName) {
    for (auto& m : monitors_) {
        for (auto& p : portsOf(*m)) {
            if (!sameName(p.name, port)) continue;
            if (exactName) *exactName = p.name;
            return m.get();
        }
    }
    return nullptr;
}

// The caller holds the lock, except during start, when no worker runs yet. Null when there is no
// such printer.
std::shared_ptr<Spooler::Printer> Spooler::findPrinter(const std::string& name) {
    for (auto& p : printers_)
        if (sameName(p->data.name, name)) return p;
    return nullptr;
}

// Searches the queues only; a job that ended is known to finished_ alone.
std::shared_ptr<Spooler::Job> Spooler::findJob(DWORD id) {
    for (auto& p : printers_)
        for (auto& j : p->queue)
            if (j->data.id == id) return j;
    return nullptr;
}

void Spooler::fillJobData(const Printer& printer, const Job& job, JobData& out) {
    out = job.data;
    out.printer = printer.data.name;
    out.size = job.spooled;
    // Positions count from 1; 0 would mean the job is not in this queue.
    out.position = 0;
    for (size_t i = 0; i < printer.queue.size(); ++i)
        if (printer.queue[i].get() == &job) out.position = static_cast<DWORD>(i + 1);
}

// ---- the worker ------------------------------------------------------------------------------

void Spooler::work(std::shared_ptr<Printer> printer) {
    // The lock is held throughout except while waiting and while a job runs. Each round starts
    // over from the head of the queue, since anything may have changed meanwhile.
    std::unique_lock guard(lock_);
    for (;;) {
        std::shared_ptr<Job> next;
        for (auto& j : printer->queue) {
            bool deleting = j->data.status & JOB_STATUS_DELETING;
            // A job goes to its port once it has data (or its spooling ended): an application
            // may still hold or pause it between StartDocPrinter and its first write.
            bool hasData = j->spooled > 0 || j->spoolDone;
            // A paused job is passed over, not waited for: with job 5 paused and job 6 ready, 6
            // goes first. A job marked for deletion is taken even when it or its printer is
            // paused, so a cancel does not wait for a resume.
            if (deleting || (hasData && !(j->data.status & JOB_STATUS_PAUSED) &&
                             !(printer->data.status & PRINTER_STATUS_PAUSED))) {
                next = j;
                break;
            }
        }
        // A stop leaves the queue as it is; a removed printer's worker ends only when its queue is
        // empty.
        if (stopping_ || (printer->removed && printer->queue.empty())) return;
        if (!next) {
            // No predicate is needed: after each wake-up, meant for this worker or not, the loop
            // looks at the queue again. A change cannot slip by between look and wait, as changes
            // are made under the lock.
            changed_.wait(guard);
            continue;
        }
        if (next->data.status & JOB_STATUS_DELETING) {
            finish(*printer, next, false);
            continue;
        }
        // Set before the lock is given back, so that a setJob call the monitor makes from this
        // thread is recognised as the runner's.
        next->running = true;
        next->runner = std::this_thread::get_id();
        // runJob takes the lock itself, and a monitor may call back into the spooler during the
        // transfer.
        guard.unlock();
        runJob(*printer, next);
        guard.lock();
        // The job may still be queued here: one that was held is paused and is not picked again
        // until it is resumed, unless it is cancelled.
        next->running = false;
    }
}

// How a job that leaves the queue ended. `delivered`: every byte went to the port and EndDocPort
// succeeded. A monitor that removes its jobs itself (as network monitors do, also after a
// failure) must say that the printer took the job (JOB_CONTROL_SENT_TO_PRINTER); its status text
// at the end is the reason otherwise.
JobEnd Spooler::endOf(const Printer& printer, const Job& job, bool delivered) {
    JobEnd end;
    end.id = job.data.id;
    end.printer = printer.data.name;
    end.document = job.data.document;
    end.user = job.data.user;
    GetSystemTime(&end.ended);
    auto failed = [&](const std::string& fallback) {
        end.outcome = JobOutcome::kFailed;
        end.reason = job.data.statusText.empty() ? fallback : job.data.statusText;
    };
    // The order of these tests decides between causes that coincide. The spooler's own failure
    // comes first, then a cancel from outside, even if the printer had already reported the job as
    // printed.
    if (!job.failure.empty()) {
        end.outcome = JobOutcome::kFailed;
        end.reason = job.failure;
    } else if (job.cancelledFromOutside) {
        end.outcome = JobOutcome::kCancelled;
        end.reason = job.cancelledBy.empty() ? "cancelled" : "cancelled by " + job.cancelledBy;
    } else if (job.removedByMonitor || (job.data.status & JOB_STATUS_PRINTED)) {
        // A job the monitor removed counts as sent only with JOB_STATUS_PRINTED, even when every
        // byte went out.
        if (job.data.status & JOB_STATUS_PRINTED)
            end.outcome = JobOutcome::kSent;
        else
            failed("the port monitor ended the job without delivering it");
    } else if (delivered) {
        end.outcome = JobOutcome::kSent;
    } else {
        failed("the port did not take the whole job");
    }
    return end;
}

void Spooler::failJob(Job& job, const std::string& why) {
    // Called with the lock held.
    if (job.failure.empty()) job.failure = why;
    // Ends the job through the deletion path: a running transfer stops at its next check, and a
    // waiting job is picked up by the worker. Only the first reason is kept.
    job.data.status |= JOB_STATUS_DELETING;
    std::fprintf(stderr, "job %u failed: %s\n", job.data.id, why.c_str());
    changed_.notify_all();
}

void Spooler::finish(Printer& printer, const std::shared_ptr<Job>& job, bool delivered) {
    // Called with the lock held.
    JobEnd end = endOf(printer, *job, delivered);
    // Changed only after endOf has read the status for the outcome.
    job->data.status =
        (job->data.status & ~(JOB_STATUS_PRINTING | JOB_STATUS_DELETING)) | JOB_STATUS_DELETED;
    // `job` must not refer to the queue's own element, which this erases; the callers pass a
    // pointer of their own.
    printer.queue.erase(std::remove(printer.queue.begin(), printer.queue.end(), job),
                        printer.queue.end());
    unlink(job->recordPath().c_str());  // first: a record never outlives its spool file
    unlink(job->spoolPath.c_str());
    // finished_ and finishedOrder_ gain and lose the same ids together; recentJobs relies on that.
    finished_[job->data.id] = end;
    finishedOrder_.push_back(job->data.id);
    // The 257th ended job pushes out the oldest, about which jobEnd then answers kUnknown.
    while (finishedOrder_.size() > kFinishedKept) {
        finished_.erase(finishedOrder_.front());
        finishedOrder_.pop_front();
    }
    // Among others this wakes deletePrinter, which waits for the queue to empty.
    changed_.notify_all();
}

namespace {
// A job's spool file open for reading, closed when it goes out of scope.
struct SpoolReader {
    explicit SpoolReader(const std::string& path)
        : fd(open(path.c_str(), O_RDONLY | O_CLOEXEC)),
          file(winplat::fileHandleForDescriptor(fd)) {}
    // The handle is closed before the descriptor it was made from.
    ~SpoolReader() {
        if (file) CloseHandle(file);
        if (fd >= 0) close(fd);
    }
    // A copy would close the same handle and descriptor a second time.
    SpoolReader(const SpoolReader&) = delete;
    SpoolReader& operator=(const SpoolReader&) = delete;
    // Declared before `file` on purpose: members are initialised in this order, and `file` is made
    // from `fd`.
    int fd;
    HANDLE file;  // the same file for the port monitor (spoolFileOfBlock)
};

}  // namespace

// The block of a spool file that this thread hands to a port monitor's WritePort right now.
struct HandedBlock {
    const BYTE* data = nullptr;
    size_t length = 0;
    uint64_t offset = 0;
    HANDLE file = nullptr;
};
// One per thread, so workers of different printers do not mix up their blocks, and a thread that
// is not inside WritePort finds no block at all.
thread_local HandedBlock handed;

namespace {

// Marks a block as the spool file's for the length of one WritePort call.
class HandingOver {
public:
    HandingOver(const BYTE* data, size_t length, uint64_t offset, HANDLE file) {
        handed = HandedBlock{data, length, offset, file};
    }
    // After WritePort returns, the buffer is filled with other data, so its address must no longer
    // stand for this place in the file.
    ~HandingOver() { handed = HandedBlock{}; }
    HandingOver(const HandingOver&) = delete;
    HandingOver& operator=(const HandingOver&) = delete;
};
}  // namespace

// Sends a job to its port: open, start document, write pieces, end document, close. It ends in one
// of three ways: finish takes the job off the queue, hold leaves it there paused, or a plain
// return leaves it for the next start or for the worker. Called without the lock, which is taken
// only for looks at shared state, not during the port calls.
void Spooler::runJob(Printer& printer, const std::shared_ptr<Job>& job) {
    std::string exactPort;
    Monitor* monitor;
    std::u16string printerName, document, datatype, port;
    {
        std::lock_guard guard(lock_);
        // Null when no loaded monitor has the port; the loop below then tries to load new
        // monitors.
        monitor = monitorForPort(printer.data.port, &exactPort);
        printerName = winplat::toWide(printer.data.name);
        document = winplat::toWide(job->data.document);
        datatype = winplat::toWide(job->data.datatype);
        port = winplat::toWide(exactPort);
    }
    winplat::setThreadUserName(job->data.user.c_str());  // the monitor acts for the job's owner

    // This and `restarting` take no lock themselves; each use below holds it.
    auto deleting = [&] { return (job->data.status & JOB_STATUS_DELETING) != 0; };
    auto restarting = [&] { return (job->data.status & JOB_STATUS_RESTART) != 0; };
    // A null text leaves the monitor's or an earlier status text in place.
    auto setError = [&](bool on, const char* text) {
        std::lock_guard guard(lock_);
        job->data.status =
            on ? (job->data.status | JOB_STATUS_ERROR) : (job->data.status & ~JOB_STATUS_ERROR);
        if (text) job->data.statusText = text;
    };
    auto waitRetry = [&] {
        std::unique_lock guard(lock_);
        // Ends early only for a stop or a deletion; other notifications do not shorten the pause.
        // False tells the caller to give the transfer up.
        changed_.wait_for(guard, kPortRetryDelay, [&] { return stopping_ || deleting(); });
        return !stopping_ && !deleting();
    };

    // A job that its port cannot begin waits for the user, never for ever on its own: it is held
    // (paused, the reason as its status text and in the log) and stays queued until someone
    // resumes, restarts or cancels it.
    auto hold = [&](const std::string& reason) {
        std::lock_guard guard(lock_);
        // A job being deleted needs no hold: the worker takes it next and finishes it. When the
        // spooler stops, it stays as it is.
        if (stopping_ || deleting()) return;
        job->data.status |= JOB_STATUS_PAUSED | JOB_STATUS_ERROR;
        job->data.status &= ~JOB_STATUS_RESTART;
        job->data.statusText = reason;
        // Puts the pause into the record, so that the job is still held after a restart of the
        // spooler.
        saveJob(printer, *job);
        winplat::logLine("spooler", "job " + std::to_string(job->data.id) + ", port " +
                                        printer.data.port + ", printer " + printer.data.name +
                                        ": " + reason + "; held until resumed or cancelled");
        changed_.notify_all();
    };
    // Reads the thread's last error, so it must run right after the failed call. The callers clear
    // the error before that call, lest an old one be reported as the reason.
    auto withReason = [](std::string what) {
        DWORD error = GetLastError();
        if (error) what += std::string(": ") + winplat::describeError(error);
        return what;
    };

    for (;;) {  // once per attempt; a restart sends the job again from its first byte
        if (!monitor && loadMonitors()) {  // its monitor may be registered since the start
            std::lock_guard guard(lock_);
            monitor = monitorForPort(printer.data.port, &exactPort);
            port = winplat::toWide(exactPort);
        }
        if (!monitor) {
            hold("the port " + printer.data.port + " does not exist");
            return;
        }
        HANDLE hPort = nullptr;
        // The structure points into the two strings, which live until runJob returns.
        DOC_INFO_1W doc{document.data(), nullptr, datatype.data()};
        SetLastError(ERROR_SUCCESS);
        if (!monitor->table->pfnOpenPort(monitor->handle, port.data(), &hPort)) {
            hold(withReason("the port " + exactPort + " could not be opened"));
            return;
        }
        {
            std::lock_guard guard(lock_);
            // Wipes what an earlier attempt left. JOB_STATUS_PRINTED in particular must speak of
            // this attempt alone, because it prevents another restart below.
            job->data.status &= ~(JOB_STATUS_ERROR | JOB_STATUS_RESTART | JOB_STATUS_PRINTED);
            job->data.statusText.clear();
            job->removedByMonitor = false;
        }
        SetLastError(ERROR_SUCCESS);
        if (!monitor->table->pfnStartDocPort(hPort, printerName.data(), job->data.id, 1,
                                             reinterpret_cast<LPBYTE>(&doc))) {
            // Built before ClosePort, which may change the last error.
            std::string reason = withReason("the port " + exactPort + " could not begin the job");
            monitor->table->pfnClosePort(hPort);
            // A monitor that ended the job itself left its reason as the job's status text.
            bool endedByMonitor = false;
            {
                std::lock_guard guard(lock_);
                endedByMonitor = deleting() && !job->data.statusText.empty();
            }
            // Leaves the attempt loop for the finish at the end of the method, where endOf takes
            // the status text as the reason.
            if (endedByMonitor) break;
            hold(reason);
            return;
        }
        {
            std::lock_guard guard(lock_);
            job->data.status |= JOB_STATUS_PRINTING;
            job->data.bytesSent = 0;
        }
        // Open until this attempt is over, after the lock is given back: removing the spool file
        // under the lock then only drops its name, and freeing a large file's pages holds up
        // nobody.
        SpoolReader reader(job->spoolPath);
        int fd = reader.fd;
        // Large enough for any piece, since writeDoc splits larger writes at kWritePiece.
        std::vector<BYTE> piece(kWritePiece);
        uint64_t offset = 0;
        size_t pieceIndex = 0;  // WritePort gets the data in the pieces the application wrote
        bool complete = false;  // every byte of the job went to the port
        bool feeding = true;
        while (feeding) {
            size_t want = 0;
            {
                std::unique_lock guard(lock_);
                // Sending can overtake spooling: with 300 bytes sent, 300 spooled and the document
                // still open, the worker waits here for the next write. A pause takes effect here
                // too, between pieces, with the port left open.
                changed_.wait(guard, [&] {
                    bool paused = job->data.status & JOB_STATUS_PAUSED;
                    bool moreData = offset < job->spooled || job->spoolDone;
                    return stopping_ || deleting() || restarting() || (!paused && moreData);
                });
                if (stopping_ || deleting() || restarting()) break;
                // The wait ends with nothing left to send only when spoolDone is set, so this is
                // the true end of the document.
                if (offset == job->spooled) {  // spooling ended and everything went out
                    complete = true;
                    break;
                }
                // Writes of 100 and 300 bytes go out as 100 from offset 0 and 300 from offset 100.
                // Without a list, 2.5 MiB go out as 1, 1 and 0.5 MiB.
                want = pieceIndex < job->pieces.size() ? job->pieces[pieceIndex]
                                                       : static_cast<size_t>(std::min<uint64_t>(
                                                             kWritePiece, job->spooled - offset));
                ++pieceIndex;
            }
            ssize_t got = fd < 0 ? -1 : pread(fd, piece.data(), want, static_cast<off_t>(offset));
            // End of file counts as an error too, because `spooled` promised more bytes.
            if (got <= 0) {
                std::lock_guard guard(lock_);
                failJob(*job, "the spool file could not be read");
                break;
            }
            size_t done = 0;
            // A port may take part of a block: if it takes 600 of 1000 bytes, the next call offers
            // the remaining 400.
            while (done < static_cast<size_t>(got)) {
                DWORD written = 0;
                BOOL ok;
                {
                    HandingOver block(piece.data() + done, static_cast<size_t>(got) - done,
                                      offset + done, reader.file);
                    ok = monitor->table->pfnWritePort(hPort, piece.data() + done,
                                                      static_cast<DWORD>(got - done), &written);
                }
                {
                    // A monitor that ended or restarted the job takes nothing more of it.
                    std::lock_guard guard(lock_);
                    // Looked at after each call, because the monitor may have changed the job
                    // through setJob during it.
                    if (deleting() || restarting()) {
                        feeding = false;
                        break;
                    }
                }
                // Success with no bytes taken is no progress; it goes the same way as a failure,
                // with a pause before the same bytes are offered again.
                if (ok && written > 0) {
                    done += written;
                    setError(false, nullptr);
                    continue;
                }
                // When the call succeeded but took nothing, only the error bit is set and the
                // status text stays.
                setError(true, ok ? nullptr : "The port did not take the data");
                if (!waitRetry()) {
                    feeding = false;
                    break;
                }
            }
            // Counts the bytes the port took, not those read, also when the inner loop was left
            // early.
            offset += done;
            std::lock_guard guard(lock_);
            job->data.bytesSent = offset;
        }
        {
            // A transfer the spooler gives up because it stops is sent again from its first
            // byte at the next start: the monitor must not end the document as if it were whole.
            std::lock_guard guard(lock_);
            // Needed although stop marks running jobs itself: a stop that came just before this
            // attempt began had its mark cleared with the old status.
            if (stopping_ && !complete && !deleting()) job->data.status |= JOB_STATUS_RESTART;
        }
        // Called after a broken-off transfer as well, as the document was started and the port is
        // open.
        BOOL ended = monitor->table->pfnEndDocPort(hPort);
        monitor->table->pfnClosePort(hPort);

        std::lock_guard guard(lock_);
        job->data.status &= ~JOB_STATUS_PRINTING;
        // A job the printer took is never sent again, even when a restart (or the spooler's stop)
        // came while its transfer ended.
        bool taken = job->data.status & JOB_STATUS_PRINTED;
        // A deletion wins over a restart, and so does the printer's word that it took the job.
        if (restarting() && !deleting() && !taken) {
            if (stopping_) return;  // kept in the spool folder for the next start
            continue;
        }
        // Delivered means both that the whole file went out and that the monitor ended the
        // document without an error.
        finish(printer, job, complete && ended);
        return;
    }
    std::lock_guard guard(lock_);
    // Reached only when the monitor ended the job while it was being started.
    if (!stopping_) finish(printer, job, false);
}

// ---- calls -----------------------------------------------------------------------------------

DWORD Spooler::addPrinter(const Caller& caller, const PrinterData& printer) {
    if (!caller.admin) return ERROR_ACCESS_DENIED;
    if (!validPrinterName(printer.name)) return ERROR_INVALID_PRINTER_NAME;
    std::string exactPort;
    std::unique_lock guard(lock_);
    if (findPrinter(printer.name)) return ERROR_PRINTER_ALREADY_EXISTS;
    // The lock is given back for loadMonitors, which takes it itself.
    if (!monitorForPort(printer.port, &exactPort)) {
        guard.unlock();
        bool loaded = loadMonitors();  // the port's monitor may be registered since the start
        guard.lock();
        if (!loaded || !monitorForPort(printer.port, &exactPort)) return ERROR_UNKNOWN_PORT;
        // Looked up again, because another call may have added the same name while the lock was
        // free.
        if (findPrinter(printer.name)) return ERROR_PRINTER_ALREADY_EXISTS;
    }
    auto p = std::make_shared<Printer>();
    p->data = printer;
    // Stores the monitor's spelling of the port, not the caller's.
    p->data.port = exactPort;
    // Of the status the caller sent, only the pause is taken.
    p->data.status &= PRINTER_STATUS_PAUSED;
    p->data.jobs = 0;
    // Stored before it is listed, so a printer that cannot be stored does not appear.
    if (!persistPrinter(p->data)) return ERROR_REGISTRY_IO_FAILED;
    printers_.push_back(p);
    // Before start has finished there is no worker to add; its loop over the printers starts this
    // one.
    if (started_) startWorker(p);
    return ERROR_SUCCESS;
}

// Marks the printer and its jobs, then waits until the worker has ended them, so the call may last
// as long as the running WritePort does.
DWORD Spooler::deletePrinter(const Caller& caller, const std::string& name) {
    if (!caller.admin) return ERROR_ACCESS_DENIED;
    std::shared_ptr<Printer> printer;
    {
        std::lock_guard guard(lock_);
        printer = findPrinter(name);
        if (!printer) return ERROR_INVALID_PRINTER_NAME;
        // startDoc refuses new jobs from here on, so the queue can only shrink.
        printer->data.status |= PRINTER_STATUS_PENDING_DELETION;
        for (auto& j : printer->queue) j->data.status |= JOB_STATUS_DELETING;
        changed_.notify_all();
    }
    // The worker cancels what is queued; the printer goes once its queue is empty, and its worker
    // with it.
    std::unique_lock guard(lock_);
    // Gives the lock back while waiting, which the worker needs to empty the queue.
    changed_.wait(guard, [&] { return printer->queue.empty() || stopping_; });
    printers_.erase(std::remove(printers_.begin(), printers_.end(), printer), printers_.end());
    RegDeleteTreeA(HKEY_LOCAL_MACHINE,
                   (std::string(kPrintersKey) + "\\" + printer->data.name).c_str());
    printer->removed = true;
    // Not joined here, as the worker still needs the lock this call holds. The thread is moved to
    // where stop joins it, since destroying a joinable std::thread ends the process.
    if (printer->worker.joinable()) retiredWorkers_.push_back(std::move(printer->worker));
    changed_.notify_all();
    return ERROR_SUCCESS;
}

DWORD Spooler::getPrinter(const std::string& name, PrinterData& out) {
    std::lock_guard guard(lock_);
    auto p = findPrinter(name);
    if (!p) return ERROR_INVALID_PRINTER_NAME;
    out = p->data;
    out.jobs = static_cast<DWORD>(p->queue.size());
    // Computed for the answer and not stored: the printer counts as printing while any of its jobs
    // runs.
    if (std::any_of(p->queue.begin(), p->queue.end(), [](auto& j) { return j->running; }))
        out.status |= PRINTER_STATUS_PRINTING;
    return ERROR_SUCCESS;
}

DWORD Spooler::enumPrinters(std::vector<PrinterData>& out) {
    std::vector<std::string> names;
    {
        std::lock_guard guard(lock_);
        // Only the names are collected under the lock, because getPrinter takes it again. A
        // printer deleted in between is left out of the answer.
        for (auto& p : printers_) names.push_back(p->data.name);
    }
    out.clear();
    for (auto& n : names) {
        PrinterData data;
        if (getPrinter(n, data) == ERROR_SUCCESS) out.push_back(data);
    }
    return ERROR_SUCCESS;
}

DWORD Spooler::enumPorts(std::vector<PortData>& out) {
    out.clear();
    std::lock_guard guard(lock_);
    for (auto& m : monitors_) {
        auto ports = portsOf(*m);
        out.insert(out.end(), ports.begin(), ports.end());
    }
    return ERROR_SUCCESS;
}

DWORD Spooler::getJob(const std::string& printer, DWORD id, JobData& out) {
    std::lock_guard guard(lock_);
    auto p = findPrinter(printer);
    // An unknown printer and an unknown job give different errors. A job that ended counts as
    // unknown here; jobEnd tells about it.
    if (!p) return ERROR_INVALID_HANDLE;
    for (auto& j : p->queue) {
        if (j->data.id != id) continue;
        fillJobData(*p, *j, out);
        return ERROR_SUCCESS;
    }
    return ERROR_INVALID_PARAMETER;
}

DWORD Spooler::enumJobs(const std::string& printer, std::vector<JobData>& out) {
    std::lock_guard guard(lock_);
    auto p = findPrinter(printer);
    if (!p) return ERROR_INVALID_HANDLE;
    out.clear();
    for (auto& j : p->queue) {
        out.emplace_back();
        fillJobData(*p, *j, out.back());
    }
    return ERROR_SUCCESS;
}

// Commands only set status bits and wake the worker, which acts on them later; success does not
// mean the job is gone or sent again yet. Only the job's owner and administrators may call.
DWORD Spooler::setJob(const Caller& caller, const std::string& printer, DWORD id,
                      const std::string* statusText, DWORD statusBits, DWORD command) {
    std::lock_guard guard(lock_);
    auto p = findPrinter(printer);
    if (!p) return ERROR_INVALID_HANDLE;
    auto it =
        std::find_if(p->queue.begin(), p->queue.end(), [&](auto& j) { return j->data.id == id; });
    if (it == p->queue.end()) return ERROR_INVALID_PARAMETER;
    Job& job = **it;
    if (!caller.admin && caller.user != job.data.user) return ERROR_ACCESS_DENIED;
    // True for calls the monitor makes from the worker thread during its own transfer. Calls from
    // another thread count as coming from outside.
    bool fromRunner = job.running && std::this_thread::get_id() == job.runner;
    if (statusText) {
        job.data.statusText = *statusText;
        // Replaces the monitor's bits as a group: a job that was offline and paused and is now
        // reported out of paper becomes out of paper and paused.
        job.data.status =
            (job.data.status & ~kMonitorStatusBits) | (statusBits & kMonitorStatusBits);
    }
    switch (command) {
        case 0:
            break;
        case JOB_CONTROL_PAUSE:
            job.data.status |= JOB_STATUS_PAUSED;
            saveJob(*p, job);
            break;
        case JOB_CONTROL_RESUME:
            job.data.status &= ~JOB_STATUS_PAUSED;
            saveJob(*p, job);
            break;
        case JOB_CONTROL_CANCEL:
        case JOB_CONTROL_DELETE:
            // A monitor removes each job it ends; when the job is to be sent again, the restart
            // wins over that removal from the job's own thread.
            if ((job.data.status & JOB_STATUS_RESTART) && fromRunner) break;
            // Only a mark: the worker removes the job and its files, after the running port call
            // if there is one.
            job.data.status |= JOB_STATUS_DELETING;
            if (fromRunner) {
                job.removedByMonitor = true;
            } else if (!job.cancelledFromOutside) {
                // The first one to cancel is remembered; later cancels do not change the name.
                job.cancelledFromOutside = true;
                job.cancelledBy = caller.user;
            }
            break;
        case JOB_CONTROL_RESTART:
            // A running transfer breaks off and begins again. For a job that is only waiting the
            // mark has no further effect: its first attempt clears it.
            job.data.status |= JOB_STATUS_RESTART;
            break;
        case JOB_CONTROL_SENT_TO_PRINTER:
        case JOB_CONTROL_LAST_PAGE_EJECTED:
            job.data.status |= JOB_STATUS_PRINTED;
            break;
        default:
            return ERROR_INVALID_PARAMETER;
    }
    changed_.notify_all();
    return ERROR_SUCCESS;
}

DWORD Spooler::startDoc(const Caller& caller, const std::string& printer,
                        const std::string& document, const std::string& datatype,
                        const std::string& devmode, DWORD& jobId) {
    std::lock_guard guard(lock_);
    auto p = findPrinter(printer);
    if (!p) return ERROR_INVALID_HANDLE;
    if (p->data.status & PRINTER_STATUS_PENDING_DELETION) return ERROR_INVALID_PRINTER_NAME;
    auto job = std::make_shared<Job>();
    job->data.id = nextJobId_++;
    // Ids wrap round after 4294967295 and skip 0.
    if (nextJobId_ == 0) nextJobId_ = 1;
    HKEY printers = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kPrintersKey, 0, KEY_ALL_ACCESS, &printers) ==
        ERROR_SUCCESS) {
        // Stored with each new job, so that numbers go on after a restart instead of repeating.
        setDword(printers, "NextJobId", nextJobId_);
        RegCloseKey(printers);
    }
    char computer[MAX_COMPUTERNAME_LENGTH + 1];
    DWORD size = sizeof computer;
    job->data.machine = GetComputerNameA(computer, &size) ? std::string("\\\\") + computer : "";
    job->data.user = caller.user;
    job->data.document = document;
    // An application that names no datatype gets the printer's default.
    job->data.datatype = datatype.empty() ? p->data.datatype : datatype;
    job->data.status = JOB_STATUS_SPOOLING;
    job->data.priority = p->data.priority;
    job->data.devmode = devmode;
    GetSystemTime(&job->data.submitted);
    job->spoolPath = spoolFolder_ + "/" + std::to_string(job->data.id) + ".spl";
    int fd = open(job->spoolPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) {  // left by an earlier run
        // Removed rather than reused: writeDoc appends, so old contents would end up in front of
        // the new document.
        unlink(job->spoolPath.c_str());
        fd = open(job->spoolPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    }
    if (fd < 0) return winplat::win32FromErrno(errno);
    // Only the file's existence matters here; writeDoc opens it anew for each write.
    close(fd);
    // Queued while still empty; the worker passes it over until it has data or its spooling ends.
    p->queue.push_back(job);
    // The record says that spooling has not ended, so a job cut off by a crash is removed at the
    // next start.
    saveJob(*p, *job);
    jobId = job->data.id;
    changed_.notify_all();
    return ERROR_SUCCESS;
}

// Checks the job under the lock, writes without it so that a slow disk holds up nobody, then takes
// it again to count the bytes.
DWORD Spooler::writeDoc(const Caller& caller, DWORD jobId, const void* data, size_t size) {
    std::string path;
    {
        std::lock_guard guard(lock_);
        auto job = findJob(jobId);
        if (!job || job->spoolDone) return ERROR_INVALID_HANDLE;
        if (job->data.user != caller.user && !caller.admin) return ERROR_ACCESS_DENIED;
        // Tells an application that is still writing that its job was cancelled or has failed.
        if (job->data.status & JOB_STATUS_DELETING) return ERROR_CANCELLED;
        path = job->spoolPath;
    }
    // A piece that cannot be spooled whole fails the job: what is in the spool file is not the
    // document, and no part of it may reach the printer as if it were.
    auto spoolError = [&](int error) {
        DWORD code = winplat::win32FromErrno(error);
        std::lock_guard guard(lock_);
        // Looked up again, since the job may have left the queue during the write.
        if (auto job = findJob(jobId))
            failJob(*job, std::string("the job could not be spooled: ") +
                              winplat::describeError(code) + " (" + std::to_string(code) + ")");
        return code;
    };
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return spoolError(errno);
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(fd, static_cast<const char*>(data) + done, size - done);
        // Interrupted by a signal before anything was written; the same bytes are tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first, because close may change errno.
            int error = errno;
            close(fd);
            return spoolError(error);
        }
        done += static_cast<size_t>(n);
    }
    close(fd);
    std::lock_guard guard(lock_);
    if (auto job = findJob(jobId)) {
        // From here the worker may read the new bytes. The count and the pieces grow under one
        // lock, so each listed piece lies wholly within the file.
        job->spooled += size;
        // A write of 2.5 MiB is listed as 1, 1 and 0.5 MiB; an empty write adds nothing.
        for (size_t left = size; left > 0; left -= std::min(left, kWritePiece))
            job->pieces.push_back(static_cast<uint32_t>(std::min(left, kWritePiece)));
    }
    changed_.notify_all();
    return ERROR_SUCCESS;
}

DWORD Spooler::endDoc(const Caller& caller, DWORD jobId) {
    std::lock_guard guard(lock_);
    auto job = findJob(jobId);
    if (!job || job->spoolDone) return ERROR_INVALID_HANDLE;
    if (job->data.user != caller.user && !caller.admin) return ERROR_ACCESS_DENIED;
    // Lets runJob see the end of the document. An empty document becomes ready for the worker only
    // by this, and reaches the port as a start and an end without any data.
    job->spoolDone = true;
    job->data.status &= ~JOB_STATUS_SPOOLING;
    // saveJob needs the printer's name, which the job does not carry. This record marks the
    // spooling as ended, so the job now survives a restart.
    for (auto& p : printers_)
        if (std::find(p->queue.begin(), p->queue.end(), job) != p->queue.end()) saveJob(*p, *job);
    changed_.notify_all();
    return ERROR_SUCCESS;
}

// Ends a job whose spooling will not be completed; it is reported as failed with `why`. A job
// whose spooling ended is left alone and still goes to the printer.
void Spooler::abandonDoc(DWORD jobId, const std::string& why) {
    std::lock_guard guard(lock_);
    auto job = findJob(jobId);
    if (!job || job->spoolDone) return;
    job->spoolDone = true;
    job->data.status &= ~JOB_STATUS_SPOOLING;
    failJob(*job, "the document was not finished: " + why);
}

DWORD Spooler::jobEnd(DWORD jobId, JobEnd& out) {
    std::lock_guard guard(lock_);
    // The default outcome is kUnknown, which is the answer for ids that are neither queued nor
    // remembered; that is no error.
    out = JobEnd{};
    out.id = jobId;
    if (findJob(jobId)) {
        out.outcome = JobOutcome::kPending;
        return ERROR_SUCCESS;
    }
    auto it = finished_.find(jobId);
    if (it != finished_.end()) out = it->second;
    return ERROR_SUCCESS;
}

DWORD Spooler::recentJobs(std::vector<JobEnd>& out) {
    std::lock_guard guard(lock_);
    out.clear();
    for (DWORD id : finishedOrder_) out.push_back(finished_[id]);
    return ERROR_SUCCESS;
}

DWORD Spooler::xcvOpen(const Caller& caller, XcvKind kind, const std::string& object,
                       ACCESS_MASK desired, uint64_t& xcv) {
    if ((desired & SERVER_ACCESS_ADMINISTER) && !caller.admin) return ERROR_ACCESS_DENIED;
    // An administrator gets enumerate rights on top of what was asked, so a request for 0 still
    // yields a handle that can list.
    ACCESS_MASK granted =
        caller.admin ? (desired | SERVER_ACCESS_ENUMERATE) : (desired & ~SERVER_ACCESS_ADMINISTER);
    std::unique_lock guard(lock_);
    Monitor* monitor = nullptr;
    std::string name = object;
    auto find = [&] {
        // For a port, `name` is replaced by the monitor's own spelling, which is what the monitor
        // is opened with.
        if (kind != XcvKind::kMonitor) return monitorForPort(object, &name);
        for (auto& m : monitors_)
            if (sameName(m->name, object)) return m.get();
        return static_cast<Monitor*>(nullptr);
    };
    monitor = find();
    if (!monitor) {  // perhaps registered since the start
        guard.unlock();
        bool loaded = loadMonitors();
        guard.lock();
        if (loaded) monitor = find();
    }
    if (!monitor)
        return kind == XcvKind::kMonitor ? ERROR_UNKNOWN_PRINT_MONITOR : ERROR_UNKNOWN_PORT;
    // The transceive functions are optional in a monitor's table.
    if (!monitor->table->pfnXcvOpenPort) return ERROR_INVALID_PRINT_MONITOR;
    std::u16string wide = winplat::toWide(name);
    HANDLE handle = nullptr;
    if (!monitor->table->pfnXcvOpenPort(monitor->handle, wide.c_str(), granted, &handle)) {
        DWORD error = GetLastError();
        // A monitor that failed without setting an error must not look like success.
        return error ? error : ERROR_INVALID_PARAMETER;
    }
    // Clients get a number, not a pointer. Numbers are not used twice, so a closed one is refused
    // instead of reaching a newer handle.
    xcv = nextXcv_++;
    xcvs_[xcv] = std::make_unique<Xcv>(Xcv{monitor, handle});
    return ERROR_SUCCESS;
}

// Reports two results: the return value says whether the call reached a handle, and `status`
// carries the monitor's answer to the command.
DWORD Spooler::xcvData(uint64_t xcv, const std::u16string& command, const std::string& input,
                       DWORD outputSize, std::string& output, DWORD& needed, DWORD& status) {
    Xcv* x;
    {
        std::lock_guard guard(lock_);
        auto it = xcvs_.find(xcv);
        if (it == xcvs_.end()) return ERROR_INVALID_HANDLE;
        x = it->second.get();
    }
    std::string in = input;  // the monitor may not write into it, but is given a mutable buffer
    // Filled with zeros, so the bytes a command leaves untouched go back as zeros.
    output.assign(outputSize, '\0');
    needed = 0;
    if (command == u"DeletePort" && portInUse(in)) {
        // A port a printer uses stays: the printer's jobs would have nowhere to go.
        status = ERROR_BUSY;
        // The refusal is the command's result, in `status`; the call itself worked.
        return ERROR_SUCCESS;
    }
    // Transceive calls run outside the spooler lock: a monitor may call back into the spooler.
    status = x->monitor->table->pfnXcvDataPort(
        x->handle, command.c_str(), reinterpret_cast<PBYTE>(in.data()),
        static_cast<DWORD>(in.size()), reinterpret_cast<PBYTE>(output.data()), outputSize, &needed);
    // The whole output goes back: some commands fill it without telling the size they needed.
    return ERROR_SUCCESS;
}

bool Spooler::portInUse(const std::string& utf16Name) {
    // The name comes as raw UTF-16 bytes; an odd last byte is dropped.
    std::u16string wide(utf16Name.size() / 2, u'\0');
    std::memcpy(wide.data(), utf16Name.data(), wide.size() * 2);
    // Cuts at the terminator: "LPT1" with its zero is 10 bytes, so 5 units, and is cut to 4.
    wide.resize(std::char_traits<char16_t>::length(wide.c_str()));
    std::string port = winplat::fromWide(wide);
    std::lock_guard guard(lock_);
    // An empty name matches no printer, not even one whose port is empty.
    return !port.empty() && std::any_of(printers_.begin(), printers_.end(), [&](auto& p) {
        return !p->removed && sameName(p->data.port, port);
    });
}

DWORD Spooler::xcvClose(uint64_t xcv) {
    std::unique_ptr<Xcv> x;
    {
        std::lock_guard guard(lock_);
        auto it = xcvs_.find(xcv);
        if (it == xcvs_.end()) return ERROR_INVALID_HANDLE;
        // Taken out of the map under the lock, then closed without it. A second close of the same
        // number finds nothing, so the monitor's handle is closed once.
        x = std::move(it->second);
        xcvs_.erase(it);
    }
    x->monitor->table->pfnXcvClosePort(x->handle);
    return ERROR_SUCCESS;
}

// ---- this process's spooler as the client calls' service ---------------------------------------

namespace {

// Passes the client calls straight to the spooler of this process, adding a caller where the
// spooler checks or records one.
class LocalService : public Service {
public:
    explicit LocalService(Spooler& s) : s_(s), caller_(Spooler::localCaller()) {}
    DWORD addPrinter(const PrinterData& p) override { return s_.addPrinter(caller(), p); }
    DWORD deletePrinter(const std::string& n) override { return s_.deletePrinter(caller(), n); }
    DWORD getPrinter(const std::string& n, PrinterData& o) override { return s_.getPrinter(n, o); }
    DWORD enumPrinters(std::vector<PrinterData>& o) override { return s_.enumPrinters(o); }
    DWORD enumPorts(std::vector<PortData>& o) override { return s_.enumPorts(o); }
    DWORD getJob(const std::string& p, DWORD id, JobData& o) override {
        return s_.getJob(p, id, o);
    }
    DWORD enumJobs(const std::string& p, std::vector<JobData>& o) override {
        return s_.enumJobs(p, o);
    }
    DWORD setJob(const std::string& p, DWORD id, const std::string* t, DWORD b, DWORD c) override {
        return s_.setJob(caller(), p, id, t, b, c);
    }
    DWORD startDoc(const std::string& p, const std::string& d, const std::string& t,
                   const std::string& m, DWORD& id) override {
        return s_.startDoc(caller(), p, d, t, m, id);
    }
    DWORD writeDoc(DWORD id, const void* d, size_t n) override {
        return s_.writeDoc(caller(), id, d, n);
    }
    DWORD endDoc(DWORD id) override { return s_.endDoc(caller(), id); }
    DWORD jobEnd(DWORD id, JobEnd& o) override { return s_.jobEnd(id, o); }
    DWORD recentJobs(std::vector<JobEnd>& o) override { return s_.recentJobs(o); }
    DWORD xcvOpen(XcvKind k, const std::string& o, ACCESS_MASK a, uint64_t& x) override {
        return s_.xcvOpen(caller(), k, o, a, x);
    }
    DWORD xcvData(uint64_t x, const std::u16string& c, const std::string& in, DWORD size,
                  std::string& out, DWORD& needed, DWORD& status) override {
        return s_.xcvData(x, c, in, size, out, needed, status);
    }
    DWORD xcvClose(uint64_t x) override { return s_.xcvClose(x); }

private:
    // A job thread acts for the job's owner; everything in this process has administer rights.
    Caller caller() {
        Caller c = caller_;
        char user[UNLEN + 1];
        DWORD size = sizeof user;
        // Asked anew at each call, since the thread's user can change; if that fails, the user
        // found at construction stands.
        if (GetUserNameA(user, &size)) c.user = user;
        return c;
    }
    Spooler& s_;
    Caller caller_;
};

}  // namespace

Service* localService() {
    // One per thread, so no lock is needed. The returned pointer belongs to this cache, and
    // callers do not free it.
    static thread_local std::pair<Spooler*, std::unique_ptr<LocalService>> cached{nullptr, nullptr};
    Spooler* s = runningSpooler.load();
    if (!s) return nullptr;
    // Made anew when a different spooler runs than at this thread's last call.
    if (cached.first != s) cached = {s, std::make_unique<LocalService>(*s)};
    return cached.second.get();
}

}  // namespace spool

namespace winspool {

// Tells a monitor inside WritePort where the bytes it was handed lie in the spool file. False,
// with both outputs untouched, when the range is not wholly inside the block handed to this
// thread.
bool spoolFileOfBlock(const void* data, DWORD length, HANDLE* file, uint64_t* offset) {
    const spool::HandedBlock& h = spool::handed;
    auto* at = static_cast<const BYTE*>(data);
    // Comparing `length` with the block first keeps the subtraction from wrapping. In a block of
    // 1000 bytes at file offset 5000, a pointer 200 bytes in gives offset 5200 for a length of
    // 800, and false for 801.
    if (!h.file || !at || at < h.data || length > h.length ||
        static_cast<size_t>(at - h.data) > h.length - length)
        return false;
    *file = h.file;
    *offset = h.offset + static_cast<uint64_t>(at - h.data);
    return true;
}

}  // namespace winspool
