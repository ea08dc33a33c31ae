// The trap subscription calls of both generations: one listener for the IP family, opened at the
// first subscriber; each subscriber takes a place in the table of 64.
#include <algorithm>

#include "snmp/snmpmgr/engine_internal.h"

namespace snmpmgr {
namespace {

// Opens the listener unless it is open and takes a place for the subscriber; its alert handle
// is the listener's endpoint plus the place.
LONG subscribe(const AlertSubscriber& subscriber, DWORD* alertHandle) {
    Engine& e = engine();
    std::lock_guard calls(e.alertCalls);
    auto job = std::make_shared<Job>();
    job->message = kMsgOpenAlert;
    job->opened = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (LONG result = post(job)) return result;
    if (WaitForSingleObject(job->opened, kOpenWaitMs) != WAIT_OBJECT_0) return OVMIB_E_NOT_READY;
    std::lock_guard guard(e.lock);
    if (e.starts == 0) return OVMIB_E_NOT_READY;
    auto free = std::find_if(std::begin(e.alerts), std::end(e.alerts),
                             [](const AlertSubscriber& a) { return !a.used(); });
    if (free == std::end(e.alerts)) return OVMIB_E_ALERTS_FULL;
    *free = subscriber;
    free->serial = e.nextAlertSerial++;
    e.alertBase = job->handle;
    if (alertHandle) *alertHandle = job->handle + static_cast<DWORD>(free - std::begin(e.alerts));
    return 0;
}

LONG closeListenerOnWorker() {
    auto job = std::make_shared<Job>();
    job->message = kMsgCloseAlert;
    return post(job);
}

}  // namespace
}  // namespace snmpmgr

using namespace snmpmgr;

extern "C" {

LONG OvMibOpenAlert(OVMIB_ALERT_CALLBACK callback, ULONG_PTR user) {
    if (!callback) return OVMIB_E_INVALID;
    // IPX is not carried, so the UDP listener is the only family that can take the subscriber.
    AlertSubscriber s;
    s.callback = callback;
    s.user = user;
    return subscribe(s, nullptr);
}

LONG OvMibCloseAlert() {
    Engine& e = engine();
    std::lock_guard calls(e.alertCalls);
    {
        std::lock_guard guard(e.lock);
        std::fill(std::begin(e.alerts), std::end(e.alerts), AlertSubscriber{});
        e.alertBase = 0;
    }
    return closeListenerOnWorker();
}

LONG AuSnmpOpenAlert(const Auaddr* listen, DWORD* alertHandle, DWORD,
                     AUSNMP_ALERT_CALLBACK callback, ULONG_PTR user) {
    if (alertHandle) *alertHandle = 0;
    if (!listen || !alertHandle || !callback) return OVMIB_E_INVALID;
    if (listen->family != AUSRVC_AF_INET) return OVMIB_E_TRAP_PORT;  // no other is carried here
    AlertSubscriber s;
    s.auCallback = callback;
    s.user = user;
    return subscribe(s, alertHandle);
}

LONG AuSnmpCloseAlert(DWORD alertHandle) {
    Engine& e = engine();
    std::lock_guard calls(e.alertCalls);
    {
        std::lock_guard guard(e.lock);
        if (e.starts == 0) return OVMIB_E_NOT_READY;
        DWORD place = alertHandle - e.alertBase;
        if (!e.alertBase || alertHandle < e.alertBase || place >= kMaxAlertSubscribers ||
            !e.alerts[place].used())
            return OVMIB_E_ALERT_HANDLE;
        e.alerts[place] = AlertSubscriber{};
        if (std::any_of(std::begin(e.alerts), std::end(e.alerts),
                        [](const AlertSubscriber& a) { return a.used(); }))
            return 0;
    }
    return closeListenerOnWorker();  // the last subscriber has gone
}

}  // extern "C"
