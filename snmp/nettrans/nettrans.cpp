// The datagram transport: UDP endpoints whose sockets the owning window's thread waits on in its
// message loop; reading, sending and every procedure call happen on the owner's context, and an
// answer wakes that thread directly. The sockets of one window sit in one epoll set, which is
// what its loop waits on: a loop with many endpoints (a printer each) looks at one descriptor,
// and its event serves the endpoints found ready.
#include "nettrans/nettrans.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "win/module.h"
#include "win/window.h"

namespace nettrans {
namespace {

constexpr WORD kOrdinalStartup = 110, kOrdinalCleanup = 120, kOrdinalOpen = 130,
               kOrdinalClose = 140, kOrdinalListen = 150, kOrdinalSend = 160,
               kOrdinalLocalAddress = 170, kOrdinalHook = 230;

// Events carried by NT_WM_EVENT.
constexpr LPARAM kEventOpened = 1, kEventWritable = 3;
// Some endpoint of the window has datagrams waiting (wParam 0).
constexpr LPARAM kEventReady = 4;
// Endpoints served for one readiness event of a window's set.
constexpr int kEndpointsPerEvent = 64;
// Datagrams read for one readiness event before the loop gets its turn again.
constexpr int kReadsPerEvent = 32;
constexpr WORD kProtocolUdp = AUSRVC_PROTO_UDP;

struct Endpoint {
    DWORD handle = 0;
    int fd = -1;
    HWND window = nullptr;
    NT_RECEIVEPROC receive = nullptr;
    NT_OPENPROC opened = nullptr;
    NT_WRITABLEPROC writable = nullptr;
    LPVOID user = nullptr;
    bool connected = false;  // agent endpoints: the kernel passes only the agent's answers
    sockaddr_storage destination{};
    socklen_t destinationLength = 0;
    ~Endpoint() {
        if (fd >= 0) close(fd);  // once nobody reads or sends on it any more
    }
};

// The epoll set of a window's endpoints; closed when the last of them is.
struct Owner {
    int epoll = -1;
    size_t endpoints = 0;
    ~Owner() {
        if (epoll >= 0) close(epoll);  // once nobody waits on it any more
    }
};

struct Transport {
    std::mutex lock;
    int ipStarts = 0;
    std::map<DWORD, std::shared_ptr<Endpoint>> endpoints;
    std::map<HWND, std::shared_ptr<Owner>> owners;
    WORD nextIndex = 1;
    WORD sequence = 0;
};

Transport& transport() {
    static Transport* t = new Transport;  // outlives every user, including late closes at exit
    return *t;
}

std::shared_ptr<Endpoint> find(DWORD handle) {
    Transport& t = transport();
    std::lock_guard guard(t.lock);
    auto it = t.endpoints.find(handle);
    return it == t.endpoints.end() ? nullptr : it->second;
}

// The socket address of an Auaddr: UDP over IPv4 or IPv6 only.
bool toSockaddr(const Auaddr& a, sockaddr_storage& out, socklen_t& length) {
    if (a.protocol != kProtocolUdp && a.protocol != 0) return false;
    std::memset(&out, 0, sizeof out);
    if (a.family == AUSRVC_AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&out);
        in->sin_family = AF_INET;
        in->sin_port = a.in.port;
        std::memcpy(&in->sin_addr, a.in.addr, 4);
        length = sizeof *in;
        return true;
    }
    if (a.family == AUSRVC_AF_INET6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&out);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = a.in6.port;
        in6->sin6_flowinfo = a.in6.flowInfo;
        std::memcpy(&in6->sin6_addr, a.in6.addr, 16);
        in6->sin6_scope_id = a.in6.scopeId;
        length = sizeof *in6;
        return true;
    }
    return false;
}

