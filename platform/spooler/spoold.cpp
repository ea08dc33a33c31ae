// spoold: the spooler stand-in as a daemon for one instance (PORTWISE_HOME). It runs until a
// client with administer rights asks it to stop, or until SIGTERM or SIGINT. Under a service
// manager that asks for it (NOTIFY_SOCKET), it says when it is ready and when it stops.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "spooler/server.h"
#include "win/windows.h"

namespace {

spool::SpoolerServer* activeServer = nullptr;

void watchSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set] {
        int signal = 0;
        sigwait(&set, &signal);
        if (activeServer) activeServer->requestShutdown();
    }).detach();
}

// Sends one state line ("READY=1", "STOPPING=1") to the service manager's notification socket,
// a datagram socket named by NOTIFY_SOCKET: a path, or "@name" in the abstract namespace.
// Without that variable nobody waits for it. Only the first notification can fail in a way that
// matters (the manager then times the start out), so failures are reported, not retried.
void notifyServiceManager(const char* state) {
    const char* target = std::getenv("NOTIFY_SOCKET");
    if (!target || !*target) return;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    size_t length = std::strlen(target);
    if ((target[0] != '/' && target[0] != '@') || length >= sizeof addr.sun_path) {
        std::fprintf(stderr, "spoold: NOTIFY_SOCKET is not a socket address: %s\n", target);
        return;
    }
    std::memcpy(addr.sun_path, target, length);
    if (target[0] == '@') addr.sun_path[0] = '\0';
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    socklen_t addrLength = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
    if (sendto(fd, state, std::strlen(state), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr),
               addrLength) < 0)
        std::fprintf(stderr, "spoold: cannot notify the service manager (%s)\n", std::strerror(errno));
    close(fd);
}

}  // namespace

int main() {
    watchSignals();
    spool::Spooler spooler;
    spool::SpoolerServer server(spooler);
    if (!server.listen()) {
        std::fprintf(stderr, "spoold: cannot listen (%s): is a spooler already running for %s?\n",
                     std::strerror(errno), winplat::homeFolder().c_str());
        return 1;
    }
    activeServer = &server;
    // Clients that connect meanwhile wait until the monitors and printers are loaded.
    std::string problem;
    if (!spooler.start(&problem)) {
        std::fprintf(stderr, "spoold: cannot start: %s\n", problem.c_str());
        server.stop();
        return 1;
    }
    server.serve();
    std::printf("spoold: running for %s (pid %d)\n", winplat::homeFolder().c_str(), getpid());
    std::fflush(stdout);
    // Clients are served from here on: the service counts as started.
    notifyServiceManager("READY=1");
    server.waitForShutdown();
    notifyServiceManager("STOPPING=1");
    server.stop();
    spooler.stop();
    return 0;
}
