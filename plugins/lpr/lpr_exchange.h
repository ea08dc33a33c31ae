// The LPD exchange of one job (RFC 1179) as one state machine with one driver loop, for both
// engines: the streaming engine runs it to the data file at the job's first write, sends the
// data file in blocks as the spooler hands them over, and ends it at EndDocPort; the spooled-file
// engine runs it whole at EndDocPort, with the spool file's exact length.
#pragma once

#include <cstdint>
#include <string>

#include "plugins/frame/retry.h"
#include "plugins/lpr/lpr_config.h"

// The server's refusals, beyond the sockets' codes.
constexpr DWORD kRefusedWith1 = 0x40000001, kRefusedWith2 = 0x40000002, kRefusedOther = 0x40000003;

class LpdExchange {
public:
    // The states, in the order of the exchange. Each names the step that runs in it.
    enum class State {
        kConnect,           // a connection to the server, from a reserved port while one is free
        kReceiveJob,        // send 0x02 queue LF
        kReceiveJobAnswer,  // its acknowledgement
        kControlHead,       // send 0x02 length SP cfA... LF
        kControlHeadAnswer,
        kControlFile,  // send the control file and its 0x00
        kControlFileAnswer,
        kDataHead,  // send 0x03 length SP dfA... LF; streamed: the no-byte-count placeholder
        kDataHeadAnswer,
        kDataFile,    // the job's bytes: the spool file, or the blocks of a streamed job
        kDataEnd,     // spooled: send one 0x00; streamed: shut the sending side down, and wait
                      // until the server's TCP has every byte
        kDataAnswer,  // the server's answer to the data file: the job is its now, or refused
        kDone,        // the server took the job whole
    };
    enum class Engine { kStreaming, kSpooled };

    LpdExchange(LprPortContext& port, Engine engine);

    // Runs the steps until the state `until` is reached: true then; false when the job ended
    // on the way (failed, dropped, or given back to the spooler to start over). kDone ends the
    // exchange: the connection is closed and the job reported sent.
    bool runUntil(State until);
    // Streaming, in kDataFile: one block of the data file. False when the job ended.
    bool sendBlock(const char* data, size_t size);
    State state() const { return state_; }

private:
    // What a step leads to.
    enum class Step {
        kNext,       // on to the next state
        kAgain,      // the same step once more
        kStartOver,  // a new connection, and the whole job from the receive-job command
        kEnded,      // the job ended (failed, dropped or given back to the spooler)
    };
    // What a failed step was doing: it decides how its failures are counted and answered.
    enum class Kind { kConnect, kCommand, kFile, kAnswer, kData, kDataAnswer };

    Step run(State state);
    Step connect();
    Step send(const std::string& bytes, DWORD timeoutSeconds, Kind kind);
    Step answer(Kind kind);
    Step dataFile();
    Step dataEnd();
    Step failed(DWORD code, Kind kind, uint64_t began);
    Step refused(DWORD code);
    frame::RetryRules rulesFor(Kind kind) const;
    void startOver();
    void finish();
    // The server as "address:port" for texts.
    std::string peer();
    void mailReport(DWORD code);

    LprPortContext& port_;
    frame::PortJob& job_;
    Engine engine_;
    State state_ = State::kConnect;
    frame::MessageBoxAsker asker_;
    frame::RetryCounter failures_;  // of the current step
    frame::RetryCounter refusals_;  // of the whole run
    std::string controlName_, dataName_, controlText_;
    uint64_t spoolSize_ = 0, spoolLeft_ = 0;  // spooled: the spool file, and what is left of it
    std::string block_;                       // spooled: the block of the file being sent
    uint64_t stepBegan_ = 0;
    size_t stepSent_ = 0;  // what went out of the current step's bytes
};

namespace lpr {

// The control file of a job and the names of its two files.
struct ControlFile {
    std::string controlName, dataName, text;
};
ControlFile buildControlFile(const LprPortContext& port, HANDLE printer, DWORD jobId);
// The no-byte-count placeholder of "LPRPORTM.INI" (digits only), else "125899906843000".
std::string noByteCountPlaceholder();
// The LPD server's port: 515, or "LpdPort" of section "LprSystem" in "LPRPORTM.INI".
unsigned short lpdPort();
// A failure's text for people: the server's refusals have texts of their own.
std::string failureText(DWORD code, const std::string& peer);
// The same for the error report: the printer's own error text comes first for codes other than
// the LPD server's refusals.
std::string reportText(DWORD code, const std::string& address, const std::string& peer);

}  // namespace lpr
