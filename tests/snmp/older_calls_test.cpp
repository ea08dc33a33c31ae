// The older AuSnmp calls over the engine (against snmpd, a scripted agent and snmptrap), the
// argument checks of every request call of both generations, the community table, and table
// instances named by OCTET STRING indexes.
#include <arpa/inet.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "needs.h"
#include "scripted_agent.h"
#include "snmp/snmpmgr/snmp_message.h"
#include "snmp/snmpmgr/snmpmgr.h"
#include "snmpd_peer.h"
#include "test_home.h"
#include "udp_peer.h"

using namespace snmpmgr;
using snmp_peers::ScriptedAgent;

namespace {

// Object handles by which the calls of both generations name what they read or write. sysContact,
// sysName and sysDescr are scalars and take no index; ifDescr and ifType are columns of ifTable,
// whose row is named by one INTEGER.
constexpr DWORD sysContact = 0x00040003, sysName = 0x00040004, sysDescr = 0x0004000A,
                ifDescr = 0x00040012, ifType = 0x00040013;
// The test description's columns: one indexed by an OCTET STRING of any length, one by 3 bytes.
constexpr DWORD kNameValue = 0x7F010003, kTagValue = 0x7F010006;
// The same two columns as they appear on the wire. A row's instance is the column's OID with its
// index sub-identifiers appended, so "ab" under kNameValueOid becomes
// 1.3.6.1.4.1.32473.8.1.1.2.2.97.98. kTagValueOid sorts after every row of kNameValueOid, which
// the walk test uses to end a walk.
const std::vector<uint32_t> kNameValueOid{1, 3, 6, 1, 4, 1, 32473, 8, 1, 1, 2};
const std::vector<uint32_t> kTagValueOid{1, 3, 6, 1, 4, 1, 32473, 8, 2, 1, 2};

// An upper bound only: waitFor returns as soon as enough results are there, so a long limit costs
// time just when a test fails.
constexpr auto kCompletionWait = std::chrono::seconds(20);
// What must not come is given this long to show up anyway.
constexpr int kAbsenceWaitMs = 400;
// The SNMPv1 error-status genErr, put into an agent's answer; the caller sees it as
// OVMIB_E_GEN_ERR.
constexpr int32_t kGenErr = 5;
constexpr int32_t kIfTypeSoftwareLoopback = 24;

// A value or index component as text: INTEGERs in decimal, other types as their bytes.
std::string text(WORD type, WORD length, const BYTE* bytes) {
    // The four bytes are in host order and copied with memcpy, because the pointer need not be
    // aligned for an int32_t. An INTEGER of another length falls through and is shown as raw
    // bytes.
    if (type == ber::kInteger && length == 4) {
        int32_t n;
        std::memcpy(&n, bytes, 4);
        return std::to_string(n);
    }
    // The length is not trusted without a pointer: an object delivered without a value has null
    // here and must not be read.
    return bytes ? std::string(reinterpret_cast<const char*>(bytes), length) : "";
}

// The test's own copy of what a callback was handed, so it can be examined on the test thread
// after the callback has returned. Entry i of objects and of indexes belongs to the same object.
// onTableItems leaves values, family and port unset, so tests using it check only status, objects
// and indexes.
struct Completion {
    LONG status = 0;
    DWORD handle = 0;
    WORD family = 0, port = 0;  // of the answering agent, port in host order
    std::vector<DWORD> objects;
    std::vector<std::string> values;
    std::vector<std::vector<std::string>> indexes;
};

// Carries results from the callback thread to the test thread. Its address travels through the
// engine as the user argument and is cast back in the callback, so a collector must outlive every
// callback that can still use it, and its T must be the one that callback casts to.
template <typename T>
struct Collector {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<T> done;
    void add(T c) {
        std::lock_guard guard(lock);
        done.push_back(std::move(c));
        // Notifying with the lock still held keeps a waiter from returning, and perhaps destroying
        // a collector on its stack, before notify_all is done.
        changed.notify_all();
    }
    // Returns whether count results were there before the limit ran out; results that arrived
    // before the call count too. More than count also satisfies it, so a test that needs an exact
    // number checks done.size() itself. The lock is released on return and has to be taken again
    // before done is read.
    bool waitFor(size_t count, std::chrono::milliseconds limit = kCompletionWait) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, limit, [&] { return done.size() >= count; });
    }
};

// Appends one entry per object to each of the three vectors, which keeps them parallel; an object
// without index components adds an empty list rather than nothing. Both onObjects and onTrap use
// it, since a trap's variables come in the same OvMibObject form.
void describeObjects(Completion& c, WORD count, const OvMibObject* objects) {
    for (WORD i = 0; i < count; ++i) {
        const OvMibObject& o = objects[i];
        c.objects.push_back(o.object);
        c.values.push_back(text(o.type, o.length, o.value));
        std::vector<std::string> index;
        for (WORD k = 0; k < o.indexCount; ++k)
            index.push_back(text(o.index[k].type, o.index[k].length, o.index[k].bytes));
        c.indexes.push_back(index);
    }
}

// The callback of the older read and write calls. Everything is copied into a Completion first and
// handed over as the last step, because the test thread may look at it as soon as add() releases
// the lock.
void onObjects(const Auaddr* agent, DWORD handle, LONG status, WORD count, OvMibObject* objects,
               ULONG_PTR user) {
    Completion c;
    c.status = status;
    c.handle = handle;
    c.family = agent->family;
    c.port = ntohs(agent->in.port);
    describeObjects(c, count, objects);
    reinterpret_cast<Collector<Completion>*>(user)->add(std::move(c));
}

// Only the session's outcome is recorded, as an open has no objects. The port is turned into host
// order so that open() can compare it with the number it was given.
void onOpened(const Auaddr* agent, DWORD handle, LONG status, ULONG_PTR user) {
    Completion c;
    c.status = status;
    c.handle = handle;
    c.family = agent->family;
    c.port = ntohs(agent->in.port);
    reinterpret_cast<Collector<Completion>*>(user)->add(std::move(c));
}

// The callback for the newer table calls, which pass their results as void*. The cast holds only
// for calls that deliver OvMibTableItem, here OvMibReadTableObjects and OvMibReadTableColumn. It
// records columns and index components but not the values read.
void onTableItems(const Ovaddr*, DWORD handle, LONG status, WORD, WORD count, void* results,
                  ULONG_PTR user) {
    Completion c;
    c.status = status;
    c.handle = handle;
    auto* items = static_cast<OvMibTableItem*>(results);
    for (WORD i = 0; i < count; ++i) {
        c.objects.push_back(items[i].column);
        std::vector<std::string> index;
        for (WORD k = 0; k < items[i].indexCount; ++k) {
            // In the newer form an index component is a pointer to a value block, a header with
            // its bytes behind it, so the bytes are found through ovMibValueBytes and not through
            // a pointer field as in OvMibObject.
            const OvMibValue* v = items[i].index[k];
            index.push_back(text(v->type, v->length, ovMibValueBytes(v)));
        }
        c.indexes.push_back(index);
    }
    reinterpret_cast<Collector<Completion>*>(user)->add(std::move(c));
}

