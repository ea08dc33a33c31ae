// One IPP job as one state machine with one driver: the printer check (with the second printer),
// one Print-Job sent while the spooler writes the job (streamed) or from a spool file at the end
// (spooled), the printer's answer and what it means for the job.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "plugins/ipp/ipp_call.h"
#include "plugins/ipp/ipp_wanted.h"
#include "plugins/ipp/ipp_port.h"
#include "plugins/ipp/ipp_spool.h"

namespace ipp {

// A job's end without one in progress at the port (a text of the plug-in's resources).
constexpr UINT kTextNoJobInProgress = 1351;

class JobExchange {
public:
    // The states of a job. Each names the step that runs in it; the step names the next state.
    enum class State {
        kCheck,     // Get-Printer-Attributes: does the printer answer, does it take jobs now?
        kHead,      // Print-Job's head with the document's length; spooled, the document after
                    // it, piece by piece, from the file it lies in
        kBlocks,    // the job's blocks as the spooler hands them over: streamed, each sent at
                    // once; spooled, kept in the spooler's spool file or written to the port's
        kEnd,       // the request is ended and the printer's answer read
        kAnswer,    // the answer judged: the job sent, failed, or refused as busy
        kBusyWait,  // the printer is busy or does not answer: a pause, then the check again, or
                    // (refused at the end) the job back to the spooler to start over
        kSwitched,  // the job goes to the second printer, which is checked first
        kCancel,    // the job went away after the printer took it: Cancel-Job there
        kDone,      // the job has ended (ok() and error() say how the entry point ends)
    };
    enum class Engine { kStreamed, kSpooled };

    // The job of `port` (from `record`), which StartDocPort has taken: its printer is open and
    // it is announced to the status monitor.
    JobExchange(IppContext& port, PortHandleRecord* record, Engine engine);
    ~JobExchange();
    JobExchange(const JobExchange&) = delete;
    JobExchange& operator=(const JobExchange&) = delete;

    // Runs the steps until the state `until` is reached (true) or the job ends on the way
    // (false). StartDocPort runs it to kBlocks, EndDocPort to kDone.
    bool runUntil(State until);
    // In kBlocks: one block the spooler hands over. False when the spooler is to be told the
    // write failed (the port's spool file cannot take it); `written` is what was taken.
    bool feed(const Block& block, DWORD& written);

    State state() const { return state_; }
    // How the job's entry point ends: its result and the thread's last error.
    bool ok() const { return ok_; }
    DWORD error() const { return error_; }

private:
    // What a busy wait follows: the printer check (asked again after it), or a Print-Job the
    // printer refused as busy (the job starts over after it).
    enum class Wait { kCheck, kPrintJob };

    State run(State state);
    State check();
    State openSpool();
    State head();
    State blocksDone();
    State end();
    State answer();
    State busyWait();
    State switched();
    State cancel();

    // The job ended: how its entry point says so.
    State ended(bool ok, DWORD error);
    // The job failed with `reason`: its transfer goes, and it leaves the queue.
    State failed(const std::string& reason, DWORD error);
    // The job went away (deleted, restarted, its printer going): nobody is to be told.
    State letGo(bool ok, DWORD error);
    State giveUp();
    // The text `textId` of the plug-in's resources, naming the printer.
    std::string naming(UINT textId) const;

    bool startPrintJob(uint64_t documentLength);
    bool sendBlock(const Block& block);
    bool sendSpoolFile();
    void endTransfer();

    // Runs `step`, one ippwire call of the job, within the port's time-outs and given up as soon
    // as the job goes. `watched` false: the job has gone already and the call is made for it
    // (Cancel-Job).
    template <typename Step>
    int guarded(JobWanted::Patience patience, Step step, bool watched = true);

    void mailError(int result, const Call& call);
    bool secondPrinterOffered(bool busyAlternative) const;
    bool userGivesUp(UINT textId);
    std::string documentName(bool& fits);

    IppContext& port_;
    frame::PortJob& job_;
    PortHandleRecord* record_;
    Engine engine_;
    State state_ = State::kCheck;
    bool ok_ = true;
    DWORD error_ = ERROR_SUCCESS;
    // The printer the job goes to: the port's, or its second printer's after the user chose it.
    std::string target_;
    bool onSecond_ = false;
    Wait waitFor_ = Wait::kCheck;
    std::string reason_;              // the last failure, for when the job ends with it
    std::unique_ptr<Call> printJob_;  // while it is sent
    int endResult_ = IPPWIRE_OK;      // of ending the Print-Job
    std::string jobUri_;              // the printer's job, once it took it
    uint64_t jobSize_ = 0;            // as announced to the printer (sized) or last seen
    uint64_t bytesAccepted_ = 0;
    JobSpool spool_;  // spooled: the document until EndDocPort
};

}  // namespace ipp
