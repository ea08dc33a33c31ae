// IPP jobs against a scripted printer, for what a real printer will not do on demand: refusals
// by IPP status or HTTP, busy answers, resets in the middle of the document, and a job deleted
// after the printer took it. Each job ends sent exactly once or failed with a reason.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "http_peer.h"
#include "ipp_fixture.h"
#include "ippeve_peer.h"
#include "needs.h"
#include "spooler/server.h"

namespace {

using namespace ipp_testing;

constexpr uint16_t kPrintJob = 0x0002, kCancelJob = 0x0008, kGetJobAttributes = 0x0009,
                   kGetPrinterAttributes = 0x000B;

void put16(std::string& out, unsigned v) {
    out += static_cast<char>((v >> 8) & 0xFF);
    out += static_cast<char>(v & 0xFF);
}
void put32(std::string& out, uint32_t v) {
    put16(out, v >> 16);
    put16(out, v & 0xFFFF);
}
void attribute(std::string& out, int tag, const std::string& name, const std::string& value) {
    out += static_cast<char>(tag);
    put16(out, static_cast<unsigned>(name.size()));
    out += name;
    put16(out, static_cast<unsigned>(value.size()));
    out += value;
}
std::string integer(uint32_t v) {
    std::string out;
    put32(out, v);
    return out;
}

// One request as the printer read it.
struct Request {
    uint16_t operation = 0;
    uint32_t id = 0;
    std::string body;
};

Request parse(const std::string& body) {
    Request r;
    r.body = body;
    if (body.size() >= 8) {
        r.operation = static_cast<uint16_t>((static_cast<uint8_t>(body[2]) << 8) |
                                            static_cast<uint8_t>(body[3]));
        for (int i = 4; i < 8; ++i) r.id = (r.id << 8) | static_cast<uint8_t>(body[i]);
    }
    return r;
}

// An IPP answer: the status, and the groups a printer sends for the operation.
std::string ippAnswer(const Request& r, uint16_t status, const std::string& jobUri = "",
                      uint32_t jobState = 3, const std::string& reason = "") {
    std::string out;
    put16(out, 0x0101);
    put16(out, status);
    put32(out, r.id);
    out += '\x01';
    attribute(out, 0x47, "attributes-charset", "utf-8");
    attribute(out, 0x48, "attributes-natural-language", "en-us");
    if (status <= 2 && r.operation == kGetPrinterAttributes) {
        out += '\x04';
        attribute(out, 0x23, "printer-state", integer(3));
        attribute(out, 0x22, "printer-is-accepting-jobs", std::string(1, '\x01'));
    }
    if (status <= 2 && r.operation == kPrintJob) {
        out += '\x02';
        attribute(out, 0x45, "job-uri", jobUri);
        attribute(out, 0x21, "job-id", integer(7));
        attribute(out, 0x23, "job-state", integer(jobState));
    }
    if (status <= 2 && r.operation == kGetJobAttributes) {
        out += '\x02';
        attribute(out, 0x23, "job-state", integer(jobState));
        if (!reason.empty()) attribute(out, 0x44, "job-state-reasons", reason);
    }
    out += '\x03';
    return out;
}

std::string httpAnswer(const std::string& ipp) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/ipp\r\nContent-Length: " +
           std::to_string(ipp.size()) + "\r\nConnection: close\r\n\r\n" + ipp;
}

// A printer whose answer to each Print-Job the test scripts; it answers Get-Printer-Attributes
// as an idle printer that takes jobs, and records every operation.
class ScriptedPrinter {
public:
    // What the printer does with the n-th Print-Job (0, 1, ...); the connection is left to it.
    using PrintJob = std::function<void(PeerConnection&, const std::string& head, int n)>;
    // The HTTP answer to any other operation (an idle printer's, by default).
    using Other = std::function<std::string(const Request&)>;
    // `switchedOn` false: the printer refuses connections until switchOn().
    explicit ScriptedPrinter(PrintJob printJob, Other other = nullptr, bool switchedOn = true)
        : printJob_(std::move(printJob)),
          other_(std::move(other)),
          server_([this](PeerConnection& c, int) { serve(c); }, switchedOn) {}
    void switchOn() { server_.switchOn(); }
    std::string uri() const {
        return "ipp://127.0.0.1:" + std::to_string(server_.port()) + "/ipp/print";
    }
    std::vector<uint16_t> operations() {
        std::lock_guard guard(lock_);
        return operations_;
    }
    std::vector<std::string> bodies() {
        std::lock_guard guard(lock_);
        return bodies_;
    }

private:
    void serve(PeerConnection& c) {
        std::string head = c.readHead();
        if (head.empty()) return;
        bool isPrintJob = false;
        int n = 0;
        if (head.find("Transfer-Encoding: chunked") == std::string::npos &&
            head.find("Content-Length: ") == std::string::npos)
            return;
        // The operation code sits in the body's first bytes: peek them without reading it all.
        c.readUntilReceived(head.size() + 8);
        std::string raw = c.received().substr(head.size());
        if (head.find("chunked") != std::string::npos) {
            size_t line = raw.find("\r\n");
            raw = line == std::string::npos ? std::string() : raw.substr(line + 2);
        }
        uint16_t operation = parse(raw).operation;
        {
            std::lock_guard guard(lock_);
            operations_.push_back(operation);
            isPrintJob = operation == kPrintJob;
            if (isPrintJob) n = printJobs_++;
        }
        if (isPrintJob) {
            printJob_(c, head, n);
            return;
        }
        std::string body = c.readBody(head);
        {
            std::lock_guard guard(lock_);
            bodies_.push_back(body);
        }
        c.send(other_ ? other_(parse(body)) : httpAnswer(ippAnswer(parse(body), 0)));
    }