// Fills the callback argument of newer calls that are expected to be refused. Those are judged by
// their return value and by the agent's silence, so there is nothing to record.
void onOvObjects(const Ovaddr*, DWORD, LONG, WORD, WORD, void*, ULONG_PTR) {}
// Declared ahead because the argument table passes it to AuSnmpOpenAlert, while its definition
// stands beside the Trap struct it fills.
void onTrap(const Auaddr* agent, LONG, WORD community, DWORD enterprise, LONG genericTrap,
            LONG specificTrap, DWORD, WORD count, OvMibObject* objects, ULONG_PTR user);

Auaddr loopback(int port = 0) {
    Auaddr a{};
    a.protocol = AUSRVC_PROTO_UDP;
    a.in.family = AUSRVC_AF_INET;
    a.in.port = htons(static_cast<uint16_t>(port));
    a.in.addr[0] = 127;
    a.in.addr[3] = 1;
    return a;
}

// A value block or index bytes of the test's own.
struct Bytes {
    // The OvMibObject and OvMibIndexElement built from data() keep only the pointer, so a Bytes
    // has to live at least as long as the call that reads them.
    std::vector<BYTE> bytes;
    explicit Bytes(const std::string& s) : bytes(s.begin(), s.end()) {}
    // Host byte order, the form text() reads back: an index element built from Bytes(1) shows up
    // in a completion as "1".
    explicit Bytes(int32_t n) : bytes(4) { std::memcpy(bytes.data(), &n, 4); }
    BYTE* data() { return bytes.data(); }
    WORD size() const { return static_cast<WORD>(bytes.size()); }
};

// An OvMibValue header and its bytes in one allocation, the form the newer calls take for values
// and index components. The pointer from value() leads into the vector and is good only while the
// Block lives.
struct Block {
    std::vector<BYTE> bytes;
    // The length is that of the string and is not checked against the type, so a test can build a
    // malformed value on purpose: an INTEGER made from "abc" has length 3 instead of 4.
    Block(WORD type, const std::string& value) : bytes(sizeof(OvMibValue) + value.size()) {
        auto* v = reinterpret_cast<OvMibValue*>(bytes.data());
        v->type = type;
        v->length = static_cast<WORD>(value.size());
        std::memcpy(ovMibValueBytes(v), value.data(), value.size());
    }
    OvMibValue* value() { return reinterpret_cast<OvMibValue*>(bytes.data()); }
};

// The engine started with its callbacks on a main context of the runtime's own.
class OlderCalls : public ::testing::Test {
protected:
    void SetUp() override {
        // Set before the engine starts. The test thread blocks in waitFor, so callbacks need a
        // thread of their own to run on; if they depended on the test thread, each wait would run
        // to its limit.
        ASSERT_TRUE(taskrt::setMainContextMode(taskrt::MainContextMode::kOwnThread));
        ASSERT_EQ(OvMibInitialize(), 0);
    }
    void TearDown() override {
        // The engine goes down while the fixture's completions still exist, since members are
        // destroyed only after TearDown. The port and the context mode are process-wide settings
        // and are put back for the next test once the engine has stopped.
        EXPECT_EQ(OvMibShutdown(), 0);
        setAgentPort(0);
        taskrt::setMainContextMode(taskrt::MainContextMode::kCallerThread);
    }
    // AuSnmpOpen returns with the handle; the callback says when the endpoint is open.
    DWORD open(int port, WORD window = 2) {
        // Comes before AuSnmpOpen because the address passed there has port 0. The callback's port
        // is compared with this number below, which shows that the setting was used.
        setAgentPort(static_cast<WORD>(port));
        Auaddr agent = loopback();
        DWORD handle = 0;
        Collector<Completion> opened;
        EXPECT_EQ(
            AuSnmpOpen(0, window, &agent, &handle, onOpened, reinterpret_cast<ULONG_PTR>(&opened)),
            0);
        EXPECT_NE(handle, 0u);
        // EXPECT rather than ASSERT, because ASSERT can only be used in a function returning void.
        // That is why done is tested for being empty before its first element is read.
        EXPECT_TRUE(opened.waitFor(1));
        std::lock_guard guard(opened.lock);
        if (!opened.done.empty()) {
            EXPECT_EQ(opened.done[0].status, 0);
            EXPECT_EQ(opened.done[0].handle, handle);
            EXPECT_EQ(opened.done[0].port, port) << "the agent's SNMP port";
        }
        return handle;
    }
    // For onObjects, onOpened and onTableItems only. onTrap casts the user argument to a
    // Collector<Trap> and needs one of its own.
    ULONG_PTR collector() { return reinterpret_cast<ULONG_PTR>(&completions); }

    testing_support::TempHome home;
    Collector<Completion> completions;
};

// One row of the table of refusals. The lambda captures the test's locals by reference, so it must
// run while they are in scope; call is printed when the result differs.
struct ArgumentCase {
    const char* call;
    std::function<LONG()> run;
    LONG expected;
};

