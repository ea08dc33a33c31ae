// portmux: discovery, port loading and enumeration, jobs through the spooler stand-in, the
// port-control commands, the accounting hook and the version check.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "child_process.h"
#include "needs.h"
#include "plugins/frame/plugin_interface.h"
#include "spooler/server.h"
#include "test_home.h"
#include "testplug.h"
#include "win/prompt.h"
#include "win/windows.h"

namespace {

using testing_support::binFolder;
using testing_support::readFile;
using testing_support::runProgram;
using testing_support::RunResult;
using testing_support::TempHome;

// A limit and not a delay: eventually returns as soon as its condition holds.
constexpr auto kPatience = std::chrono::seconds(20);
const std::string kMonitorKey =
    "SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\Tarel Portwise 2.0";

// Polls on the calling thread and returns false once the patience has run out. A condition that
// takes the plug-in's lock must release it before it returns, or the thread it waits for could not
// get on between two polls.
template <typename Condition>
bool eventually(Condition condition) {
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Opens the key if it is there and creates it otherwise. The caller closes the handle; a failure
// is recorded and leaves it null.
HKEY createKey(const std::string& path) {
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    return key;
}

void setString(const std::string& path, const char* name, const std::string& value) {
    HKEY key = createKey(path);
    // The size of a REG_SZ value counts its terminator, hence the one extra byte.
    RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>(value.size() + 1));
    RegCloseKey(key);
}

void setDword(const std::string& path, const char* name, DWORD value) {
    HKEY key = createKey(path);
    RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4);
    RegCloseKey(key);
}

// Port-control input as bytes: UTF-16 with its terminator. "lpr_1" gives (5 + 1) * 2 = 12 bytes;
// the last two stay zero from the construction, as the copy leaves them out.
std::vector<BYTE> wide(const std::u16string& text) {
    std::vector<BYTE> bytes((text.size() + 1) * 2, 0);
    std::memcpy(bytes.data(), text.c_str(), text.size() * 2);
    return bytes;
}

// An install folder of its own: the monitor and the chosen plug-ins, copied.
class MonitorFolder : public ::testing::Test {
protected:
    // The test plug-in folder is looked in first, then the folder of the suite's own binaries.
    // Call it once per test: copy_file throws when the target is already there.
    void install(const std::vector<std::string>& plugins) {
        folder = home.path() + "/install";
        std::filesystem::create_directories(folder);
        for (auto& file : plugins) {  // a test plug-in, or one of the suite's own
            std::string test = binFolder() + "/testplugins/" + file;
            std::filesystem::copy_file(
                std::filesystem::exists(test) ? test : binFolder() + "/" + file,
                folder + "/" + file);
        }
        for (const char* file : {"libportmux.so", "libportkit.so", "libwinui.so"})
            std::filesystem::copy_file(binFolder() + "/" + file, folder + "/" + file);
    }
    // A null protocol creates the port's key without a Protocol value. The tests add ports before
    // the monitor starts, because it loads them while it initializes.
    void addPort(const std::string& name, const DWORD* protocol) {
        HKEY key = createKey(kMonitorKey + "\\Ports\\" + name);
        if (protocol)
            RegSetValueExA(key, "Protocol", 0, REG_DWORD, reinterpret_cast<const BYTE*>(protocol),
                           4);
        RegCloseKey(key);
    }
    TempHome home;
    std::string folder;
};

// portmux loaded directly, the way the spooler loads it.
class DirectMonitor : public MonitorFolder {
protected:
    // Apart from initialize, so that a test can set the last error after the library is loaded and
    // before the monitor is asked to start.
    void load() {
        module = LoadLibraryA((folder + "/libportmux.so").c_str());
        ASSERT_NE(module, nullptr);
    }
    // Loads the module if the test has not, then calls the monitor's entry point with a registry
    // key and callbacks like the spooler's. The result is the function table, null when the
    // monitor refuses; the caller stores it in table, which TearDown needs for the shutdown.
    LPMONITOR2 initialize(BOOL local = TRUE) {
        if (!module) load();
        root = createKey(kMonitorKey);
        // Kept in the fixture with the root key, so both stay valid until after the shutdown even
        // if the monitor holds on to them.
        init = MONITORINIT{sizeof(MONITORINIT),
                           reinterpret_cast<HANDLE>(0x5),
                           root,
                           const_cast<PMONITORREG>(winplat::monitorRegistryCallbacks()),
                           local,
                           nullptr};
        auto entry = reinterpret_cast<PFN_InitializePrintMonitor2>(
            GetProcAddress(module, "InitializePrintMonitor2"));
        return entry(&init, &monitor);
    }
    // The order matters: pfnShutdown is code inside the module, so it runs before FreeLibrary, and
    // the root key is closed after the monitor that was given it has gone. A refused start leaves
    // table null and skips the shutdown.
    void TearDown() override {
        if (table && monitor) table->pfnShutdown(monitor);
        if (module) FreeLibrary(module);
        if (root) RegCloseKey(root);
    }
    HMODULE module = nullptr;
    HKEY root = nullptr;
    MONITORINIT init{};
    HANDLE monitor = nullptr;
    LPMONITOR2 table = nullptr;
};

