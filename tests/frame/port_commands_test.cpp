// The port commands every plug-in shares, for each protocol through the spooler's transceive
// path: the record round trip, the registry values it leaves, and the refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "plugins/ipp/ipp_records.h"
#include "plugins/lpr/lpr_records.h"
#include "record_text.h"
#include "plugins/raw/raw_records.h"
#include "spooler/spooler.h"
#include "test_home.h"
#include "win/windows.h"

namespace {

using testing_support::binFolder;
using testing_support::TempHome;

// Runs one table of protocols through the spooler's Xcv interface and checks status codes, the
// record read back byte for byte, and the values left in the registry. A row of kProtocols
// supplies the record builder and the expected values; the PortCommands fixture installs the
// monitor in a temporary home, starts the spooler and sends the commands. Both tests walk the rows
// on one spooler and one registry, so a port added for an earlier row is still there for later
// ones.
const std::string kMonitorKey =
    "SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\Tarel Portwise 2.0";
using Bytes = std::vector<BYTE>;

using testing_support::setNarrow;
using testing_support::setWide;

// Copies the whole object, unused tails of the text fields included, so comparing two results is
// stricter than comparing field by field. The builders start from `{}`, which leaves the fields
// they skip at zero.
template <typename Record>
Bytes bytesOf(const Record& record) {
    const BYTE* at = reinterpret_cast<const BYTE*>(&record);
    return Bytes(at, at + sizeof record);
}

// With `enabled` false this must equal the settings a new LPR port gets by default: the round-trip
// test compares the record read after AddPort, byte for byte, with one built from mail(false).
MailSettings mail(bool enabled) {
    MailSettings m{};
    m.smtpPort = 25, m.popPort = 110, m.timeout = 60;
    if (!enabled) return m;
    m.enableMail = 1;
    setNarrow(m.sendTo, "ops@example.org");
    setNarrow(m.smtpServer, "127.0.0.1");
    m.smtpPort = 2525;
    m.timeout = 90;
    return m;
}

// A record with every field away from its default; `changed` moves them once more.
Bytes lprRecord(const std::string& name, bool changed) {
    LprConfigRecord r{};
    setWide(r.portName, name);
    setWide(r.serverName, name.substr(0, name.find('@')));
    setWide(r.queueName, name.substr(name.find('@') + 1));
    r.transferMode = changed ? kLprStreaming : kLprSpooled;
    r.banner = changed ? kLprNoBanner : kLprBanner;
    r.commandTimeout = r.dataTimeout = changed ? 40 : 20;  // stored as one value
    r.retryInterval = changed ? 9 : 7;
    r.retryCount = 3;
    r.mail = mail(changed);  // AddPort leaves the mail settings at their defaults
    r.lprRetryTimeout = 4;
    r.lprRetryCount = changed ? 2 : 1;
    r.retryInfinity = changed ? 1 : 0;
    return bytesOf(r);
}

Bytes rawRecord(const std::string& name, bool changed) {
    RawConfigRecord r{};
    setWide(r.portName, name);
    // The text and the number change together: "9101" goes with 9101, "FAX" with kRawFaxPort.
    setWide(r.portUI, changed ? "FAX" : "9101");
    r.portNr = changed ? kRawFaxPort : 9101;
    r.dataTimeout = changed ? 50 : 20;
    r.retryInterval = 6;
    r.retryCount = changed ? 8 : 2;
    // The reverse of the LPR record: mail starts enabled and the change turns it off, so
    // EnableMail is expected to go from 1 to 0.
    r.mail = mail(!changed);
    r.retryInfinity = changed ? 1 : 0;
    return bytesOf(r);
}

Bytes ippRecord(const std::string& name, bool changed) {
    IppConfigRecord r{};
    setWide(r.portName, name);
    setWide(r.userName, "alice");
    setNarrow(r.password, changed ? "n3w-s3cret" : "s3cret");
    setWide(r.proxyServer, "proxy.example");
    setWide(r.proxyUserName, "bob");
    setNarrow(r.proxyPassword, "pr0xy");
    r.proxy = changed ? 0 : 1;
    r.proxyPortNo = 3128;
    r.transferEncoding = changed ? kIppSpooled : kIppStreamed;
    r.validJobsWatch = 0;
    // The table expects this and ValidJobsWatch under the monitor's own key, not under the port's.
    r.jobsInterval = changed ? 20 : 30;
    r.mail = mail(true);
    r.secondMethod = 1;
    // The change empties a field that was filled, to show that SetConfigPort overwrites the stored
    // text instead of keeping the old one.
    setNarrow(r.secondPrinter, changed ? "" : "ipp://127.0.0.1:8632/ipp/print");
    return bytesOf(r);
}

// A stored value: below the port's key (or, with `root`, the monitor's), a number or a text.
struct Stored {
    const char* subKey;
    const char* name;
    DWORD number;
    // A non-null text makes expectStored compare text and ignore `number`; "" is a text too, so
    // numeric rows that set `root` have to pass nullptr here.
    const char* text = nullptr;
    bool root = false;
};

struct Protocol {
    const char* prefix;
    std::string port;
    // Builds the record for a port name; `changed` picks the second set of values, the one
    // `storedLater` describes.
    Bytes (*record)(const std::string& name, bool changed);
    std::vector<Stored> stored;        // after AddPort
    std::vector<Stored> storedLater;   // after SetConfigPort with the changed record
    std::vector<const char*> secrets;  // values that hold a password: never its clear text
    // Byte offset of a DWORD field in the record. The refusal test copies badValue over those four
    // bytes of a good record, so nothing else in it can be the cause of the refusal.
    size_t badOffset;                  // a number a record may not bring
    DWORD badValue;
    const char* badName;  // a name that is no port name of the protocol; null: none
};

const Protocol kProtocols[] = {
    {"LPR",
     "127.0.0.1@lp",
     lprRecord,
     {{"", "Protocol", 1},
      {"", "Server Name", 0, "127.0.0.1"},
      {"", "Printer Name", 0, "lp"},
      {"", "TransferMode", kLprSpooled},
      {"", "Banner", kLprBanner},
      {"Timeouts", "CommandTimeout", 20},
      {"Timeouts", "DataTimeout", 20},
      {"Timeouts", "RetryInterval", 7},
      {"Timeouts", "LprRetryCount", 1},
      {"Timeouts", "RetryInfinity", 0}},
     {{"", "TransferMode", kLprStreaming},
      {"Timeouts", "CommandTimeout", 40},
      {"Timeouts", "DataTimeout", 40},
      {"ErrorEnv", "EnableMail", 1},
      {"ErrorEnv", "SMTP Port", 2525},
      {"ErrorEnv", "Send To", 0, "ops@example.org"}},
     {},
     offsetof(LprConfigRecord, transferMode),
     2,
     "127.0.0.1-lp"},
    {"RAW",
     "127.0.0.1_RAW",
     rawRecord,
     {{"", "Protocol", 3},
      {"", "Server Name", 0, "127.0.0.1"},
      {"", "PortUI", 0, "9101"},
      {"", "PortNr", 9101},
      {"", "DataTimeout", 20},
      {"", "RetryInfinity", 0},
      {"ErrorEnv", "EnableMail", 1},
      {"ErrorEnv", "TimeOut", 90}},
     {{"", "PortUI", 0, "FAX"},
      {"", "PortNr", kRawFaxPort},
      {"", "RetryCount", 8},
      {"ErrorEnv", "EnableMail", 0}},
     {},
     offsetof(RawConfigRecord, portNr),
     0,
     nullptr},
    {"IPP",
     "ipp://127.0.0.1:8631/ipp/print",
     ippRecord,
     {{"", "Protocol", 2},
      {"", "Schema Name", 0, "ipp"},
      {"", "Server Name", 0, "127.0.0.1"},
      {"", "Directory Name", 0, "/ipp/print"},
      {"", "PortNr", 8631},
      {"", "IppUserName", 0, "alice"},
      {"", "Proxy", 1},
      {"", "ProxyPortNo", 3128},
      {"", "TransferEncording", kIppStreamed},
      {"", "SecondPrinter", 0, "ipp://127.0.0.1:8632/ipp/print"},
      {"", "ValidJobsWatch", 0, nullptr, true},
      {"", "JobsInterval", 30, nullptr, true}},
     {{"", "Proxy", 0},
      {"", "TransferEncording", kIppSpooled},
      {"", "SecondPrinter", 0, ""},
      {"", "JobsInterval", 20, nullptr, true}},
     {"IppPasswd", "ProxyPasswd"},
     offsetof(IppConfigRecord, proxy),
     2,
     "ipp://127.0.0.1/a b"},
};

std::string keyOf(const Protocol& p, const Stored& s) {
    if (s.root) return kMonitorKey;
    std::string key = kMonitorKey + "\\Ports\\" + p.port;
    return *s.subKey ? key + "\\" + s.subKey : key;
}

// A registry value of HKLM as its bytes; empty when it is not there.
std::string regBytes(const std::string& key, const char* name) {
    HKEY k;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return {};
    std::string value(4096, '\0');
    DWORD size = static_cast<DWORD>(value.size());
    LONG r =
        RegQueryValueExA(k, name, nullptr, nullptr, reinterpret_cast<BYTE*>(value.data()), &size);
    RegCloseKey(k);
    // On success `size` holds the stored length, which for a text normally counts its terminating
    // NUL. A value longer than the 4096-byte buffer makes the query fail and so comes back empty,
    // like one that is missing.
    value.resize(r == ERROR_SUCCESS ? size : 0);
    return value;
}

bool keyExists(const std::string& key) {
    HKEY k;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS)
        return false;
    RegCloseKey(k);
    return true;
}