// Every request call refuses what it cannot send, before anything goes to the agent: the checks
// on the caller's thread (null pointers, counts, handles, objects, index values) and those on
// the worker (communities, values that cannot be encoded or do not fit).
TEST_F(OlderCalls, ArgumentErrorsOfEveryCallSendNothing) {
    ScriptedAgent agent;
    // A live session, so that a case using it is decided by the one argument it gets wrong and not
    // by the handle.
    DWORD handle = open(agent.port());
    Auaddr address = loopback();
    Ovaddr ovAddress{};
    ASSERT_EQ(AuSrvcAuaddrToOvaddr(&address, &ovAddress), 0);
    // Both copies keep the loopback bytes and change only what makes them unacceptable: the family
    // alone for AppleTalk, protocol and family together for IPX.
    Auaddr appleTalk = address, ipx = address;
    appleTalk.family = AUSRVC_AF_APPLETALK;
    ipx.protocol = AUSRVC_PROTO_IPX;
    ipx.family = AUSRVC_AF_IPX;
    DWORD out = 0;
    WORD index = 0;
    char name[32];
    // A handle the loaded descriptions do not contain. It serves three ways: as the object of a
    // read, as the column of a walk, and, through unknownHandle, as the value of an OID object.
    DWORD scalar = sysName, unknown = 0x7FFF7FFF;

    // These buffers are declared before the objects that point into them. The 470 characters form
    // a well-formed OCTET STRING; it is refused with OVMIB_E_TOO_LARGE because the message would
    // not hold it, not because the value itself is malformed.
    Bytes one(1), three("abc"), longValue(std::string(470, 'a'));
    // The older calls pass an OID value as the 4-byte handle of an object. This one has the right
    // length but names nothing, so it yields OVMIB_E_UNKNOWN_OBJECT, while the 2-byte OID block
    // further down yields OVMIB_E_INVALID.
    Bytes unknownHandle(static_cast<int32_t>(unknown));
    OvMibIndexElement integerOne{ber::kInteger, 4, one.data()},
        octets{ber::kOctetString, 3, three.data()};
    // Nine real, valid elements, so that the count alone is what is wrong with the object using
    // them.
    OvMibIndexElement nine[9] = {integerOne, integerOne, integerOne, integerOne, integerOne,
                                 integerOne, integerOne, integerOne, integerOne};
    // The initialisers run object, type, length, value, index count, index elements. A read leaves
    // type, length and value at zero. Apart from this well-formed one, each object below breaks a
    // single rule, so its expected code can be tied to that rule.
    OvMibObject readName{sysName, 0, 0, nullptr, 0, nullptr};
    OvMibObject readUnknown{unknown, 0, 0, nullptr, 0, nullptr};
    OvMibObject nineIndexes{ifDescr, 0, 0, nullptr, 9, nine};
    OvMibObject countWithoutIndex{ifDescr, 0, 0, nullptr, 1, nullptr};
    OvMibObject indexedScalar{sysName, 0, 0, nullptr, 1, &integerOne};
    // ifTable is indexed by an INTEGER, so three bytes of OCTET STRING cannot name a row even
    // though the element count of 1 is right.
    OvMibObject wrongIndexType{ifDescr, 0, 0, nullptr, 1, &octets};
    OvMibObject shortInteger{sysContact, ber::kInteger, 3, three.data(), 0, nullptr};
    OvMibObject valueWithoutBytes{sysContact, ber::kOctetString, 4, nullptr, 0, nullptr};
    OvMibObject tooLong{sysContact, ber::kOctetString, longValue.size(), longValue.data(), 0,
                        nullptr};
    OvMibObject unknownOidValue{sysContact, ber::kObjectIdentifier, 4, unknownHandle.data(), 0,
                                nullptr};

    Block shortIntegerBlock(ber::kInteger, "abc"), shortOid(ber::kObjectIdentifier, "ab");
    OvMibObjectValue withoutValue{sysName, nullptr},
        writeShortInteger{sysName, shortIntegerBlock.value()},
        writeShortOid{sysName, shortOid.value()};
    // Value-initialised, so its index pointers and those of nullIndex are all null. The two items
    // differ only in their count: 9 is refused as a count, 1 is an acceptable count whose pointer
    // is missing.
    OvMibTableItem nineItems{};
    nineItems.column = ifDescr;
    nineItems.indexCount = 9;
    OvMibTableItem nullIndex{};
    nullIndex.column = ifDescr;
    nullIndex.indexCount = 1;
    // A correct 4-byte INTEGER index with the value 1. With it, withoutWriteValue names a proper
    // row and lacks nothing but the value to write.
    Block indexOne(ber::kInteger, std::string(reinterpret_cast<const char*>(one.data()), 4));
    OvMibTableItem withoutWriteValue{};
    withoutWriteValue.column = ifDescr;
    withoutWriteValue.indexCount = 1;
    withoutWriteValue.index[0] = indexOne.value();

    const ULONG_PTR user = collector();
    // The newer calls come first, then the older ones. Community indexes 5 and 6 are free because
    // this test registers no name successfully, and 8 lies past the last slot, 7. Handle 5 stands
    // for a session that was never opened and 0 for no handle at all; the two give different
    // codes.
    const ArgumentCase cases[] = {
        {"OvMibOpen without an agent", [&] { return OvMibOpen(0, 1, nullptr, &out); },
         OVMIB_E_INVALID},
        {"OvMibOpen without a handle", [&] { return OvMibOpen(0, 1, &ovAddress, nullptr); },
         OVMIB_E_INVALID},
        {"OvMibClose(0)", [&] { return OvMibClose(0); }, OVMIB_E_NULL_HANDLE},
        {"OvMibClose of no session", [&] { return OvMibClose(5); }, OVMIB_E_NOT_OPEN},
        {"OvMibReadObjects without objects",
         [&] { return OvMibReadObjects(handle, 0, 1, nullptr, onOvObjects, 0); }, OVMIB_E_INVALID},
        {"OvMibReadObjects, a community not registered",
         [&] { return OvMibReadObjects(handle, 5, 1, &scalar, onOvObjects, 0); },
         OVMIB_E_COMMUNITY_INDEX},
        {"OvMibReadObjects, a community past the table",
         [&] { return OvMibReadObjects(handle, 8, 1, &scalar, onOvObjects, 0); },
         OVMIB_E_COMMUNITY_INDEX},
        {"OvMibWriteObjects without a value",
         [&] { return OvMibWriteObjects(handle, 0, 1, &withoutValue, onOvObjects, 0); },
         OVMIB_E_INVALID},
        {"OvMibWriteObjects, an INTEGER of 3 bytes",
         [&] { return OvMibWriteObjects(handle, 0, 1, &writeShortInteger, onOvObjects, 0); },
         OVMIB_E_INVALID},
        {"OvMibWriteObjects, an OID value that is no object handle",
         [&] { return OvMibWriteObjects(handle, 0, 1, &writeShortOid, onOvObjects, 0); },
         OVMIB_E_INVALID},
        {"OvMibReadTableColumn without a callback",
         [&] { return OvMibReadTableColumn(handle, 0, ifDescr, nullptr, 0); }, OVMIB_E_INVALID},
        {"OvMibReadTableColumn of an unknown column",
         [&] { return OvMibReadTableColumn(handle, 0, unknown, onOvObjects, 0); },
         OVMIB_E_UNKNOWN_OBJECT},
        {"OvMibReadTableObjects with nine index values",
         [&] { return OvMibReadTableObjects(handle, 0, 1, &nineItems, onOvObjects, 0); },
         OVMIB_E_INVALID},
        {"OvMibReadTableObjects with a null index value",
         [&] { return OvMibReadTableObjects(handle, 0, 1, &nullIndex, onOvObjects, 0); },
         OVMIB_E_INVALID},
        {"OvMibWriteTableObjects without a value",
         [&] { return OvMibWriteTableObjects(handle, 0, 1, &withoutWriteValue, onOvObjects, 0); },
         OVMIB_E_INVALID},
        {"OvMibRegisterCommunity without a name",
         [&] { return OvMibRegisterCommunity(nullptr, &index); }, OVMIB_E_INVALID},
        {"OvMibRegisterCommunity of an empty name, which would be a free slot",
         [&] { return OvMibRegisterCommunity("", &index); }, OVMIB_E_INVALID},
        {"OvMibRegisterCommunity without an index",
         [&] { return OvMibRegisterCommunity("c", nullptr); }, OVMIB_E_INVALID},
        {"OvMibRegisterCommunity of 32 characters",
         [&] { return OvMibRegisterCommunity(std::string(32, 'c').c_str(), &index); },
         OVMIB_E_NAME},
        {"OvMibGetCommunityName of a free slot",
         [&] { return OvMibGetCommunityName(5, sizeof name, name); }, OVMIB_E_COMMUNITY_UNKNOWN},
        {"OvMibGetCommunityName past the table",
         [&] { return OvMibGetCommunityName(8, sizeof name, name); }, OVMIB_E_COMMUNITY_UNKNOWN},
        {"OvMibGetCommunityName without a buffer",
         [&] { return OvMibGetCommunityName(0, 7, nullptr); }, OVMIB_E_NAME},

        {"AuSnmpOpen without an agent",
         [&] { return AuSnmpOpen(0, 1, nullptr, &out, onOpened, user); }, OVMIB_E_INVALID},
        {"AuSnmpOpen without a handle",
         [&] { return AuSnmpOpen(0, 1, &address, nullptr, onOpened, user); }, OVMIB_E_INVALID},
        {"AuSnmpOpen without a callback",
         [&] { return AuSnmpOpen(0, 1, &address, &out, nullptr, user); }, OVMIB_E_INVALID},
        {"AuSnmpOpen of an AppleTalk address, which the transport does not carry",
         [&] { return AuSnmpOpen(0, 1, &appleTalk, &out, onOpened, user); }, OVMIB_E_ENDPOINT},
        {"AuSnmpClose(0)", [&] { return AuSnmpClose(0); }, OVMIB_E_NULL_HANDLE},
        {"AuSnmpClose of no session", [&] { return AuSnmpClose(5); }, OVMIB_E_NOT_OPEN},
        {"AuSnmpReadSingleObjs without objects",
         [&] { return AuSnmpReadSingleObjs(handle, 1, 0, 1, nullptr, onObjects, user); },
         OVMIB_E_INVALID},
        {"AuSnmpReadSingleObjs without a callback",
         [&] { return AuSnmpReadSingleObjs(handle, 1, 0, 1, &readName, nullptr, user); },
         OVMIB_E_INVALID},
        {"AuSnmpReadSingleObjs on handle 0",
         [&] { return AuSnmpReadSingleObjs(0, 1, 0, 1, &readName, onObjects, user); },
         OVMIB_E_NULL_HANDLE},
        {"AuSnmpReadSingleObjs of no objects",
         [&] { return AuSnmpReadSingleObjs(handle, 1, 0, 0, &readName, onObjects, user); },
         OVMIB_E_COUNT_ZERO},
        {"AuSnmpReadSingleObjs on no session",
         [&] { return AuSnmpReadSingleObjs(5, 1, 0, 1, &readName, onObjects, user); },
         OVMIB_E_NOT_OPEN},
        {"AuSnmpReadSingleObjs of an unknown object",
         [&] { return AuSnmpReadSingleObjs(handle, 1, 0, 1, &readUnknown, onObjects, user); },
         OVMIB_E_UNKNOWN_OBJECT},
        {"AuSnmpReadSingleObjs with nine index elements",
         [&] { return AuSnmpReadSingleObjs(handle, 1, 0, 1, &nineIndexes, onObjects, user); },
         OVMIB_E_INVALID},
        {"AuSnmpReadSingleObjs with an index count but no elements",
         [&] { return AuSnmpReadSingleObjs(handle, 1, 0, 1, &countWithoutIndex, onObjects, user); },
         OVMIB_E_INVALID},
        {"AuSnmpReadSingleObjs with an index on a scalar",
         [&] { return AuSnmpReadSingleObjs(handle, 1, 0, 1, &indexedScalar, onObjects, user); },
         OVMIB_E_INVALID},
        {"AuSnmpReadSingleObjs with an index of the wrong type",
         [&] { return AuSnmpReadSingleObjs(handle, 1, 0, 1, &wrongIndexType, onObjects, user); },
         OVMIB_E_INVALID},
        {"AuSnmpReadSingleObjs, a community not registered",
         [&] { return AuSnmpReadSingleObjs(handle, 1, 6, 1, &readName, onObjects, user); },
         OVMIB_E_COMMUNITY_INDEX},
        {"AuSnmpWriteSingleObjs, an INTEGER of 3 bytes",
         [&] { return AuSnmpWriteSingleObjs(handle, 1, 0, 1, &shortInteger, onObjects, user); },
         OVMIB_E_INVALID},
        {"AuSnmpWriteSingleObjs, a value without its bytes",
         [&] {
             // The object claims 4 bytes of OCTET STRING but has a null pointer, so the call has
             // to answer before anything tries to encode the value.
             return AuSnmpWriteSingleObjs(handle, 1, 0, 1, &valueWithoutBytes, onObjects, user);
         },
         OVMIB_E_INVALID},
        {"AuSnmpWriteSingleObjs, an OID value of an unknown object",
         [&] { return AuSnmpWriteSingleObjs(handle, 1, 0, 1, &unknownOidValue, onObjects, user); },
         OVMIB_E_UNKNOWN_OBJECT},
        {"AuSnmpWriteSingleObjs, a value too long for a message",
         [&] { return AuSnmpWriteSingleObjs(handle, 1, 0, 1, &tooLong, onObjects, user); },
         OVMIB_E_TOO_LARGE},
        {"AuSnmpReadMultiObjs of no columns",
         [&] { return AuSnmpReadMultiObjs(handle, 0, 0, &readName, onObjects, user); },
         OVMIB_E_COUNT_ZERO},
        {"AuSnmpReadMultiObjs without a callback",
         [&] { return AuSnmpReadMultiObjs(handle, 0, 1, &readName, nullptr, user); },
         OVMIB_E_INVALID},
        {"AuSnmpReadMultiObjs of an unknown column",
         [&] { return AuSnmpReadMultiObjs(handle, 0, 1, &readUnknown, onObjects, user); },
         OVMIB_E_UNKNOWN_OBJECT},
        {"AuSnmpOpenAlert without an address",
         [&] { return AuSnmpOpenAlert(nullptr, &out, 0, onTrap, 0); }, OVMIB_E_INVALID},
        {"AuSnmpOpenAlert without a handle",
         [&] { return AuSnmpOpenAlert(&address, nullptr, 0, onTrap, 0); }, OVMIB_E_INVALID},
        {"AuSnmpOpenAlert without a callback",
         [&] { return AuSnmpOpenAlert(&address, &out, 0, nullptr, 0); }, OVMIB_E_INVALID},
        {"AuSnmpOpenAlert of IPX, which is not carried",
         [&] { return AuSnmpOpenAlert(&ipx, &out, 0, onTrap, 0); }, OVMIB_E_TRAP_PORT},
        {"AuSnmpCloseAlert of no subscription", [&] { return AuSnmpCloseAlert(12345); },
         OVMIB_E_ALERT_HANDLE},
        {"AuSnmpRegisterCommunity of 32 characters",
         [&] { return AuSnmpRegisterCommunity(std::string(32, 'c').c_str(), &index); },
         OVMIB_E_NAME},
    };
    // EXPECT lets the remaining cases run after a mismatch, so one run reports every call that
    // answers wrongly.
    for (const ArgumentCase& c : cases) EXPECT_EQ(c.run(), c.expected) << c.call;
    DecodedMessage request;
    // One wait after the loop serves all cases, since a request sent by any of them would be
    // queued at the agent's socket by then. The completions are looked at only afterwards, which
    // gives a late callback the same time to show up.
    EXPECT_FALSE(agent.receive(request, kAbsenceWaitMs)) << "a refused call sent a request";
    std::lock_guard guard(completions.lock);
    EXPECT_TRUE(completions.done.empty()) << "a refused call completed";
}

