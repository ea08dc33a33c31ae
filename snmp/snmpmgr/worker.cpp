// The worker context: sessions opened and closed on it, the transport's notifications, and the
// jobs callers post to it.
#include <algorithm>
#include <chrono>
#include <thread>

#include "snmp/snmpmgr/engine_internal.h"

namespace snmpmgr {

void closeSession(DWORD endpoint) {
    Engine& e = engine();
    Session* s = sessionOf(endpoint);
    if (!s) return;
    for (auto it = e.pending.begin(); it != e.pending.end();) {
        if (it->second->endpoint == endpoint) {
            if (it->second->timer) AuSrvcTimerStop(it->second->timer);
            it = e.pending.erase(it);
        } else {
            ++it;
        }
    }
    NtClose(endpoint);
    {
        std::lock_guard guard(e.lock);
        e.openHandles.erase(endpoint);
    }
    if (s->openJob) SetEvent(s->openJob->opened);
    e.sessions.erase(endpoint);
}

// The transport's word on an open: the waiting caller is released, and an AuSnmpOpen caller
// called back, with success or with the failure's code; a failed endpoint is no session.
void onOpened(DWORD endpoint, ULONG_PTR, LONG status, LPVOID) {
    Session* s = sessionOf(endpoint);
    if (!s || !s->openJob) return;
    std::shared_ptr<Job> job = std::move(s->openJob);
    if (status != NT_STATUS_OPENED) {
        job->openResult = status < 0 ? status : OVMIB_E_ENDPOINT;
        closeSession(endpoint);
    }
    SetEvent(job->opened);
    if (job->openCallback) handOverOpened(*job, endpoint, job->openResult);
}

void onWritable(DWORD endpoint, LONG status, ULONG_PTR) {
    Engine& e = engine();
    Session* s = sessionOf(endpoint);
    if (!s || status != NT_STATUS_WOULD_BLOCK) return;
    for (auto& [serial, p] : e.pending) {
        if (p->endpoint != endpoint || !p->sendWhenWritable) continue;
        p->sendWhenWritable = false;
        LONG sent = NtSend(endpoint, p->buffer.data(), 0);
        if (sent == NT_STATUS_WOULD_BLOCK) {
            p->sendWhenWritable = true;
        } else if (sent < 0) {
            uint32_t id = p->requestId;
            finishPending(*s, *p);
            complete(*s, id, OVMIB_E_TIMEOUT, nullptr);
            sendWaiting(*s);
        }
        return;
    }
}

LONG openSession(Job& job) {
    Engine& e = engine();
    if (e.sessions.size() >= kMaxSessions) return OVMIB_E_ENDPOINT;
    DWORD endpoint = 0;
    LONG opened = NtOpen(e.workerWindow, &job.agent, job.flags, AuSnmpMgrRespProc, onOpened,
                         onWritable, &endpoint, nullptr, &job);
    if (opened < 0) return OVMIB_E_ENDPOINT;
    if (e.sessions.count(endpoint)) {
        NtClose(endpoint);
        return OVMIB_E_SESSION_EXISTS;
    }
    Session& s = e.sessions[endpoint];
    s.endpoint = endpoint;
    s.window = std::max<WORD>(job.window, 1);  // a window of 0 would never send
    s.broadcast = job.flags & NT_OPEN_BROADCAST;
    AuSrvcAuaddrToOvaddr(&job.agent, &s.agent);
    s.responder = s.agent;
    job.handle = endpoint;
    std::lock_guard guard(e.lock);
    e.openHandles.insert(endpoint);
    return 0;
}

LRESULT workerHandler(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    Engine& e = engine();
    if (message == kMsgStop) {
        std::vector<DWORD> endpoints;
        for (auto& [endpoint, s] : e.sessions) endpoints.push_back(endpoint);
        for (DWORD endpoint : endpoints) closeSession(endpoint);
        closeListener();
        return 1;
    }
    if (message < kMsgOpenAlert || message > kMsgReadColumn)
        return NtMessageHook(window, message, wParam, lParam);
    auto* ref = reinterpret_cast<std::shared_ptr<Job>*>(wParam);
    std::shared_ptr<Job> job = std::move(*ref);
    delete ref;
    switch (message) {
        case kMsgOpenAlert:
            job->result = openListener(job);
            break;
        case kMsgCloseAlert:
            closeListener();
            break;
        case kMsgOpen:
            job->result = openSession(*job);
            if (job->result == 0) sessionOf(job->handle)->openJob = job;
            break;
        case kMsgClose:
            if (sessionOf(job->handle))
                closeSession(job->handle);
            else
                job->result = OVMIB_E_NOT_OPEN;
            break;
        default:
            job->result = startRequest(*job);
            break;
    }
    job->taken.set();
    return 1;
}

void TakenSignal::set() {
    {
        std::lock_guard guard(lock_);
        taken_.store(true, std::memory_order_release);
    }
    changed_.notify_all();
}

bool TakenSignal::wait(DWORD milliseconds) {
    auto until = std::chrono::steady_clock::now() + kTakenLookLimit;
    do {
        if (taken_.load(std::memory_order_acquire)) return true;
        std::this_thread::yield();
    } while (std::chrono::steady_clock::now() < until);
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, std::chrono::milliseconds(milliseconds),
                             [&] { return taken_.load(std::memory_order_acquire); });
}

// Posts a job to the worker and waits for it to be taken; the worker holds its own reference,
// so a caller that stops waiting never frees what the worker still writes. The job is posted
// under the lock a shut-down takes before it stops the worker: it is either refused or queued
// ahead of the stop, and so always taken.
LONG post(const std::shared_ptr<Job>& job) {
    Engine& e = engine();
    bool opens = job->message == kMsgOpen || job->message == kMsgOpenAlert;
    if (opens && !job->opened) return OVMIB_E_NO_MEMORY;
    {
        std::lock_guard guard(e.lock);
        if (e.starts == 0) return OVMIB_E_NOT_READY;
        auto* ref = new std::shared_ptr<Job>(job);
        if (AuSrvcPostMessage(e.worker, job->message, reinterpret_cast<WPARAM>(ref), 0) != 0) {
            delete ref;
            return OVMIB_E_NOT_READY;
        }
    }
    if (!job->taken.wait(kHandOverWaitMs)) return OVMIB_E_NOT_READY;
    return job->result;
}

}  // namespace snmpmgr
