// spoold: the spooler stand-in as a daemon for one instance (PORTWISE_HOME). It runs until a
// client with administer rights asks it to stop, or until SIGTERM or SIGINT.
#include <signal.h>

#include <cerrno>
#include <cstdio>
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
    server.waitForShutdown();
    server.stop();
    spooler.stop();
    return 0;
}