// Before OvMibInitialize every AuSnmp call that needs the engine answers that it is not ready.
TEST(OlderCallsBeforeStart, AnswerNotReady) {
    // A plain TEST, because the OlderCalls fixture would start the engine in SetUp. Handle 5 was
    // never opened, yet the expected code is OVMIB_E_NOT_READY and not the OVMIB_E_NOT_OPEN that a
    // read on this handle gets from a running engine: readiness is checked first.
    Auaddr address = loopback();
    DWORD out = 0;
    OvMibObject object{sysName, 0, 0, nullptr, 0, nullptr};
    Collector<Completion> c;
    auto user = reinterpret_cast<ULONG_PTR>(&c);
    EXPECT_EQ(AuSnmpOpen(0, 1, &address, &out, onOpened, user), OVMIB_E_NOT_READY);
    EXPECT_EQ(AuSnmpReadSingleObjs(5, 1, 0, 1, &object, onObjects, user), OVMIB_E_NOT_READY);
    EXPECT_EQ(AuSnmpWriteSingleObjs(5, 1, 0, 1, &object, onObjects, user), OVMIB_E_NOT_READY);
    EXPECT_EQ(AuSnmpReadMultiObjs(5, 0, 1, &object, onObjects, user), OVMIB_E_NOT_READY);
    EXPECT_EQ(AuSnmpCloseAlert(5), OVMIB_E_NOT_READY);
}