    PrintJob printJob_;
    Other other_;
    std::mutex lock_;
    std::vector<uint16_t> operations_;
    std::vector<std::string> bodies_;
    int printJobs_ = 0;
    ScriptedHttpServer server_;
};

class IppFaults : public IppSpooler {
protected:
    // The monitor's answer to the questions that offer to give up on a busy or unreachable
    // printer when nobody is there: keep trying (1, the default) or give up (0).
    static void unattendedRetry(DWORD value) {
        HKEY key;
        RegCreateKeyExA(HKEY_LOCAL_MACHINE, kMonitorKey.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                        nullptr, &key, nullptr);
        RegSetValueExA(key, "UnattendedRetry", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                       sizeof value);
        RegCloseKey(key);
    }
    // The job's status text while it is queued ("" once it left).
    std::string statusText(DWORD id) {
        BYTE buffer[4096];
        DWORD needed = 0;
        if (!GetJobA(printer, id, 1, buffer, sizeof buffer, &needed)) return {};
        auto* info = reinterpret_cast<JOB_INFO_1A*>(buffer);
        return info->pStatus ? info->pStatus : "";
    }
    // Waits `span` while the job stays queued, collecting each status text it shows.
    std::vector<std::string> textsDuring(DWORD id, std::chrono::seconds span) {
        std::vector<std::string> texts;
        auto until = std::chrono::steady_clock::now() + span;
        while (std::chrono::steady_clock::now() < until) {
            std::string text = statusText(id);
            if (!text.empty() && (texts.empty() || texts.back() != text)) texts.push_back(text);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return texts;
    }
};

// How long a printer is away in the tests that wait for one: far longer than the three rounds
// after which the printer check asks whether to give up.
constexpr auto kAwhile = std::chrono::seconds(60);

bool anyHas(const std::vector<std::string>& texts, const std::string& part) {
    for (auto& t : texts)
        if (t.find(part) != std::string::npos) return true;
    return false;
}

std::string joined(const std::vector<std::string>& texts) {
    std::string all;
    for (auto& t : texts) all += t + "\n";
    return all;
}

// A printer switched off for a while: nobody in the spooler answers the question whether to
// give up, so the port's rule does: it keeps trying, says when the next try comes, and the job
// goes whole once the printer is back.
TEST_F(IppFaults, APrinterSwitchedOffForAWhileGetsTheJobOnceItIsBack) {
    std::atomic<int> printJobs{0};
    std::string document(100000, 'o'), received;
    std::mutex lock;
    ScriptedPrinter scripted(
        [&](PeerConnection& conn, const std::string& head, int) {
            Request r = parse(conn.readBody(head));
            ++printJobs;
            {
                std::lock_guard guard(lock);
                received = r.body;
            }
            conn.send(httpAnswer(ippAnswer(r, 0, "ipp://127.0.0.1/ipp/print/7")));
        },
        nullptr, false);
    IppConfigRecord record = newRecord(scripted.uri());
    record.validJobsWatch = 0;
    addPrinter(record);
    DWORD id = submit(document);
    std::vector<std::string> texts = textsDuring(id, kAwhile);
    EXPECT_TRUE(anyHas(texts, "does not answer")) << joined(texts);
    EXPECT_TRUE(anyHas(texts, "Next try at")) << joined(texts);
    scripted.switchOn();
    spool::JobEnd e = end(id);
    EXPECT_EQ(e.outcome, spool::JobOutcome::kSent) << e.reason;
    EXPECT_EQ(printJobs.load(), 1);
    std::lock_guard guard(lock);
    ASSERT_GE(received.size(), document.size());
    EXPECT_TRUE(received.compare(received.size() - document.size(), document.size(), document) ==
                0);
}

// A printer busy with another job answers Print-Job with server-error-busy for a while: the job
// is sent again from its first byte each round, the status text says the printer is busy, and
// the job goes once it is free.
TEST_F(IppFaults, ABusyPrinterGetsTheJobOnceItIsFree) {
    auto freeAt = std::chrono::steady_clock::now() + kAwhile;
    std::atomic<int> busyAnswers{0};
    ScriptedPrinter scripted([&](PeerConnection& conn, const std::string& head, int) {
        Request r = parse(conn.readBody(head));
        bool busy = std::chrono::steady_clock::now() < freeAt;
        if (busy) ++busyAnswers;
        conn.send(httpAnswer(ippAnswer(r, busy ? 0x0507 : 0, "ipp://127.0.0.1/ipp/print/7")));
    });
    IppConfigRecord record = newRecord(scripted.uri());
    record.validJobsWatch = 0;
    record.transferEncoding = 1;
    addPrinter(record);
    DWORD id = submit(std::string(100000, 'b'));
    std::vector<std::string> texts = textsDuring(id, kAwhile / 2);
    EXPECT_TRUE(anyHas(texts, "The printer is busy")) << joined(texts);
    EXPECT_FALSE(anyHas(texts, "does not answer")) << joined(texts);
    spool::JobEnd e = end(id);
    EXPECT_EQ(e.outcome, spool::JobOutcome::kSent) << e.reason;
    EXPECT_GT(busyAnswers.load(), 3);
}

// A job the printer still holds after the spooler's job ended ("portwise jobs" lists it as at the
// printer) is cancelled there with "portwise job cancel", by its number or by its URI.
TEST_F(IppFaults, AJobHeldAtThePrinterIsCancelledThere) {
    std::string base;  // the scripted printer's URI, once it listens
    ScriptedPrinter scripted(
        [&](PeerConnection& conn, const std::string& head, int n) {
            Request r = parse(conn.readBody(head));
            conn.send(httpAnswer(ippAnswer(r, 0, base + "/" + std::to_string(7 + n))));
        },
        [&](const Request& r) {  // every job stays pending until it is cancelled
            return httpAnswer(ippAnswer(r, 0, "", 3));
        });
    base = scripted.uri();
    IppConfigRecord record = newRecord(base);
    record.jobsInterval = 1;
    addPrinter(record);
    DWORD first = submit(std::string(10000, 'h'));
    ASSERT_EQ(end(first).outcome, spool::JobOutcome::kSent);
    DWORD second = submit(std::string(10000, 'i'));
    ASSERT_EQ(end(second).outcome, spool::JobOutcome::kSent);
    testing_support::RunResult listed = testing_support::runProgram("portwise", {"jobs"});
    EXPECT_NE(listed.out.find(std::to_string(first) + "\t" + base + "\tat the printer\t" + base +
                              "/7\tpending"),
              std::string::npos)
        << listed.out;

    testing_support::RunResult unknown =
        testing_support::runProgram("portwise", {"job", "cancel", "office", "4242"});
    EXPECT_EQ(unknown.exitCode, 1);
    for (const std::string& which : {std::to_string(first), base + "/8"}) {
        testing_support::RunResult cancelled =
            testing_support::runProgram("portwise", {"job", "cancel", "office", which});
        EXPECT_EQ(cancelled.exitCode, 0) << cancelled.err;
        EXPECT_NE(cancelled.out.find("cancelled job " + which + " at the printer"),
                  std::string::npos)
            << cancelled.out;
    }
    std::vector<std::string> cancels;
    for (const std::string& body : scripted.bodies())
        if (parse(body).operation == kCancelJob) cancels.push_back(body);
    ASSERT_EQ(cancels.size(), 2u);
    EXPECT_NE(cancels[0].find(base + "/7"), std::string::npos);
    EXPECT_NE(cancels[1].find(base + "/8"), std::string::npos);
    // Neither is held there any more, and a second cancel says so.
    listed = testing_support::runProgram("portwise", {"jobs"});
    EXPECT_EQ(listed.out.find("at the printer"), std::string::npos) << listed.out;
    EXPECT_EQ(testing_support::runProgram("portwise", {"job", "cancel", "office", base + "/7"})
                  .exitCode,
              1);
}

// A spooled job's progress reaches the status monitor in steps of at most 1% of the document.
TEST_F(IppFaults, ASpooledJobsProgressComesInStepsOfAtMostOnePercent) {
    ScriptedPrinter scripted([&](PeerConnection& conn, const std::string& head, int) {
        Request r = parse(conn.readBody(head));
        conn.send(httpAnswer(ippAnswer(r, 0, "ipp://127.0.0.1/ipp/print/7")));
    });
    IppConfigRecord record = newRecord(scripted.uri());
    record.validJobsWatch = 0;
    record.transferEncoding = 0;
    addPrinter(record);
    testing_support::Child watch("portwise", {"watch"});
    ASSERT_EQ(watch.readLine(), "watching");
    const size_t size = 10u << 20;
    EXPECT_EQ(end(submit(std::string(size, 'p'))).outcome, spool::JobOutcome::kSent);
    std::vector<uint64_t> steps;
    for (std::string line = watch.readLine(); !line.empty(); line = watch.readLine()) {
        if (line.rfind("2052 ", 0) == 0)
            steps.push_back(std::stoull(line.substr(line.find(": ") + 2)));
        if (line.rfind("2053 ", 0) == 0) break;
    }
    ASSERT_GE(steps.size(), 100u);
    uint64_t all = 0;
    for (uint64_t step : steps) {
        EXPECT_LE(step, size / 100 + 1);
        all += step;
    }
    EXPECT_EQ(all, size);
}

// Busy answers of the printer check and of Print-Job are counted apart, and an accepting answer
// starts the check's count again: two checks that find the printer not taking jobs and one busy
// Print-Job never make the question come (here answered "give up", as UnattendedRetry 0 does).
TEST_F(IppFaults, BusyAnswersOfTheCheckAndOfPrintJobAreCountedApart) {
    unattendedRetry(0);
    std::atomic<int> checks{0};
    ScriptedPrinter scripted(
        [&](PeerConnection& conn, const std::string& head, int n) {
            Request r = parse(conn.readBody(head));
            conn.send(httpAnswer(ippAnswer(r, n == 0 ? 0x0507 : 0, "ipp://127.0.0.1/ipp/print/7")));
        },
        [&](const Request& r) {
            if (r.operation != kGetPrinterAttributes || checks++ >= 2)
                return httpAnswer(ippAnswer(r, 0));
            std::string answer = ippAnswer(r, 0);
            // printer-is-accepting-jobs false: the boolean's one byte of value is the last but one
            // byte before the end tag.
            answer[answer.size() - 2] = '\0';
            return httpAnswer(answer);
        });
    IppConfigRecord record = newRecord(scripted.uri());
    record.validJobsWatch = 0;
    record.transferEncoding = 1;
    addPrinter(record);
    spool::JobEnd e = end(submit(std::string(50000, 'c')));
    EXPECT_EQ(e.outcome, spool::JobOutcome::kSent) << e.reason;
    EXPECT_GE(checks.load(), 3);
}

// The printer's answers after the whole document, and what the job comes to.
TEST_F(IppFaults, RefusalsAndBrokenConnectionsFailTheJobWithTheReason) {
    enum class Does {
        kAnswers,
        kHttpError,
        kResetsAtTheHead,
        kResetsInTheBody,
        kResetsAfterTheBody,
        kClosesInTheBody,
        kClosesInTheAnswer,
        kGarbage
    };
    struct Case {
        const char* name;
        Does does;
        uint16_t status;  // kAnswers
        int http;         // kHttpError
        const char* says;
    };
    const Case cases[] = {
        {"not found", Does::kAnswers, 0x0406, 0, "client-error-not-found"},
        {"not authenticated", Does::kAnswers, 0x0402, 0, "client-error-not-authenticated"},
        {"bad request", Does::kAnswers, 0x0400, 0, "client-error-bad-request"},
        {"http 404", Does::kHttpError, 0, 404, "404"},
        {"http 500", Does::kHttpError, 0, 500, "500"},
        {"reset at the head", Does::kResetsAtTheHead, 0, 0, "reset"},
        {"reset in the body", Does::kResetsInTheBody, 0, 0, "reset"},
        {"reset after the body", Does::kResetsAfterTheBody, 0, 0, "reset"},
        // Closed with the document unread: the printer's side answers what follows with a reset.
        {"closed in the body", Does::kClosesInTheBody, 0, 0, "reset"},
        {"closed in the answer", Does::kClosesInTheAnswer, 0, 0, "could not be read"},
        {"garbage", Does::kGarbage, 0, 0, "could not be read"},
    };
    const std::string document(3u << 20, 'd');
    for (DWORD transferEncoding : {1u, 0u}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (transferEncoding ? " streamed" : " spooled"));
            ScriptedPrinter scripted([&](PeerConnection& conn, const std::string& head, int) {
                if (c.does == Does::kResetsAtTheHead) {
                    conn.reset();
                    return;
                }
                if (c.does == Does::kResetsAfterTheBody) {
                    conn.readBody(head);
                    conn.reset();
                    return;
                }
                if (c.does == Does::kResetsInTheBody) {
                    conn.readUntilReceived(head.size() + (1u << 20));
                    conn.reset();
                    return;
                }
                if (c.does == Does::kClosesInTheBody) {
                    conn.readUntilReceived(head.size() + (1u << 20));
                    conn.close();
                    return;
                }
                Request r = parse(conn.readBody(head));
                if (c.does == Does::kClosesInTheAnswer) {
                    std::string answer = httpAnswer(ippAnswer(r, 0, "ipp://127.0.0.1/j/1"));
                    conn.send(answer.substr(0, answer.size() - 20));
                    conn.close();
                    return;
                }
                if (c.does == Does::kHttpError)
                    conn.send(sizedResponse(c.http, "no"));
                else if (c.does == Does::kGarbage)
                    conn.send(httpAnswer("\x01\x01\x00"));
                else
                    conn.send(httpAnswer(ippAnswer(r, c.status)));
            });
            IppConfigRecord record = newRecord(scripted.uri());
            record.transferEncoding = transferEncoding;
            record.validJobsWatch = 0;
            addPrinter(record);
            spool::JobEnd e = end(submit(document));
            EXPECT_EQ(e.outcome, spool::JobOutcome::kFailed);
            EXPECT_NE(e.reason.find(c.says), std::string::npos) << e.reason;
            EXPECT_NE(e.reason.find(scripted.uri()), std::string::npos) << e.reason;
            std::vector<uint16_t> ops = scripted.operations();
            // Never sent again once the printer had the document: a connection reset at the
            // head (no byte of the document taken) is the HTTP client's one reconnect.
            auto printJobs = std::count(ops.begin(), ops.end(), kPrintJob);
            if (c.does == Does::kResetsAtTheHead) {
                EXPECT_LE(printJobs, 2);
            } else {
                EXPECT_EQ(printJobs, 1);
            }
            ASSERT_TRUE(DeletePrinter(printer));
            ClosePrinter(printer);
            printer = nullptr;
            Xcv xcv;
            ASSERT_TRUE(xcv.open());
            std::u16string name = winplat::utf8ToWide(scripted.uri());
            xcv.call(u"DeletePort", name.c_str(), (name.size() + 1) * 2, nullptr, 0);
        }
    }
}

