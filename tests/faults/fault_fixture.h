// A spooler with the suite's monitor, one LPR, RAW or IPP port aimed at a scripted peer, and a
// printer on it, for the tests of jobs against printers that fail.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fault_peer.h"
#include "print_document.h"
#include "record_text.h"
#include "plugins/ipp/ipp_records.h"
#include "plugins/lpr/lpr_records.h"
#include "plugins/raw/raw_records.h"
#include "spooler/server.h"
#include "spooler/spooler.h"
#include "test_home.h"
#include "win/windows.h"

namespace fault_testing {

using testing_support::setWide;

using testing_support::binFolder;
using testing_support::FaultPeer;
using testing_support::PeerConnection;
using testing_support::TempHome;

enum class Protocol { kLprStreamed, kLprSpooled, kRaw, kIppStreamed, kIppSpooled };

inline const char* protocolName(Protocol p) {
    switch (p) {
        case Protocol::kLprStreamed:
            return "LprStreamed";
        case Protocol::kLprSpooled:
            return "LprSpooled";
        case Protocol::kRaw:
            return "Raw";
        case Protocol::kIppStreamed:
            return "IppStreamed";
        case Protocol::kIppSpooled:
            return "IppSpooled";
    }
    return "";
}

inline bool isIpp(Protocol p) {
    return p == Protocol::kIppStreamed || p == Protocol::kIppSpooled;
}

// The retry settings of the port under test: quick, and asking (nobody answers, so the default
// button, which stops the job, is taken).
struct PortSettings {
    DWORD retryCount = 1, retryInterval = 1, timeout = 1, retryInfinity = 0;
    DWORD lprRetryTimeout = 1, lprRetryCount = 1;
    // IPP, monitor-wide: seconds a request may wait without progress, and one answer in all.
    DWORD ippSendTimeout = 3, ippAnswerTimeout = 6;
    // The port's error-mail settings; none: mail off.
    const MailSettings* mail = nullptr;
};

// A document whose every byte depends on its place.
inline std::string document(size_t size) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
    return data;
}

class FaultFixture {
public:
    const std::string kMonitorKey =
        "SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\Tarel Portwise 2.0";