void expectStored(const Protocol& p, const std::vector<Stored>& values) {
    for (const Stored& s : values) {
        SCOPED_TRACE(std::string(s.subKey) + "\\" + s.name);
        std::string bytes = regBytes(keyOf(p, s), s.name);
        if (s.text) {
            // Going through c_str() cuts the bytes at the first NUL, so the stored terminator does
            // not spoil the comparison.
            EXPECT_EQ(std::string(bytes.c_str()), s.text);
        } else {
            // Stays at 0xDEAD when the value is missing or not four bytes long, so a row that
            // expects 0 fails instead of passing by accident.
            DWORD value = 0xDEADu;
            if (bytes.size() == sizeof value) std::memcpy(&value, bytes.data(), sizeof value);
            EXPECT_EQ(value, s.number);
        }
    }
}

class PortCommands : public ::testing::Test {
protected:
    // The libraries are copied and the Driver value is written before spooler.start(), so the
    // spooler finds the monitor registered when it comes up. The handle is opened last, because it
    // needs the running spooler.
    void SetUp() override {
        std::string folder = home.path() + "/install";
        std::filesystem::create_directories(folder);
        for (const char* file :
             {"libportmux.so", "libportkit.so", "libwinui.so", "libhttpcli.so", "libippwire.so",
              "libmd5lib.so", "lprport.mon", "rawport.mon", "ippport.mon"})
            std::filesystem::copy_file(binFolder() + "/" + file, folder + "/" + file);
        HKEY key;
        RegCreateKeyExA(HKEY_LOCAL_MACHINE, kMonitorKey.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                        nullptr, &key, nullptr);
        std::string driver = folder + "/libportmux.so";
        RegSetValueExA(key, "Driver", 0, REG_SZ, reinterpret_cast<const BYTE*>(driver.c_str()),
                       static_cast<DWORD>(driver.size() + 1));
        RegCloseKey(key);
        ASSERT_TRUE(spooler.start());
        xcv = open(SERVER_ACCESS_ADMINISTER);
        ASSERT_NE(xcv, nullptr);
    }
    void TearDown() override {
        // TearDown also runs after a failed assertion in SetUp, when there may be no handle yet.
        // An open handle is closed while the spooler still runs.
        if (xcv) ClosePrinter(xcv);
        spooler.stop();
    }
    // The ",XcvMonitor" form of the name opens the port monitor itself instead of a printer. The
    // result is null if the open fails; an `access` of 0 asks for a handle without the right to
    // administer.
    static HANDLE open(ACCESS_MASK access) {
        HANDLE h = nullptr;
        PRINTER_DEFAULTSA defaults{nullptr, nullptr, access};
        OpenPrinterA(const_cast<LPSTR>(",XcvMonitor Tarel Portwise 2.0"), &h, &defaults);
        return h;
    }
    // Sends the command under its protocol's prefix, for example "LPR:AddPort". Two results are
    // kept apart: XcvDataW's return value, which must be true even for a refused command, and the
    // command's own status, which is returned for the caller to check.
    static DWORD call(HANDLE h, const Protocol& p, const char* command, Bytes input, void* out,
                      DWORD outSize, DWORD* needed = nullptr) {
        std::u16string name = winplat::utf8ToWide(std::string(p.prefix) + ":" + command);
        DWORD need = 0, status = 0;
        EXPECT_TRUE(XcvDataW(h, name.c_str(), input.empty() ? nullptr : input.data(),
                             static_cast<DWORD>(input.size()), static_cast<PBYTE>(out), outSize,
                             &need, &status));
        if (needed) *needed = need;
        return status;
    }
    DWORD add(const Protocol& p, Bytes record) {
        return call(xcv, p, "AddPort", std::move(record), nullptr, 0);
    }
    DWORD set(const Protocol& p, Bytes record, DWORD* done = nullptr) {
        // The marker shows whether the command wrote its DWORD result; `done` receives it even
        // when the command was refused.
        DWORD result = 0xDEADu;
        DWORD status = call(xcv, p, "SetConfigPort", std::move(record), &result, sizeof result);
        if (done) *done = result;
        return status;
    }
    DWORD get(const Protocol& p, const std::string& name, Bytes& out, DWORD size,
              DWORD* needed = nullptr) {
        std::u16string wide = winplat::utf8ToWide(name);
        const BYTE* at = reinterpret_cast<const BYTE*>(wide.c_str());
        out.assign(size, 0xEE);
        return call(xcv, p, "GetConfigPort", Bytes(at, at + (wide.size() + 1) * 2), out.data(),
                    size, needed);
    }
    std::string portKey(const Protocol& p) const { return kMonitorKey + "\\Ports\\" + p.port; }