// A printer that asks for credentials only after it has read the whole document: the request is
// sent again with them, and the second copy is the document whole (a streamed job's blocks come
// from the spooler's spool file both times).
TEST_F(IppFaults, AChallengeAfterTheWholeDocumentIsAnsweredWithTheDocumentSentAgainWhole) {
    std::string document(3u << 20, '\0');
    for (size_t i = 0; i < document.size(); ++i) document[i] = static_cast<char>(i * 7 / 5);
    for (DWORD transferEncoding : {1u, 0u}) {
        SCOPED_TRACE(transferEncoding ? "streamed" : "spooled");
        std::mutex lock;
        std::vector<std::string> heads, bodies;
        ScriptedPrinter scripted([&](PeerConnection& conn, const std::string& head, int n) {
            std::string body = conn.readBody(head);
            {
                std::lock_guard guard(lock);
                heads.push_back(head);
                bodies.push_back(body);
            }
            if (n == 0) {
                conn.send(
                    sizedResponse(401, "who?", "WWW-Authenticate: Basic realm=\"office\"\r\n"));
                return;
            }
            conn.send(httpAnswer(ippAnswer(parse(body), 0, "ipp://127.0.0.1/j/7")));
        });
        IppConfigRecord record = newRecord(scripted.uri());
        record.transferEncoding = transferEncoding;
        record.validJobsWatch = 0;
        setWide(record.userName, "user");
        setNarrow(record.password, "pass");
        addPrinter(record);
        spool::JobEnd e = end(submit(document));
        EXPECT_EQ(e.outcome, spool::JobOutcome::kSent) << e.reason;
        std::lock_guard guard(lock);
        ASSERT_EQ(bodies.size(), 2u);
        EXPECT_EQ(heads[0].find("Authorization:"), std::string::npos);
        EXPECT_NE(heads[1].find("Authorization: Basic dXNlcjpwYXNz\r\n"), std::string::npos);
        EXPECT_EQ(bodies[0].size(), bodies[1].size());
        EXPECT_TRUE(bodies[0] == bodies[1]);
        ASSERT_GT(bodies[1].size(), document.size());
        EXPECT_TRUE(
            bodies[1].compare(bodies[1].size() - document.size(), document.size(), document) == 0);
        ASSERT_TRUE(DeletePrinter(printer));
        ClosePrinter(printer);
        printer = nullptr;
    }
}

