// A port's error-mail settings from the command line: what "port set" takes and refuses, what
// "port show" lists (never the POP3 password), the password sealed at rest, and "mail test"
// against aiosmtpd and dovecot's POP3 server on loopback; run as a person runs portwise, against
// the spooler of a throw-away instance.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "child_process.h"
#include "mail_peers.h"
#include "needs.h"
#include "test_home.h"

namespace {

using testing_support::readFile;
using testing_support::runProgram;
using testing_support::RunResult;
using testing_support::TempHome;
using testing_support::writeFile;

// The tests look for these exact bytes in output and files to prove that the password does not
// leak, so the text must be one that turns up nowhere else. At 13 characters it is well within the
// limit of 32.
constexpr const char* kPassword = "Pw-7xq-secret";

// Both output streams and the exit code come back together, so that a test can search standard
// output and standard error for what must not be shown.
RunResult portwise(const std::vector<std::string>& args) {
    return runProgram("portwise", args);
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// An instance with the monitor registered, its spooler running, and one port of each protocol.
class MailSettingsCli : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(portwise({"install"}).exitCode, 0);
        RunResult started = portwise({"spooler", "start"});
        ASSERT_EQ(started.exitCode, 0) << started.err;
        for (std::vector<std::string> add :
             {std::vector<std::string>{"lpr", "127.0.0.1@lp"}, {"raw", "127.0.0.1"},
              {"ipp", "ipp://127.0.0.1:8631/ipp/print"}}) {
            // `add` is a copy of the list's element, so the command words can be put in front of
            // it here.
            add.insert(add.begin(), {"port", "add"});
            RunResult added = portwise(add);
            ASSERT_EQ(added.exitCode, 0) << added.err;
        }
        // The file lies directly in the instance's home, outside the two folders that stateBytes
        // reads; otherwise its clear text would be found there. The closing line break is not part
        // of the password.
        passwordFile = home.path() + "/pop3.pw";
        writeFile(passwordFile, std::string(kPassword) + "\n");
    }
    void TearDown() override { portwise({"spooler", "stop"}); }

    // Doubles as a check: whichever test shows a port through this helper also proves that
    // kPassword is in neither stream. It uses EXPECT because an ASSERT can only stand in a
    // function that returns void.
    std::string show(const std::string& port) {
        RunResult shown = portwise({"port", "show", port});
        EXPECT_EQ(shown.exitCode, 0) << shown.err;
        EXPECT_FALSE(contains(shown.out + shown.err, kPassword)) << shown.out;
        return shown.out;
    }
    // Everything the instance keeps on disk: its registry, its log, its spool.
    std::string stateBytes() {
        // Joins the contents of the regular files below both folders into one string, so that a
        // single search covers them. A folder that does not exist is skipped, since the iterator
        // would throw on it.
        std::string all;
        for (const char* folder : {"/state", "/system"})
            if (std::filesystem::exists(home.path() + folder))
                for (const auto& entry :
                     std::filesystem::recursive_directory_iterator(home.path() + folder))
                    if (entry.is_regular_file()) all += readFile(entry.path().string());
        return all;
    }

    TempHome home;
    std::string passwordFile;
    // Tests pick a port by its place: 0 is lpr, 1 is raw, 2 is ipp. The names must match what
    // SetUp adds, and a change of order would change which protocol a test exercises.
    const std::vector<std::string> ports = {"127.0.0.1@lp", "127.0.0.1_RAW",
                                            "ipp://127.0.0.1:8631/ipp/print"};
};

