// The connection from a client process to the instance's spooler, and the choice between it and
// a spooler running in this process.
#include <limits.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "spooler/wire.h"
#include "win/windows.h"

namespace spool {

// Lets a process use a spooler through the Service interface, whether it runs here or in another
// process. service() prefers the local one and otherwise returns a shared RemoteService once it
// has a connection. That class turns a method's arguments into a request frame, and call() sends
// it over a Unix socket and splits the reply into an error code and results. The socket's name is
// derived from the instance's folder, so client and server find each other without exchanging it.
Service* localService();  // spooler.cpp

// Both connectToSpooler and the server's listen() use this name, so a change here must reach both
// processes. "/srv/x/../a/" is normalized to "/srv/a/" and trimmed to "/srv/a", so both spellings
// give the same hash. The result is 33 characters long: a 17-character prefix and 16 hex digits.
std::string socketName() {
    // The instance's folder as an absolute path; links are not resolved, so that a user who may
    // not look into the folder still finds its spooler.
    std::string home = std::filesystem::absolute(winplat::homeFolder()).lexically_normal().string();
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    uint64_t hash = 1469598103934665603ULL;  // FNV-1a
    for (unsigned char c : home) hash = (hash ^ c) * 1099511628211ULL;
    char name[64];
    std::snprintf(name, sizeof name, "portwise-spooler-%016llx",
                  static_cast<unsigned long long>(hash));
    return name;
}

namespace {

// A spooler is trusted when it runs as root, as this user, or as the owner of the instance.
bool trustedServer(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    // An abstract socket name has no file permissions, so the name alone does not tell who listens
    // on it. The kernel's record of the peer's user does.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    if (cred.uid == 0 || cred.uid == geteuid()) return true;
    struct stat st;
    // The folder's owner is looked up last, when the cheaper tests did not match; a folder that
    // cannot be examined means refusal.
    return stat(winplat::homeFolder().c_str(), &st) == 0 && st.st_uid == cred.uid;
}

// Returns a connected descriptor that the caller must close, or -1. A server that fails the user
// check is treated like one that does not answer.
int connectToSpooler() {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int room = static_cast<int>(kMaxWritePiece * 2);  // a document piece goes out in one go
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string name = socketName();
    // The first byte of sun_path stays zero from the initializer, which is what marks the name as
    // abstract.
    std::memcpy(addr.sun_path + 1, name.data(), name.size());  // abstract namespace
    // In an abstract name every byte within the length counts, trailing zeros too. The length
    // therefore ends right after the name, here 2 + 1 + 33 = 36 bytes, and has to match the one
    // the server binds.
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || !trustedServer(fd)) {
        close(fd);
        return -1;
    }
    return fd;
}

// One connection is shared by all threads of the process. lock_ guards fd_ and is held from
// request to reply, so that a reply cannot reach the wrong caller.
class RemoteService : public Service {
public:
    ~RemoteService() override {
        if (fd_ >= 0) close(fd_);
    }

    // Sends one request and reads its reply; a broken connection is made again once.
    // `tail` follows the arguments on the wire without being copied.
    DWORD call(Op op, const WireWriter& args, std::string& reply, std::string_view tail = {}) {
        std::string request = WireWriter().u32(static_cast<uint32_t>(op)).bytes() + args.bytes();
        std::lock_guard guard(lock_);
        // The second round is for an exchange that broke, for instance on a connection kept since
        // before the spooler restarted. A connection that cannot be made ends the call at once.
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (fd_ < 0) fd_ = connectToSpooler();
            if (fd_ < 0) return RPC_S_SERVER_UNAVAILABLE;
            if (sendFrame(fd_, request, tail) && receiveFrame(fd_, reply)) {
                WireReader r(reply);
                DWORD error = r.u32();
                // The server puts the error code in the first four bytes; once they are cut off,
                // the reply holds just the results that withReply reads.
                reply.erase(0, 4);
                return r.ok() ? error : ERROR_INVALID_DATA;
            }
            close(fd_);
            fd_ = -1;
        }
        return RPC_S_SERVER_UNAVAILABLE;
    }

    // An already open descriptor counts as reachable without being tried. If its peer has gone,
    // the next call() finds out.
    bool reachable() {
        std::lock_guard guard(lock_);
        if (fd_ < 0) fd_ = connectToSpooler();
        return fd_ >= 0;
    }