TEST_F(DirectMonitor, AcceptsOnlyRealPluginsAndUnloadsTheRestOnce) {
    install({"testplug.mon", "badplug1.mon", "badplug2.mon", "badplug3.mon"});
    std::string log = home.path() + "/plugins.log";
    // Set just around initialize, so the log holds what happened during discovery and nothing from
    // the unloading in TearDown.
    setenv("PLUGIN_LOG", log.c_str(), 1);
    table = initialize();
    unsetenv("PLUGIN_LOG");
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->cbSize, sizeof(MONITOR2));
    std::string seen = readFile(log);
    for (const char* name : {"badplug1", "badplug2", "badplug3"}) {
        std::string attach = std::string(name) + " attach\n",
                    detach = std::string(name) + " detach\n";
        // The second search starts one past the first hit, so it finds a second attach of the same
        // module; the detach is checked the same way.
        size_t at = seen.find(attach);
        EXPECT_NE(at, std::string::npos) << seen;
        EXPECT_EQ(seen.find(attach, at + 1), std::string::npos) << seen;
        EXPECT_NE(seen.find(detach), std::string::npos) << seen;
        EXPECT_EQ(seen.find(detach, seen.find(detach) + 1), std::string::npos) << seen;
    }
    // The good plug-in stays mapped after discovery, while the one whose Initialize failed has
    // been unloaded again.
    EXPECT_NE(GetModuleHandleA("testplug.mon"), nullptr);
    EXPECT_EQ(GetModuleHandleA("badplug3.mon"), nullptr);
}

TEST_F(DirectMonitor, NoPluginMeansNoMonitor) {
    install({"badplug1.mon"});
    // Cleared first, so the code read below must come from the failed start.
    SetLastError(0);
    table = initialize();
    EXPECT_EQ(table, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
}

TEST_F(DirectMonitor, AClusteredSpoolerGetsNoMonitor) {
    install({"testplug.mon"});
    load();
    // An arbitrary marker. It survives the call, which shows that this refusal sets no error of
    // its own; loading happened before, so it cannot disturb the marker.
    SetLastError(1234);
    EXPECT_EQ(initialize(FALSE), nullptr);
    EXPECT_EQ(GetLastError(), 1234u);
}

TEST_F(DirectMonitor, PortsLoadEnumerateAndOpenAsConfigured) {
    install({"testplug.mon"});
    // Three ports: one the test plug-in serves, one with a protocol that no installed plug-in has,
    // and one without any protocol.
    DWORD lpr = 1, unknown = 7;
    addPort("lpr_a", &lpr);
    addPort("other", &unknown);
    addPort("noproto", nullptr);
    // Version 5.0 makes the monitor return a shorter table that ends before
    // pfnSendRecvBidiDataFromPort. Without this setting the first test gets the full MONITOR2.
    OSVERSIONINFOA windows2000{sizeof windows2000, 5, 0, 2195, VER_PLATFORM_WIN32_NT, {}};
    winplat::setVersionInfo(&windows2000);
    table = initialize();
    // Undone straight after the start, before any assertion can leave the test with the version
    // still set.
    winplat::setVersionInfo(nullptr);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->cbSize, offsetof(MONITOR2, pfnSendRecvBidiDataFromPort));

    std::vector<BYTE> buffer(4096);
    DWORD needed = 0, returned = 99;
    // Level 3 is refused although the buffer would be large enough, so the level is checked apart
    // from the size.
    EXPECT_FALSE(table->pfnEnumPorts(monitor, nullptr, 3, buffer.data(), 4096, &needed, &returned));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_LEVEL));
    EXPECT_FALSE(table->pfnEnumPorts(monitor, nullptr, 1, buffer.data(), 4096, nullptr, &returned));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // The count is set to 0 even when the call fails for want of a place to put the size.
    EXPECT_EQ(returned, 0u);
    // Level 0 succeeds with nothing to report, unlike level 3.
    ASSERT_TRUE(table->pfnEnumPorts(monitor, nullptr, 0, buffer.data(), 4096, &needed, &returned));
    EXPECT_EQ(needed, 0u);
    EXPECT_EQ(returned, 0u);

    // Sizes in bytes, with two bytes to a character and one terminator each: 12 for "lpr_a", 38
    // for the monitor's name and 34 for the description.
    size_t name = 2 * (5 + 1), monitorName = 2 * (18 + 1), description = 2 * (16 + 1);
    EXPECT_FALSE(table->pfnEnumPorts(monitor, nullptr, 1, nullptr, 0, &needed, &returned));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    // The size asked for covers the one port that is listed: its structure and 12 bytes of name.
    EXPECT_EQ(needed, sizeof(PORT_INFO_1W) + name);
    ASSERT_TRUE(
        table->pfnEnumPorts(monitor, nullptr, 1, buffer.data(), needed, &needed, &returned));
    EXPECT_EQ(returned, 1u);  // "other" has no plug-in, "noproto" was not loaded
    EXPECT_EQ(std::u16string(reinterpret_cast<PORT_INFO_1W*>(buffer.data())->pName), u"lpr_a");

    table->pfnEnumPorts(monitor, nullptr, 2, nullptr, 0, &needed, &returned);
    // Level 2 adds two strings to the name, so its text takes 12 + 38 + 34 = 84 bytes behind the
    // structure.
    EXPECT_EQ(needed, sizeof(PORT_INFO_2W) + name + monitorName + description);
    ASSERT_TRUE(
        table->pfnEnumPorts(monitor, nullptr, 2, buffer.data(), needed, &needed, &returned));
    auto* port = reinterpret_cast<PORT_INFO_2W*>(buffer.data());
    EXPECT_EQ(std::u16string(port->pPortName), u"lpr_a");
    EXPECT_EQ(std::u16string(port->pMonitorName), u"Tarel Portwise 2.0");
    EXPECT_EQ(std::u16string(port->pDescription), u"Tarel LPR Plugin");
    EXPECT_EQ(port->fPortType, static_cast<DWORD>(PORT_TYPE_WRITE));
    // The strings sit at the end of the buffer: the name lowest, then the monitor, then the text.
    EXPECT_EQ(reinterpret_cast<BYTE*>(port->pPortName),
              buffer.data() + needed - name - monitorName - description);
    EXPECT_EQ(reinterpret_cast<BYTE*>(port->pMonitorName),
              reinterpret_cast<BYTE*>(port->pPortName) + name);

    HANDLE handle = nullptr;
    // Named strings, because pfnOpenPort takes a pointer to writable text. The upper-case name
    // opens "lpr_a", so ports are matched without regard to case.
    std::u16string upper = u"LPR_A", other = u"other", missing = u"noproto";
    EXPECT_TRUE(table->pfnOpenPort(monitor, upper.data(), &handle));
    EXPECT_TRUE(table->pfnClosePort(handle));
    // A port left out of the enumeration cannot be opened either, whether its plug-in or its
    // protocol is what it lacks.
    EXPECT_FALSE(table->pfnOpenPort(monitor, other.data(), &handle));
    EXPECT_FALSE(table->pfnOpenPort(monitor, missing.data(), &handle));
}

