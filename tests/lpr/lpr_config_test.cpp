// The LPR port configuration: the three transceive commands, the registry layout and defaults,
// and the port commands of portwise.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "child_process.h"
#include "lpr_fixture.h"
#include "plugins/frame/plugin_interface.h"
#include "plugins/lpr/lpr_records.h"
#include "plugins/raw/raw_records.h"
#include "spooler/server.h"
#include "test_home.h"
#include "win/windows.h"

namespace {

using testing_support::binFolder;
using testing_support::runProgram;
using testing_support::RunResult;
using testing_support::TempHome;

using lpr_testing::installMonitor;
using lpr_testing::kMonitorKey;
using lpr_testing::setWide;

// A missing key and a missing value both give `fallback`: `v` starts with it and the query's
// result is not looked at. Callers compare with 0xDEAD to tell that nothing was stored.
DWORD regDword(const std::string& key, const char* name, DWORD fallback = 0xDEAD) {
    HKEY k;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS)
        return fallback;
    DWORD v = fallback, size = 4;
    RegQueryValueExA(k, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size);
    RegCloseKey(k);
    return v;
}

// Runs a spooler inside the test process and talks to the port monitor through one Xcv handle.
// `home` is declared before `spooler`, so it outlives it, and installMonitor has to run before the
// spooler starts.
class LprConfig : public ::testing::Test {
protected:
    void SetUp() override {
        installMonitor(home);
        start();
    }
    // Kept apart from SetUp so that a test can stop and start the spooler over the same registry
    // and see what survives.
    void start() {
        ASSERT_TRUE(spooler.start());
        PRINTER_DEFAULTSA admin{nullptr, nullptr, SERVER_ACCESS_ADMINISTER};
        ASSERT_TRUE(
            OpenPrinterA(const_cast<LPSTR>(",XcvMonitor Tarel Portwise 2.0"), &xcv, &admin));
    }
    // The handle is closed while its spooler still runs. The null left in `xcv` tells TearDown
    // that there is nothing more to stop.
    void stop() {
        ClosePrinter(xcv);
        xcv = nullptr;
        spooler.stop();
    }
    void TearDown() override {
        if (xcv) stop();
    }
    // Two results are kept apart: XcvDataW must itself succeed, which is checked here, while the
    // command's own outcome comes back in `status` and is returned for the test to judge. The
    // input is copied because the call takes a non-const pointer.
    DWORD call(const char16_t* command, const void* in, size_t inSize, void* out, DWORD outSize,
               DWORD* needed = nullptr) {
        std::vector<BYTE> input(static_cast<const BYTE*>(in),
                                static_cast<const BYTE*>(in) + inSize);
        DWORD need = 0, status = 0;
        EXPECT_TRUE(XcvDataW(xcv, command, input.empty() ? nullptr : input.data(),
                             static_cast<DWORD>(input.size()), static_cast<PBYTE>(out), outSize,
                             &need, &status));
        if (needed) *needed = need;
        return status;
    }
    // The values are chosen so that the record reads back byte for byte: both time-outs are equal,
    // since the data time-out comes back as the command time-out, and the mail ports and time-out
    // match the defaults given when no mail settings are stored. Fields not set here are zero.
    static LprConfigRecord record(const std::u16string& server, const std::u16string& queue) {
        LprConfigRecord r{};
        setWide(r.portName, server + u"@" + queue);
        setWide(r.serverName, server);
        setWide(r.queueName, queue);
        r.transferMode = 1;
        r.commandTimeout = r.dataTimeout = 20;
        r.retryInterval = 7;
        r.retryCount = 3;
        r.mail.smtpPort = 25, r.mail.popPort = 110, r.mail.timeout = 60;
        r.lprRetryTimeout = 4;
        r.retryInfinity = 1;
        return r;
    }
    DWORD getConfig(const std::u16string& name, LprConfigRecord& out,
                    DWORD size = sizeof(LprConfigRecord), DWORD* needed = nullptr) {
        std::u16string n = name;
        // The size is in bytes and counts the terminator: "host@lp" has 7 characters and sends 16
        // bytes. A `size` below that of the record provokes the short-buffer error.
        return call(u"LPR:GetConfigPort", n.c_str(), (n.size() + 1) * 2, &out, size, needed);
    }

    TempHome home;
    spool::Spooler spooler;
    HANDLE xcv = nullptr;
};

