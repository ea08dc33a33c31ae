// The spooler's socket server: one thread per connection, joined once the connection ended;
// calls answered with the caller's rights taken from the connection's peer credentials.
#include "spooler/server.h"

#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include "spooler/wire.h"
#include "win/windows.h"

namespace spool {
namespace {

// Serves spooler calls to other processes over a Unix socket. listen() must succeed before serve()
// starts the accepting thread, which gives a new connection its own thread; there serve(fd) reads
// a request, calls spooler_ and sends back an error code with any results. lock_ guards the table
// of running connections, the list of finished threads and the shutdown flag. A client's shutdown
// request merely wakes waitForShutdown(), while stop() closes the connections and joins the
// threads.
Caller callerOf(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    Caller caller;
    // If the credentials cannot be read, the caller keeps this uid, which stands for no user.
    caller.uid = static_cast<uid_t>(-1);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return caller;
    caller.uid = cred.uid;
    struct passwd pw, *result = nullptr;
    char buf[4096];
    // getpwuid_r returns 0 with a null result when the user has no entry, so both are tested. Uid
    // 1234 without an entry becomes the name "1234".
    caller.user = getpwuid_r(cred.uid, &pw, buf, sizeof buf, &result) == 0 && result
                      ? pw.pw_name
                      : std::to_string(cred.uid);
    // Administer rights: root, or the user the spooler runs as.
    caller.admin = cred.uid == 0 || cred.uid == geteuid();
    return caller;
}

// Another user's jobs are listed without their documents' names, as the spooler shows them to
// one who may not administer it: the name is the owner's, like the document.
bool seesDocumentOf(const Caller& caller, const std::string& owner) {
    return caller.admin || caller.user == owner;
}

// Clears the document's name alone; the rest of the job stays visible. It works on the copy made
// for this reply, before that is put on the wire.
void hideForeign(const Caller& caller, JobData& job) {
    if (!seesDocumentOf(caller, job.user)) job.document.clear();
}

void hideForeign(const Caller& caller, JobEnd& end) {
    if (!seesDocumentOf(caller, end.user)) end.document.clear();
}

// The count goes first, then the items, as the client's list() reads them.
template <typename T>
void putList(WireWriter& w, const std::vector<T>& items) {
    w.u32(static_cast<uint32_t>(items.size()));
    for (auto& item : items) w.put(item);
}

}  // namespace

SpoolerServer::~SpoolerServer() {
    // The threads use this object, so they have to be joined before its members go away.
    stop();
}

bool SpoolerServer::listen() {
    stopping_ = false;  // a server may be started again after a stop
    listenFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string name = socketName();
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    // Binding fails while another spooler for the same folder holds the name. An abstract name
    // disappears with its socket, so there is no leftover file to remove before a restart.
    if (bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listenFd_, 64) != 0) {
        close(listenFd_);
        // Back to -1, so that a later stop() finds nothing to do.
        listenFd_ = -1;
        return false;
    }
    return true;
}

void SpoolerServer::serve() {
    acceptor_ = std::thread([this] { acceptLoop(); });
}

// Must not run on a connection's thread, since it joins those threads and would wait for itself.
// That is why a client's request goes through requestShutdown() instead.
void SpoolerServer::stop() {
    if (listenFd_ < 0) return;
    stopping_ = true;
    // Wakes the acceptor out of accept4. The descriptor is closed only after the join, so its
    // number cannot be reused while the acceptor still works with it.
    shutdown(listenFd_, SHUT_RDWR);
    // With the acceptor gone no connection can be added, so the table taken below is complete.
    if (acceptor_.joinable()) acceptor_.join();
    close(listenFd_);
    listenFd_ = -1;
    std::map<int, std::thread> running;
    {
        std::lock_guard guard(lock_);
        // Makes a blocked receiveFrame fail, which ends that thread's loop. Descriptors in the
        // table are still open, because serve(fd) removes its entry before closing, under this
        // same lock.
        for (auto& [fd, thread] : connections_) shutdown(fd, SHUT_RDWR);
        running.swap(connections_);
    }
    // Joined without the lock, because each ending thread needs it to look itself up. It no longer
    // finds its entry after the swap and just closes its descriptor.
    for (auto& [fd, thread] : running) thread.join();
    // Threads that ended before the swap had already moved to finished_ and are joined here.
    joinFinished();
}

