// The connection core's sockets bound by name from a sockets library ("ws2_32.dll",
// "wsock32.dll"): for callers that load the library themselves rather than take a port's object.
#pragma once

#include "tcpcore/sockets.h"
#include "win/windows.h"

namespace tcp {

class LibrarySockets : public Sockets {
public:
    LibrarySockets() = default;
    ~LibrarySockets() override { unload(); }
    LibrarySockets(const LibrarySockets&) = delete;
    LibrarySockets& operator=(const LibrarySockets&) = delete;

    // Loads `file` and binds the calls every sockets library has, and gethostname; with
    // `addressInfo` also getaddrinfo, freeaddrinfo and inet_ntop where the library has them.
    // False, with nothing kept, when the library or one of its required calls is missing.
    bool load(const char* file, bool addressInfo);
    // WSAStartup with `version`; true when it succeeded (`data` says which version it gave).
    bool start(WORD version, WSADATA& data);
    // WSACleanup when started, then the library is freed.
    void unload();
    bool loaded() const { return module_ != nullptr; }
    // The local host name; -1 when the library has no gethostname.
    int gethostname(char* name, int length) {
        return e_.gethostname ? e_.gethostname(name, length) : -1;
    }

    int lastError() override { return e_.lastError(); }
    SOCKET socket(int af, int type, int protocol) override { return e_.socket(af, type, protocol); }
    int bind(SOCKET s, const sockaddr* name, int length) override {
        return e_.bind(s, name, length);
    }
    int connect(SOCKET s, const sockaddr* name, int length) override {
        return e_.connect(s, name, length);
    }
    int closesocket(SOCKET s) override { return e_.close(s); }
    int shutdown(SOCKET s, int how) override { return e_.shutdown(s, how); }
    int select(int nfds, fd_set* readable, fd_set* writable, fd_set* failed,
               const timeval* limit) override {
        return e_.select(nfds, readable, writable, failed, limit);
    }
    int send(SOCKET s, const char* data, int length, int flags) override {
        return e_.send(s, data, length, flags);
    }
    int recv(SOCKET s, char* buffer, int length, int flags) override {
        return e_.recv(s, buffer, length, flags);
    }
    int setsockopt(SOCKET s, int level, int name, const char* value, int length) override {
        return e_.setsockopt(s, level, name, value, length);
    }
    int getsockopt(SOCKET s, int level, int name, char* value, int* length) override {
        return e_.getsockopt(s, level, name, value, length);
    }
    int ioctlsocket(SOCKET s, long command, ULONG* argument) override {
        return e_.ioctl(s, command, argument);
    }
    USHORT htons(USHORT value) override { return e_.htons(value); }
    ULONG inet_addr(const char* text) override { return e_.inetAddr(text); }
    char* inet_ntoa(in_addr address) override { return e_.inetNtoa(address); }
    hostent* gethostbyname(const char* name) override { return e_.gethostbyname(name); }
    bool hasAddressInfo() override { return addressInfo_; }
    int getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                    addrinfo** result) override {
        return addressInfo_ ? e_.getaddrinfo(node, service, hints, result) : -1;
    }
    void freeaddrinfo(addrinfo* info) override {
        if (addressInfo_) e_.freeaddrinfo(info);
    }
    const char* inet_ntop(int family, const void* address, char* buffer, size_t size) override {
        return addressInfo_ ? e_.inetNtop(family, address, buffer, size) : nullptr;
    }

private:
    template <typename T>
    bool bindEntry(const char* name, T& slot);

    HMODULE module_ = nullptr;
    bool started_ = false;
    bool addressInfo_ = false;
    // The bound calls, all null while nothing is loaded.
    struct Entries {
        PFN_WSAStartup startup = nullptr;
        PFN_WSACleanup cleanup = nullptr;
        PFN_WSAGetLastError lastError = nullptr;
        PFN_socket socket = nullptr;
        PFN_bind bind = nullptr;
        PFN_connect connect = nullptr;
        PFN_closesocket close = nullptr;
        PFN_shutdown shutdown = nullptr;
        PFN_select select = nullptr;
        PFN_send send = nullptr;
        PFN_recv recv = nullptr;
        PFN_setsockopt setsockopt = nullptr;
        PFN_getsockopt getsockopt = nullptr;
        PFN_ioctlsocket ioctl = nullptr;
        PFN_htons htons = nullptr;
        PFN_inet_addr inetAddr = nullptr;
        PFN_inet_ntoa inetNtoa = nullptr;
        PFN_gethostbyname gethostbyname = nullptr;
        PFN_gethostname gethostname = nullptr;
        PFN_getaddrinfo getaddrinfo = nullptr;
        PFN_freeaddrinfo freeaddrinfo = nullptr;
        PFN_inet_ntop inetNtop = nullptr;
    } e_;
};

}  // namespace tcp