TEST_F(DirectMonitor, TheRawPluginRefusesToEndAJobThatHasNoId) {
    install({"rawport.mon"});
    DWORD raw = kProtocolRaw;
    addPort("printer1_RAW", &raw);
    table = initialize();
    ASSERT_NE(table, nullptr);
    std::vector<std::string> shown;
    // The handler refers to shown, a local of this test, so the previous one has to be back in
    // place before the test ends.
    auto previous =
        winplat::setPromptHandler([&](const std::string&, const std::string& text, UINT) {
            shown.push_back(text);
            return IDOK;
        });
    HANDLE handle = nullptr;
    std::u16string name = u"printer1_RAW";
    // Opening alone gives the port no job; StartDocPort would.
    ASSERT_TRUE(table->pfnOpenPort(monitor, name.data(), &handle));
    EXPECT_FALSE(table->pfnEndDocPort(handle));  // no StartDocPort: the job id is still 0
    EXPECT_EQ(shown, std::vector<std::string>{"JobID Error"});
    EXPECT_TRUE(table->pfnClosePort(handle));
    winplat::setPromptHandler(previous);
}

TEST_F(DirectMonitor, VersionAgainstTheInstalledOne) {
    install({"testplug.mon"});
    table = initialize();
    auto getVersion =
        reinterpret_cast<BOOL (*)(LPOSVERSIONINFOA)>(GetProcAddress(module, "GetLprVersion"));
    ASSERT_NE(getVersion, nullptr);

    OSVERSIONINFOA wrong{};
    // 156 is the size of the longer OSVERSIONINFOEXA. It is refused, and the comparison below
    // shows that the structure is left as it was.
    wrong.dwOSVersionInfoSize = 156;
    OSVERSIONINFOA before = wrong;
    EXPECT_FALSE(getVersion(&wrong));
    EXPECT_EQ(std::memcmp(&wrong, &before, sizeof wrong), 0);

    OSVERSIONINFOA info{};
    info.dwOSVersionInfoSize = 148;
    // The result tells whether the installed version matches, yet the structure is filled in
    // either way: here with version 2.0, build 1, although the comparison fails.
    EXPECT_FALSE(getVersion(&info));  // nothing installed yet
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_ENVIRONMENT));
    EXPECT_EQ(info.dwMajorVersion, 2u);
    EXPECT_EQ(info.dwMinorVersion, 0u);
    EXPECT_EQ(info.dwBuildNumber, 1u);
    EXPECT_EQ(info.dwPlatformId, 4u);
    EXPECT_STREQ(info.szCSDVersion, "2.00.001");

    // All three values must equal the module's own 2, 0 and 1 for a match.
    setDword(kMonitorKey, "MajorVersion", 2);
    setDword(kMonitorKey, "MinorVersion", 0);
    setDword(kMonitorKey, "BuildNumber", 1);
    EXPECT_TRUE(getVersion(&info));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    // One differing number is enough to fail: build 2 is installed against the module's build 1.
    setDword(kMonitorKey, "BuildNumber", 2);
    EXPECT_FALSE(getVersion(&info));
}

