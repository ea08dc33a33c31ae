// A port's sockets library, loaded and started for the connection core.
#include "plugins/frame/tcp_link.h"

namespace frame {

bool SocketLibrary::start() {
    if (started_) return true;
    if (!module_ && LoadSocket() == 0) return false;
    WSADATA data;
    started_ = WSAStartup(IsWinSock2() ? MAKEWORD(2, 2) : MAKEWORD(1, 1), &data) == 0;
    return started_;
}

void SocketLibrary::stop() {
    if (started_) WSACleanup();
    started_ = false;
}

}  // namespace frame