// The community table: "public" and the three communities of the settings, then four names of
// the callers; a name already there keeps its index, a ninth has no room. The older lookup
// always answers 0 and leaves an empty string where the newer one fails.
TEST_F(OlderCalls, CommunitiesAreRegisteredAndLookedUp) {
    // 99 is no index of the table, so reading 0 afterwards shows that the call really stored its
    // result.
    WORD index = 99;
    EXPECT_EQ(OvMibRegisterCommunity("public", &index), 0);
    EXPECT_EQ(index, 0);
    EXPECT_EQ(AuSnmpRegisterCommunity("mirt_guest", &index), 0);
    // The name comes from the settings and already holds a slot; a new registration would have got
    // 4, the first one left for callers.
    EXPECT_EQ(index, 2);
    // The longest name accepted: 31 characters and the terminating NUL fill 32 bytes. The argument
    // test shows 32 characters being refused with OVMIB_E_NAME.
    const std::string longest(31, 'x');
    const char* names[] = {"four", "five", "six", longest.c_str()};
    // Slots are handed out in order, so i from 0 to 3 gives indexes 4 to 7 and leaves the table
    // full. ASSERT, because all later expectations rest on these positions.
    for (WORD i = 0; i < 4; ++i) {
        ASSERT_EQ(OvMibRegisterCommunity(names[i], &index), 0) << names[i];
        EXPECT_EQ(index, 4 + i) << names[i];
    }
    // Registered through the newer call and found through the older one: both generations share
    // one table. It has to be found before the full-table cases below, as an existing name needs
    // no room.
    EXPECT_EQ(AuSnmpRegisterCommunity("five", &index), 0);
    EXPECT_EQ(index, 5);
    EXPECT_EQ(OvMibRegisterCommunity("nine", &index), OVMIB_E_COMMUNITY_FULL);
    EXPECT_EQ(AuSnmpRegisterCommunity("nine", &index), OVMIB_E_COMMUNITY_FULL);

    // The size counts the terminating NUL. "public" has 6 characters, so 6 bytes are too few and 7
    // are enough; the 31-character name in slot 7 fits into 32 bytes and not into 31. Nothing is
    // cut short to fit.
    const struct {
        WORD index;
        DWORD size;
        LONG result;       // of OvMibGetCommunityName
        const char* name;  // in the buffer of either call after success; "" from the older one
    } lookups[] = {
        {0, 6, OVMIB_E_NAME, ""},
        {0, 7, 0, "public"},
        {7, 32, 0, longest.c_str()},
        {7, 31, OVMIB_E_NAME, ""},
        {9, 32, OVMIB_E_COMMUNITY_UNKNOWN, ""},
    };
    for (const auto& l : lookups) {
        SCOPED_TRACE(std::to_string(l.index) + " into " + std::to_string(l.size));
        // The array is larger than any size passed, so only the size argument limits the call. The
        // known content, set again before the older call, makes it visible whether that call wrote
        // to the buffer at all.
        char buffer[40] = "untouched";
        EXPECT_EQ(OvMibGetCommunityName(l.index, l.size, buffer), l.result);
        if (l.result == 0) {
            EXPECT_STREQ(buffer, l.name);
        }
        std::strcpy(buffer, "untouched");
        EXPECT_EQ(AuSnmpGetCommunityName(l.index, l.size, buffer), 0);
        EXPECT_STREQ(buffer, l.name);
    }

    // A new start forgets the callers' names.
    EXPECT_EQ(OvMibShutdown(), 0);
    // The engine has to be running again in any case, since TearDown expects its own OvMibShutdown
    // to return 0.
    ASSERT_EQ(OvMibInitialize(), 0);
    EXPECT_EQ(OvMibRegisterCommunity("nine", &index), 0);
    // The name that found no room before now gets the first slot for callers: 0 to 3 are filled
    // again by "public" and the settings, and 4 to 7 are free.
    EXPECT_EQ(index, 4);
}