// portmux inside the spooler stand-in, as in production.
class SpooledMonitor : public MonitorFolder {
protected:
    // The order counts: the files, the Driver value and the ports must be in place before the
    // spooler starts, since that is when the monitor is loaded and reads them. Only then is the
    // plug-in mapped, so its log can be looked up, and last comes the handle for port-control
    // calls.
    void start(const std::vector<std::string>& ports = {"lpr_1"}) {
        install({"testplug.mon"});
        setString(kMonitorKey, "Driver", folder + "/libportmux.so");
        DWORD lpr = 1;
        for (auto& p : ports) addPort(p, &lpr);
        ASSERT_TRUE(spooler.start());
        ASSERT_TRUE(server.start());
        // GetModuleHandleA takes no reference. The log lives inside the plug-in, so plug is valid
        // only as long as the spooler keeps the module loaded.
        auto entry = reinterpret_cast<TestPlugLog* (*)()>(
            GetProcAddress(GetModuleHandleA("testplug.mon"), "testPlugLog"));
        ASSERT_NE(entry, nullptr);
        plug = entry();
        // Commands that change ports need this right on the handle; without it they answer 5,
        // access denied.
        PRINTER_DEFAULTSA admin{nullptr, nullptr, SERVER_ACCESS_ADMINISTER};
        ASSERT_TRUE(
            OpenPrinterA(const_cast<LPSTR>(",XcvMonitor Tarel Portwise 2.0"), &xcv, &admin));
    }
    // A held write is let go first, as the stop could otherwise wait on a job stuck in the
    // plug-in. The handles are closed while the server still runs, and the spooler, which the
    // server refers to, stops last.
    void TearDown() override {
        if (plug) hold(false);
        if (xcv) ClosePrinter(xcv);
        if (printer) ClosePrinter(printer);
        server.stop();
        spooler.stop();
    }
    // Makes the new printer the one that submit uses. The earlier printer stays installed; just
    // its handle is closed.
    void addPrinter(const std::string& name, const std::string& port) {
        PRINTER_INFO_2A info{};
        info.pPrinterName = const_cast<LPSTR>(name.c_str());
        info.pPortName = const_cast<LPSTR>(port.c_str());
        HANDLE added = AddPrinterA(nullptr, 2, reinterpret_cast<LPBYTE>(&info));
        ASSERT_NE(added, nullptr) << GetLastError();
        if (printer) ClosePrinter(printer);
        printer = added;
    }
    // Hands over a whole job and returns its id without waiting for it to print; outcome does the
    // waiting. StartDocPrinterA gives 0 on failure.
    DWORD submit(const std::string& data) {
        DOC_INFO_1A doc{const_cast<LPSTR>("memo.txt"), nullptr, const_cast<LPSTR>("RAW")};
        DWORD id = StartDocPrinterA(printer, 1, reinterpret_cast<LPBYTE>(&doc));
        DWORD written = 0;
        WritePrinter(printer, const_cast<char*>(data.data()), static_cast<DWORD>(data.size()),
                     &written);
        EndDocPrinter(printer);
        return id;
    }
    // Returns kPending if the job has not ended within the patience, so a stuck job fails the
    // test's comparison and does not hang it.
    spool::JobOutcome outcome(DWORD id) {
        spool::JobOutcome o = spool::JobOutcome::kPending;
        eventually([&] {
            spool::service()->jobOutcome(id, o);
            return o != spool::JobOutcome::kPending;
        });
        return o;
    }
    // A transceive call on the monitor's handle: the status, and the output in `out`.
    DWORD xcvCall(const std::u16string& command, const std::vector<BYTE>& in,
                  std::vector<BYTE>& out, DWORD outSize = 256, DWORD* needed = nullptr) {
        out.assign(outSize, 0);
        DWORD need = 0, status = 0;
        std::vector<BYTE> input = in;
        EXPECT_TRUE(XcvDataW(xcv, command.c_str(), input.empty() ? nullptr : input.data(),
                             static_cast<DWORD>(input.size()), outSize ? out.data() : nullptr,
                             outSize, &need, &status));
        if (needed) *needed = need;
        return status;
    }
    // For commands that take a port name and answer with one number. The four bytes are copied
    // whatever the status, so check the status before using the value.
    DWORD xcvNumber(const std::u16string& command, const std::u16string& port, DWORD* value) {
        std::vector<BYTE> out;
        DWORD status = xcvCall(command, wide(port), out, 4);
        std::memcpy(value, out.data(), 4);
        return status;
    }
    // Returns a copy taken under the lock, because the plug-in adds to the list from the spooler's
    // threads.
    std::vector<std::string> calls() {
        std::lock_guard guard(plug->lock);
        return plug->calls;
    }
    // Holds writes inside the plug-in or lets them go. The notification wakes a waiting write, so
    // that it looks at the flag again.
    void hold(bool on) {
        std::lock_guard guard(plug->lock);
        plug->hold = on;
        plug->changed.notify_all();
    }

