// Loading and starting the sockets library of one exchange.
#include "mailout/mail_sockets.h"

#include "mailout/dialogue.h"

namespace mailout {

template <typename T>
bool MailSockets::bindEntry(const char* name, T& slot) {
    slot = reinterpret_cast<T>(GetProcAddress(module_, name));
    return slot != nullptr;
}

MailSockets::~MailSockets() {
    if (started_) cleanup_();
    if (module_) FreeLibrary(module_);
}

int MailSockets::start() {
    module_ = LoadLibraryA("wsock32.dll");
    if (!module_) return kStatusNoSockets;
    bool bound = bindEntry("WSAStartup", startup_) && bindEntry("WSACleanup", cleanup_) &&
                 bindEntry("WSAGetLastError", lastError_) && bindEntry("socket", socket_) &&
                 bindEntry("bind", bind_) && bindEntry("connect", connect_) &&
                 bindEntry("closesocket", close_) && bindEntry("shutdown", shutdown_) &&
                 bindEntry("select", select_) && bindEntry("send", send_) &&
                 bindEntry("recv", recv_) && bindEntry("setsockopt", setsockopt_) &&
                 bindEntry("getsockopt", getsockopt_) && bindEntry("ioctlsocket", ioctl_) &&
                 bindEntry("htons", htons_) && bindEntry("inet_addr", inetAddr_) &&
                 bindEntry("inet_ntoa", inetNtoa_) && bindEntry("gethostbyname", gethostbyname_) &&
                 bindEntry("gethostname", gethostname_);
    WSADATA data{};
    if (!bound || startup_(MAKEWORD(1, 1), &data) != 0) return kStatusNoSockets;
    started_ = true;
    if (data.wVersion != MAKEWORD(1, 1)) return kStatusSocketsVersion;
    return 0;
}

std::string MailSockets::hostName() {
    char name[256] = {};
    if (!gethostname_ || gethostname_(name, sizeof(name) - 1) != 0) return "localhost";
    std::string host(name);
    bool fit = !host.empty() && host.size() <= 253;
    for (char c : host)
        fit = fit && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.');
    return fit ? host : "localhost";
}

}  // namespace mailout