// Nobody listens at the printer's address, and the monitor gives up on such printers when nobody
// is there to answer (UnattendedRetry 0): the job fails with the reason, having sent nothing.
TEST_F(IppFaults, APrinterThatRefusesConnectionsFailsTheJobWhenTheMonitorGivesUp) {
    unattendedRetry(0);
    unsigned short deadPort = 0;
    ::close(loopbackListener(deadPort));
    IppConfigRecord record =
        newRecord("ipp://127.0.0.1:" + std::to_string(deadPort) + "/ipp/print");
    record.validJobsWatch = 0;
    addPrinter(record);
    spool::JobEnd e = end(submit(std::string(5000, 'r')));
    EXPECT_EQ(e.outcome, spool::JobOutcome::kFailed);
    EXPECT_NE(e.reason.find("could not be reached"), std::string::npos) << e.reason;
    EXPECT_NE(e.reason.find(std::to_string(deadPort)), std::string::npos) << e.reason;
}

TEST_F(IppFaults, ABusyPrinterIsTriedAgainAndTheUserAskedAfterTheThirdBusyAnswer) {
    unattendedRetry(0);
    std::atomic<int> busyAnswers{0};
    ScriptedPrinter scripted([&](PeerConnection& conn, const std::string& head, int n) {
        Request r = parse(conn.readBody(head));
        ++busyAnswers;
        conn.send(httpAnswer(ippAnswer(r, 0x0507)));
    });
    IppConfigRecord record = newRecord(scripted.uri());
    record.validJobsWatch = 0;
    record.transferEncoding = 1;
    addPrinter(record);
    // Nobody answers the question: the monitor's rule, stop printing.
    spool::JobEnd e = end(submit(std::string(100000, 'b')));
    EXPECT_EQ(e.outcome, spool::JobOutcome::kFailed);
    EXPECT_NE(e.reason.find("server-error-busy"), std::string::npos) << e.reason;
    EXPECT_EQ(busyAnswers.load(), 3);
    std::string log = testing_support::readFile(winplat::logFile());
    EXPECT_NE(log.find("starts over from its first byte"), std::string::npos) << log;
}