    spool::Spooler spooler;
    // Built on spooler and declared after it, so it is destroyed first.
    spool::SpoolerServer server{spooler};
    TestPlugLog* plug = nullptr;
    HANDLE xcv = nullptr;
    HANDLE printer = nullptr;
};

TEST_F(SpooledMonitor, AJobReachesThePluginWithPrinterAtomAndJobId) {
    start();
    addPrinter("Office Printer", "LPR_1");
    std::string data(300000, 'j');
    DWORD id = submit(data);
    EXPECT_EQ(outcome(id), spool::JobOutcome::kSent);
    // The printer was added on "LPR_1", yet the plug-in gets "lpr_1", the spelling under which the
    // port was configured.
    std::vector<std::string> expected = {
        "create lpr_1", "open lpr_1",
        "start lpr_1 printer=Office Printer atom=Office Printer job=" + std::to_string(id), "end",
        "close lpr_1"};
    EXPECT_EQ(calls(), expected);
    std::lock_guard guard(plug->lock);
    // Compared inside EXPECT_TRUE, so a mismatch does not print 300,000 characters.
    EXPECT_TRUE(plug->data == data);
}

TEST_F(SpooledMonitor, PortControlCommands) {
    start({"lpr_1", "lpr_2"});
    std::vector<BYTE> out;
    DWORD needed = 0;
    // The UI library's name, in a buffer of exactly its size.
    EXPECT_EQ(xcvCall(u"MonitorUI", {}, out, 28, &needed), ERROR_SUCCESS);
    EXPECT_EQ(needed, 28u);
    EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(out.data())), u"portmuxui.dll");
    EXPECT_EQ(xcvCall(u"MonitorUI", {}, out, 27), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));

    // Names taken by any monitor's port, with or without a trailing "/".
    std::string filePort = home.path() + "/file.prn";
    // This port belongs to another monitor, which shows that the check covers more than portmux's
    // own ports.
    ASSERT_EQ(runProgram("portwise", {"printer", "add", "file", filePort}).exitCode, 0);
    // Status 52 is ERROR_DUP_NAME, the name is taken; 0 means it is free; 87 is
    // ERROR_INVALID_PARAMETER, for the empty name.
    struct Exists {
        std::u16string name;
        DWORD status;
    } exists[] = {{u"LPR_1", 52},
                  {u"lpr_2/", 52},
                  {winplat::utf8ToWide(filePort), 52},
                  {u"lpr_9", 0},
                  {u"", 87}};
    for (auto& e : exists)
        EXPECT_EQ(xcvCall(u"IsPortExist", wide(e.name), out), e.status)
            << winplat::wideToUtf8(e.name);

    DWORD value = 0;
    // Two bytes cannot hold the four-byte number.
    EXPECT_EQ(xcvCall(u"GetPortType", wide(u"lpr_1"), out, 2),
              static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(xcvNumber(u"GetPortType", u"lpr_1", &value), ERROR_SUCCESS);
    EXPECT_EQ(value, 1u);
    EXPECT_EQ(xcvNumber(u"GetPortType", u"nope", &value), static_cast<DWORD>(ERROR_NOT_FOUND));

    // Two lock requests at once count 1 and 2.
    std::vector<DWORD> counts(2);
    // Either thread may come first, so the counts are sorted before they are compared. Equal
    // counts would mean that one increment was lost.
    std::thread a([&] { xcvNumber(u"LockPort", u"lpr_1", &counts[0]); });
    std::thread b([&] { xcvNumber(u"LockPort", u"lpr_1", &counts[1]); });
    a.join(), b.join();
    std::sort(counts.begin(), counts.end());
    EXPECT_EQ(counts, (std::vector<DWORD>{1, 2}));
    EXPECT_EQ(xcvNumber(u"IsLockPort", u"lpr_1", &value), ERROR_SUCCESS);
    EXPECT_EQ(value, 2u);
    xcvNumber(u"UnlockPort", u"lpr_1", &value);
    xcvNumber(u"UnlockPort", u"lpr_1", &value);
    // The two unlocks above match the two locks. This third one still succeeds and reports -1,
    // which needs the cast because the value travels as an unsigned number.
    EXPECT_EQ(xcvNumber(u"UnlockPort", u"lpr_1", &value), ERROR_SUCCESS);
    EXPECT_EQ(static_cast<LONG>(value), -1);

    // Names are bounded by the input: no terminator, or one too long, is refused.
    std::vector<BYTE> unterminated = {'l', 0, 'p', 0};
    EXPECT_EQ(xcvCall(u"GetPortType", unterminated, out),
              static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(xcvCall(u"GetPortType", wide(std::u16string(1100, u'x')), out),
              static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(xcvCall(u"NoSuchCommand", {}, out), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    // The common area, with defaults for what the registry lacks.
    setString(kMonitorKey, "Viewer", "jobwatch.exe");
    // One byte short of the whole area; the size needed is reported all the same.
    EXPECT_EQ(xcvCall(u"GetCommonArea", {}, out, 527, &needed),
              static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(needed, 528u);
    ASSERT_EQ(xcvCall(u"GetCommonArea", {}, out, 528), ERROR_SUCCESS);
    DWORD watch, interval;
    // The area starts with two numbers, followed by two text fields of 260 bytes each, at 8 and at
    // 268: 8 + 260 + 260 = 528.
    std::memcpy(&watch, out.data(), 4);
    std::memcpy(&interval, out.data() + 4, 4);
    // Nothing in this test writes these two settings, so 1 and 10 are the defaults.
    EXPECT_EQ(watch, 1u);
    EXPECT_EQ(interval, 10u);
    EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(out.data() + 268)), u"jobwatch.exe");
    // The first text field has no value in the registry and comes out empty.
    EXPECT_EQ(out[8], 0);

    // Deleting: not while a printer uses the port (nor while the spooler holds it open); then
    // through the plug-in.
    addPrinter("p2", "lpr_2");
    // Set before the job is submitted, so that its write is sure to stop inside the plug-in with
    // the port open.
    hold(true);
    DWORD id = submit(std::string(1000, 'x'));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard guard(plug->lock);
        return plug->writesEntered > 0;
    }));
    EXPECT_EQ(xcvCall(u"DeletePort", wide(u"lpr_2"), out), static_cast<DWORD>(ERROR_BUSY));
    hold(false);
    EXPECT_EQ(outcome(id), spool::JobOutcome::kSent);
    // The job is done, but printer p2 is still assigned to the port, and that alone keeps it busy.
    EXPECT_EQ(xcvCall(u"DeletePort", wide(u"lpr_2"), out), static_cast<DWORD>(ERROR_BUSY));
    HANDLE p2 = nullptr;
    ASSERT_TRUE(OpenPrinterA(const_cast<LPSTR>("p2"), &p2, nullptr));
    // Removing the printer takes away the last use of the port, so the next DeletePort goes
    // through.
    EXPECT_TRUE(DeletePrinter(p2));
    ClosePrinter(p2);
    EXPECT_EQ(xcvCall(u"DeletePort", wide(u"lpr_2"), out), ERROR_SUCCESS);
    EXPECT_EQ(calls().back(), "delete lpr_2");
    EXPECT_EQ(xcvCall(u"IsPortExist", wide(u"lpr_2"), out), 0u);
    EXPECT_EQ(xcvCall(u"DeletePort", wide(u"lpr_2"), out),
              ERROR_SUCCESS);  // gone already: nothing to do
    // The port's registry key has to go as well, or the port would be loaded again at the next
    // start.
    HKEY gone;
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, (kMonitorKey + "\\Ports\\lpr_2").c_str(), 0,
                            KEY_READ, &gone),
              ERROR_FILE_NOT_FOUND);

    // A plug-in command adds a port through the monitor's callback.
    EXPECT_EQ(xcvCall(u"TST:AddPort", wide(u"lpr_3"), out), ERROR_SUCCESS);
    EXPECT_EQ(xcvCall(u"IsPortExist", wide(u"lpr_3"), out), 52u);
}