// Takes one port through its whole life, checking each step both through the commands and, where
// it matters, directly in the registry: add, read back, change, restart, delete.
TEST_F(LprConfig, AddReadChangeAndDeleteAPort) {
    LprConfigRecord added = record(u"printer.example", u"raw");
    ASSERT_EQ(call(u"LPR:AddPort", &added, sizeof added, nullptr, 0), ERROR_SUCCESS);
    std::string port = kMonitorKey + "\\Ports\\printer.example@raw";
    EXPECT_EQ(regDword(port, "Protocol"), 1u);
    EXPECT_EQ(regDword(port, "TransferMode"), 1u);
    EXPECT_EQ(regDword(port + "\\Timeouts", "RetryInterval"), 7u);
    // Adding a port writes no mail settings, so this subkey must not exist yet.
    HKEY key;
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, (port + "\\ErrorEnv").c_str(), 0, KEY_READ, &key),
              ERROR_FILE_NOT_FOUND);

    LprConfigRecord read{};
    ASSERT_EQ(getConfig(u"printer.example@raw", read), ERROR_SUCCESS);
    EXPECT_EQ(std::memcmp(&read, &added, sizeof read), 0);  // no "ErrorEnv": the mail defaults

    LprConfigRecord changed = read;
    changed.banner = 1;
    changed.commandTimeout = 30;
    changed.mail.enableMail = 1;
    std::strcpy(changed.mail.sendTo, "admin@example.org");
    std::strcpy(changed.mail.popPassword, "not stored");
    setWide(changed.serverName, u"elsewhere");  // server, queue and protocol stay as they were
    DWORD done = 0, needed = 0;
    // The answer of this command is one DWORD, so 3 bytes are too few and 4 are reported as
    // needed.
    EXPECT_EQ(call(u"LPR:SetConfigPort", &changed, sizeof changed, &done, 3, &needed),
              static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(needed, 4u);
    ASSERT_EQ(call(u"LPR:SetConfigPort", &changed, sizeof changed, &done, 4), ERROR_SUCCESS);
    EXPECT_EQ(done, 1u);
    ASSERT_EQ(getConfig(u"printer.example@raw", read), ERROR_SUCCESS);
    EXPECT_EQ(read.banner, 1u);
    EXPECT_EQ(read.commandTimeout, 30u);
    // The record sent still held 20 here; only the command time-out was changed to 30, and the
    // data time-out follows it.
    EXPECT_EQ(read.dataTimeout, 30u);
    EXPECT_STREQ(read.mail.sendTo, "admin@example.org");
    // The password was sent with the change but is not kept, so it reads back empty.
    EXPECT_STREQ(read.mail.popPassword, "");
    EXPECT_EQ(std::u16string(read.serverName), u"printer.example");

    // The port comes back after a restart, with what was stored.
    stop();
    // The new spooler knows the port only from the registry, so the banner value read next proves
    // that the change was written there.
    start();
    ASSERT_EQ(getConfig(u"printer.example@raw", read), ERROR_SUCCESS);
    EXPECT_EQ(read.banner, 1u);
    std::u16string name = u"printer.example@raw";
    // The status doubles as the answer: 52 while the port exists, 0 once it is gone.
    EXPECT_EQ(call(u"IsPortExist", name.c_str(), (name.size() + 1) * 2, nullptr, 0), 52u);
    EXPECT_EQ(call(u"DeletePort", name.c_str(), (name.size() + 1) * 2, nullptr, 0), ERROR_SUCCESS);
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, port.c_str(), 0, KEY_READ, &key),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(call(u"IsPortExist", name.c_str(), (name.size() + 1) * 2, nullptr, 0), 0u);
}

