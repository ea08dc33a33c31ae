// Loading and starting the sockets library of one exchange.
#include "mailout/mail_sockets.h"

#include "mailout/dialogue.h"

namespace mailout {

// Brings up the sockets library for one exchange, in version 1.1 or not at all, and supplies a
// host name; start() must succeed before hostName() is called, because gethostname needs a started
// library.
int MailSockets::start() {
    WSADATA data{};
    if (!load("wsock32.dll", false) || !LibrarySockets::start(MAKEWORD(1, 1), data))
        return kStatusNoSockets;
    if (data.wVersion != MAKEWORD(1, 1)) return kStatusSocketsVersion;
    return 0;
}

std::string MailSockets::hostName() {
    char name[256] = {};
    // One byte is held back, so the zeroed buffer stays terminated however long the name is.
    if (gethostname(name, sizeof(name) - 1) != 0) return "localhost";
    std::string host(name);
    bool fit = !host.empty() && host.size() <= 253;
    for (char c : host)
        fit = fit && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.');
    return fit ? host : "localhost";
}

}  // namespace mailout