// A message the agent fails completes whole when the caller asked for no split: its objects
// named without values, nothing asked again. A write goes as a SetRequest with the caller's
// value and answers 0.
TEST_F(OlderCalls, UnsplitFailureCompletesWholeAndWritesCarryTheValue) {
    ScriptedAgent agent;
    DWORD handle = open(agent.port());
    OvMibObject objects[] = {{sysName, 0, 0, nullptr, 0, nullptr},
                             {sysDescr, 0, 0, nullptr, 0, nullptr},
                             {sysContact, 0, 0, nullptr, 0, nullptr}};
    // The second argument, 0 here and 1 in the other tests' calls, is what asks for no split. The
    // three objects therefore have to travel in one message, which the varbind count below
    // confirms.
    ASSERT_EQ(AuSnmpReadSingleObjs(handle, 0, 0, 3, objects, onObjects, collector()), 0);
    DecodedMessage request;
    ASSERT_TRUE(agent.receive(request));
    ASSERT_EQ(request.varbinds().size(), 3u);
    agent.answer(request, "", kGenErr);
    ASSERT_TRUE(completions.waitFor(1));
    // With a split the engine would follow the failure with further requests. The completion is
    // already in, so this wait only has to catch a request that should not exist.
    EXPECT_FALSE(agent.receive(request, kAbsenceWaitMs)) << "asked again object by object";
    {
        // The guard is confined to this block. Were it still held at the next waitFor, the test
        // thread would lock the same mutex twice and the callback could not add its result.
        std::lock_guard guard(completions.lock);
        ASSERT_EQ(completions.done.size(), 1u);
        const Completion& c = completions.done[0];
        EXPECT_EQ(c.status, OVMIB_E_GEN_ERR);
        EXPECT_EQ(c.objects, (std::vector<DWORD>{sysName, sysDescr, sysContact}));
        EXPECT_EQ(c.values, (std::vector<std::string>{"", "", ""}));
        // Cleared so that the waitFor(1) after the write waits for the write's completion and is
        // not satisfied by this one.
        completions.done.clear();
    }

    Bytes value("front desk");
    OvMibObject write{sysContact, ber::kOctetString, value.size(), value.data(), 0, nullptr};
    ASSERT_EQ(AuSnmpWriteSingleObjs(handle, 1, 0, 1, &write, onObjects, collector()), 0);
    ASSERT_TRUE(agent.receive(request));
    EXPECT_EQ(request.pduType, kSetRequest);
    ASSERT_EQ(request.varbinds().size(), 1u);
    const DecodedVarbind& vb = request.varbinds()[0];
    EXPECT_EQ(vb.type, ber::kOctetString);
    EXPECT_EQ(text(vb.type, vb.valueLength, vb.value), "front desk");
    // The agent sends the value back in its answer, as a real one does for a SetRequest; the
    // completion's value is read from that answer.
    agent.answer(request, "front desk");
    ASSERT_TRUE(completions.waitFor(1));
    std::lock_guard guard(completions.lock);
    EXPECT_EQ(completions.done[0].status, 0);
    EXPECT_EQ(completions.done[0].values, std::vector<std::string>{"front desk"});
}

// ---- against snmpd ----

class OlderCallsAgainstSnmpd : public OlderCalls {
protected:
    void SetUp() override {
        // The engine is started before snmpd so that the base's TearDown finds it running even
        // when the test is skipped for want of the daemon.
        OlderCalls::SetUp();
        snmpd = std::make_unique<snmp_peers::Snmpd>(home.path());
        if (!snmpd->running()) SKIP_OUTSIDE_CI("snmpd (package snmpd)");
    }
    // Destroyed before the base's members, so the daemon object is gone before the temporary
    // folder whose path it was given.
    std::unique_ptr<snmp_peers::Snmpd> snmpd;
};

// A scalar and a table instance named by its index element in one GetRequest; then two columns
// of ifTable walked together, their rows delivered column by column with their indexes.
TEST_F(OlderCallsAgainstSnmpd, ReadsObjectsAndWalksColumnsTogether) {
    DWORD handle = open(snmpd->port());
    Bytes one(1);
    // Together with ifDescr this names the instance ifDescr.1, which on Linux is the loopback
    // interface "lo".
    OvMibIndexElement first{ber::kInteger, 4, one.data()};
    OvMibObject objects[] = {{sysName, 0, 0, nullptr, 0, nullptr},
                             {ifDescr, 0, 0, nullptr, 1, &first}};
    ASSERT_EQ(AuSnmpReadSingleObjs(handle, 1, 0, 2, objects, onObjects, collector()), 0);
    ASSERT_TRUE(completions.waitFor(1));
    {
        std::lock_guard guard(completions.lock);
        const Completion& c = completions.done[0];
        EXPECT_EQ(c.status, 0);
        EXPECT_EQ(c.handle, handle);
        EXPECT_EQ(c.family, AUSRVC_AF_INET);
        EXPECT_EQ(c.port, snmpd->port());
        EXPECT_EQ(c.objects, (std::vector<DWORD>{sysName, ifDescr}));
        EXPECT_EQ(c.values, (std::vector<std::string>{snmp_peers::Snmpd::kSysName, "lo"}));
        // A scalar comes back with an empty index list, not with the 0 that ends its instance on
        // the wire.
        EXPECT_EQ(c.indexes, (std::vector<std::vector<std::string>>{{}, {"1"}}));
        completions.done.clear();
    }

    // Columns are named without an index: the walk finds the rows itself and reports each row's
    // index in the completion.
    OvMibObject columns[] = {{ifDescr, 0, 0, nullptr, 0, nullptr},
                             {ifType, 0, 0, nullptr, 0, nullptr}};
    ASSERT_EQ(AuSnmpReadMultiObjs(handle, 0, 2, columns, onObjects, collector()), 0);
    ASSERT_TRUE(completions.waitFor(1));
    std::lock_guard guard(completions.lock);
    const Completion& c = completions.done[0];
    EXPECT_EQ(c.status, 0);
    // The layout is all of the first column, then all of the second. With three interfaces there
    // are six objects, and row 1 is found at positions 1 and 1 + 3 = 4. The check of 2 * rows
    // catches an odd count, which the division would hide.
    size_t rows = c.objects.size() / 2;
    ASSERT_GT(rows, 0u);
    ASSERT_EQ(c.objects.size(), 2 * rows);
    for (size_t i = 0; i < rows; ++i) {
        EXPECT_EQ(c.objects[i], ifDescr) << i;
        EXPECT_EQ(c.objects[rows + i], ifType) << i;
        EXPECT_EQ(c.indexes[i], c.indexes[rows + i]) << "both columns have the same rows";
    }
    EXPECT_EQ(c.values[0], "lo");
    EXPECT_EQ(c.indexes[0], std::vector<std::string>{"1"});
    // Position rows is the first entry of the second column, the ifType of the same row whose
    // ifDescr is "lo"; text() turns the INTEGER 24 into "24".
    EXPECT_EQ(c.values[rows], std::to_string(kIfTypeSoftwareLoopback));
    EXPECT_EQ(AuSnmpClose(handle), 0);
}