    // Declared before `spooler` and therefore destroyed after it, so the folder the monitor was
    // installed in outlives the spooler.
    TempHome home;
    spool::Spooler spooler;
    HANDLE xcv = nullptr;
};

TEST_F(PortCommands, EachProtocolRoundTripsItsRecordAndStoresItsValues) {
    for (const Protocol& p : kProtocols) {
        SCOPED_TRACE(p.prefix);
        Bytes first = p.record(p.port, false), changed = p.record(p.port, true);
        const DWORD size = static_cast<DWORD>(first.size());

        ASSERT_EQ(add(p, first), ERROR_SUCCESS);
        expectStored(p, p.stored);
        for (const char* secret : p.secrets) {
            // Both clear texts are searched for in both values, so a password stored under the
            // other's name would show as well.
            std::string sealed = regBytes(portKey(p), secret);
            EXPECT_GT(sealed.size(), 16u) << secret;
            EXPECT_EQ(sealed.find("s3cret"), std::string::npos) << secret;
            EXPECT_EQ(sealed.find("pr0xy"), std::string::npos) << secret;
        }
        Bytes out;
        ASSERT_EQ(get(p, p.port, out, size), ERROR_SUCCESS);
        // The comparison covers the password fields too: what the registry holds sealed has to
        // come back from GetConfigPort as it was sent.
        EXPECT_EQ(out, first);

        // Too small a buffer says how much is needed; a larger one gets the record.
        DWORD needed = 0;
        EXPECT_EQ(get(p, p.port, out, size - 1, &needed),
                  static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
        EXPECT_EQ(needed, size);
        ASSERT_EQ(get(p, p.port, out, size + 8), ERROR_SUCCESS);
        // The buffer is eight bytes longer than the record, so only the leading `size` bytes are
        // compared.
        EXPECT_EQ(Bytes(out.begin(), out.begin() + size), first);

        // A second add of the name is refused and leaves the first port's values.
        EXPECT_EQ(add(p, changed), static_cast<DWORD>(ERROR_DUP_NAME));
        ASSERT_EQ(get(p, p.port, out, size), ERROR_SUCCESS);
        EXPECT_EQ(out, first);

        DWORD done = 0;
        ASSERT_EQ(set(p, changed, &done), ERROR_SUCCESS);
        EXPECT_EQ(done, 1u);
        ASSERT_EQ(get(p, p.port, out, size), ERROR_SUCCESS);
        EXPECT_EQ(out, changed);
        expectStored(p, p.storedLater);
    }
}

TEST_F(PortCommands, RefusalsChangeNothing) {
    for (const Protocol& p : kProtocols) {
        SCOPED_TRACE(p.prefix);
        Bytes record = p.record(p.port, false);
        const DWORD size = static_cast<DWORD>(record.size());
        // One byte short of the record's size, which is enough to have it refused.
        Bytes shortRecord(record.begin(), record.end() - 1);
        Bytes bad = record;
        std::memcpy(bad.data() + p.badOffset, &p.badValue, sizeof p.badValue);

        EXPECT_EQ(add(p, shortRecord), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        EXPECT_EQ(add(p, bad), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        EXPECT_EQ(add(p, p.record("", false)), static_cast<DWORD>(ERROR_INVALID_NAME));
        // Checked once after three refused adds: none of them may leave a key behind. The refusals
        // that follow rely on the port still being absent.
        EXPECT_FALSE(keyExists(portKey(p)));
        if (p.badName) {
            EXPECT_EQ(add(p, p.record(p.badName, false)), static_cast<DWORD>(ERROR_INVALID_NAME));
            EXPECT_FALSE(keyExists(kMonitorKey + "\\Ports\\" + p.badName));
        }
        // Changing a port that is not there makes none.
        EXPECT_EQ(set(p, record), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
        EXPECT_FALSE(keyExists(portKey(p)));
        // Changing a port needs the right to administer the monitor.
        HANDLE user = open(0);
        ASSERT_NE(user, nullptr);
        EXPECT_EQ(call(user, p, "AddPort", record, nullptr, 0),
                  static_cast<DWORD>(ERROR_ACCESS_DENIED));
        ClosePrinter(user);
        EXPECT_FALSE(keyExists(portKey(p)));

        // From here on the port exists, and the refusals below must leave its record as it was
        // added; the last comparison of the loop checks that.
        ASSERT_EQ(add(p, record), ERROR_SUCCESS);
        DWORD done = 0xDEADu, needed = 0;
        EXPECT_EQ(set(p, shortRecord, &done), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        EXPECT_EQ(set(p, bad, &done), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        // set() starts its result at 0xDEAD, so a 0 here was written by the refused command
        // itself. A change that succeeds reports 1.
        EXPECT_EQ(done, 0u);
        // Three bytes cannot hold the DWORD result, so the command asks for four.
        EXPECT_EQ(call(xcv, p, "SetConfigPort", record, &done, 3, &needed),
                  static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
        EXPECT_EQ(needed, 4u);
        Bytes out;
        EXPECT_EQ(get(p, "", out, size), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        ASSERT_EQ(get(p, p.port, out, size), ERROR_SUCCESS);
        EXPECT_EQ(out, record);
    }
    // A port of one protocol is not changed through another's command.
    const Protocol& lpr = kProtocols[0];
    const Protocol& raw = kProtocols[1];
    EXPECT_EQ(set(raw, raw.record(lpr.port, false)), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    // PortUI is a value the RAW protocol stores. Empty means that it is not there, so the refused
    // RAW command wrote nothing into the LPR port's key.
    EXPECT_EQ(regBytes(portKey(lpr), "PortUI"), "");
    // The monitor has a port whose key went: a new add of its name is refused by the monitor,
    // and what the add wrote goes again.
    for (const Protocol& p : kProtocols) {
        SCOPED_TRACE(p.prefix);
        // The tree form is needed because the key can have subkeys, such as Timeouts, and a plain
        // key delete refuses a key that has any.
        ASSERT_EQ(RegDeleteTreeA(HKEY_LOCAL_MACHINE, portKey(p).c_str()), ERROR_SUCCESS);
        EXPECT_EQ(add(p, p.record(p.port, false)), static_cast<DWORD>(ERROR_DUP_NAME));
        EXPECT_FALSE(keyExists(portKey(p)));
    }
}

}  // namespace