Auaddr fromSockaddr(const sockaddr_storage& s) {
    Auaddr a{};
    a.protocol = kProtocolUdp;
    if (s.ss_family == AF_INET) {
        auto* in = reinterpret_cast<const sockaddr_in*>(&s);
        a.in.family = AUSRVC_AF_INET;
        a.in.port = in->sin_port;
        std::memcpy(a.in.addr, &in->sin_addr, 4);
    } else if (s.ss_family == AF_INET6) {
        auto* in6 = reinterpret_cast<const sockaddr_in6*>(&s);
        a.in6.family = AUSRVC_AF_INET6;
        a.in6.port = in6->sin6_port;
        a.in6.flowInfo = in6->sin6_flowinfo;
        std::memcpy(a.in6.addr, &in6->sin6_addr, 16);
        a.in6.scopeId = in6->sin6_scope_id;
    }
    return a;
}

// The machine's address in a family: the first of an interface that is up and not the loopback
// (for IPv6 not link-local either), else the loopback address.
bool localAddress(int family, sockaddr_storage& out) {
    std::memset(&out, 0, sizeof out);
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    bool found = false;
    for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != family || !(i->ifa_flags & IFF_UP) ||
            (i->ifa_flags & IFF_LOOPBACK))
            continue;
        if (family == AF_INET6 &&
            IN6_IS_ADDR_LINKLOCAL(&reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr))
            continue;
        std::memcpy(&out, i->ifa_addr, family == AF_INET ? sizeof(sockaddr_in)
                                                         : sizeof(sockaddr_in6));
        found = true;
    }
    freeifaddrs(list);
    if (found) return true;
    out.ss_family = static_cast<sa_family_t>(family);
    if (family == AF_INET)
        reinterpret_cast<sockaddr_in*>(&out)->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    else
        reinterpret_cast<sockaddr_in6*>(&out)->sin6_addr = in6addr_loopback;
    return true;
}

bool familyIsIpx(const Auaddr* a) {
    return a && (a->family == AUSRVC_AF_IPX || a->protocol == AUSRVC_PROTO_IPX);
}