TEST_F(SpooledMonitor, CommandsThatChangePortsNeedAdministerRights) {
    // The probe gives up its rights to act as another user, which only root can do.
    if (geteuid() != 0) SKIP_OUTSIDE_CI("needs root to act as another user");
    start();
    // In each case opening the handle succeeds with 0, and it is the command itself that is
    // refused with 5, ERROR_ACCESS_DENIED.
    struct Case {
        std::string command, input, out;
    } cases[] = {
        {"LockPort", "lpr_1", "open 0\nLockPort 5\n"},
        {"UnlockPort", "lpr_1", "open 0\nUnlockPort 5\n"},
        {"DeletePort", "lpr_1", "open 0\nDeletePort 5\n"},
        {"TST:AddPort", "lpr_7", "open 0\nTST:AddPort 5\n"},
        {"IsLockPort", "lpr_1", "open 0\nIsLockPort 0\n"},  // reading is open to all
    };
    for (auto& c : cases) {
        RunResult r = runProgram(
            "spool_probe",
            {"--nobody", "xcv", ",XcvMonitor Tarel Portwise 2.0", "2", c.command, c.input});
        EXPECT_EQ(r.out, c.out) << c.command << r.err;
    }
    std::vector<BYTE> out;
    // The refused TST:AddPort must not have left a port behind.
    EXPECT_EQ(xcvCall(u"IsPortExist", wide(u"lpr_7"), out), 0u);
}

