// The request engine's private header: its constants, the records of requests, messages,
// sessions and the engine's state, and the calls its parts make of each other. The engine runs
// on a worker context that owns the transport endpoints; see engine_state.cpp for the whole.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "nettrans/nettrans.h"
#include "snmp/snmpmgr/snmp_message.h"
#include "snmp/snmpmgr/snmpmgr.h"
#include "win/sync.h"

namespace snmpmgr {

// Worker messages (wParam: a request record shared with the poster).
constexpr UINT kMsgOpenAlert = 0x8227, kMsgCloseAlert = 0x8228;
constexpr UINT kMsgOpen = 0x8229, kMsgClose = 0x822A, kMsgRead = 0x822B, kMsgWrite = 0x822C,
               kMsgReadColumn = 0x822D;
constexpr UINT kMsgStop = 0x8230;  // closes everything before the worker ends
// How long a caller waits for the worker to take a request, and for an endpoint to open.
constexpr DWORD kHandOverWaitMs = 30000;
// How long a caller looks for the worker's word before it sleeps.
constexpr auto kTakenLookLimit = std::chrono::microseconds(50);
constexpr DWORD kOpenWaitMs = 30000;
constexpr DWORD kDefaultTimeoutMs = 5000, kMinTimeoutMs = 3000;
constexpr WORD kDefaultRetries = 3;
// The first retry after the transport refused a send comes sooner.
constexpr DWORD kSendFailureRetryMs = 500;
constexpr size_t kMaxPending = 100, kMaxWaiting = 40, kMaxSessions = 256, kSlotsPerSession = 32;
constexpr size_t kMaxMessagesPerRequest = 24, kMaxColumnRows = 255;
constexpr uint16_t kMaxRequestNumber = 254;
constexpr uint64_t kMaxMessageBytes = 160, kMaxSingleMessageBytes = 480;
constexpr size_t kCommunitySlots = 8, kCommunityChars = 31;
// The communities of indexes 1 to 3 (administrator, user, service): settings of the machine,
// "Community1" to "Community3" under this key, sealed; these defaults while unset.
constexpr const char* kSettingsKey = "Software\\Portwise\\Snmp";
constexpr const char* kDefaultCommunities[] = {"mirt_keeper", "mirt_guest", "dalmorwick"};
constexpr WORD kSnmpPort = 161, kTrapPort = 162;
constexpr size_t kMaxAlertSubscribers = 64;
// The community index reported for a trap whose community is not in the table.
constexpr WORD kUnknownCommunity = 9;

enum class Kind { Free, Read, Write, Column };
// How results reach the caller: OvMibObjectValue arrays, OvMibTableItem arrays (the table calls
// and column walks of the OvMib calls), or the engine's own OvMibObject form (the AuSnmp calls).
enum class ResultForm { Objects, Table, Internal };

// One object of a request: its handle, the OID asked for (with the instance) and, for writes,
// the value in memory form.
struct RequestObject {
    DWORD handle = 0;
    std::vector<uint32_t> oid;
    uint8_t type = ber::kNull;
    std::vector<uint8_t> value;
};

// The worker's word that it has taken a job, and the job's result with it. The worker takes a
// job within microseconds while it is busy, sooner than a sleeping caller is woken: the caller
// looks at the flag for a moment before it sleeps.
class TakenSignal {
public:
    void set();
    // Whether the job was taken within `milliseconds`.
    bool wait(DWORD milliseconds);

private:
    std::atomic<bool> taken_{false};
    std::mutex lock_;
    std::condition_variable changed_;
};

struct Job {
    UINT message = 0;
    TakenSignal taken;
    HANDLE opened = nullptr;  // opens only: set when the transport reports the endpoint open
    LONG result = 0;
    LONG openResult = 0;  // opens: the transport's failure, when it reported one
    DWORD flags = 0;
    WORD window = 1;
    Auaddr agent{};
    DWORD handle = 0;
    WORD community = 0;
    std::vector<RequestObject> objects;
    OVMIB_CALLBACK callback = nullptr;
    AUSNMP_CALLBACK auCallback = nullptr;         // ResultForm::Internal
    AUSNMP_OPEN_CALLBACK openCallback = nullptr;  // an open that does not wait for the transport
    ULONG_PTR user = 0;
    ResultForm form = ResultForm::Objects;
    bool split = true;  // a failed message of several objects is asked again object by object
    ~Job() {
        if (opened) CloseHandle(opened);
    }
};

struct MessageRecord {
    uint32_t requestId = 0;
    std::vector<RequestObject> objects;
};

// A column of a walk: its object and OID, and the OID its next GetNextRequest asks after.
struct WalkColumn {
    DWORD handle = 0;
    std::vector<uint32_t> oid;
    std::vector<uint32_t> last;
};
struct WalkRow {
    size_t column = 0;  // in Slot::columns
    std::vector<uint32_t> oid;
    std::vector<uint8_t> value;  // an OvMibValue block
};

struct Slot {
    Kind kind = Kind::Free;
    ResultForm form = ResultForm::Objects;
    bool split = true;
    WORD community = 0;
    OVMIB_CALLBACK callback = nullptr;
    AUSNMP_CALLBACK auCallback = nullptr;
    ULONG_PTR user = 0;
    std::vector<MessageRecord> messages;  // those not yet released
    size_t messagesSent = 0;
    // Column walks: the columns, those not yet ended (in the order their varbinds go), the rounds
    // done and the rows collected.
    std::vector<WalkColumn> columns;
    std::vector<size_t> active;
    size_t rounds = 0;
    std::vector<WalkRow> rows;
};

struct Pending {
    uint64_t serial = 0;
    DWORD endpoint = 0;
    uint8_t pduType = kGetRequest;
    uint32_t requestId = 0;
    UINT_PTR timer = 0;
    WORD retries = 0;
    std::vector<uint8_t> buffer;  // the transport buffer
    bool sendWhenWritable = false;
    bool answered = false;  // broadcasts: some agent has answered
};

struct Session {
    Ovaddr agent{};
    DWORD endpoint = 0;
    WORD window = 1;
    bool broadcast = false;  // answers from any agent, each delivered; no retries
    Ovaddr responder{};      // the address the results being delivered came from
    size_t inFlight = 0;
    std::deque<uint64_t> waiting;  // serials of pending messages not yet given to the transport
    uint16_t lastNumber = 0;
    std::set<uint16_t> numbersInUse;
    Slot slots[kSlotsPerSession];
    std::shared_ptr<Job> openJob;  // until the transport confirms the open
};

// A trap subscriber of either generation; its alert handle is the listener's endpoint plus its
// position in the table.
struct AlertSubscriber {
    OVMIB_ALERT_CALLBACK callback = nullptr;
    AUSNMP_ALERT_CALLBACK auCallback = nullptr;
    ULONG_PTR user = 0;
    uint64_t serial = 0;  // tells a subscriber from a later one in the same place
    bool used() const { return callback || auCallback; }
};

struct Engine {
    // Guards everything below that callers read: configuration, communities, open handles.
    std::mutex lock;
    int starts = 0;
    DWORD worker = 0;
    HWND workerWindow = nullptr;
    DWORD timeoutMs = kDefaultTimeoutMs;
    WORD retries = kDefaultRetries;
    WORD agentPort = kSnmpPort;
    WORD trapPort = kTrapPort;
    // The community table: 31 characters and a terminating zero per slot; an empty slot is free.
    char communities[kCommunitySlots][kCommunityChars + 1] = {};
    std::set<DWORD> openHandles;
    AlertSubscriber alerts[kMaxAlertSubscribers];  // called for every trap, in this order
    DWORD alertBase = 0;  // the listener's endpoint when the subscribers came
    uint64_t nextAlertSerial = 1;
    // Held across a whole subscription or closing call, so that the listener a subscriber finds
    // open is not closed under it by a close still on its way to the worker.
    std::mutex alertCalls;
    bool trace = false;  // [Snmp] Logging of the runtime's default profile, read at start
    WORD requestLines = 0, answerLines = 0, trapLines = 0;
    // Worker only.
    DWORD trapEndpoint = 0;
    std::shared_ptr<Job> alertOpenJob;  // until the transport confirms the listener open
    std::map<DWORD, Session> sessions;
    std::map<uint64_t, std::unique_ptr<Pending>> pending;
    uint64_t nextSerial = 1;
};

// The one engine of the process.
Engine& engine();

// ---- trace (trace.cpp) ----
void traceRequest(uint8_t pduType, uint32_t requestId);
void traceAnswer(LONG status, uint32_t requestId, bool column = false);
void traceTrap();

// ---- settings and communities (communities.cpp) ----
// Fills the table as a start does: "public", the settings' three, four free slots.
void loadCommunities(Engine& e);
// Wipes the table (the names are secrets of the machine's printers).
void clearCommunities(Engine& e);
std::string communityName(WORD index);
WORD communityIndexOf(std::string_view received);

// ---- request ids (request_ids.cpp) ----
uint16_t takeNumber(Session& s);
uint32_t requestIdOf(const Session& s, uint16_t number);
void releaseNumber(Session& s, uint32_t requestId);

// ---- hand-over to the main context (handover.cpp) ----
struct Delivery {
    Ovaddr agent{};
    Auaddr auAgent{};
    DWORD handle = 0;
    LONG status = 0;
    WORD community = 0;
    OVMIB_CALLBACK callback = nullptr;
    AUSNMP_CALLBACK auCallback = nullptr;
    ULONG_PTR user = 0;
    ResultForm form = ResultForm::Objects;  // the internal form is built from table items
    // Traps.
    DWORD enterprise = 0;
    LONG genericTrap = 0, specificTrap = 0;
    DWORD timeStamp = 0;
    std::vector<OvMibValue*> blocks;
    std::vector<OvMibObjectValue> objects;
    std::vector<OvMibTableItem> items;
    ~Delivery() {
        for (OvMibValue* b : blocks) AuSrvcMemFree(b);
    }
};

OvMibValue* newBlock(Delivery& d, uint8_t type, const uint8_t* bytes, size_t length);
bool isCode(const void* callback);
// Table items in the engine's object form; the index elements go to `elements`.
std::vector<OvMibObject> internalObjects(const std::vector<OvMibTableItem>& items,
                                         std::vector<OvMibIndexElement>& elements);
void handOver(std::unique_ptr<Delivery> d);
// Calls an AuSnmpOpen caller back on the main context once the transport opened its endpoint.
void handOverOpened(const Job& job, DWORD handle, LONG status);
std::unique_ptr<Delivery> newDelivery(const Session& s, const Slot& slot, LONG status);

// ---- table instances (table_index.cpp) ----
// One index component given by a caller.
struct IndexValue {
    WORD type = 0;
    WORD length = 0;
    const BYTE* bytes = nullptr;
};
void decodeIndex(Delivery& d, OvMibTableItem& item, const std::vector<uint32_t>& oid);
LONG instanceObject(DWORD column, const IndexValue* index, WORD count, RequestObject& o);

// ---- traps (traps.cpp) ----
LONG openListener(const std::shared_ptr<Job>& job);
void closeListener();

// ---- sending (sending.cpp) ----
Session* sessionOf(DWORD endpoint);
void startTimeOut(Pending& p, DWORD wait);
void transmit(Session& s, Pending& p);
void sendWaiting(Session& s);
LONG queueMessage(Session& s, Slot& slot, uint8_t pduType, std::vector<RequestObject> objects);
uint8_t pduTypeOf(Kind kind);
LONG startRequest(Job& job);

// ---- completion (completion.cpp) ----
Slot* slotOf(Session& s, uint32_t requestId, MessageRecord** record);
void releaseMessage(Session& s, Slot& slot, uint32_t requestId);
void complete(Session& s, uint32_t requestId, LONG status, const DecodedMessage* response);
void deliverBroadcastAnswer(Session& s, uint32_t requestId, LONG status,
                            const DecodedMessage* response);
void finishPending(Session& s, Pending& p);
bool answersRecord(const Session& s, const DecodedMessage& m, uint32_t requestId);

// ---- request preparation (api.cpp) ----
LONG checkRequest(DWORD handle, WORD count, const void* items, bool callback);
LONG requestObject(DWORD handle, RequestObject& o);
LONG requestValue(WORD type, WORD length, const BYTE* bytes, RequestObject& o);
std::shared_ptr<Job> requestJob(UINT message, DWORD handle, WORD community,
                                std::vector<RequestObject> objects, ULONG_PTR user);
LONG openAgent(const std::shared_ptr<Job>& job, DWORD* handle);

// ---- worker (worker.cpp) ----
void closeSession(DWORD endpoint);
LONG openSession(Job& job);
LRESULT workerHandler(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
LONG post(const std::shared_ptr<Job>& job);

}  // namespace snmpmgr
