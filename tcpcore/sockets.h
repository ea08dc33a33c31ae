// The sockets calls the connection core makes, as an interface its caller binds: the plug-ins to
// their port's sockets library object, the HTTP client to the library it binds at load.
#pragma once

#include "win/winsock2.h"

namespace tcp {

// Separates the connection core from the sockets library behind it: calls go through virtual
// methods, and an implementation passes them on. SocketsOf does so for an object whose methods
// carry the library's own names, handing arguments and results through unchanged. Failures
// therefore follow the Windows Sockets convention, where most calls only signal an error and
// lastError gives the code. hasAddressInfo has to be asked before the three address calls that
// depend on it.
class Sockets {
public:
    // Virtual, so that deleting through a Sockets pointer runs the implementation's destructor;
    // LibrarySockets frees its library there.
    virtual ~Sockets() = default;
    // Read it right after the failed call, before another sockets call on the thread can replace
    // the code.
    virtual int lastError() = 0;
    virtual SOCKET socket(int af, int type, int protocol) = 0;
    virtual int bind(SOCKET s, const sockaddr* name, int length) = 0;
    virtual int connect(SOCKET s, const sockaddr* name, int length) = 0;
    virtual int closesocket(SOCKET s) = 0;
    virtual int shutdown(SOCKET s, int how) = 0;
    // The sets are rewritten to hold just the sockets that are ready, so a loop has to fill them
    // again before each call. A null limit waits without end; Windows ignores nfds.
    virtual int select(int nfds, fd_set* readable, fd_set* writable, fd_set* failed,
                       const timeval* limit) = 0;
    // May take fewer bytes than length, so a caller advances by the returned count.
    virtual int send(SOCKET s, const char* data, int length, int flags) = 0;
    // On a stream, 0 for a non-empty buffer means the peer has closed its sending side; an error
    // is SOCKET_ERROR.
    virtual int recv(SOCKET s, char* buffer, int length, int flags) = 0;
    virtual int setsockopt(SOCKET s, int level, int name, const char* value, int length) = 0;
    virtual int getsockopt(SOCKET s, int level, int name, char* value, int* length) = 0;
    virtual int ioctlsocket(SOCKET s, long command, ULONG* argument) = 0;
    // Gives network byte order: on a little-endian machine 9100 (0x238C) becomes 0x8C23.
    virtual USHORT htons(USHORT value) = 0;
    virtual ULONG inet_addr(const char* text) = 0;
    // The text lies in a buffer of the library that a later call on the thread may overwrite, so
    // copy it to keep it.
    virtual char* inet_ntoa(in_addr address) = 0;
    // The result belongs to the library: don't free it, and copy what is needed before the next
    // sockets call.
    virtual hostent* gethostbyname(const char* name) = 0;
    // Windows Sockets 2: getaddrinfo, freeaddrinfo and inet_ntop may be called.
    virtual bool hasAddressInfo() = 0;
    // Returns its error code directly, 0 for success; the list it then gives has to go back
    // through freeaddrinfo.
    virtual int getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                            addrinfo** result) = 0;
    virtual void freeaddrinfo(addrinfo* info) = 0;
    virtual const char* inet_ntop(int family, const void* address, char* buffer,
                                  size_t size) = 0;
};

// Binds the interface to an object that has the sockets library's calls under their own names
// (and IsWinSock2()), such as a port's sockets library.
template <class Library>
class SocketsOf final : public Sockets {
public:
    // Keeps only a reference, so the library object must outlive this one.
    explicit SocketsOf(Library& library) : l_(library) {}
    int lastError() override { return l_.WSAGetLastError(); }
    SOCKET socket(int af, int type, int protocol) override { return l_.socket(af, type, protocol); }
    int bind(SOCKET s, const sockaddr* name, int length) override {
        return l_.bind(s, name, length);
    }
    int connect(SOCKET s, const sockaddr* name, int length) override {
        return l_.connect(s, name, length);
    }
    int closesocket(SOCKET s) override { return l_.closesocket(s); }
    int shutdown(SOCKET s, int how) override { return l_.shutdown(s, how); }
    int select(int nfds, fd_set* readable, fd_set* writable, fd_set* failed,
               const timeval* limit) override {
        return l_.select(nfds, readable, writable, failed, limit);
    }
    int send(SOCKET s, const char* data, int length, int flags) override {
        return l_.send(s, data, length, flags);
    }
    int recv(SOCKET s, char* buffer, int length, int flags) override {
        return l_.recv(s, buffer, length, flags);
    }
    int setsockopt(SOCKET s, int level, int name, const char* value, int length) override {
        return l_.setsockopt(s, level, name, value, length);
    }
    int getsockopt(SOCKET s, int level, int name, char* value, int* length) override {
        return l_.getsockopt(s, level, name, value, length);
    }
    int ioctlsocket(SOCKET s, long command, ULONG* argument) override {
        return l_.ioctlsocket(s, command, argument);
    }
    USHORT htons(USHORT value) override { return l_.htons(value); }
    ULONG inet_addr(const char* text) override { return l_.inet_addr(text); }
    char* inet_ntoa(in_addr address) override { return l_.inet_ntoa(address); }
    hostent* gethostbyname(const char* name) override { return l_.gethostbyname(name); }
    bool hasAddressInfo() override { return l_.IsWinSock2() != 0; }
    int getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                    addrinfo** result) override {
        // Passed on without a check, whereas LibrarySockets answers -1 when the address calls are
        // not bound.
        return l_.getaddrinfo(node, service, hints, result);
    }
    void freeaddrinfo(addrinfo* info) override { l_.freeaddrinfo(info); }
    const char* inet_ntop(int family, const void* address, char* buffer, size_t size) override {
        return l_.inet_ntop(family, address, buffer, size);
    }

private:
    Library& l_;
};

}  // namespace tcp