TEST_F(MailSettingsCli, EveryProtocolTakesShowsAndKeepsTheMailSettings) {
    for (const std::string& port : ports) {
        SCOPED_TRACE(port);
        // The lines are searched as one block, so their order and their being next to each other
        // are checked as well as their values. These are the values of a port whose mail was never
        // set up.
        EXPECT_TRUE(contains(show(port), "mail: off\nmail to: none\nsmtp: none\npop3: none\n"
                                         "pop3 user: none\npop3 password: not set\n"
                                         "mail timeout: 60\n"));
        // Recipients, server and log-in are given in the same command as "--mail on", which is
        // accepted because the options are judged together. --pop3 has no port here, and the block
        // expected below shows that 110 is filled in.
        RunResult set = portwise({"port", "set", port, "--mail-to", "ops@example.test,desk@example.test",
                                  "--smtp", "127.0.0.1:2525", "--pop3", "localhost", "--pop3-user",
                                  "printer", "--pop3-password-file", passwordFile, "--mail", "on"});
        EXPECT_EQ(set.exitCode, 0) << set.err;
        EXPECT_EQ(set.out, "changed port " + port + "\n");
    }
    // The protocol's own options still go with the mail options.
    EXPECT_EQ(portwise({"port", "set", ports[1], "--retry-count", "3", "--mail", "off"}).exitCode, 0);
    // Begins after the "mail:" line because that one differs between the ports: the raw port was
    // switched off just above. Switching mail off must keep the recipients, the servers and the
    // log-in.
    const std::string expected =
        "mail to: ops@example.test,desk@example.test\nsmtp: 127.0.0.1:2525\n"
        "pop3: localhost:110\npop3 user: printer\npop3 password: set\nmail timeout: 60\n";
    // What was written is what a restarted monitor reads.
    ASSERT_EQ(portwise({"spooler", "stop"}).exitCode, 0);
    // With a new spooler process nothing can come from the old one's memory; the values shown
    // below have to come from what was stored.
    ASSERT_EQ(portwise({"spooler", "start"}).exitCode, 0);
    for (const std::string& port : ports) {
        SCOPED_TRACE(port);
        std::string shown = show(port);
        EXPECT_TRUE(contains(shown, std::string("mail: ") + (port == ports[1] ? "off" : "on") +
                                        "\n" + expected))
            << shown;
    }
    EXPECT_TRUE(contains(show(ports[1]), "retry count: 3\n"));
    // Without its server the log-in is dropped, the sealed password with it.
    EXPECT_EQ(portwise({"port", "set", ports[0], "--pop3", "none"}).exitCode, 0);
    // Dropping the server also clears the user and the password, so no log-in is left behind for a
    // server that is no longer there. The other two ports keep theirs.
    EXPECT_TRUE(contains(show(ports[0]), "pop3: none\npop3 user: none\npop3 password: not set\n"));
    // The password is nowhere on disk in the clear, nor in the registry's readable dump.
    EXPECT_FALSE(contains(stateBytes(), kPassword));
    // Finding the value's name first proves that the dump does hold stored passwords, those of the
    // raw and ipp ports. Only then does the missing clear text show that they are sealed and not
    // merely absent.
    RunResult dump = portwise({"reg", "export"});
    EXPECT_TRUE(contains(dump.out, "POP Password")) << dump.out;
    EXPECT_FALSE(contains(dump.out, kPassword));
}

