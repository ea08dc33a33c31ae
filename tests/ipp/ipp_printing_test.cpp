// Printing over IPP to a real printer (ippeveprinter): streamed and spooled jobs arrive whole,
// the status monitor hears of them, and credentials, proxies and failures behave.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "ipp_fixture.h"
#include "ippeve_peer.h"
#include "needs.h"

namespace {

using namespace ipp_testing;

class IppPrinting : public ::testing::Test {
protected:
    void SetUp() override {
        if (!peer.error().empty()) SKIP_OUTSIDE_CI(peer.error());
        installMonitor(home);
        ASSERT_TRUE(spooler.start());
    }
    // What the prompt service answers the plug-in's questions with.
    static void answerPrompts(const char* answer) {
        HKEY key;
        RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Portwise\\Prompts", 0, nullptr, 0,
                        KEY_ALL_ACCESS, nullptr, &key, nullptr);
        RegSetValueExA(key, "Answer", 0, REG_SZ, reinterpret_cast<const BYTE*>(answer),
                       static_cast<DWORD>(std::strlen(answer) + 1));
        RegCloseKey(key);
    }
    void TearDown() override {
        if (printer) ClosePrinter(printer);
        spooler.stop();
    }
    // The port for `url` with `record`'s settings, and printer "office" on it.
    void addPrinter(IppConfigRecord record) {
        Xcv xcv;
        ASSERT_TRUE(xcv.open());
        ASSERT_EQ(xcv.add(record), ERROR_SUCCESS);
        std::string url = wideText(record.portName);
        PRINTER_INFO_2A info{};
        info.pPrinterName = const_cast<LPSTR>("office");
        info.pPortName = url.data();
        printer = AddPrinterA(nullptr, 2, reinterpret_cast<LPBYTE>(&info));
        ASSERT_NE(printer, nullptr);
    }
    DWORD submit(const std::string& data, const char* document, size_t piece = 65536) {
        DOC_INFO_1A doc{const_cast<LPSTR>(document), nullptr, const_cast<LPSTR>("RAW")};
        DWORD id = StartDocPrinterA(printer, 1, reinterpret_cast<LPBYTE>(&doc));
        for (size_t at = 0; at < data.size(); at += piece) {
            DWORD written = 0, n = static_cast<DWORD>(std::min(piece, data.size() - at));
            WritePrinter(printer, const_cast<char*>(data.data() + at), n, &written);
        }
        EndDocPrinter(printer);
        return id;
    }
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

    IppEvePeer peer;
    TempHome home;
    spool::Spooler spooler;
    HANDLE printer = nullptr;
};

TEST_F(IppPrinting, StreamedAndSpooledJobsArriveWhole) {
    const std::string document = postscriptDocument(50u << 20, 11);
    struct Case {
        DWORD transferEncoding;
        const char* name;
    };
    IppConfigRecord record = newRecord(peer.printerUri());
    record.validJobsWatch = 0;
    addPrinter(record);
    // The printer takes one job at a time: while it is busy with one, the next waits.
    answerPrompts("no");
    Xcv xcv;
    ASSERT_TRUE(xcv.open());
    for (Case c : {Case{1, "streamed"}, Case{0, "spooled"}}) {
        SCOPED_TRACE(c.name);
        record.transferEncoding = c.transferEncoding;
        ASSERT_EQ(xcv.set(record), ERROR_SUCCESS);
        DWORD id = submit(document, c.name);
        spool::JobEnd e = end(id);
        EXPECT_EQ(e.outcome, spool::JobOutcome::kSent) << e.reason;
        EXPECT_TRUE(peer.keptDocument(c.name, document.size()) == document);
    }
}

}  // namespace
