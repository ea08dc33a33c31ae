// A scripted HTTP server on loopback for the client tests: each connection runs the test's
// script, which reads requests and answers with bytes cut where the test says.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "httpcli/httpcli.h"

class PeerConnection {
public:
    explicit PeerConnection(int fd) : fd_(fd) {}
    // The request head up to and including its empty line ("" when the client closed).
    std::string readHead();
    // The request body that follows `head`: chunked or sized, decoded.
    std::string readBody(const std::string& head);
    // Everything the client sends until it closes its side.
    std::string readToEnd();
    // Sends the pieces with a pause between them, so that each arrives in a receive of its own.
    void send(const std::vector<std::string>& pieces, int pauseMs = 30);
    void send(const std::string& bytes) { send(std::vector<std::string>{bytes}); }
    void close();
    // Ends this side's sending (the client reads the end of the stream) and reads on.
    void endSending();
    // Closes with a reset: what the client sent after the last read is thrown away.
    void reset();
    // Reads until at least `count` bytes have come on this connection; false if it ended first.
    bool readUntilReceived(size_t count);
    // The raw bytes read so far on this connection.
    const std::string& received() const { return received_; }

private:
    bool fill();  // reads more into buffer_; false at the end of the stream
    int fd_;
    std::string buffer_;
    std::string received_;
};

class ScriptedHttpServer {
public:
    // `script` runs once per accepted connection, in order of arrival, with the connection's
    // number (0, 1, ...).
    using Script = std::function<void(PeerConnection&, int index)>;
    // Not `listening`: the port is the server's, but connections to it are refused (a printer
    // switched off) until switchOn().
    explicit ScriptedHttpServer(Script script, bool listening = true);
    ~ScriptedHttpServer();
    void switchOn();
    unsigned short port() const { return port_; }
    int connectionCount();

private:
    friend class PeerConnection;
    void run();
    Script script_;
    int listen_ = -1;
    unsigned short port_ = 0;
    std::thread thread_;
    std::mutex lock_;
    int connections_ = 0;
    int active_ = -1;  // the connection being served
    bool stopping_ = false;
};

// A socket listening on a free loopback port (only bound to it, refusing connections, when not
// `listening`); the port in `port`.
int loopbackListener(unsigned short& port, bool listening = true);

// "HTTP/1.1 <status>" response with a Content-Length body.
std::string sizedResponse(int status, const std::string& body, const std::string& extra = "");

// A server record as the client takes it.
ServerInfo serverInfo(const char* host, unsigned short port, const char* path);