class AccountingHook : public SpooledMonitor {
protected:
    // Call it before start, so that the registry value is there when the monitor comes up. The
    // mode and the log's path travel in the environment, which the add-on shares because the
    // spooler runs inside the test's process.
    void withAddOn(const char* mode) {
        setString("SOFTWARE\\Tarel\\Tally\\Tally_ACCT", "LprPlugin",
                  binFolder() + "/testplugins/testaddon.so");
        setenv("ADDON_MODE", mode, 1);
        setenv("ADDON_LOG", log().c_str(), 1);
    }
    void TearDown() override {
        // The spooler stops first, so anything the add-on does on the way down still finds its
        // mode and its log.
        SpooledMonitor::TearDown();
        unsetenv("ADDON_MODE");
        unsetenv("ADDON_LOG");
    }
    std::string log() { return home.path() + "/addon.log"; }
};

TEST_F(AccountingHook, WithoutTheRegistryValueNothingIsCalled) {
    // The log's path is set without registering the add-on, so an empty log means it was not
    // called, and not that it had nowhere to write.
    setenv("ADDON_LOG", log().c_str(), 1);
    start({"127.0.0.1@lp"});
    addPrinter("p", "127.0.0.1@lp");
    EXPECT_EQ(outcome(submit("hello")), spool::JobOutcome::kSent);
    EXPECT_EQ(readFile(log()), "");
    std::lock_guard guard(plug->lock);
    EXPECT_EQ(plug->data, "hello");
}

TEST_F(AccountingHook, SeesRewritesAndReportsEachJob) {
    withAddOn("watch");
    start({"127.0.0.1@lp"});
    addPrinter("Desk", "127.0.0.1@lp");
    DWORD first = submit("hello");
    EXPECT_EQ(outcome(first), spool::JobOutcome::kSent);
    // The add-on sees the job in step with the plug-in: the port opened, the printer and job id
    // with the address taken from the part before "@", five bytes offered, five reported as
    // written, the end with status 0, then the close.
    EXPECT_EQ(readFile(log()),
              "open 127.0.0.1@lp\nstart Desk job=" + std::to_string(first) +
                  " port=127.0.0.1@lp address=127.0.0.1\nwrite 5\nresult 5\nend 0\nclose\n");

    // The add-on follows a changed mode from one job to the next without a restart.
    setenv("ADDON_MODE", "rewrite", 1);
    {
        std::lock_guard guard(plug->lock);
        // The plug-in's end status is passed on to the add-on: 2 here gives "end 2" in the log,
        // although the job still counts as sent.
        plug->endStatus = 2;
    }
    EXPECT_EQ(outcome(submit("0123456789")), spool::JobOutcome::kSent);
    {
        std::lock_guard guard(plug->lock);
        EXPECT_EQ(plug->data, "<10 bytes>");  // the plug-in sent what the add-on made of it
    }
    EXPECT_NE(readFile(log()).find("end 2\n"), std::string::npos);
    {
        std::lock_guard guard(plug->lock);
        plug->endStatus = 1;
    }
    EXPECT_EQ(outcome(submit("x")), spool::JobOutcome::kSent);
    EXPECT_NE(readFile(log()).find("end 1\n"), std::string::npos);

    // A vetoed job goes into an error state and stays queued, so outcome would run out of
    // patience; the test polls for the error bit instead.
    setenv("ADDON_MODE", "veto", 1);
    DWORD vetoed = submit("secret");
    ASSERT_TRUE(eventually([&] {
        spool::JobData job;
        return spool::service()->getJob("Desk", vetoed, job) == ERROR_SUCCESS &&
               (job.status & JOB_STATUS_ERROR);
    }));
    // The job's id appears in none of the plug-in's calls, so the veto came before its
    // StartDocPort.
    for (auto& call : calls())
        EXPECT_EQ(call.find("job=" + std::to_string(vetoed)), std::string::npos) << call;
    // Cancelled, so that no failed job is left waiting when the spooler stops.
    ASSERT_TRUE(SetJobA(printer, vetoed, 0, nullptr, JOB_CONTROL_CANCEL));
    EXPECT_EQ(outcome(vetoed), spool::JobOutcome::kCancelled);
}

TEST_F(SpooledMonitor, IpAddressOfThePortTheHandleWasOpenedFor) {
    start({"127.0.0.1@lp", "unresolvable.invalid@lp"});
    std::vector<BYTE> out(64);
    // 1168 is ERROR_NOT_FOUND, the answer for a host name that does not resolve.
    for (auto [port, status, text] : {std::tuple{"127.0.0.1@lp", 0u, u"127.0.0.1"},
                                      std::tuple{"unresolvable.invalid@lp", 1168u, u""}}) {
        HANDLE handle = nullptr;
        PRINTER_DEFAULTSA access{nullptr, nullptr, SERVER_ACCESS_ENUMERATE};
        // The handle names the port, so the IPAddress command itself needs no input.
        std::string object = std::string(",XcvPort ") + port;
        ASSERT_TRUE(OpenPrinterA(object.data(), &handle, &access));
        DWORD needed = 0, result = 0;
        // Cleared in each round, or the address from the first port would still be there when the
        // second one fails.
        std::fill(out.begin(), out.end(), 0);
        ASSERT_TRUE(XcvDataW(handle, u"IPAddress", nullptr, 0, out.data(), 64, &needed, &result));
        EXPECT_EQ(result, status) << port;
        EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(out.data())), text);
        if (status == 0) {
            // Nine characters and a terminator: 2 * 9 + 2 = 20 bytes, so the 19 offered next are
            // one too few.
            EXPECT_EQ(needed, 2 * 9 + 2u);
            EXPECT_TRUE(
                XcvDataW(handle, u"IPAddress", nullptr, 0, out.data(), 19, &needed, &result));
            EXPECT_EQ(result, static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
        }
        ClosePrinter(handle);
    }
}