void SpoolerServer::joinFinished() {
    std::vector<std::thread> finished;
    {
        std::lock_guard guard(lock_);
        finished.swap(finished_);
    }
    // A thread puts itself on this list shortly before it returns, while holding the lock. Joining
    // outside the lock lets the next one get that far.
    for (auto& thread : finished) thread.join();
}

void SpoolerServer::waitForShutdown() {
    std::unique_lock guard(lock_);
    // The flag is tested before sleeping, so a request that came earlier is not missed.
    shutdown_.wait(guard, [&] { return shutdownRequested_; });
}

void SpoolerServer::requestShutdown() {
    std::lock_guard guard(lock_);
    shutdownRequested_ = true;
    shutdown_.notify_all();
}

void SpoolerServer::acceptLoop() {
    while (!stopping_) {
        int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // An interrupted call, or a client that gave up while queued, does not end the loop.
            // The error that follows the shutdown in stop() does.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        // This takes the lock itself, so it has to come before the guard below.
        joinFinished();  // the connections that ended meanwhile
        // Under the lock: the connection's thread finds itself in the table when it ends.
        std::lock_guard guard(lock_);
        connections_[fd] = std::thread([this, fd] { serve(fd); });
    }
}

void SpoolerServer::serve(int fd) {
    // Read once, when the connection begins; its later requests are all judged by these rights.
    Caller caller = callerOf(fd);
    std::set<uint64_t> xcvs;   // transceive handles of this connection
    std::set<DWORD> openDocs;  // documents begun and not yet ended on this connection
    bool stopAfterReply = false;
    std::string request;
    // Ends when the client closes its side, a frame cannot be read, or stop() shuts the socket
    // down.
    while (receiveFrame(fd, request)) {
        WireReader in(request);
        auto op = static_cast<Op>(in.u32());
        WireWriter out;
        DWORD error = ERROR_SUCCESS;
        switch (op) {
            case Op::kAddPrinter: {
                PrinterData p;
                in.get(p);
                error = spooler_.addPrinter(caller, p);
                break;
            }
            case Op::kDeletePrinter:
                error = spooler_.deletePrinter(caller, in.str());
                break;
            case Op::kGetPrinter: {
                PrinterData p;
                if ((error = spooler_.getPrinter(in.str(), p)) == ERROR_SUCCESS) out.put(p);
                break;
            }
            case Op::kEnumPrinters: {
                std::vector<PrinterData> list;
                if ((error = spooler_.enumPrinters(list)) == ERROR_SUCCESS) putList(out, list);
                break;
            }
            case Op::kEnumPorts: {
                std::vector<PortData> list;
                if ((error = spooler_.enumPorts(list)) == ERROR_SUCCESS) putList(out, list);
                break;
            }
            case Op::kGetJob: {
                // Read into a variable first: C++ leaves the order of a call's arguments open, so
                // two reads from the request inside one call could take the fields in the wrong
                // order.
                std::string printer = in.str();
                JobData j;
                if ((error = spooler_.getJob(printer, in.u32(), j)) == ERROR_SUCCESS) {
                    hideForeign(caller, j);
                    out.put(j);
                }
                break;
            }
            case Op::kEnumJobs: {
                std::vector<JobData> list;
                if ((error = spooler_.enumJobs(in.str(), list)) == ERROR_SUCCESS) {
                    for (JobData& j : list) hideForeign(caller, j);
                    putList(out, list);
                }
                break;
            }
            case Op::kSetJob: {
                std::string printer = in.str();
                DWORD id = in.u32();
                // Tells a null text from an empty one; the string follows on the wire in either
                // case and must be read to reach the next field.
                bool hasText = in.u32() != 0;
                std::string text = in.str();
                DWORD bits = in.u32();
                error =
                    spooler_.setJob(caller, printer, id, hasText ? &text : nullptr, bits, in.u32());
                break;
            }
            case Op::kStartDoc: {
                // Initializers in one declaration run from left to right, so these four follow the
                // order in which the client wrote them.
                std::string printer = in.str(), document = in.str(), datatype = in.str(),
                            devmode = in.str();
                DWORD id = 0;
                if (devmode.size() > kMaxDevmode) {
                    error = ERROR_INVALID_PARAMETER;
                } else if ((error = spooler_.startDoc(caller, printer, document, datatype, devmode,
                                                      id)) == ERROR_SUCCESS) {
                    out.u32(id);
                    // Remembered so that the document is abandoned if the connection ends before
                    // its kEndDoc.
                    openDocs.insert(id);
                }
                break;
            }
            case Op::kWriteDoc: {
                DWORD id = in.u32();
                // A view into the request, not a copy; it is valid until the next frame is
                // received into the same string.
                std::string_view data = in.view();
                error = spooler_.writeDoc(caller, id, data.data(), data.size());
                break;
            }
            case Op::kEndDoc: {
                DWORD id = in.u32();
                // A document whose end fails stays in the set and is abandoned when the connection
                // ends.
                if ((error = spooler_.endDoc(caller, id)) == ERROR_SUCCESS) openDocs.erase(id);
                break;
            }
            case Op::kJobEnd: {
                JobEnd end;
                if ((error = spooler_.jobEnd(in.u32(), end)) == ERROR_SUCCESS) {
                    hideForeign(caller, end);
                    out.put(end);
                }
                break;
            }
            case Op::kRecentJobs: {
                std::vector<JobEnd> list;
                if ((error = spooler_.recentJobs(list)) == ERROR_SUCCESS) {
                    for (JobEnd& end : list) hideForeign(caller, end);
                    putList(out, list);
                }
                break;
            }
            case Op::kXcvOpen: {
                auto kind = static_cast<XcvKind>(in.u32());
                std::string object = in.str();
                uint64_t x = 0;
                if ((error = spooler_.xcvOpen(caller, kind, object, in.u32(), x)) ==
                    ERROR_SUCCESS) {
                    out.u64(x);
                    xcvs.insert(x);
                }
                break;
            }
            case Op::kXcvData: {
                uint64_t x = in.u64();
                std::u16string command = in.wstr();
                std::string input = in.str();
                // The client chooses this size, so it is limited to half a frame, leaving room in
                // the reply for the fields sent with the output.
                DWORD size = std::min<DWORD>(in.u32(), kMaxFrame / 2);
                std::string output;
                DWORD needed = 0, status = 0;
                // xcvData is not given the caller, so this test is what keeps a connection to the
                // handles it opened itself.
                if (!xcvs.count(x)) {
                    error = ERROR_INVALID_HANDLE;
                } else if ((error = spooler_.xcvData(x, command, input, size, output, needed,
                                                     status)) == ERROR_SUCCESS) {
                    out.str(output).u32(needed).u32(status);
                }
                break;
            }
            case Op::kXcvClose: {
                uint64_t x = in.u64();
                // The handle leaves the set before it is closed, even if closing fails, so the
                // cleanup at the end does not close it again.
                error = xcvs.erase(x) ? spooler_.xcvClose(x) : ERROR_INVALID_HANDLE;
                break;
            }
            case Op::kStatus:
                out.u32(static_cast<uint32_t>(getpid()));
                break;
            case Op::kShutdown:
                // Asked for after the answer went out: the stop closes every connection.
                if (caller.admin)
                    stopAfterReply = true;
                else
                    error = ERROR_ACCESS_DENIED;
                break;
            default:
                error = ERROR_INVALID_FUNCTION;
        }
        if (!in.ok()) error = ERROR_INVALID_DATA, out = WireWriter();
        // A failed call sends just the four bytes of its error code. A successful kStatus from
        // process 4242 sends 0 and then 4242, eight bytes in all.
        std::string reply = WireWriter().u32(error).bytes() +
                            (error == ERROR_SUCCESS ? out.bytes() : std::string());
        bool answered = sendFrame(fd, reply);
        // Also done when the reply could not be sent: once accepted, the shutdown does not depend
        // on the client still listening.
        if (stopAfterReply) requestShutdown();
        if (!answered || stopAfterReply) break;
    }
    // A client that went away leaves nothing half done: its transceive handles close, and a
    // document it did not end fails, so that no part of it is ever delivered as if whole.
    for (uint64_t x : xcvs) spooler_.xcvClose(x);
    for (DWORD id : openDocs)
        spooler_.abandonDoc(id, "its program went away before the document was complete");
    // The thread is joined by the acceptor (or by stop()); its descriptor is closed once, here,
    // after it left the table, so that a new connection may take the number.
    std::lock_guard guard(lock_);
    auto self = connections_.find(fd);
    // The entry is missing when stop() has already taken the table; it then holds the thread and
    // joins it. Otherwise the thread moves to finished_, because it cannot join itself, and
    // destroying a joinable std::thread would end the process.
    if (self != connections_.end()) {
        finished_.push_back(std::move(self->second));
        connections_.erase(self);
    }
    close(fd);
}

}  // namespace spool