// Puts the endpoint's socket into its window's set, making the set (and the watch of the
// window's loop on it) with the window's first endpoint. Under the transport lock.
bool joinOwner(Transport& t, const Endpoint& e) {
    auto& owner = t.owners[e.window];
    bool fresh = !owner;
    if (fresh) {
        owner = std::make_shared<Owner>();
        owner->epoll = epoll_create1(EPOLL_CLOEXEC);
        if (owner->epoll < 0 || !winplat::watchDescriptor(e.window, owner->epoll, POLLIN,
                                                          NT_WM_EVENT, 0, kEventReady, false)) {
            t.owners.erase(e.window);
            return false;
        }
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = e.handle;
    if (epoll_ctl(owner->epoll, EPOLL_CTL_ADD, e.fd, &event) != 0) {
        if (fresh) {
            winplat::unwatchDescriptor(e.window, owner->epoll);
            t.owners.erase(e.window);
        }
        return false;
    }
    ++owner->endpoints;
    return true;
}

// Takes the endpoint's socket out of its window's set and out of the window's loop; the set
// goes with the window's last endpoint. Under the transport lock.
void leaveOwner(Transport& t, const Endpoint& e) {
    winplat::unwatchDescriptor(e.window, e.fd);  // a wait for it to take more
    auto it = t.owners.find(e.window);
    if (it == t.owners.end()) return;
    epoll_ctl(it->second->epoll, EPOLL_CTL_DEL, e.fd, nullptr);
    if (--it->second->endpoints > 0) return;
    winplat::unwatchDescriptor(e.window, it->second->epoll);
    t.owners.erase(it);
}

// Enters a new endpoint under a handle not in use: the low 16 bits name it among the open ones,
// the high 16 bits change with every open, so a stale event never reaches a later endpoint.
LONG enter(std::shared_ptr<Endpoint> e, DWORD* handle) {
    Transport& t = transport();
    std::lock_guard guard(t.lock);
    if (t.ipStarts == 0) return NT_E_FAMILY;
    WORD index = 0;
    for (unsigned tries = 0; tries < 0xFFFF && !index; ++tries) {
        WORD candidate = t.nextIndex;
        t.nextIndex = static_cast<WORD>(t.nextIndex == 0xFFFF ? 1 : t.nextIndex + 1);
        bool used = false;
        for (auto& [h, other] : t.endpoints) used = used || (h & 0xFFFF) == candidate;
        if (!used) index = candidate;
    }
    if (!index) return NT_E_TOO_MANY;
    ++t.sequence;
    e->handle = (static_cast<DWORD>(t.sequence) << 16) | index;
    // The owner's loop hears of every datagram: readable is queued whenever one waits.
    if (!joinOwner(t, *e)) return NT_E_ARGUMENT;
    t.endpoints[e->handle] = e;
    *handle = e->handle;
    PostMessageA(e->window, NT_WM_EVENT, e->handle, kEventOpened);
    return 0;
}

LONG openSocket(HWND window, const Auaddr* address, bool listen, bool broadcast,
                NT_RECEIVEPROC receive, NT_OPENPROC opened, NT_WRITABLEPROC writable, DWORD* handle,
                LPVOID user) {
    if (!window || !address || !receive || !handle) return NT_E_ARGUMENT;
    *handle = 0;
    if (familyIsIpx(address)) return NT_E_FAMILY;
    auto e = std::make_shared<Endpoint>();
    if (!toSockaddr(*address, e->destination, e->destinationLength)) return NT_E_FAMILY;
    int fd = socket(e->destination.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return NT_E_FAILURE;
    int on = 1;
    bool ok = true;
    if (listen) {
        ok = setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
             bind(fd, reinterpret_cast<sockaddr*>(&e->destination), e->destinationLength) == 0;
    } else if (broadcast) {
        ok = setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) == 0;
    } else {
        ok = connect(fd, reinterpret_cast<sockaddr*>(&e->destination), e->destinationLength) == 0;
        e->connected = true;
    }
    e->fd = fd;
    if (!ok) return NT_E_FAILURE;
    e->window = window;
    e->receive = receive;
    e->opened = opened;
    e->writable = writable;
    e->user = user;
    return enter(e, handle);
}

// Datagrams taken from a socket in one call.
constexpr unsigned kBatch = 8;

// Room for one call's datagrams, each behind the 4 bytes of its transport buffer header.
struct Batch {
    BYTE buffers[kBatch][4 + kNtMaxDatagram];
    sockaddr_storage from[kBatch];
    iovec parts[kBatch];
    mmsghdr headers[kBatch];
};

// Reads what is waiting on an endpoint and hands each datagram to its procedure. A call that
// takes fewer datagrams than it has room for has emptied the socket, so the usual single answer
// costs one read; the loop's next wait finds whatever came meanwhile.
void serveReadable(DWORD handle) {
    // The thread's own room, or one for a procedure that pumps messages and so comes back here
    // while the datagrams of the outer call are still being handed out.
    static thread_local std::unique_ptr<Batch> own;
    static thread_local bool ownInUse = false;
    std::unique_ptr<Batch> nested;
    Batch* b;
    if (ownInUse) {
        nested = std::make_unique<Batch>();
        b = nested.get();
    } else {
        if (!own) own = std::make_unique<Batch>();
        b = own.get();
        ownInUse = true;
    }
    struct Release {
        bool mine;
        ~Release() {
            if (mine) ownInUse = false;
        }
    } release{!nested};

    for (int read = 0; read < kReadsPerEvent;) {
        auto e = find(handle);
        if (!e) return;  // closed, possibly by the procedure just called
        for (unsigned i = 0; i < kBatch; ++i) {
            b->from[i] = sockaddr_storage{};
            b->parts[i] = iovec{b->buffers[i] + 4, kNtMaxDatagram};
            b->headers[i] = mmsghdr{};
            b->headers[i].msg_hdr.msg_name = &b->from[i];
            b->headers[i].msg_hdr.msg_namelen = sizeof b->from[i];
            b->headers[i].msg_hdr.msg_iov = &b->parts[i];
            b->headers[i].msg_hdr.msg_iovlen = 1;
        }
        int n = recvmmsg(e->fd, b->headers, kBatch, MSG_DONTWAIT, nullptr);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;  // all read
        if (n < 0) {  // an ICMP error reported on a connected socket: nothing to deliver
            ++read;
            continue;
        }
        read += n;
        for (int i = 0; i < n; ++i) {
            if (i > 0 && !find(handle)) return;  // closed by the procedure just called
            const msghdr& h = b->headers[i].msg_hdr;
            if (h.msg_flags & MSG_TRUNC) continue;  // larger than the buffer: dropped
            WORD offset = 0, length = static_cast<WORD>(b->headers[i].msg_len);
            std::memcpy(b->buffers[i], &offset, 2);
            std::memcpy(b->buffers[i] + 2, &length, 2);
            Auaddr source = fromSockaddr(b->from[i]);
            e->receive(handle, &source, b->buffers[i], 0, 0);
        }
        if (n < static_cast<int>(kBatch)) return;  // the socket had no more
    }
    // More is waiting: the loop gets its turn, and its next wait finds the rest.
}

// Serves the endpoints of the window's set that have datagrams waiting. The set stays readable
// while any of them has more, so the loop's next wait comes back for the rest.
void serveReady(HWND window) {
    std::shared_ptr<Owner> owner;
    {
        Transport& t = transport();
        std::lock_guard guard(t.lock);
        auto it = t.owners.find(window);
        if (it == t.owners.end()) return;
        owner = it->second;
    }
    epoll_event ready[kEndpointsPerEvent];
    int n = epoll_wait(owner->epoll, ready, kEndpointsPerEvent, 0);
    for (int i = 0; i < n; ++i) serveReadable(static_cast<DWORD>(ready[i].data.u64));
}

const winplat::ExportEntry kExports[] = {
    {"NtStartup", kOrdinalStartup, reinterpret_cast<FARPROC>(&NtStartup)},
    {"NtCleanup", kOrdinalCleanup, reinterpret_cast<FARPROC>(&NtCleanup)},
    {"NtOpen", kOrdinalOpen, reinterpret_cast<FARPROC>(&NtOpen)},
    {"NtClose", kOrdinalClose, reinterpret_cast<FARPROC>(&NtClose)},
    {"NtListen", kOrdinalListen, reinterpret_cast<FARPROC>(&NtListen)},
    {"NtSend", kOrdinalSend, reinterpret_cast<FARPROC>(&NtSend)},
    {"NtGetLocalAddress", kOrdinalLocalAddress, reinterpret_cast<FARPROC>(&NtGetLocalAddress)},
    {"NtMessageHook", kOrdinalHook, reinterpret_cast<FARPROC>(&NtMessageHook)},
};

}  // namespace
}  // namespace nettrans