TEST_F(MailSettingsCli, BadOptionSetsAreRefusedAndChangeNothing) {
    // 33 characters, one more than the 32 bytes that the message allows.
    std::string longPassword = home.path() + "/long.pw";
    writeFile(longPassword, std::string(33, 'p') + "\n");
    // The carriage return stands inside the password. Sent as it is, it would end the PASS line
    // and turn the rest into a POP3 command of its own, so such a password has to be refused.
    std::string controlPassword = home.path() + "/control.pw";
    writeFile(controlPassword, "pass\rQUIT\n");
    struct Case {
        std::vector<std::string> options;
        std::string says;
    };
    // Line breaks in an address, server or user would start a new line of the mail protocol. A
    // comma at the end leaves an empty second address, hence ''. 250 letters plus "@b.test" make
    // 257 characters, past the 255 allowed. The rows with "--mail on" add one setting at a time
    // and are told of the next one missing, so they need ports with no mail set up beforehand.
    const Case cases[] = {
        {{"--mail-to", "ops@example.test\r\nRCPT TO:<x@evil.test>"}, "bad address"},
        {{"--mail-to", "ops@example.test\n"}, "bad address"},
        {{"--mail-to", "ops@example.test,"}, "bad address ''"},
        {{"--mail-to", "nobody"}, "bad address 'nobody'"},
        {{"--mail-to", "a@b.test>,c@d.test"}, "bad address 'a@b.test>'"},
        {{"--mail-to", std::string(250, 'a') + "@b.test"}, "at most 255 characters"},
        {{"--smtp", "127.0.0.1:0"}, "TCP port 1 to 65535"},
        {{"--smtp", "127.0.0.1:65536"}, "TCP port 1 to 65535"},
        {{"--smtp", "mail.test:"}, "give HOST[:PORT]"},
        {{"--smtp", "bad host"}, "bad server 'bad host' for --smtp"},
        {{"--smtp", "mail.test\r\nQUIT"}, "for --smtp"},
        {{"--pop3", "127.0.0.1:99999"}, "for --pop3"},
        {{"--pop3-user", "printer\r\nPASS x"}, "bad user for --pop3-user"},
        {{"--pop3-password-file", "/nonexistent/pop3.pw"},
         "cannot read the POP3 password file /nonexistent/pop3.pw"},
        {{"--pop3-password-file", longPassword}, "longer than 32 bytes"},
        {{"--pop3-password-file", controlPassword}, "line break or another control"},
        {{"--mail", "yes"}, "give on or off"},
        {{"--mail", "on"}, "mail on needs recipients"},
        {{"--mail-to", "ops@example.test", "--mail", "on"}, "mail on needs a mail server"},
        {{"--mail-to", "ops@example.test", "--smtp", "127.0.0.1", "--pop3", "127.0.0.1", "--mail",
          "on"},
         "a POP3 log-in needs a user"},
        {{"--pop3-user", "printer"}, "a POP3 user or password needs a POP3 server"},
        {{"--pop3-password-file", "PASSWORD"}, "a POP3 user or password needs a POP3 server"},
        {{"--mail-from", "printer@example.test"}, "--mail-from is not supported"},
        {{"--smtp"}, "option --smtp needs a value"},
        // A good option does not go through with a bad one.
        {{"--mail-to", "ops@example.test", "--smtp", "127.0.0.1:0"}, "TCP port 1 to 65535"},
        {{"--mail-to", "ops@example.test", "--retry-count", "1001"}, "--retry-count"},
    };
    for (const std::string& port : ports) {
        // Taken once before all rows and compared after them, so a change that slips through in
        // any row shows up, including a good option given along with a bad one.
        const std::string before = show(port);
        for (const Case& c : cases) {
            std::vector<std::string> args = {"port", "set", port};
            args.insert(args.end(), c.options.begin(), c.options.end());
            // Replaces only an argument that is exactly PASSWORD, so option names that contain the
            // word in small letters stay as they are. The row then has a readable file, and the
            // missing server is all that is wrong.
            std::replace(args.begin(), args.end(), std::string("PASSWORD"), passwordFile);
            RunResult r = portwise(args);
            SCOPED_TRACE(port + " " + c.options[0] + " " + c.options.back());
            EXPECT_EQ(r.exitCode, 2) << r.err;
            EXPECT_TRUE(contains(r.err, c.says)) << r.err;
            EXPECT_EQ(r.out, "");
        }
        EXPECT_EQ(show(port), before);
    }
}

// The test mail's transcript from the greeting to QUIT, for a sink that takes it.
TEST_F(MailSettingsCli, ATestMailArrivesAndEveryStepShowsWhatTheServerAnswered) {
    // The sink is started first because its port goes into the settings. With --multiline it
    // answers some commands in several lines, such as 250-sender taken followed by 250 OK, and the
    // transcript must show them all.
    mailtest::SmtpSink sink(home.path(), {"--multiline"});
    if (!sink.running()) SKIP_OUTSIDE_CI("aiosmtpd (python3-aiosmtpd)");
    const std::string server = "127.0.0.1:" + std::to_string(sink.port());
    // --mail is not given, so mail stays off on this port; recipients and a server are accepted
    // all the same.
    ASSERT_EQ(portwise({"port", "set", ports[1], "--mail-to", "ops@example.test,desk@example.test",
                        "--smtp", server})
                  .exitCode,
              0);
    RunResult r = portwise({"mail", "test", ports[1]});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    // Mail is off on the port: the test goes all the same, and says so.
    EXPECT_TRUE(contains(r.out, "mail is off for port 127.0.0.1_RAW")) << r.out;
    // Each piece is searched on its own, so this proves that the steps are there but not their
    // order. The empty MAIL FROM:<> is SMTP's null sender, which keeps failure notices from being
    // sent back. Two recipients take two RCPT commands, each with its own answer.
    for (const std::string& step :
         {"SMTP at " + server + "\nconnected to " + server + "\n< 220-", std::string("\n> HELO "),
          std::string("\n> MAIL FROM:<>\n< 250-sender taken\n< 250 OK\n"),
          std::string("\n> RCPT TO:<ops@example.test>\n< 250 "),
          std::string("\n> RCPT TO:<desk@example.test>\n< 250 "),
          std::string("\n> DATA\n< 354 "), std::string("\n> (the message, "),
          std::string("\n> QUIT\n< 221 "), std::string("\nsent: ")})
        EXPECT_TRUE(contains(r.out, step)) << step << " in\n" << r.out;
    // Counted on the sink's side, so it confirms what the transcript claims with what really
    // arrived.
    EXPECT_EQ(sink.events("rcpt").size(), 2u);
    EXPECT_TRUE(contains(sink.decoded(1), "This is a test report from portwise.\nPort: 127.0.0.1_RAW"))
        << sink.decoded(1);
}