TEST_F(AccountingHook, AnAddOnWithoutJobEntriesLetsJobsPass) {
    withAddOn("blind");
    start({"127.0.0.1@lp"});
    addPrinter("p", "127.0.0.1@lp");
    EXPECT_EQ(outcome(submit("hello")), spool::JobOutcome::kSent);
    std::lock_guard guard(plug->lock);
    // The data arrives unchanged, so an add-on that lacks the job functions neither blocks nor
    // alters a job.
    EXPECT_EQ(plug->data, "hello");
}

TEST_F(MonitorFolder, TransceiveAgainstARunningDaemon) {
    install({"testplug.mon"});
    // The daemon is a process of its own and learns of the monitor through this registry value.
    setString(kMonitorKey, "Driver", folder + "/libportmux.so");
    RunResult started = runProgram("portwise", {"spooler", "start"});
    ASSERT_EQ(started.exitCode, 0) << started.err;
    RunResult answer =
        runProgram("portwise", {"xcv", "monitor", "Tarel Portwise 2.0", "MonitorUI"});
    // The checks after the start do not end the test, so the stop below is reached even when the
    // answer is wrong.
    EXPECT_EQ(answer.exitCode, 0) << answer.err;
    EXPECT_NE(answer.out.find("\"portmuxui.dll\"\n"), std::string::npos) << answer.out;
    EXPECT_EQ(runProgram("portwise", {"spooler", "stop"}).exitCode, 0);
}

}  // namespace

namespace {

// DeletePort lets the monitor's lock go while the plug-in removes the port: a job that opens the
// port meanwhile (its printer added while the port goes) does not get the entry that is going
// away, a second DeletePort is told the port is busy, and the port is freed once, by the first.
// At the spooler's stop each plug-in is told to terminate before it is unloaded.
TEST_F(SpooledMonitor, RemovingAPortIsSafeAgainstAnOpenAndASecondRemoval) {
    start({"lpr_1"});
    // A second reference keeps the plug-in mapped when the spooler lets go of it, so its log can
    // still be read after the stop.
    HMODULE keep = LoadLibraryA((folder + "/testplug.mon").c_str());  // outlives the stop
    {
        std::lock_guard guard(plug->lock);
        plug->holdDelete = true;
    }
    std::vector<BYTE> out;
    // A start value that no check here accepts, so a call that gave no status would not pass for
    // success.
    DWORD first = 0xFFFF;
    std::thread remover([&] { first = xcvCall(u"DeletePort", wide(u"lpr_1"), out); });
    // Once the plug-in is inside its delete the port is neither present nor gone, which is the
    // moment the next calls must meet.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard guard(plug->lock);
        return plug->deletesEntered == 1;
    }));
    // A buffer of its own, because the remover thread is still using out.
    std::vector<BYTE> second;
    EXPECT_EQ(xcvCall(u"DeletePort", wide(u"lpr_1"), second), static_cast<DWORD>(ERROR_BUSY));
    addPrinter("Office Printer", "lpr_1");
    DWORD id = submit("while the port goes");  // its OpenPort finds no port to open
    {
        std::lock_guard guard(plug->lock);
        plug->holdDelete = false;
        plug->changed.notify_all();
    }
    remover.join();
    EXPECT_EQ(first, ERROR_SUCCESS);
    EXPECT_EQ(xcvCall(u"IsPortExist", wide(u"lpr_1"), out), ERROR_SUCCESS);  // gone
    // The job could not open its port, so it is cancelled before the stop.
    SetJobA(printer, id, 0, nullptr, JOB_CONTROL_CANCEL);
    // Called by hand, because the terminate call under test happens during the stop.
    TearDown();
    // The framework calls TearDown once more. Null members keep it from closing the handles twice
    // and from touching the log through plug.
    printer = nullptr, xcv = nullptr, plug = nullptr;
    auto entry = reinterpret_cast<TestPlugLog* (*)()>(GetProcAddress(keep, "testPlugLog"));
    std::vector<std::string> calls;
    {
        TestPlugLog* log = entry();
        std::lock_guard guard(log->lock);
        // Copied before keep is freed, since the log's memory goes away with the module.
        calls = log->calls;
    }
    FreeLibrary(keep);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "delete lpr_1"), 1);
    // The job submitted during the removal must not have reached the plug-in's open.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "open lpr_1"), 0);
    EXPECT_EQ(calls.back(), "terminate");
}

}  // namespace