using namespace nettrans;

PORTWISE_EXPORTS(kExports)

extern "C" {

LONG NtStartup(DWORD, NT_FAMILY* family) {
    if (!family) return NT_E_ARGUMENT;
    family->usable = 0;
    if (family->family != AUSRVC_AF_INET) return NT_E_FAMILY;  // IPX is not carried here
    Transport& t = transport();
    std::lock_guard guard(t.lock);
    ++t.ipStarts;
    family->usable = 1;
    return 0;
}

LONG NtCleanup(DWORD, NT_FAMILY* family) {
    if (!family) return NT_E_ARGUMENT;
    Transport& t = transport();
    std::lock_guard guard(t.lock);
    if (family->family != AUSRVC_AF_INET || t.ipStarts == 0) return NT_E_FAMILY;
    if (--t.ipStarts > 0) return 0;
    for (auto& [handle, e] : t.endpoints) leaveOwner(t, *e);
    t.endpoints.clear();
    return 0;
}

LONG NtOpen(HWND window, const Auaddr* destination, DWORD flags, NT_RECEIVEPROC receive,
            NT_OPENPROC opened, NT_WRITABLEPROC writable, DWORD* endpoint, WORD* value,
            LPVOID user) {
    if (value) *value = 0;
    return openSocket(window, destination, false, flags & NT_OPEN_BROADCAST, receive, opened,
                      writable, endpoint, user);
}

LONG NtListen(HWND window, const Auaddr* local, NT_RECEIVEPROC receive, NT_OPENPROC opened,
              DWORD* endpoint, LPVOID user) {
    return openSocket(window, local, true, false, receive, opened, nullptr, endpoint, user);
}

LONG NtClose(DWORD endpoint) {
    Transport& t = transport();
    std::lock_guard guard(t.lock);
    auto it = t.endpoints.find(endpoint);
    if (it == t.endpoints.end()) return NT_E_ENDPOINT;
    leaveOwner(t, *it->second);
    t.endpoints.erase(it);  // the socket closes when the last call using it returns
    return 0;
}

LONG NtSend(DWORD endpoint, const BYTE* buffer, DWORD) {
    if (!buffer) return NT_E_ARGUMENT;
    auto e = find(endpoint);
    if (!e) return NT_E_ENDPOINT;
    WORD offset, length;
    std::memcpy(&offset, buffer, 2);
    std::memcpy(&length, buffer + 2, 2);
    const BYTE* message = buffer + 4 + offset;
    ssize_t n = e->connected ? send(e->fd, message, length, MSG_DONTWAIT | MSG_NOSIGNAL)
                             : sendto(e->fd, message, length, MSG_DONTWAIT | MSG_NOSIGNAL,
                                      reinterpret_cast<const sockaddr*>(&e->destination),
                                      e->destinationLength);
    if (n == static_cast<ssize_t>(length)) return 0;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)) {
        // The owner hears once when the socket can take more.
        Transport& t = transport();
        std::lock_guard guard(t.lock);
        if (t.endpoints.count(endpoint))
            winplat::watchDescriptor(e->window, e->fd, POLLOUT, NT_WM_EVENT, endpoint,
                                     kEventWritable, true);
        return NT_STATUS_WOULD_BLOCK;
    }
    return NT_E_FAILURE;
}