    // A DWORD value of the monitor's key, which every IPP port reads.
    void setMonitorValue(const char* name, DWORD value) {
        HKEY key;
        RegCreateKeyExA(HKEY_LOCAL_MACHINE, kMonitorKey.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                        nullptr, &key, nullptr);
        RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                       sizeof value);
        RegCloseKey(key);
    }

    // Installs the monitor (every plug-in of the build folder) and starts the spooler; the LPD
    // server's port goes into LPRPORTM.INI.
    void startSpooler(unsigned short lpdPort) {
        HKEY key;
        RegCreateKeyExA(HKEY_LOCAL_MACHINE, kMonitorKey.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                        nullptr, &key, nullptr);
        std::string driver = binFolder() + "/libportmux.so";
        RegSetValueExA(key, "Driver", 0, REG_SZ, reinterpret_cast<const BYTE*>(driver.c_str()),
                       static_cast<DWORD>(driver.size() + 1));
        RegCloseKey(key);
        std::filesystem::create_directories(home.path() + "/system");
        testing_support::writeFile(home.path() + "/system/LPRPORTM.INI",
                                   "[LprSystem]\nLpdPort=" + std::to_string(lpdPort) + "\n");
        ASSERT_TRUE(spooler.start());
        ASSERT_TRUE(server.start());
        // Questions get the default answer, and are remembered by their buttons.
        previous =
            winplat::setPromptHandler([this](const std::string&, const std::string&, UINT type) {
                std::lock_guard guard(lock);
                asked.push_back(type & MB_TYPEMASK);
                return (type & MB_TYPEMASK) == MB_YESNO ? IDYES : IDOK;
            });
    }

    static void setMail(MailSettings& mail, const PortSettings& s) {
        if (s.mail) {
            mail = *s.mail;
            return;
        }
        mail.smtpPort = 25, mail.popPort = 110, mail.timeout = 60;
    }

    // Adds a port of `protocol` for `host` (RAW and IPP: on `rawPort`) and the printer "faulty" on
    // it. An IPP port's printer is "ipp://host:port/ipp/print", its jobs not watched.
    void addPrinter(Protocol protocol, const std::string& host, unsigned short rawPort,
                    const PortSettings& s) {
        HANDLE xcv = nullptr;
        PRINTER_DEFAULTSA admin{nullptr, nullptr, SERVER_ACCESS_ADMINISTER};
        ASSERT_TRUE(
            OpenPrinterA(const_cast<LPSTR>(",XcvMonitor Tarel Portwise 2.0"), &xcv, &admin));
        DWORD needed = 0, status = 0;
        if (protocol == Protocol::kRaw) {
            portName = host + "_RAW";
            RawConfigRecord r{};
            setWide(r.portName, portName);
            setWide(r.portUI, std::to_string(rawPort));
            r.portNr = rawPort;
            r.dataTimeout = s.timeout;
            r.retryInterval = s.retryInterval;
            r.retryCount = s.retryCount;
            r.retryInfinity = s.retryInfinity;
            setMail(r.mail, s);
            ASSERT_TRUE(XcvDataW(xcv, u"RAW:AddPort", reinterpret_cast<PBYTE>(&r), sizeof r,
                                 nullptr, 0, &needed, &status));
        } else if (isIpp(protocol)) {
            portName = "ipp://" + host + ":" + std::to_string(rawPort) + "/ipp/print";
            setMonitorValue("SendTimeout", s.ippSendTimeout);
            setMonitorValue("AnswerTimeout", s.ippAnswerTimeout);
            IppConfigRecord r{};
            setWide(r.portName, portName);
            r.proxyPortNo = kIppDefaultProxyPort;
            r.transferEncoding = protocol == Protocol::kIppStreamed ? 1 : 0;
            r.validJobsWatch = 0;
            r.jobsInterval = kIppDefaultJobsInterval;
            setMail(r.mail, s);
            ASSERT_TRUE(XcvDataW(xcv, u"IPP:AddPort", reinterpret_cast<PBYTE>(&r), sizeof r,
                                 nullptr, 0, &needed, &status));
        } else {
            portName = host + "@lp";
            LprConfigRecord r{};
            setWide(r.portName, portName);
            setWide(r.serverName, host);
            setWide(r.queueName, "lp");
            r.transferMode = protocol == Protocol::kLprSpooled ? 1 : 0;
            r.commandTimeout = r.dataTimeout = s.timeout;
            r.retryInterval = s.retryInterval;
            r.retryCount = s.retryCount;
            r.lprRetryTimeout = s.lprRetryTimeout;
            r.lprRetryCount = s.lprRetryCount;
            r.retryInfinity = s.retryInfinity;
            setMail(r.mail, s);
            ASSERT_TRUE(XcvDataW(xcv, u"LPR:AddPort", reinterpret_cast<PBYTE>(&r), sizeof r,
                                 nullptr, 0, &needed, &status));
            // AddPort leaves the mail settings out: they are set afterwards.
            if (s.mail && status == ERROR_SUCCESS) {
                DWORD done = 0;
                ASSERT_TRUE(XcvDataW(xcv, u"LPR:SetConfigPort", reinterpret_cast<PBYTE>(&r),
                                     sizeof r, reinterpret_cast<PBYTE>(&done), sizeof done, &needed,
                                     &status));
            }
        }
        ASSERT_EQ(status, ERROR_SUCCESS);
        ClosePrinter(xcv);
        PRINTER_INFO_2A info{};
        info.pPrinterName = const_cast<LPSTR>("faulty");
        info.pPortName = portName.data();
        printer = AddPrinterA(nullptr, 2, reinterpret_cast<LPBYTE>(&info));
        ASSERT_NE(printer, nullptr);
    }

    DWORD submit(const std::string& data, size_t piece = 65536) {
        return testing_support::printDocument(printer, data, "matrix.bin", piece);
    }

    // How the job ended, waiting at most `limit`.
    spool::JobEnd ending(DWORD id, std::chrono::seconds limit) {
        spool::JobEnd end;
        auto deadline = std::chrono::steady_clock::now() + limit;
        do {
            spool::service()->jobEnd(id, end);
            if (end.outcome != spool::JobOutcome::kPending) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } while (std::chrono::steady_clock::now() < deadline);
        return end;
    }

    std::vector<UINT> questions() {
        std::lock_guard guard(lock);
        return asked;
    }

    void stop() {
        if (printer) ClosePrinter(printer);
        printer = nullptr;
        server.stop();
        spooler.stop();
        winplat::setPromptHandler(previous);
    }

    TempHome home;
    spool::Spooler spooler;
    spool::SpoolerServer server{spooler};
    HANDLE printer = nullptr;
    std::string portName;
    std::mutex lock;
    std::vector<UINT> asked;
    winplat::PromptHandler previous;
};

}  // namespace fault_testing