TEST_F(MailSettingsCli, ARefusedStepIsShownWithTheServersReplyAndFails) {
    // `refuse` names a step of the SMTP talk and the code the sink answers there; `shown` is the
    // part of the transcript that must follow from it.
    struct Case {
        const char* refuse;
        std::string shown;
    };
    // In the first three rows QUIT comes straight after the refusal: no further step is tried. In
    // the last one the line for the message goes on with text that is not fixed here, so its
    // refusal is checked separately at the end of the loop.
    const Case cases[] = {
        {"GREETING=421", "connected to 127.0.0.1:PORT\n< 421 no service\n> QUIT\n"},
        {"MAIL=550", "> MAIL FROM:<>\n< 550 sender refused\n> QUIT\n"},
        {"RCPT=550", "> RCPT TO:<ops@example.test>\n< 550 no such user\n> QUIT\n"},
        {"DATA=554", "> (the message, "},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.refuse);
        // Each round has a sink with a folder of its own, counted by n, and the "port set" below
        // points the same port at the new sink.
        mailtest::SmtpSink sink(home.path() + "/" + std::to_string(++n), {"--refuse", c.refuse});
        if (!sink.running()) SKIP_OUTSIDE_CI("aiosmtpd (python3-aiosmtpd)");
        const std::string port = std::to_string(sink.port());
        ASSERT_EQ(portwise({"port", "set", ports[0], "--mail-to", "ops@example.test", "--smtp",
                            "127.0.0.1:" + port, "--mail", "on"})
                      .exitCode,
                  0);
        RunResult r = portwise({"mail", "test", ports[0]});
        EXPECT_EQ(r.exitCode, 1) << r.out;
        std::string shown = c.shown;
        // The sink's port is known only at run time, so it is put in here. Only the GREETING row
        // contains the word PORT; the others pass unchanged.
        if (size_t at = shown.find("PORT"); at != std::string::npos) shown.replace(at, 4, port);
        EXPECT_TRUE(contains(r.out, shown)) << r.out;
        EXPECT_TRUE(contains(r.out, "\nnot sent: ")) << r.out;
        // The line break in front keeps this from matching "not sent: ", which contains the same
        // words.
        EXPECT_FALSE(contains(r.out, "\nsent: ")) << r.out;
        if (std::string(c.refuse) == "DATA=554") {
            EXPECT_TRUE(contains(r.out, "\n< 554 message refused\n> QUIT\n")) << r.out;
        }
    }
}

// Mail switched on elsewhere without a server is not held against a change of other settings.
TEST_F(MailSettingsCli, OtherOptionsLeaveMailSetUpElsewhereAlone) {
    // Writes to the registry key directly, since "port set" would refuse to switch mail on without
    // recipients and so could not bring about this state.
    const std::string env = "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\"
                            "Tarel Portwise 2.0\\Ports\\127.0.0.1@lp\\ErrorEnv";
    RunResult written = portwise({"reg", "set", env, "EnableMail", "dword", "1"});
    ASSERT_EQ(written.exitCode, 0) << written.err;
    // No mail option is named, so the incomplete mail settings are not examined and the retry
    // count goes through.
    RunResult set = portwise({"port", "set", ports[0], "--retry-count", "4"});
    EXPECT_EQ(set.exitCode, 0) << set.err;
    EXPECT_TRUE(contains(show(ports[0]), "retry count: 4\n")) << show(ports[0]);
    EXPECT_TRUE(contains(show(ports[0]), "mail: on\nmail to: none\nsmtp: none\n"));
    // Naming a mail option brings the check back, even though --mail on only repeats what is
    // already stored.
    RunResult mail = portwise({"port", "set", ports[0], "--mail", "on"});
    EXPECT_EQ(mail.exitCode, 2);
    EXPECT_TRUE(contains(mail.err, "mail on needs recipients")) << mail.err;
}