TEST_F(IppFaults, AJobDeletedAfterThePrinterTookItIsCancelledThere) {
    std::mutex lock;
    std::condition_variable changed;
    bool bodyRead = false, deleted = false;
    std::string jobUri;  // on the scripted printer, once it listens
    ScriptedPrinter scripted([&](PeerConnection& conn, const std::string& head, int) {
        Request r = parse(conn.readBody(head));
        std::unique_lock guard(lock);
        bodyRead = true;
        changed.notify_all();
        changed.wait_for(guard, std::chrono::seconds(20), [&] { return deleted; });
        conn.send(httpAnswer(ippAnswer(r, 0, jobUri)));
    });
    jobUri = scripted.uri() + "/7";
    IppConfigRecord record = newRecord(scripted.uri());
    record.validJobsWatch = 0;
    addPrinter(record);
    DWORD id = submit(std::string(200000, 'c'));
    {
        std::unique_lock guard(lock);
        ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(20), [&] { return bodyRead; }));
    }
    ASSERT_TRUE(SetJobA(printer, id, 0, nullptr, JOB_CONTROL_DELETE));
    {
        std::lock_guard guard(lock);
        deleted = true;
    }
    changed.notify_all();
    spool::JobEnd e = end(id);
    EXPECT_NE(e.outcome, spool::JobOutcome::kSent);
    for (int i = 0; i < 100 && scripted.operations().size() < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::vector<uint16_t> ops = scripted.operations();
    ASSERT_EQ(ops.size(), 3u) << testing_support::readFile(winplat::logFile()) << e.reason;
    EXPECT_EQ(ops[0], kGetPrinterAttributes);
    EXPECT_EQ(ops[1], kPrintJob);
    EXPECT_EQ(ops[2], kCancelJob);
    ASSERT_FALSE(scripted.bodies().empty());
    EXPECT_NE(scripted.bodies().back().find(jobUri), std::string::npos);
}