// Each malformed call has its own error code, and a failed read still reports the size a full
// record needs.
TEST_F(LprConfig, ErrorCodes) {
    LprConfigRecord r = record(u"host", u"lp");
    // The record is cut to 1000 bytes, fewer than the command needs, and must be refused before
    // anything is written.
    EXPECT_EQ(call(u"LPR:AddPort", &r, 1000, nullptr, 0),
              static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    HKEY key;
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, (kMonitorKey + "\\Ports\\host@lp").c_str(), 0,
                            KEY_READ, &key),
              ERROR_FILE_NOT_FOUND);  // nothing was created

    LprConfigRecord out{};
    DWORD needed = 0;
    EXPECT_EQ(getConfig(u"no-at-sign", out, sizeof out, &needed),
              static_cast<DWORD>(ERROR_INVALID_NAME));
    EXPECT_EQ(needed, 1284u);
    // Cleared so that the next check cannot pass on the value left by the call before.
    needed = 0;
    EXPECT_EQ(getConfig(u"host@lp", out, 1000, &needed),
              static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(needed, 1284u);
    // Four bytes with an '@' but no terminating zero: the error is the one for a bad parameter,
    // not the one for a bad name.
    char16_t unterminated[2] = {u'h', u'@'};
    EXPECT_EQ(call(u"LPR:GetConfigPort", unterminated, sizeof unterminated, &out, sizeof out),
              static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    LprConfigRecord noAt = record(u"host", u"lp");
    // Only the port name lacks its '@'; the server and queue fields are still filled, so the
    // refusal rests on the port name alone.
    setWide(noAt.portName, u"hostlp");
    DWORD done = 0;
    EXPECT_EQ(call(u"LPR:SetConfigPort", &noAt, sizeof noAt, &done, 4),
              static_cast<DWORD>(ERROR_INVALID_NAME));
}

// Edits the stored values behind the monitor's back to show that a read takes them from the
// registry, and which defaults fill the gaps.
TEST_F(LprConfig, StoredValuesAndDefaults) {
    LprConfigRecord r = record(u"10.0.0.9", u"lp");
    ASSERT_EQ(call(u"LPR:AddPort", &r, sizeof r, nullptr, 0), ERROR_SUCCESS);
    std::string timeouts = kMonitorKey + "\\Ports\\10.0.0.9@lp\\Timeouts";
    HKEY key;
    RegOpenKeyExA(HKEY_LOCAL_MACHINE, timeouts.c_str(), 0, KEY_ALL_ACCESS, &key);
    // Two different values, so that the read shows which of them supplies both time-outs.
    DWORD command = 30, data = 45;
    RegSetValueExA(key, "CommandTimeout", 0, REG_DWORD, reinterpret_cast<BYTE*>(&command), 4);
    RegSetValueExA(key, "DataTimeout", 0, REG_DWORD, reinterpret_cast<BYTE*>(&data), 4);
    // The port was added with a count of 3, so the 5 read below can only be the default.
    RegDeleteValueA(key, "RetryCount");
    RegCloseKey(key);
    LprConfigRecord read{};
    ASSERT_EQ(getConfig(u"10.0.0.9@lp", read), ERROR_SUCCESS);
    EXPECT_EQ(read.commandTimeout, 30u);
    EXPECT_EQ(read.dataTimeout, 30u);  // the stored data time-out is not read
    EXPECT_EQ(read.retryCount, 5u);    // a missing value keeps its default
    EXPECT_EQ(read.mail.enableMail, 0u);
    EXPECT_EQ(read.mail.smtpPort, 25u);
    EXPECT_EQ(read.mail.popPort, 110u);
    EXPECT_EQ(read.mail.timeout, 60u);
    // A port that was never added reads the defaults under the name given.
    ASSERT_EQ(getConfig(u"other@queue", read), ERROR_SUCCESS);
    // The queue is the part of the given name after the '@'. `read` still held 30 for the command
    // time-out from the call before, so the 10 below shows that the record was filled anew.
    EXPECT_EQ(std::u16string(read.queueName), u"queue");
    EXPECT_EQ(read.commandTimeout, 10u);
    EXPECT_EQ(read.retryInfinity, 1u);
}

// Checks the names accepted on the command line by exit code alone: 2 means the name was refused,
// 1 that it passed and the command failed later for want of a spooler. In the table an address
// part above 255 is refused, as is a queue that is empty, starts with a digit or underscore, or
// holds a dot. A host label may start with a hyphen but not end with one.
TEST(LprPortNames, RulesForPeople) {
    struct Case {
        const char* name;
        int exitCode;
    } cases[] = {
        {"printer.example@lp", 1},  // valid: fails only because no spooler runs
        {"10.1.2.3@Queue_1-a", 1},
        {"10.1.2.300@lp", 2},
        {"host@_lp", 2},
        {"host@1lp", 2},
        {"host@", 2},
        {"host@lp.x", 2},
        {"hostlp", 2},
        {"-a.b@lp", 1},
        {"a-.b@lp", 2},
    };
    TempHome home;
    for (auto& c : cases) {
        RunResult r = runProgram("portwise", {"port", "add", "lpr", c.name});
        EXPECT_EQ(r.exitCode, c.exitCode) << c.name << ": " << r.err;
    }
    // A queue name of 32 characters is too long.
    std::string longQueue = "host@" + std::string(32, 'q');
    EXPECT_EQ(runProgram("portwise", {"port", "add", "lpr", longQueue}).exitCode, 2);
}

}  // namespace