    DWORD addPrinter(const PrinterData& p) override {
        return simple(Op::kAddPrinter, WireWriter().put(p));
    }
    DWORD deletePrinter(const std::string& n) override {
        return simple(Op::kDeletePrinter, WireWriter().str(n));
    }
    DWORD getPrinter(const std::string& n, PrinterData& o) override {
        return withReply(Op::kGetPrinter, WireWriter().str(n), [&](WireReader& r) { r.get(o); });
    }
    DWORD enumPrinters(std::vector<PrinterData>& o) override {
        return withReply(Op::kEnumPrinters, WireWriter(), [&](WireReader& r) { list(r, o); });
    }
    DWORD enumPorts(std::vector<PortData>& o) override {
        return withReply(Op::kEnumPorts, WireWriter(), [&](WireReader& r) { list(r, o); });
    }
    DWORD getJob(const std::string& p, DWORD id, JobData& o) override {
        return withReply(Op::kGetJob, WireWriter().str(p).u32(id),
                         [&](WireReader& r) { r.get(o); });
    }
    DWORD enumJobs(const std::string& p, std::vector<JobData>& o) override {
        return withReply(Op::kEnumJobs, WireWriter().str(p), [&](WireReader& r) { list(r, o); });
    }
    // A null text means no text is given, which differs from an empty one. Null travels as 0 and
    // "", an empty text as 1 and "", so the server can tell them apart.
    DWORD setJob(const std::string& p, DWORD id, const std::string* text, DWORD bits,
                 DWORD command) override {
        return simple(Op::kSetJob, WireWriter()
                                       .str(p)
                                       .u32(id)
                                       .u32(text ? 1 : 0)
                                       .str(text ? *text : "")
                                       .u32(bits)
                                       .u32(command));
    }
    DWORD startDoc(const std::string& p, const std::string& d, const std::string& t,
                   const std::string& m, DWORD& id) override {
        return withReply(Op::kStartDoc, WireWriter().str(p).str(d).str(t).str(m),
                         [&](WireReader& r) { id = r.u32(); });
    }
    DWORD writeDoc(DWORD id, const void* data, size_t size) override {
        // Each piece is a call of its own, so calls from other threads may come in between. Two
        // and a half pieces of data make three calls, and an empty buffer makes none. After an
        // error the earlier pieces have already been sent.
        for (size_t done = 0; done < size;) {
            size_t piece = std::min(size - done, kMaxWritePiece);
            std::string reply;  // the piece travels as a string: its length, then its bytes
            DWORD e = call(Op::kWriteDoc, WireWriter().u32(id).u32(static_cast<uint32_t>(piece)),
                           reply, {static_cast<const char*>(data) + done, piece});
            if (e != ERROR_SUCCESS) return e;
            done += piece;
        }
        return ERROR_SUCCESS;
    }
    DWORD endDoc(DWORD id) override { return simple(Op::kEndDoc, WireWriter().u32(id)); }
    DWORD jobEnd(DWORD id, JobEnd& o) override {
        return withReply(Op::kJobEnd, WireWriter().u32(id), [&](WireReader& r) { r.get(o); });
    }
    DWORD recentJobs(std::vector<JobEnd>& o) override {
        return withReply(Op::kRecentJobs, WireWriter(), [&](WireReader& r) { list(r, o); });
    }
    // The server ties the handle to the connection that opened it. After a reconnect the old
    // handle is answered with ERROR_INVALID_HANDLE.
    DWORD xcvOpen(XcvKind k, const std::string& o, ACCESS_MASK a, uint64_t& x) override {
        return withReply(Op::kXcvOpen, WireWriter().u32(static_cast<uint32_t>(k)).str(o).u32(a),
                         [&](WireReader& r) { x = r.u64(); });
    }
    // The return value covers the call itself; status is a separate result, set only when the
    // reply arrived with ERROR_SUCCESS.
    DWORD xcvData(uint64_t x, const std::u16string& c, const std::string& in, DWORD size,
                  std::string& out, DWORD& needed, DWORD& status) override {
        return withReply(Op::kXcvData, WireWriter().u64(x).wstr(c).str(in).u32(size),
                         [&](WireReader& r) {
                             out = r.str();
                             needed = r.u32();
                             status = r.u32();
                         });
    }
    DWORD xcvClose(uint64_t x) override { return simple(Op::kXcvClose, WireWriter().u64(x)); }

private:
    DWORD simple(Op op, const WireWriter& args) {
        std::string reply;
        return call(op, args, reply);
    }
    // The reader must take the fields in the order the server wrote them. If the reply is too
    // short, the outputs may be partly filled, and the caller gets ERROR_INVALID_DATA.
    template <typename Read>
    DWORD withReply(Op op, const WireWriter& args, Read read) {
        std::string reply;
        DWORD error = call(op, args, reply);
        if (error != ERROR_SUCCESS) return error;
        WireReader r(reply);
        read(r);
        return r.ok() ? ERROR_SUCCESS : ERROR_INVALID_DATA;
    }
    template <typename T>
    static void list(WireReader& r, std::vector<T>& out) {
        out.clear();
        uint32_t n = r.u32();
        // Testing r.ok() in each round keeps a count larger than the reply's contents from growing
        // the vector to that count.
        for (uint32_t i = 0; i < n && r.ok(); ++i) {
            out.emplace_back();
            r.get(out.back());
        }
    }

    std::mutex lock_;
    int fd_ = -1;
};

RemoteService& remote() {
    // Never deleted, so no destructor closes the connection at exit while another thread may still
    // use it.
    static auto* r = new RemoteService;
    return *r;
}

}  // namespace

Service* service() {
    // A process that hosts the spooler gets it directly and does not connect to its own socket.
    if (Service* local = localService()) return local;
    if (remote().reachable()) return &remote();
    SetLastError(RPC_S_SERVER_UNAVAILABLE);
    return nullptr;
}

// Asks the instance's spooler for its process id; 0 when none answers.
WINPLAT_API DWORD remoteSpoolerPid() {
    std::string reply;
    if (remote().call(Op::kStatus, WireWriter(), reply) != ERROR_SUCCESS) return 0;
    return WireReader(reply).u32();
}

// Asks the instance's spooler to stop; a Win32 error code.
WINPLAT_API DWORD remoteSpoolerShutdown() {
    std::string reply;
    // Success means the server accepted the request. It answers before it stops, so it may still
    // be running when this returns.
    return remote().call(Op::kShutdown, WireWriter(), reply);
}

}  // namespace spool
