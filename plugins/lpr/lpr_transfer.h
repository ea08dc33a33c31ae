// LPD transfer (RFC 1179): the connection with its acknowledgements and retry rules, the
// streaming run that opens a job's data file while the job is still being spooled, and the
// spooled-file engine that sends a finished spool file with its exact length.
#pragma once

#include <string>

#include "plugins/lpr/lpr_config.h"
#include "portkit/socket.h"

// What a failed step leaves the job with.
enum class Verdict { kNone = 0, kStop = 1, kStartOver = 2 };

// Codes beyond the sockets' own: a wait that ran out, and the server's refusals.
constexpr DWORD kTimeoutCode = 10068;
constexpr DWORD kRefusedWith1 = 0x40000001, kRefusedWith2 = 0x40000002, kRefusedOther = 0x40000003;

class LprConnection : public CDSock {
public:
    explicit LprConnection(LprPortContext& port) : port_(port) {}
    ~LprConnection() override;

    // Starts Windows Sockets (2.2 when the library has it, else 1.1); false when it cannot.
    bool start();
    void stop();

    // One connection attempt to the port's server; 0 or the error code.
    DWORD connectOnce();
    // Sends everything, waiting at most `timeoutSeconds` for the socket to take data.
    DWORD sendAll(const char* data, size_t size, DWORD timeoutSeconds);
    // One acknowledgement byte: 0 when accepted, a refusal code, or an error code.
    DWORD waitAck(DWORD timeoutSeconds);
    // Shuts down, drains what the server still sends, and closes.
    void closeGracefully();
    // Resets the connection, so that the server drops a partial job.
    void abort();
    bool connected() const { return socket_ != INVALID_SOCKET; }

private:
    LprPortContext& port_;
    SOCKET socket_ = INVALID_SOCKET;
    bool started_ = false;
};

namespace lpr {

// Texts of the job: the control file and the names of its two files.
struct ControlFile {
    std::string controlName, dataName, text;
};
ControlFile buildControlFile(const LprPortContext& port, HANDLE printer, DWORD jobId);
// The no-byte-count placeholder of "LPRPORTM.INI" (digits only), else "125899906843000".
std::string noByteCountPlaceholder();
// The LPD server's port: 515, or "LpdPort" of section "LprSystem" in "LPRPORTM.INI".
unsigned short lpdPort();

// The streaming run up to the data-file subcommand's acknowledgement; kNone when it stands.
Verdict startStreaming(LprPortContext& port);
// Sends one block of a streamed data file; kNone on success.
Verdict sendStreamBlock(LprPortContext& port, const char* data, size_t size);
// The spooled-file engine over the port's spool file; true when the job was delivered (or
// deleted meanwhile, which is reported as not sent by the caller).
bool sendSpoolFile(LprPortContext& port);

// Job state from the spooler: deleting (or deleted), and the printer being deleted.
bool jobIsGoing(const LprPortContext& port);
// Waits while the job is paused; false when it or its printer is being deleted.
bool jobCheck(const LprPortContext& port);

void setStatus(const LprPortContext& port, UINT stringId);

}  // namespace lpr
