// A scripted LPD server on loopback for the LPR tests: it records each connection's bytes as they
// came and answers acknowledgements as told.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class ScriptedLpd {
public:
    // `refusals`: how many receive-job commands to refuse (with byte 1) before accepting.
    explicit ScriptedLpd(int refusals = 0, unsigned short port = 0);
    // The first `count` connections get no answer to their receive-job command.
    void stallFirst(int count) { stalls_ = count; }
    ~ScriptedLpd();
    unsigned short port() const { return port_; }
    // The bytes of each connection so far.
    std::vector<std::string> connections();
    // The source port of each connection, in order.
    std::vector<unsigned short> sourcePorts();
    // Waits until `count` connections have ended.
    bool waitForConnections(size_t count, int seconds = 20);

private:
    void serve(int client);
    int listen_ = -1;
    unsigned short port_ = 0;
    int refusals_;
    std::atomic<int> stalls_{0};
    std::thread acceptor_;
    std::vector<std::thread> clients_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::string> connections_;
    std::vector<unsigned short> sources_;
    size_t ended_ = 0;
    std::atomic<bool> stopping_{false};
};