TEST_F(MailSettingsCli, MailTestSaysWhyItCannotStart) {
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string says;
    };
    // The exit code tells two kinds apart: 1 for a port that is missing or not set up, 2 for a
    // wrong command line. The second row relies on the port still having no recipients.
    const Case cases[] = {
        {{"mail", "test", "nosuch@lp"}, 1, "cannot read port nosuch@lp"},
        {{"mail", "test", "127.0.0.1@lp"}, 1, "port 127.0.0.1@lp has no recipients"},
        {{"mail", "test"}, 2, "usage: portwise mail test PORT"},
        {{"mail", "test", "127.0.0.1@lp", "--now"}, 2, "unknown option '--now' for mail"},
    };
    for (const Case& c : cases) {
        RunResult r = portwise(c.args);
        SCOPED_TRACE(c.args.back());
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        EXPECT_TRUE(contains(r.err, c.says)) << r.err;
    }
    RunResult help = portwise({"mail", "--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_TRUE(contains(help.out, "\n  mail test PORT ")) << help.out;
    // With recipients in place the check moves on to the next thing missing, the server. This
    // change is accepted without one because mail itself stays off.
    ASSERT_EQ(portwise({"port", "set", ports[0], "--mail-to", "ops@example.test"}).exitCode, 0);
    EXPECT_TRUE(contains(portwise({"mail", "test", ports[0]}).err,
                         "port 127.0.0.1@lp has no mail server"));
}

// POP before SMTP with the stored password, opened from its seal; a refused log-in sends nothing.
TEST_F(MailSettingsCli, ThePop3LogInGoesFirstAndItsPasswordIsNeverShown) {
    // Both servers live until the end of the test, as the same sink must still be there to show
    // that the refused log-in sent it nothing.
    mailtest::SmtpSink sink(home.path(), {});
    if (!sink.running()) SKIP_OUTSIDE_CI("aiosmtpd (python3-aiosmtpd)");
    mailtest::Pop3Server pop3(home.path());
    if (!pop3.running()) SKIP_OUTSIDE_CI("dovecot's POP3 server (dovecot-pop3d) as root");
    std::string wrong = home.path() + "/wrong.pw";
    writeFile(wrong, "not-the-password\n");
    const std::string pop3At = "127.0.0.1:" + std::to_string(pop3.port());
    // The password from standard input this time.
    RunResult set = runProgram(
        "portwise",
        {"port", "set", ports[2], "--mail-to", "ops@example.test", "--smtp",
         "127.0.0.1:" + std::to_string(sink.port()), "--pop3", pop3At, "--pop3-user",
         mailtest::Pop3Server::kUser, "--pop3-password-file", "-", "--mail", "on"},
        {}, std::string(mailtest::Pop3Server::kPassword) + "\n");
    ASSERT_EQ(set.exitCode, 0) << set.err;
    RunResult r = portwise({"mail", "test", ports[2]});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "POP3 log-in at " + pop3At + "\nconnected to " + pop3At +
                                    "\n< +OK"))
        << r.out;
    EXPECT_TRUE(contains(r.out, "\n> USER printer\n< +OK")) << r.out;
    EXPECT_TRUE(contains(r.out, "\n> PASS ****\n< +OK")) << r.out;
    // Logging in must come before the SMTP talk, because a server that works by POP before SMTP
    // takes mail only from someone who has just logged in.
    EXPECT_LT(r.out.find("> PASS"), r.out.find("SMTP at ")) << r.out;
    EXPECT_TRUE(contains(r.out, "\nsent: ")) << r.out;
    // This is the server's own password and not kPassword, so the check built into show() would
    // not notice it.
    EXPECT_FALSE(contains(r.out + r.err, mailtest::Pop3Server::kPassword));
    EXPECT_EQ(sink.events("rcpt").size(), 1u);

    // Only the password changes; server and user stay as stored. A wrong password can be set
    // without complaint, since it is tried only when mail is sent.
    ASSERT_EQ(portwise({"port", "set", ports[2], "--pop3-password-file", wrong}).exitCode, 0);
    RunResult refused = portwise({"mail", "test", ports[2]});
    EXPECT_EQ(refused.exitCode, 1) << refused.out;
    EXPECT_TRUE(contains(refused.out, "\n> PASS ****\n< -ERR")) << refused.out;
    EXPECT_TRUE(contains(refused.out, "\nPOP3 log-in failed: ")) << refused.out;
    EXPECT_FALSE(contains(refused.out, "SMTP at ")) << refused.out;
    // Still the one recipient from the first mail: after the refused log-in the sink was not given
    // another.
    EXPECT_EQ(sink.events("rcpt").size(), 1u);
    // Nor does the instance's log or its registry hold either password in the clear.
    EXPECT_FALSE(contains(stateBytes(), mailtest::Pop3Server::kPassword));
    EXPECT_FALSE(contains(stateBytes(), "not-the-password"));
}

}  // namespace