LONG NtGetLocalAddress(DWORD addressId, DWORD, DWORD value, Auaddr* address) {
    if (!address || value > 0xFFFF) return NT_E_ARGUMENT;
    *address = Auaddr{};
    int family = addressId == AUSRVC_AF_INET    ? AF_INET
                 : addressId == AUSRVC_AF_INET6 ? AF_INET6
                                                : AF_UNSPEC;
    if (family == AF_UNSPEC) return NT_E_FAMILY;  // IPX is not carried here
    sockaddr_storage local;
    if (!localAddress(family, local)) return NT_E_FAILURE;
    *address = fromSockaddr(local);
    address->in.port = htons(static_cast<uint16_t>(value));  // same place in both families
    return 0;
}

LRESULT NtMessageHook(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message != NT_WM_EVENT) return 0;
    DWORD handle = static_cast<DWORD>(wParam);
    if (lParam == kEventReady) {
        serveReady(window);
        return 1;
    }
    auto e = find(handle);
    if (!e) return 1;  // closed: its late events are dropped
    if (lParam == kEventOpened && e->opened) e->opened(handle, 0, NT_STATUS_OPENED, e->user);
    if (lParam == kEventWritable && e->writable) e->writable(handle, NT_STATUS_WOULD_BLOCK, 0);
    return 1;
}

}  // extern "C"
