// What a transfer needs to know of time, of its job in the spooler and of the user, as small
// interfaces: the retry rules run against a virtual clock, a scripted job and scripted answers in
// tests, and against the spooler and the prompt service in the plug-ins.
#pragma once

#include <cstdint>

#include "tcpcore/wanted.h"
#include "win/types.h"

namespace frame {

// Milliseconds of a steady clock, and sleeping.
class Clock {
public:
    virtual ~Clock() = default;
    virtual uint64_t nowMs() = 0;
    virtual void sleepMs(DWORD ms) = 0;
    // The system's steady clock.
    static Clock& system();
};

// A job as the spooler sees it; its connection is wanted while the job is not gone.
class JobWatch : public tcp::Wanted {
public:
    bool wanted() override { return !gone(); }
    // The transfer must end now: the job is being deleted or was deleted, it is to start over
    // (restarted by someone, or the spooler stops), or its printer is being deleted.
    virtual bool gone() = 0;
    virtual bool paused() = 0;
};

// A question of the retry rules: the text's resource id and the message box type; the answer
// (IDOK, IDYES, ...). The first button of every such question stops the job and is its default,
// which is what the prompt service answers when nobody is there.
class Asker {
public:
    virtual ~Asker() = default;
    virtual int ask(UINT textId, UINT type) = 0;
};

// The job check: waits while the job is paused, looking at it every 2 seconds; false when it is
// gone (also when it goes while paused).
bool waitWhilePaused(JobWatch& watch, Clock& clock);
// Sleeps `ms`, looking at the job every quarter second; false as soon as it is gone.
bool sleepWatching(uint64_t ms, JobWatch& watch, Clock& clock);

// One job of the spooler, looked at through a printer handle.
class SpoolerJobWatch : public JobWatch {
public:
    SpoolerJobWatch(HANDLE printer, DWORD jobId) : printer_(printer), jobId_(jobId) {}
    bool gone() override;
    bool paused() override;

private:
    HANDLE printer_;
    DWORD jobId_;
};

// Questions asked with a message box whose text comes from the plug-in's resources.
class MessageBoxAsker : public Asker {
public:
    int ask(UINT textId, UINT type) override;
};

}  // namespace frame