namespace {

// The ports a test callback took, to be destroyed by their plug-in.
std::vector<PortContext*> takenPorts;

// Plays a monitor that turns the port down; the context is not kept.
BOOL refusePort(LPCSTR, const PluginInfo*, PortContext*) {
    return FALSE;
}

// Plays a monitor that accepts the port. The test then has to destroy the context through the
// plug-in that made it, while that plug-in is still loaded.
BOOL takePort(LPCSTR, const PluginInfo*, PortContext* context) {
    takenPorts.push_back(context);
    return TRUE;
}

// AddPort asks the monitor first: a port it refuses leaves nothing in the registry, which would
// otherwise bring the port back at the next start.
TEST(AddPort, AsksTheMonitorBeforeItWritesAnything) {
    // Both plug-ins are loaded directly, with no spooler, so that the test can supply the callback
    // which stands for the monitor's answer.
    TempHome home;
    LprConfigRecord lpr{};
    setWide(lpr.portName, u"10.1.1.1@lp");
    setWide(lpr.serverName, u"10.1.1.1");
    setWide(lpr.queueName, u"lp");
    RawConfigRecord raw{};
    setWide(raw.portName, u"10.1.1.1_RAW");
    setWide(raw.portUI, u"9100");
    raw.portNr = 9100;
    struct Plugin {
        const char* file;
        const char16_t* command;
        void* record;
        DWORD size;
        std::string port;
    } plugins[] = {{"lprport.mon", u"LPR:AddPort", &lpr, sizeof lpr, "10.1.1.1@lp"},
                   {"rawport.mon", u"RAW:AddPort", &raw, sizeof raw, "10.1.1.1_RAW"}};
    for (Plugin& p : plugins) {
        SCOPED_TRACE(p.file);
        HMODULE module = LoadLibraryA((binFolder() + "/" + p.file).c_str());
        ASSERT_NE(module, nullptr);
        auto initialize = reinterpret_cast<PFN_InitializeLocalFuncEx>(
            GetProcAddress(module, "InitializeLocalFuncEx"));
        PluginFunctionTable table{};
        ASSERT_TRUE(initialize && initialize(&table));
        HKEY root;
        // Creates the key on the first pass and opens the existing one on the second, so both
        // plug-ins work under the same root.
        RegCreateKeyExA(HKEY_LOCAL_MACHINE, kMonitorKey.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                        nullptr, &root, nullptr);
        MONITORINIT init{};
        init.cbSize = sizeof init;
        init.hckRegistryRoot = root;
        // The plug-in reaches the registry through these callbacks, starting from the root key
        // above. The cast is needed because the structure's field is not const.
        init.pMonitorReg = const_cast<PMONITORREG>(winplat::monitorRegistryCallbacks());
        init.bLocal = TRUE;
        table.InitializeEx(&init, nullptr);
        std::string key = kMonitorKey + "\\Ports\\" + p.port;
        DWORD needed = 0;
        // A refusal by the callback comes back as ERROR_NOT_ENOUGH_MEMORY.
        EXPECT_EQ(table.XcvData(p.command, static_cast<PBYTE>(p.record), p.size, nullptr, 0,
                                &needed, refusePort),
                  static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
        EXPECT_EQ(regDword(key, "Protocol"), 0xDEADu);  // no key, no values
        // The same record goes in again, so only the callback's answer differs from the refused
        // call.
        EXPECT_EQ(table.XcvData(p.command, static_cast<PBYTE>(p.record), p.size, nullptr, 0,
                                &needed, takePort),
                  static_cast<DWORD>(ERROR_SUCCESS));
        EXPECT_NE(regDword(key, "Protocol"), 0xDEADu);
        // The order matters: the contexts are destroyed while the plug-in's code is still loaded,
        // and the list is emptied so that the next pass does not hand them to the other plug-in.
        for (PortContext* context : takenPorts) table.DestroyPort(context);
        takenPorts.clear();
        RegCloseKey(root);
        FreeLibrary(module);
    }
}

}  // namespace
