// A port's error-mail settings from the command line: what "port set" takes and refuses, what
// "port show" lists (never the POP3 password), and the password sealed at rest; run as a person
// runs portwise, against the spooler of a throw-away instance.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "child_process.h"
#include "test_home.h"

namespace {

using testing_support::readFile;
using testing_support::runProgram;
using testing_support::RunResult;
using testing_support::TempHome;
using testing_support::writeFile;

constexpr const char* kPassword = "Pw-7xq-secret";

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
            add.insert(add.begin(), {"port", "add"});
            RunResult added = portwise(add);
            ASSERT_EQ(added.exitCode, 0) << added.err;
        }
        passwordFile = home.path() + "/pop3.pw";
        writeFile(passwordFile, std::string(kPassword) + "\n");
    }
    void TearDown() override { portwise({"spooler", "stop"}); }

    std::string show(const std::string& port) {
        RunResult shown = portwise({"port", "show", port});
        EXPECT_EQ(shown.exitCode, 0) << shown.err;
        EXPECT_FALSE(contains(shown.out + shown.err, kPassword)) << shown.out;
        return shown.out;
    }
    // Everything the instance keeps on disk: its registry, its log, its spool.
    std::string stateBytes() {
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
    const std::vector<std::string> ports = {"127.0.0.1@lp", "127.0.0.1_RAW",
                                            "ipp://127.0.0.1:8631/ipp/print"};
};

TEST_F(MailSettingsCli, EveryProtocolTakesShowsAndKeepsTheMailSettings) {
    for (const std::string& port : ports) {
        SCOPED_TRACE(port);
        EXPECT_TRUE(contains(show(port), "mail: off\nmail to: none\nsmtp: none\npop3: none\n"
                                         "pop3 user: none\npop3 password: not set\n"
                                         "mail timeout: 60\n"));
        RunResult set = portwise({"port", "set", port, "--mail-to", "ops@example.test,desk@example.test",
                                  "--smtp", "127.0.0.1:2525", "--pop3", "localhost", "--pop3-user",
                                  "printer", "--pop3-password-file", passwordFile, "--mail", "on"});
        EXPECT_EQ(set.exitCode, 0) << set.err;
        EXPECT_EQ(set.out, "changed port " + port + "\n");
    }
    // The protocol's own options still go with the mail options.
    EXPECT_EQ(portwise({"port", "set", ports[1], "--retry-count", "3", "--mail", "off"}).exitCode, 0);
    const std::string expected =
        "mail to: ops@example.test,desk@example.test\nsmtp: 127.0.0.1:2525\n"
        "pop3: localhost:110\npop3 user: printer\npop3 password: set\nmail timeout: 60\n";
    // What was written is what a restarted monitor reads.
    ASSERT_EQ(portwise({"spooler", "stop"}).exitCode, 0);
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
    EXPECT_TRUE(contains(show(ports[0]), "pop3: none\npop3 user: none\npop3 password: not set\n"));
    // The password is nowhere on disk in the clear, nor in the registry's readable dump.
    EXPECT_FALSE(contains(stateBytes(), kPassword));
    RunResult dump = portwise({"reg", "export"});
    EXPECT_TRUE(contains(dump.out, "POP Password")) << dump.out;
    EXPECT_FALSE(contains(dump.out, kPassword));
}

TEST_F(MailSettingsCli, BadOptionSetsAreRefusedAndChangeNothing) {
    std::string longPassword = home.path() + "/long.pw";
    writeFile(longPassword, std::string(33, 'p') + "\n");
    std::string controlPassword = home.path() + "/control.pw";
    writeFile(controlPassword, "pass\rQUIT\n");
    struct Case {
        std::vector<std::string> options;
        std::string says;
    };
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
        const std::string before = show(port);
        for (const Case& c : cases) {
            std::vector<std::string> args = {"port", "set", port};
            args.insert(args.end(), c.options.begin(), c.options.end());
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

}  // namespace