// A streamed job deleted while its document is on its way: the request is abandoned without its
// last chunk, so the printer never takes it for complete.
TEST_F(IppFaults, AJobDeletedWhileItIsSentNeverLooksCompleteAtThePrinter) {
    std::mutex lock;
    std::condition_variable changed;
    bool started = false, deleted = false, finished = false;
    std::string rest;
    ScriptedPrinter scripted([&](PeerConnection& conn, const std::string& head, int) {
        conn.readUntilReceived(head.size() + (256u << 10));
        std::unique_lock guard(lock);
        started = true;
        changed.notify_all();
        changed.wait_for(guard, std::chrono::seconds(20), [&] { return deleted; });
        guard.unlock();
        std::string tail = conn.readToEnd();
        guard.lock();
        rest = tail;
        finished = true;
        changed.notify_all();
    });
    IppConfigRecord record = newRecord(scripted.uri());
    record.validJobsWatch = 0;
    record.transferEncoding = 1;
    addPrinter(record);
    // The application is still writing when the job is deleted.
    DOC_INFO_1A doc{const_cast<LPSTR>("long"), nullptr, const_cast<LPSTR>("RAW")};
    DWORD id = StartDocPrinterA(printer, 1, reinterpret_cast<LPBYTE>(&doc));
    std::string block(65536, 's');
    for (int i = 0; i < 8; ++i) {
        DWORD written = 0;
        WritePrinter(printer, block.data(), static_cast<DWORD>(block.size()), &written);
    }
    {
        std::unique_lock guard(lock);
        ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(20), [&] { return started; }));
    }
    ASSERT_TRUE(SetJobA(printer, id, 0, nullptr, JOB_CONTROL_DELETE));
    {
        std::lock_guard guard(lock);
        deleted = true;
    }
    changed.notify_all();
    EndDocPrinter(printer);
    spool::JobEnd e = end(id);
    EXPECT_NE(e.outcome, spool::JobOutcome::kSent);
    for (int i = 0; i < 100 && scripted.operations().size() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::unique_lock guard(lock);
    ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(20), [&] { return finished; }));
    EXPECT_EQ(rest.find("\r\n0\r\n\r\n"), std::string::npos);  // no last chunk, ever
    std::vector<uint16_t> ops = scripted.operations();
    EXPECT_EQ(std::count(ops.begin(), ops.end(), kPrintJob), 1);
}

