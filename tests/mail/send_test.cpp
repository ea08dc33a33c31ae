// The mail sender end to end against real peers on loopback: aiosmtpd as the SMTP sink (and the
// same script misbehaving), dovecot's POP3 server, tshark for the connect attempts.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "loopback_capture.h"
#include "mail_peers.h"

namespace {

using namespace mailtest;
using Clock = std::chrono::steady_clock;

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The home is declared before the mailer, so it exists before mailout.dll is loaded and outlives
// the function pointers. The tests share one pattern: send() accepts a mail, settle() waits for it
// to end, and only then are the log and the peer's files read.
class MailSend : public ::testing::Test {
protected:
    void SetUp() override {
        // A failed assertion in SetUp keeps the test body from running, so no test calls through a
        // null pointer.
        ASSERT_TRUE(mailer.send && mailer.active && mailer.stop) << "mailout.dll not loaded";
    }
    // The one log line of the last mail.
    std::string lastLog() {
        // Without a line the result is empty, so a check on it fails with a readable message where
        // back() on an empty vector would be undefined.
        std::vector<std::string> lines = mailLog();
        return lines.empty() ? std::string() : lines.back();
    }

    testing_support::TempHome home;
    Mailer mailer;
};

// The do/while makes the macro a single statement that takes its own semicolon.
#define NEED_SINK(sink)                                                        \
    do {                                                                       \
        if (!(sink).running()) SKIP_OUTSIDE_CI("aiosmtpd (python3-aiosmtpd)"); \
    } while (0)

TEST_F(MailSend, TwoRecipientsGiveTwoRcptAndTheMailDecodes) {
    SmtpSink sink(home.path(), {"--multiline"});
    NEED_SINK(sink);
    MailSettings s = settingsFor(sink.port(), "a@example.test;b@example.test");
    // The 1 only says that the mail was accepted. Whether it was delivered shows later, in the log
    // and at the sink.
    ASSERT_EQ(mailer.send(&s, "印刷に失敗しました\r\nﾌﾟﾘﾝﾀ: Printer A", "印刷エラー", "ポート"), 1);
    ASSERT_TRUE(mailer.settle());
    // A multi-line greeting and MAIL answer advance the exchange once each.
    EXPECT_EQ(sink.events("helo").size(), 1u);
    EXPECT_EQ(sink.events("mail").size(), 1u);
    EXPECT_EQ(sink.events("rcpt"), (std::vector<std::string>{"a@example.test", "b@example.test"}));
    // This must hold before message 1 is read below, hence ASSERT: without a data event there is
    // no mail to decode.
    ASSERT_EQ(sink.events("data").size(), 1u);
    // Python's own decoder reads subject and body back.
    EXPECT_EQ(sink.decoded(1), "印刷エラー\n印刷に失敗しました\nプリンタ: Printer A\n");
    std::string raw = sink.raw(1);
    // The sender name is not ASCII, so From starts with an encoded word. Entries that end in CR LF
    // check the line to its end; the others have a part that changes from mail to mail.
    for (const char* header : {"From: =?ISO-2022-JP?B?", "To: a@example.test, b@example.test\r\n",
                               "Date: ", "Message-ID: <", "MIME-Version: 1.0\r\n",
                               "Content-Type: text/plain; charset=ISO-2022-JP\r\n"})
        EXPECT_TRUE(contains(raw, header)) << header;
    EXPECT_TRUE(contains(lastLog(), "sent (status 21)")) << lastLog();
}

// The refusal never shows in the result of send(), which is 1 in every case; it shows in the log
// line. Temporary codes (4xx) and permanent ones (5xx) end the mail alike.
TEST_F(MailSend, ARefusalAtAnyStepIsTheMailsFailure) {
    struct Case {
        const char* refuse;
        const char* logged;  // in the mail's log line
        bool dataReached;
    };
    // The two DATA cases are refused only after the text was transferred, so the sink has a data
    // event although the mail failed. In the cases above them the exchange ends before any text is
    // sent.
    const Case cases[] = {
        {"GREETING=554", "status 19): greeting refused: 554", false},
        {"HELO=421", "HELO refused: 421", false},
        {"MAIL=451", "MAIL FROM: refused: 451", false},
        {"RCPT=550", "RCPT TO: refused: 550", false},
        {"RCPT=452", "RCPT TO: refused: 452", false},
        {"DATA=554", "MAIL DATA refused: 554", true},
        {"DATA=451", "MAIL DATA refused: 451", true},
    };
    for (const Case& c : cases) {
        // Each case has a sink folder of its own, so the data events counted below cannot come
        // from an earlier case.
        testing_support::TempHome caseHome;
        SmtpSink sink(caseHome.path(), {"--refuse", c.refuse});
        NEED_SINK(sink);
        MailSettings s = settingsFor(sink.port(), "a@example.test");
        ASSERT_EQ(mailer.send(&s, "body", "subject", "sender"), 1);
        ASSERT_TRUE(mailer.settle()) << c.refuse;
        std::string log = lastLog();
        EXPECT_TRUE(contains(log, "not sent")) << c.refuse << ": " << log;
        EXPECT_TRUE(contains(log, c.logged)) << c.refuse << ": " << log;
        EXPECT_EQ(!sink.events("data").empty(), c.dataReached) << c.refuse;
    }
}

TEST_F(MailSend, NamesWithLineBreaksOrDotLinesNeitherAddHeadersNorEndTheBody) {
    SmtpSink sink(home.path(), {});
    NEED_SINK(sink);
    // Each body tries to leave the body in another way: a header-like line, a lone dot between LFs
    // followed by commands, the same with CR LF, and the same with bare CRs. A dot line sent as it
    // stands would end the mail, and the server would read the rest as commands.
    const std::string bodies[] = {
        "Document: report\r\nBcc: evil@example.test\r\n",
        "Document: a\n.\nRCPT TO:<evil@example.test>\nDATA\n",
        "Printer: p\r\n.\r\nQUIT\r\n",
        "Document: \r.\rMAIL FROM:<x>",
    };
    // One sink takes all the bodies, so its event counts add up and `n` is also the number of the
    // message file.
    int n = 0;
    for (const std::string& body : bodies) {
        MailSettings s = settingsFor(sink.port(), "a@example.test");
        ASSERT_EQ(mailer.send(&s, body.c_str(), "subject", "sender"), 1);
        ASSERT_TRUE(mailer.settle());
        ++n;
        ASSERT_EQ(sink.events("data").size(), static_cast<size_t>(n)) << body;
        std::string raw = sink.raw(n);
        // The headers end at the first empty line. The "Bcc:" of the first body must come after
        // it, where it is mere text.
        std::string head = raw.substr(0, raw.find("\r\n\r\n"));
        EXPECT_FALSE(contains(head, "Bcc")) << body;
        // The whole text reached the body: the sink saw it as one message, nothing after it.
        std::string decoded = sink.decoded(n);
        // Repeats the sender's treatment of line ends. CR LF has to be replaced before the single
        // CRs, or it would become two line ends. The last body turns into "Document: ", "." and
        // "MAIL FROM:<x>", each ended by LF.
        std::string expected = body;
        for (size_t at; (at = expected.find("\r\n")) != std::string::npos;)
            expected.replace(at, 2, "\n");
        std::replace(expected.begin(), expected.end(), '\r', '\n');
        if (expected.back() != '\n') expected += '\n';
        EXPECT_EQ(decoded, "subject\n" + expected) << body;
    }
    // One recipient for each mail and no other: a command that had escaped from a body would show
    // here as an additional event.
    EXPECT_EQ(sink.events("rcpt"), std::vector<std::string>(n, "a@example.test"));
    EXPECT_EQ(sink.events("mail").size(), static_cast<size_t>(n));
    // Header texts and recipients with a line break are refused before anything is sent.
    MailSettings s = settingsFor(sink.port(), "a@example.test\r\nRCPT TO:<evil@example.test>");
    EXPECT_EQ(mailer.send(&s, "body", "subject", "sender"), 0);
    // The settings are built anew so that only the subject, and after it only the sender, can be
    // the cause of the refusal.
    s = settingsFor(sink.port(), "a@example.test");
    EXPECT_EQ(mailer.send(&s, "body", "subject\r\nBcc: evil@example.test", "sender"), 0);
    EXPECT_EQ(mailer.send(&s, "body", "subject", "sender\nBcc: evil@example.test"), 0);
    // Belongs to the send() just before it, the one with the bad sender name; the error code must
    // be read before another call can change it.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // A refused mail is not queued, so nothing is active even without settle().
    EXPECT_EQ(mailer.active(), 0);
}

TEST_F(MailSend, FixedStringFieldsEndAtTheirSize) {
    SmtpSink sink(home.path(), {});
    NEED_SINK(sink);
    MailSettings s = settingsFor(sink.port(), "");
    // The recipients field filled to its last byte, without a terminating zero.
    const std::string first = "a@example.test;";
    // memcpy leaves out the terminating zero, and the fill below runs to the field's last byte, so
    // a reader that looks for a zero would run on into the next field.
    std::memcpy(s.sendTo, first.data(), first.size());
    std::memset(s.sendTo + first.size(), 'b', sizeof s.sendTo - first.size());
    ASSERT_EQ(mailer.send(&s, "body", "subject", "sender"), 1);
    ASSERT_TRUE(mailer.settle());
    // The field's last byte is given up for the terminating zero, so one 'b' fewer arrives than
    // was written. If the field had 256 bytes, 15 would go to the first recipient with its
    // semicolon, 241 would be filled and 240 would arrive.
    EXPECT_EQ(sink.events("rcpt"),
              (std::vector<std::string>{"a@example.test",
                                        std::string(sizeof s.sendTo - first.size() - 1, 'b')}));
}

TEST_F(MailSend, RepliesTooLongOrWithoutLineEndsAreRefusedAndNothingHangs) {
    struct Case {
        const char* mode;
        const char* reason;
    };
    // The first two modes exceed a size limit, one for a single line and one for a whole reply.
    // The third ends the connection in the middle of a reply, and the last keeps it open, so that
    // only the time-out can end the wait.
    const Case cases[] = {
        {"long-line", "longer than 4096 bytes"},
        {"long-reply", "longer than 65536 bytes"},
        {"no-end-close", "closed the connection inside a reply"},
        {"no-end-hold", "no reply within 2 s"},
    };
    for (const Case& c : cases) {
        testing_support::TempHome caseHome;
        SmtpSink peer(caseHome.path(), {"--misbehave", c.mode});
        NEED_SINK(peer);
        // The time-out of 2 s is what the "no reply within 2 s" in the table refers to; the two
        // must change together.
        MailSettings s = settingsFor(peer.port(), "a@example.test", 2);
        ASSERT_EQ(mailer.send(&s, "body", "subject", "sender"), 1);
        // Within the time-out and a margin, never longer.
        ASSERT_TRUE(mailer.settle(10)) << c.mode;
        std::string log = lastLog();
        EXPECT_TRUE(contains(log, "not sent")) << c.mode << ": " << log;
        EXPECT_TRUE(contains(log, c.reason)) << c.mode << ": " << log;
    }
}

TEST_F(MailSend, ConnectIsRetriedEveryTwoSecondsUntilTheTimeOut) {
    if (!testing_support::LoopbackCapture::available()) SKIP_OUTSIDE_CI("tshark as root");
    // Nothing listens on this port, so each attempt is refused at once and the pauses seen in the
    // capture come from the sender.
    const int port = freePort();
    testing_support::LoopbackCapture capture(home.path() + "/connect.pcapng", "tcp", port, "smtp");
    MailSettings s = settingsFor(port, "a@example.test", 5);
    ASSERT_EQ(mailer.send(&s, "body", "subject", "sender"), 1);
    ASSERT_TRUE(mailer.settle(15));
    // The capture has to be stopped before it is read, so that the last packets are in the file.
    capture.stop();
    // SYN without ACK is the client's opening packet, so each attempt gives exactly one line. The
    // times count from the first captured frame, and only the differences between them are used
    // below.
    auto syns = capture.read("tcp.flags.syn==1 && tcp.flags.ack==0",
                             {"-T", "fields", "-e", "frame.time_relative"});
    std::vector<double> times;
    for (const std::string& line : linesOf(syns.out)) times.push_back(std::stod(line));
    // Attempts at 0, 2 and 4 s; the one at 6 s would be past the time-out of 5 s.
    ASSERT_EQ(times.size(), 3u) << syns.out;
    // The bounds allow for timer jitter around the 2 s pause, more of it upwards, since a sleep on
    // a busy machine tends to end late.
    for (size_t i = 1; i < times.size(); ++i) {
        EXPECT_GT(times[i] - times[i - 1], 1.8);
        EXPECT_LT(times[i] - times[i - 1], 2.6);
    }
    EXPECT_TRUE(contains(lastLog(), "after 3 attempts")) << lastLog();
}

// The first mail is busy with connect retries and the second waits behind it, so the stop has to
// reach a mail in each of these states.
TEST_F(MailSend, StopEndsConnectRetriesAndMailsWaitingForTheirTurn) {
    const int port = freePort();
    MailSettings s = settingsFor(port, "a@example.test", 60);
    ASSERT_EQ(mailer.send(&s, "first", "subject", "sender"), 1);
    ASSERT_EQ(mailer.send(&s, "second", "subject", "sender"), 1);
    // Gives the first mail time to start its attempts. The 60 s time-out keeps both mails alive
    // well beyond this point.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(mailer.active(), 1);
    auto start = Clock::now();
    EXPECT_EQ(mailer.stop(), 0);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    // There is no settle() here on purpose: when stop() returns, the mails must already have
    // ended.
    EXPECT_EQ(mailer.active(), 0);
    // The retries of a 60 s time-out were cut short: the stop is not a wait for them.
    EXPECT_LT(took.count(), 3000);
    std::vector<std::string> log = mailLog();
    // The second mail never had its turn, yet it must leave a line too, so that no accepted mail
    // disappears without a trace.
    ASSERT_EQ(log.size(), 2u);
    for (const std::string& line : log) EXPECT_TRUE(contains(line, "not sent")) << line;
}

TEST_F(MailSend, TwoProcessesNeverSendAtOnce) {
    SmtpSink sink(home.path(), {"--hold-data", "1.0"});
    NEED_SINK(sink);
    const std::string port = std::to_string(sink.port());
    // Each tool prints "accepted" once its send() returned 1 and exits with 0 once it no longer
    // sees an active mail; 5 would mean that one was still active after about a minute.
    Child first("mail_send_tool", {port, "one@example.test"});
    Child second("mail_send_tool", {port, "two@example.test"});
    EXPECT_EQ(first.readLine(), "accepted");
    EXPECT_EQ(second.readLine(), "accepted");
    EXPECT_EQ(first.wait(), 0);
    EXPECT_EQ(second.wait(), 0);
    std::vector<std::string> rcpts = sink.events("rcpt");
    // Which process goes first is not fixed, so the recipients are sorted before they are
    // compared.
    std::sort(rcpts.begin(), rcpts.end());
    EXPECT_EQ(rcpts, (std::vector<std::string>{"one@example.test", "two@example.test"}));
    // Each session closed before the next one opened.
    std::vector<std::string> events = sink.events();
    // `open` may only move between 0 and 1. The order open, close, open, close passes; with open,
    // open the check fails at the second one, where the count is still 1.
    int open = 0, sessions = 0;
    for (const std::string& e : events) {
        if (e.rfind("open ", 0) == 0) {
            EXPECT_EQ(open, 0) << "two sessions at once";
            ++open;
            ++sessions;
        } else if (e.rfind("close ", 0) == 0) {
            --open;
        }
    }
    // Without this count an empty event log would pass the loop above.
    EXPECT_EQ(sessions, 2);
}

TEST_F(MailSend, Pop3LogInComesFirstAndItsRefusalStopsTheMail) {
    Pop3Server pop3(home.path());
    if (!pop3.running()) SKIP_OUTSIDE_CI("dovecot's POP3 server (dovecot-pop3d) as root");
    if (!testing_support::LoopbackCapture::available()) SKIP_OUTSIDE_CI("tshark as root");
    // Starts after the server's constructor has finished, so its connection probes are not in the
    // capture. It runs across all the cases and is read only once, at the end.
    testing_support::LoopbackCapture capture(home.path() + "/pop3.pcapng", "tcp", pop3.port(),
                                             "pop");
    struct Case {
        const char* user;
        const char* password;
        bool sent;
        const char* logged;
    };
    // The right log-in, a wrong password for a known user, and an unknown user. Only the first may
    // lead to an SMTP session.
    const Case cases[] = {
        {Pop3Server::kUser, Pop3Server::kPassword, true, "sent (status 21)"},
        {Pop3Server::kUser, "wrong", false, "status 9): PASS refused"},
        {"nobody-here", "wrong", false, "POP3 log-in failed"},
    };
    for (const Case& c : cases) {
        testing_support::TempHome caseHome;
        SmtpSink sink(caseHome.path(), {});
        NEED_SINK(sink);
        MailSettings s = settingsFor(sink.port(), "a@example.test");
        std::snprintf(s.popServer, sizeof s.popServer, "127.0.0.1");
        s.popPort = static_cast<DWORD>(pop3.port());
        std::snprintf(s.popUser, sizeof s.popUser, "%s", c.user);
        std::snprintf(s.popPassword, sizeof s.popPassword, "%s", c.password);
        ASSERT_EQ(mailer.send(&s, "body", "subject", "sender"), 1);
        ASSERT_TRUE(mailer.settle());
        std::string log = lastLog();
        EXPECT_TRUE(contains(log, c.logged)) << c.password << ": " << log;
        // A refused log-in makes no SMTP connection at all.
        EXPECT_EQ(sink.events("open").size(), c.sent ? 1u : 0u) << c.password;
        // Matters most in the first case, the one in which the real password is handed to the
        // sender.
        EXPECT_FALSE(contains(log, Pop3Server::kPassword)) << "a secret in the log";
    }
    EXPECT_TRUE(contains(pop3.log(), "Login: user=<printer>")) << pop3.log();
    // On the wire, as tshark's POP decoder reads it: every log-in, refused or not, ends with QUIT.
    capture.stop();
    auto commands =
        capture.read("pop.request.command", {"-T", "fields", "-e", "pop.request.command"});
    // Three cases give nine commands. PASS is expected for the unknown user as well, so the
    // refusal comes at the password and not at the name.
    std::vector<std::string> expected;
    for (size_t i = 0; i < std::size(cases); ++i)
        expected.insert(expected.end(), {"USER", "PASS", "QUIT"});
    EXPECT_EQ(linesOf(commands.out), expected) << commands.out << commands.err;
}

}  // namespace