// ---- OCTET STRING indexes, with a description of the test's own ----

class OctetStringIndexes : public OlderCalls {
protected:
    void SetUp() override {
        // The descriptions are loaded from the install folder: this one with the test's own.
        namespace fs = std::filesystem;
        // The temporary folder takes the place of the whole install folder, so the ordinary MIB-2
        // description has to be copied in beside the test's own.
        std::string bin = testing_support::binFolder();
        folder = home.path() + "/lib";
        fs::create_directory(folder);
        fs::copy_file(bin + "/mib2info.mom", folder + "/mib2info.mom");
        fs::copy_file(bin + "/testplugins/indexmibinfo.mom", folder + "/indexmibinfo.mom");
        // Has to be in the environment before the base's SetUp, because that is where
        // OvMibInitialize starts the engine and the descriptions are loaded. The 1 replaces a
        // value that is already set.
        setenv("PORTWISE_INSTALL_DIR", folder.c_str(), 1);
        OlderCalls::SetUp();
    }
    void TearDown() override {
        OlderCalls::TearDown();
        // Removed only after the engine has stopped, so that tests run later in this process do
        // not look for descriptions in a folder that no longer exists.
        unsetenv("PORTWISE_INSTALL_DIR");
    }
    std::string folder;
};

// A variable-length OCTET STRING index goes as its length and one sub-identifier per byte, a
// fixed-length one without the length; the answer's instance gives the same bytes back. A
// fixed-length index of another length is refused.
TEST_F(OctetStringIndexes, AreCodedIntoTheInstanceAndDecodedFromTheAnswer) {
    const struct {
        DWORD column;
        std::string index;
        LONG result;
        // Compared only for accepted cases, as a refused one sends no request. The bytes appear as
        // their character codes: "abc" gives 97, 98, 99.
        std::vector<uint32_t> after;  // the sub-identifiers after the column's OID
    } cases[] = {
        {kNameValue, "ab", 0, {2, 97, 98}},
        {kNameValue, "", 0, {0}},
        {kTagValue, "abc", 0, {97, 98, 99}},
        {kTagValue, "ab", OVMIB_E_INVALID, {}},
    };
    ScriptedAgent agent;
    DWORD handle = open(agent.port());
    for (const auto& c : cases) {
        SCOPED_TRACE("\"" + c.index + "\"");
        // The item stores a pointer into this block, which is why the block stays in scope for the
        // whole round and is not built inside the assignment.
        Block index(ber::kOctetString, c.index);
        OvMibTableItem item{};
        item.column = c.column;
        item.indexCount = 1;
        item.index[0] = index.value();
        ASSERT_EQ(OvMibReadTableObjects(handle, 0, 1, &item, onTableItems, collector()), c.result);
        DecodedMessage request;
        // A refusal is complete with the return value. Going on to waitFor would wait for a
        // completion that never comes.
        if (c.result != 0) {
            EXPECT_FALSE(agent.receive(request, kAbsenceWaitMs));
            continue;
        }
        ASSERT_TRUE(agent.receive(request));
        ASSERT_EQ(request.varbinds().size(), 1u);
        std::vector<uint32_t> expected = c.column == kNameValue ? kNameValueOid : kTagValueOid;
        expected.insert(expected.end(), c.after.begin(), c.after.end());
        const DecodedVarbind& vb = request.varbinds()[0];
        EXPECT_EQ(std::vector<uint32_t>(vb.oid, vb.oid + vb.oidCount), expected);
        // The answer repeats the requested instance, so the index checked below has gone through
        // both directions: coded into the OID by the request, then decoded from the answer's OID.
        agent.answer(request, "x");
        ASSERT_TRUE(completions.waitFor(1));
        std::lock_guard guard(completions.lock);
        EXPECT_EQ(completions.done[0].status, 0);
        EXPECT_EQ(completions.done[0].indexes, std::vector<std::vector<std::string>>{{c.index}});
        // Each round waits for a first completion, so the last one must be gone before the next
        // request is sent.
        completions.done.clear();
    }
}

// A walk's row whose instance does not decode whole gives no index values rather than wrong
// ones: a sub-identifier above 255 where a byte goes, or a length beyond the instance.
TEST_F(OctetStringIndexes, RowsWhoseInstanceIsNoStringComeWithoutIndex) {
    // The rows stand in ascending OID order, as an agent has to return them in a walk. 353 is 256
    // + 97: cut down to a byte it would pass for another 'a' and give a wrong index "aa". In the
    // last row the length says 3 but only two sub-identifiers follow.
    const struct {
        std::vector<uint32_t> after;  // the row's sub-identifiers after the column's OID
        std::vector<std::string> index;
    } rows[] = {
        {{2, 97, 98}, {"ab"}},
        {{2, 97, 353}, {}},
        {{3, 97, 98}, {}},
    };
    ScriptedAgent agent;
    DWORD handle = open(agent.port());
    ASSERT_EQ(OvMibReadTableColumn(handle, 0, kNameValue, onTableItems, collector()), 0);
    DecodedMessage request;
    for (const auto& row : rows) {
        // The walk goes one step at a time: the engine asks for the next row only after the
        // previous answer, so every row is preceded by a request of its own.
        ASSERT_TRUE(agent.receive(request));
        std::vector<uint32_t> name = kNameValueOid;
        name.insert(name.end(), row.after.begin(), row.after.end());
        // The last argument makes the agent answer under this name instead of the one requested,
        // as an agent does when it returns the next row.
        agent.answer(request, "x", 0, 0, &name);
    }
    // The engine cannot tell that the third row was the last, so it asks once more. There is one
    // completion for the whole walk, not one per row.
    ASSERT_TRUE(agent.receive(request));
    agent.answer(request, "x", 0, 0, &kTagValueOid);  // past the column: the walk ends
    ASSERT_TRUE(completions.waitFor(1));
    std::lock_guard guard(completions.lock);
    ASSERT_EQ(completions.done[0].status, 0);
    // Rows that cannot be decoded are still delivered; they lack index values but are not dropped,
    // and the walk goes on past them and ends with status 0.
    ASSERT_EQ(completions.done[0].indexes.size(), std::size(rows));
    for (size_t i = 0; i < std::size(rows); ++i)
        EXPECT_EQ(completions.done[0].indexes[i], rows[i].index) << "row " << i;
}