// An HTTP 404 to the watcher's question means the printer no longer knows the job.
TEST_F(IppFaults, AJobThePrinterAnswersWith404ForIsNotFound) {
    std::string jobUri;
    ScriptedPrinter scripted(
        [&](PeerConnection& conn, const std::string& head, int) {
            conn.send(httpAnswer(ippAnswer(parse(conn.readBody(head)), 0, jobUri)));
        },
        [&](const Request& r) {
            return r.operation == kGetJobAttributes ? sizedResponse(404, "gone")
                                                    : httpAnswer(ippAnswer(r, 0));
        });
    jobUri = scripted.uri() + "/7";
    IppConfigRecord record = newRecord(scripted.uri());
    addPrinter(record);
    DWORD id = submit(std::string(1000, 'n'));
    spool::JobEnd e = end(id);
    ASSERT_EQ(e.outcome, spool::JobOutcome::kSent) << e.reason;
    // Dropped at its first poll: never listed, and the printer-side state says why.
    std::string listed = testing_support::readFile(home.path() + "/install/IPPPORT.INI");
    EXPECT_EQ(listed.find(jobUri), std::string::npos) << listed;
    std::string states = testing_support::readFile(winplat::stateFolder() + "/ipp-jobs");
    EXPECT_NE(states.find(std::to_string(id) + "\t" + scripted.uri() + "\t" + jobUri +
                          "\t1030\tJob not found\t0"),
              std::string::npos)
        << states;
}

