// Binding a sockets library's calls by name.
#include "tcpcore/library_sockets.h"

namespace tcp {

// Fills a table of function pointers from a sockets library loaded at run time; the class's
// forwarding calls go through that table. A caller runs load first and then start. unload undoes
// both, and load also uses it to drop an earlier library or a half-finished binding.
template <typename T>
bool LibrarySockets::bindEntry(const char* name, T& slot) {
    slot = reinterpret_cast<T>(GetProcAddress(module_, name));
    return slot != nullptr;
}

bool LibrarySockets::load(const char* file, bool addressInfo) {
    unload();
    module_ = LoadLibraryA(file);
    if (!module_) return false;
    // The chain stops at the first missing name, leaving later slots null; unload then clears
    // those already bound.
    bool bound = bindEntry("WSAStartup", e_.startup) && bindEntry("WSACleanup", e_.cleanup) &&
                 bindEntry("WSAGetLastError", e_.lastError) && bindEntry("socket", e_.socket) &&
                 bindEntry("bind", e_.bind) && bindEntry("connect", e_.connect) &&
                 bindEntry("closesocket", e_.close) && bindEntry("shutdown", e_.shutdown) &&
                 bindEntry("select", e_.select) && bindEntry("send", e_.send) &&
                 bindEntry("recv", e_.recv) && bindEntry("setsockopt", e_.setsockopt) &&
                 bindEntry("getsockopt", e_.getsockopt) && bindEntry("ioctlsocket", e_.ioctl) &&
                 bindEntry("htons", e_.htons) && bindEntry("inet_addr", e_.inetAddr) &&
                 bindEntry("inet_ntoa", e_.inetNtoa) && bindEntry("gethostbyname", e_.gethostbyname);
    if (!bound) {
        unload();
        return false;
    }
    bindEntry("gethostname", e_.gethostname);
    // All three or none: with getaddrinfo but no inet_ntop the flag stays false, and the wrappers
    // never use the slot that was bound.
    addressInfo_ = addressInfo && bindEntry("getaddrinfo", e_.getaddrinfo) &&
                   bindEntry("freeaddrinfo", e_.freeaddrinfo) && bindEntry("inet_ntop", e_.inetNtop);
    return true;
}

bool LibrarySockets::start(WORD version, WSADATA& data) {
    // A repeated start returns true without a second WSAStartup, which one WSACleanup would not
    // balance; data is then left untouched.
    if (!module_ || started_) return started_;
    started_ = e_.startup(version, &data) == 0;
    return started_;
}

void LibrarySockets::unload() {
    // WSACleanup is code inside the library, so it has to run before FreeLibrary.
    if (started_) e_.cleanup();
    if (module_) FreeLibrary(module_);
    module_ = nullptr;
    started_ = addressInfo_ = false;
    e_ = Entries{};
}

}  // namespace tcp