// ---- traps, from net-snmp's snmptrap ----

constexpr const char* kSnmptrap = "/usr/bin/snmptrap";
// hrDevicePrinter, an identity node of the Host Resources MIB: an enterprise the descriptions know.
constexpr const char* kKnownEnterprise = "1.3.6.1.2.1.25.3.1.5";
// Limits the wait for the listener's socket to be released. The traps themselves are waited for
// with the collector's default limit.
constexpr auto kTrapWait = std::chrono::seconds(10);

// objects is a Completion used just for the trap's variables, filled by describeObjects; its own
// status, handle, family and port stay 0.
struct Trap {
    WORD family = 0;
    std::string address;
    WORD community = 0;
    DWORD enterprise = 0;
    LONG genericTrap = 0, specificTrap = 0;
    Completion objects;
};

void onTrap(const Auaddr* agent, LONG, WORD community, DWORD enterprise, LONG genericTrap,
            LONG specificTrap, DWORD, WORD count, OvMibObject* objects, ULONG_PTR user) {
    Trap t;
    t.family = agent->family;
    char address[INET_ADDRSTRLEN] = {};
    // The buffer has the size POSIX defines for a dotted IPv4 address with its NUL, and it starts
    // zeroed, so the assignment below finds a terminated string even if the conversion fails.
    inet_ntop(AF_INET, agent->in.addr, address, sizeof address);
    t.address = address;
    t.community = community;
    t.enterprise = enterprise;
    t.genericTrap = genericTrap;
    t.specificTrap = specificTrap;
    describeObjects(t.objects, count, objects);
    reinterpret_cast<Collector<Trap>*>(user)->add(std::move(t));
}

class OlderAlerts : public OlderCalls {
protected:
    void SetUp() override {
        if (access(kSnmptrap, X_OK) != 0) SKIP_OUTSIDE_CI("needs net-snmp's snmptrap");
        // The temporary peer supplies a port number and is destroyed at the end of the statement,
        // leaving the port for the listener to bind. The number is set before the engine starts
        // and reset to 0 after it has stopped.
        port = snmp_peers::UdpPeer().port();
        setTrapPort(static_cast<WORD>(port));
        OlderCalls::SetUp();
    }
    void TearDown() override {
        OlderCalls::TearDown();
        setTrapPort(0);
    }
    // After the enterprise and agent come generic trap 6 (enterpriseSpecific), specific trap 17,
    // uptime 4321 and one variable, sysName.0 as a string. A zero exit status says only that the
    // datagram was sent, so callers still wait for the callback.
    void sendTrap() {
        testing_support::Child snmptrap(
            kSnmptrap,
            {"-v1", "-c", "public", "-m", "", "127.0.0.1:" + std::to_string(port), kKnownEnterprise,
             "", "6", "17", "4321", "1.3.6.1.2.1.1.5.0", "s", "printer-7"});
        ASSERT_EQ(snmptrap.wait(), 0);
    }
    int port = 0;
};

// Each subscriber has an alert handle of its own and gets every trap in the older form; closing
// one leaves the other, closing it twice is refused, and the last one closes the listener.
TEST_F(OlderAlerts, SubscribersCloseByHandleAndTheLastClosesTheListener) {
    // One collector per subscriber, so the test can tell which of them a trap reached although
    // both use the same callback.
    Collector<Trap> first, second;
    Auaddr listen = loopback();
    DWORD firstHandle = 0, secondHandle = 0;
    ASSERT_EQ(
        AuSnmpOpenAlert(&listen, &firstHandle, 0, onTrap, reinterpret_cast<ULONG_PTR>(&first)), 0);
    ASSERT_EQ(
        AuSnmpOpenAlert(&listen, &secondHandle, 0, onTrap, reinterpret_cast<ULONG_PTR>(&second)),
        0);
    EXPECT_NE(firstHandle, 0u);
    // Consecutive handles show that the second subscriber joined the existing listener, as both
    // were opened for the same address and port.
    EXPECT_EQ(secondHandle, firstHandle + 1) << "the listener's endpoint plus the place";
    sendTrap();
    ASSERT_TRUE(first.waitFor(1));
    ASSERT_TRUE(second.waitFor(1));
    {
        std::lock_guard guard(first.lock);
        const Trap& t = first.done[0];
        EXPECT_EQ(t.family, AUSRVC_AF_INET);
        EXPECT_EQ(t.address, "127.0.0.1");
        // The index of "public" in the community table; the callback gets this index and not the
        // name that snmptrap sent.
        EXPECT_EQ(t.community, 0);
        EXPECT_NE(t.enterprise, 0u);
        EXPECT_EQ(t.genericTrap, 6);
        EXPECT_EQ(t.specificTrap, 17);
        EXPECT_EQ(t.objects.objects, std::vector<DWORD>{sysName});
        EXPECT_EQ(t.objects.values, std::vector<std::string>{"printer-7"});
    }

    EXPECT_EQ(AuSnmpCloseAlert(firstHandle), 0);
    EXPECT_EQ(AuSnmpCloseAlert(firstHandle), OVMIB_E_ALERT_HANDLE);
    sendTrap();
    // The second trap reaching the remaining subscriber proves that it was received and handed
    // out. Only then does the short sleep mean something for the closed one: it leaves time for a
    // stray delivery.
    ASSERT_TRUE(second.waitFor(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(kAbsenceWaitMs));
    {
        std::lock_guard guard(first.lock);
        EXPECT_EQ(first.done.size(), 1u) << "a closed subscriber got a trap";
    }

    EXPECT_EQ(AuSnmpCloseAlert(secondHandle), 0);
    // The transport closes the socket as soon as its poller is out of poll().
    auto until = std::chrono::steady_clock::now() + kTrapWait;
    bool freed = false;
    while (!freed && std::chrono::steady_clock::now() < until) {
        // Binding the same port works only when the listener has let go of it. The probing peer is
        // a temporary, so a successful try does not keep the port occupied.
        freed = snmp_peers::UdpPeer(port).bound();
        if (!freed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(freed) << "the last subscriber left the listener open";
}

}  // namespace