// The spooler stops (the plug-in is let go and unloaded) while the watcher waits for a printer's
// answer: the poll ends, the thread is joined, and nothing of the plug-in runs afterwards.
TEST_F(IppFaults, UnloadingThePluginDuringAPollIsClean) {
    std::atomic<int> polls{0};
    std::string jobUri;
    ScriptedPrinter scripted(
        [&](PeerConnection& conn, const std::string& head, int) {
            conn.send(httpAnswer(ippAnswer(parse(conn.readBody(head)), 0, jobUri)));
        },
        [&](const Request& r) {
            if (r.operation != kGetJobAttributes) return httpAnswer(ippAnswer(r, 0));
            if (++polls > 1) std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            return httpAnswer(ippAnswer(r, 0, "", 5, "job-printing"));
        });
    jobUri = scripted.uri() + "/7";
    IppConfigRecord record = newRecord(scripted.uri());
    record.jobsInterval = 1;
    addPrinter(record);
    spool::JobEnd e = end(submit(std::string(1000, 'u')));
    ASSERT_EQ(e.outcome, spool::JobOutcome::kSent) << e.reason;
    for (int i = 0; i < 100 && polls < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_GE(polls.load(), 2);  // a poll is waiting for its answer now
    auto began = std::chrono::steady_clock::now();
    stop();
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
    int after = polls;
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(polls.load(), after);  // no thread of the plug-in asks any more
    std::string listed = testing_support::readFile(home.path() + "/install/IPPPORT.INI");
    EXPECT_NE(listed.find("item001=" + jobUri), std::string::npos) << listed;  // kept
}

// A printer that does not answer, a second printer, and the user's Yes: the job goes there whole.
TEST_F(IppFaults, TheUserSendsTheJobToTheSecondPrinter) {
    IppEvePeer second;
    if (!second.error().empty()) SKIP_OUTSIDE_CI(second.error());
    unsigned short deadPort = 0;
    int listener = loopbackListener(deadPort);
    ::close(listener);  // nothing listens there now
    IppConfigRecord record =
        newRecord("ipp://127.0.0.1:" + std::to_string(deadPort) + "/ipp/print");
    record.validJobsWatch = 0;
    record.secondMethod = 2;
    setNarrow(record.secondPrinter, second.printerUri());
    addPrinter(record);
    answerPrompts("yes");
    const std::string document = postscriptDocument(1u << 20, 9);
    spool::JobEnd e = end(submit(document));
    EXPECT_EQ(e.outcome, spool::JobOutcome::kSent) << e.reason;
    EXPECT_TRUE(second.keptDocument("memo", document.size()) == document);
}

// The job watcher: each answer goes to the status monitor; a job the printer no longer knows is
// published as "Job not found" and dropped; the list survives a restart of the spooler.
TEST_F(IppFaults, TheWatcherFollowsJobsAcrossARestartUntilThePrinterForgetsThem) {
    std::atomic<int> polls{0};
    std::atomic<bool> forgotten{false};
    std::string jobUri;
    ScriptedPrinter scripted(
        [&](PeerConnection& conn, const std::string& head, int) {
            conn.send(httpAnswer(ippAnswer(parse(conn.readBody(head)), 0, jobUri)));
        },
        [&](const Request& r) {
            if (r.operation != kGetJobAttributes) return httpAnswer(ippAnswer(r, 0));
            ++polls;
            if (forgotten) return httpAnswer(ippAnswer(r, 0x0406));
            return httpAnswer(ippAnswer(r, 0, "", 5, "job-printing"));
        });
    jobUri = scripted.uri() + "/7";
    IppConfigRecord record = newRecord(scripted.uri());
    record.jobsInterval = 1;
    addPrinter(record);
    std::string profile = home.path() + "/install/IPPPORT.INI";
    spool::JobEnd e = end(submit(std::string(1000, 'w')));
    ASSERT_EQ(e.outcome, spool::JobOutcome::kSent) << e.reason;
    std::string listed = testing_support::readFile(profile);
    EXPECT_NE(listed.find("item001=" + jobUri), std::string::npos) << listed;
    for (int i = 0; i < 100 && polls < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_GE(polls.load(), 3);  // at EndDocPort, then every second

    // The spooler stops and starts again: the job is watched again, numbered anew.
    stop();
    int before = polls;
    start();
    testing_support::Child watch("portwise", {"watch"});
    ASSERT_EQ(watch.readLine(), "watching");
    for (int i = 0; i < 100 && polls <= before; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_GT(polls.load(), before);
    listed = testing_support::readFile(profile);
    EXPECT_NE(listed.find("index=1"), std::string::npos) << listed;
    EXPECT_NE(listed.find("item001=" + jobUri), std::string::npos) << listed;

    // The printer forgets the job: published once as not found, then no longer asked about.
    forgotten = true;
    bool notFound = false;
    for (std::string line = watch.readLine(15000); !line.empty(); line = watch.readLine(15000)) {
        if (line.rfind("2058", 0) != 0) continue;
        EXPECT_NE(line.find("uri=\"" + jobUri + "\""), std::string::npos) << line;
        if (line.find("state=1030 reason=\"Job not found\"") != std::string::npos) {
            notFound = true;
            break;
        }
        EXPECT_NE(line.find("state=5 reason=\"job-printing\""), std::string::npos) << line;
    }
    EXPECT_TRUE(notFound);
    int last = polls;
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(polls.load(), last);
    listed = testing_support::readFile(profile);
    EXPECT_EQ(listed.find("item"), std::string::npos) << listed;
}

}  // namespace
