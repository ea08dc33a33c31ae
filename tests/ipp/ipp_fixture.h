// A spooler stand-in with the IPP plug-in, for the IPP port tests: the port's transceive
// commands, and a printer "office" on an IPP port.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "plugins/ipp/ipp_records.h"
#include "print_document.h"
#include "record_text.h"
#include "spooler/server.h"
#include "spooler/spooler.h"
#include "test_home.h"
#include "win/windows.h"

namespace ipp_testing {

using testing_support::binFolder;
using testing_support::TempHome;

const std::string kMonitorKey =
    "SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\Tarel Portwise 2.0";

// An install folder in `home` with the monitor and the IPP plug-in, named as the monitor's driver.
inline void installMonitor(const TempHome& home) {
    std::string folder = home.path() + "/install";
    std::filesystem::create_directories(folder);
    for (const char* file : {"libportmux.so", "libportkit.so", "libwinui.so", "libhttpcli.so",
                             "libippwire.so", "libmd5lib.so", "ippport.mon"})
        std::filesystem::copy_file(binFolder() + "/" + file, folder + "/" + file);
    HKEY key;
    RegCreateKeyExA(HKEY_LOCAL_MACHINE, kMonitorKey.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                    &key, nullptr);
    std::string driver = folder + "/libportmux.so";
    RegSetValueExA(key, "Driver", 0, REG_SZ, reinterpret_cast<const BYTE*>(driver.c_str()),
                   static_cast<DWORD>(driver.size() + 1));
    RegCloseKey(key);
}

using testing_support::setNarrow;
using testing_support::setWide;
using testing_support::wideText;

// A record with the defaults of a new port for `url`.
inline IppConfigRecord newRecord(const std::string& url) {
    IppConfigRecord r{};
    setWide(r.portName, url);
    r.proxyPortNo = kIppDefaultProxyPort;
    r.validJobsWatch = 1;
    r.jobsInterval = kIppDefaultJobsInterval;
    r.mail.smtpPort = 25, r.mail.popPort = 110, r.mail.timeout = 60;
    return r;
}

// The monitor's transceive handle and calls.
class Xcv {
public:
    bool open() {
        PRINTER_DEFAULTSA admin{nullptr, nullptr, SERVER_ACCESS_ADMINISTER};
        return OpenPrinterA(const_cast<LPSTR>(",XcvMonitor Tarel Portwise 2.0"), &h_, &admin);
    }
    ~Xcv() { close(); }
    void close() {
        if (h_) ClosePrinter(h_);
        h_ = nullptr;
    }
    DWORD call(const char16_t* command, const void* in, size_t inSize, void* out, DWORD outSize,
               DWORD* needed = nullptr) {
        std::vector<BYTE> input(static_cast<const BYTE*>(in),
                                static_cast<const BYTE*>(in) + inSize);
        DWORD need = 0, status = 0;
        if (!XcvDataW(h_, command, input.empty() ? nullptr : input.data(),
                      static_cast<DWORD>(input.size()), static_cast<PBYTE>(out), outSize, &need,
                      &status))
            return GetLastError();
        if (needed) *needed = need;
        return status;
    }
    DWORD add(const IppConfigRecord& r) { return call(u"IPP:AddPort", &r, sizeof r, nullptr, 0); }
    DWORD get(const std::string& url, IppConfigRecord& r, DWORD size = sizeof(IppConfigRecord),
              DWORD* needed = nullptr) {
        std::u16string name = winplat::utf8ToWide(url);
        return call(u"IPP:GetConfigPort", name.c_str(), (name.size() + 1) * 2, &r, size, needed);
    }
    DWORD set(const IppConfigRecord& r) {
        DWORD done = 0;
        DWORD status = call(u"IPP:SetConfigPort", &r, sizeof r, &done, sizeof done);
        return status == ERROR_SUCCESS && done != 1 ? ERROR_GEN_FAILURE : status;
    }

private:
    HANDLE h_ = nullptr;
};

// A registry value of HKLM as raw bytes; empty when it is not there.
inline std::string regBytes(const std::string& key, const char* name) {
    HKEY k;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return {};
    std::string value(4096, '\0');
    DWORD size = static_cast<DWORD>(value.size()), type = 0;
    LONG r = RegQueryValueExA(k, name, nullptr, &type, reinterpret_cast<BYTE*>(value.data()), &size);
    RegCloseKey(k);
    if (r != ERROR_SUCCESS) return {};
    value.resize(size);
    return value;
}

// A spooler stand-in with its client service, the IPP plug-in, the status monitor announced
// ("portwise watch" stands in for it), and helpers to add a printer and print on it.
class IppSpooler : public ::testing::Test {
protected:
    void SetUp() override {
        installMonitor(home);
        HKEY key;
        RegCreateKeyExA(HKEY_LOCAL_MACHINE, kMonitorKey.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                        nullptr, &key, nullptr);
        RegSetValueExA(key, "InstallFolder", 0, REG_SZ,
                       reinterpret_cast<const BYTE*>("/opt/portwise"), 14);
        RegSetValueExA(key, "Viewer", 0, REG_SZ, reinterpret_cast<const BYTE*>("jobwatch"), 9);
        RegCloseKey(key);
        start();
    }
    void start() {
        ASSERT_TRUE(spooler.start());
        ASSERT_TRUE(server.start());
    }
    void stop() {
        if (printer) ClosePrinter(printer);
        printer = nullptr;
        server.stop();
        spooler.stop();
    }
    void TearDown() override { stop(); }
    // What the prompt service answers the plug-in's questions with.
    static void answerPrompts(const char* answer) {
        HKEY key;
        RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Portwise\\Prompts", 0, nullptr, 0,
                        KEY_ALL_ACCESS, nullptr, &key, nullptr);
        RegSetValueExA(key, "Answer", 0, REG_SZ, reinterpret_cast<const BYTE*>(answer),
                       static_cast<DWORD>(std::strlen(answer) + 1));
        RegCloseKey(key);
    }
    // The port `record` describes, and printer `name` on it (kept in `printer`).
    void addPrinter(IppConfigRecord record, const char* name = "office") {
        Xcv xcv;
        ASSERT_TRUE(xcv.open());
        ASSERT_EQ(xcv.add(record), ERROR_SUCCESS);
        std::string url = wideText(record.portName);
        PRINTER_INFO_2A info{};
        info.pPrinterName = const_cast<LPSTR>(name);
        info.pPortName = url.data();
        printer = AddPrinterA(nullptr, 2, reinterpret_cast<LPBYTE>(&info));
        ASSERT_NE(printer, nullptr);
    }
    DWORD submit(const std::string& data, const char* document = "memo", size_t piece = 65536) {
        return testing_support::printDocument(printer, data, document, piece);
    }
    // How the job ended (kPending when it did not within two minutes).
    spool::JobEnd end(DWORD id) {
        spool::JobOutcome o = spool::JobOutcome::kPending;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (o == spool::JobOutcome::kPending && std::chrono::steady_clock::now() < deadline) {
            spool::service()->jobOutcome(id, o);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        spool::JobEnd e;
        spool::service()->jobEnd(id, e);
        return e;
    }

    TempHome home;
    spool::Spooler spooler;
    spool::SpoolerServer server{spooler};
    HANDLE printer = nullptr;
};

}  // namespace ipp_testing
