// Windows Sockets 1.1 ("wsock32.dll") bound for one exchange, as the connection core calls it.
#pragma once

#include <string>

#include "tcpcore/sockets.h"
#include "win/windows.h"

namespace mailout {

class MailSockets final : public tcp::Sockets {
public:
    MailSockets() = default;
    ~MailSockets() override;
    MailSockets(const MailSockets&) = delete;
    MailSockets& operator=(const MailSockets&) = delete;

    // Loads and starts the library. 0, or the status number of what failed (no library or no
    // start: 11; a version other than 1.1: 12).
    int start();
    // The local host name as a HELO or Message-ID domain ("localhost" when there is none fit).
    std::string hostName();

    int lastError() override { return lastError_(); }
    SOCKET socket(int af, int type, int protocol) override { return socket_(af, type, protocol); }
    int bind(SOCKET s, const sockaddr* name, int length) override { return bind_(s, name, length); }
    int connect(SOCKET s, const sockaddr* name, int length) override {
        return connect_(s, name, length);
    }
    int closesocket(SOCKET s) override { return close_(s); }
    int shutdown(SOCKET s, int how) override { return shutdown_(s, how); }
    int select(int nfds, fd_set* readable, fd_set* writable, fd_set* failed,
               const timeval* limit) override {
        return select_(nfds, readable, writable, failed, limit);
    }
    int send(SOCKET s, const char* data, int length, int flags) override {
        return send_(s, data, length, flags);
    }
    int recv(SOCKET s, char* buffer, int length, int flags) override {
        return recv_(s, buffer, length, flags);
    }
    int setsockopt(SOCKET s, int level, int name, const char* value, int length) override {
        return setsockopt_(s, level, name, value, length);
    }
    int getsockopt(SOCKET s, int level, int name, char* value, int* length) override {
        return getsockopt_(s, level, name, value, length);
    }
    int ioctlsocket(SOCKET s, long command, ULONG* argument) override {
        return ioctl_(s, command, argument);
    }
    USHORT htons(USHORT value) override { return htons_(value); }
    ULONG inet_addr(const char* text) override { return inetAddr_(text); }
    char* inet_ntoa(in_addr address) override { return inetNtoa_(address); }
    hostent* gethostbyname(const char* name) override { return gethostbyname_(name); }
    bool hasAddressInfo() override { return false; }
    int getaddrinfo(const char*, const char*, const addrinfo*, addrinfo**) override { return -1; }
    void freeaddrinfo(addrinfo*) override {}
    const char* inet_ntop(int, const void*, char*, size_t) override { return nullptr; }

private:
    template <typename T>
    bool bindEntry(const char* name, T& slot);

    HMODULE module_ = nullptr;
    bool started_ = false;
    PFN_WSAStartup startup_ = nullptr;
    PFN_WSACleanup cleanup_ = nullptr;
    PFN_WSAGetLastError lastError_ = nullptr;
    PFN_socket socket_ = nullptr;
    PFN_bind bind_ = nullptr;
    PFN_connect connect_ = nullptr;
    PFN_closesocket close_ = nullptr;
    PFN_shutdown shutdown_ = nullptr;
    PFN_select select_ = nullptr;
    PFN_send send_ = nullptr;
    PFN_recv recv_ = nullptr;
    PFN_setsockopt setsockopt_ = nullptr;
    PFN_getsockopt getsockopt_ = nullptr;
    PFN_ioctlsocket ioctl_ = nullptr;
    PFN_htons htons_ = nullptr;
    PFN_inet_addr inetAddr_ = nullptr;
    PFN_inet_ntoa inetNtoa_ = nullptr;
    PFN_gethostbyname gethostbyname_ = nullptr;
    PFN_gethostname gethostname_ = nullptr;
};

}  // namespace mailout
