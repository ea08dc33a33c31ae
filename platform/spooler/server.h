// The spooler's socket: answers the client calls of other processes, each with the rights of
// the user at the other end of its connection.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "spooler/spooler.h"

namespace spool {

class WINPLAT_API SpoolerServer {
public:
    explicit SpoolerServer(Spooler& spooler) : spooler_(spooler) {}
    ~SpoolerServer();
    // Listens on the instance's socket and answers; false (with errno) when it cannot listen,
    // e.g. because a spooler runs for the instance already.
    bool start() { return listen() && (serve(), true); }
    // The two halves of start: take the socket (clients then wait in its backlog), and answer.
    bool listen();
    void serve();
    void stop();
    // Blocks until a client with administer rights asks the spooler to stop.
    void waitForShutdown();
    void requestShutdown();

private:
    void acceptLoop();
    void serve(int fd);

    Spooler& spooler_;
    int listenFd_ = -1;
    std::thread acceptor_;
    std::mutex lock_;
    std::condition_variable shutdown_;
    bool shutdownRequested_ = false;
    std::atomic<bool> stopping_{false};
    void joinFinished();
    // The connections being served, by descriptor, and the threads of those that ended, which
    // the acceptor joins.
    std::map<int, std::thread> connections_;
    std::vector<std::thread> finished_;
};

}  // namespace spool
