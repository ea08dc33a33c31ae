// The mail tests' peers: the SMTP sink (aiosmtpd under the system's python3, or the same script
// misbehaving on purpose) and dovecot's POP3 server with a throw-away configuration; and the mail
// sender loaded by name, as the common library loads it.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "mailout/mailout.h"
#include "needs.h"
#include "test_home.h"
#include "win/log.h"
#include "win/windows.h"

namespace mailtest {

using testing_support::Child;

// A file that is missing or cannot be opened gives an empty string, not an error, so a sink that
// has written no events yet reads as one without events. Binary mode keeps CR LF as it is, which
// the header checks on raw mails depend on.
inline std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Splits at LF only. A last line without LF still counts and a final LF adds no empty line:
// "a\nb\n" and "a\nb" both give two lines. A CR stays at the end of its line.
inline std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::stringstream s(text);
    for (std::string line; std::getline(s, line);) lines.push_back(line);
    return lines;
}

// A loopback port nothing listens on (just freed by the system).
inline int freePort() {
    // The port in `a` stays 0, which makes bind pick a free port; getsockname then reads back
    // which one it was.
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

// Runs the script as a child process for as long as the object lives and reads its results from
// the files it leaves in dir_. If python3 is absent or the script does not report a port, the
// object still exists with port 0, and tests must ask running() before they use it.
class SmtpSink {
public:
    // Arguments of smtp_sink.py besides --outdir; the folder is below `home`.
    SmtpSink(const std::string& home, std::vector<std::string> args) : dir_(home + "/sink") {
        if (access("/usr/bin/python3", X_OK) != 0) return;
        args.insert(args.begin(), {MAIL_TEST_DIR "/smtp_sink.py", "--outdir", dir_});
        child_ = std::make_unique<Child>("/usr/bin/python3", args);
        // Blocks until the script reports its port, so a test cannot connect too early. "ready
        // 2525" gives 2525, the text after the six characters of "ready ". Any other line leaves
        // port_ at 0.
        std::string line = child_->readLine(15000);
        if (line.rfind("ready ", 0) == 0) port_ = std::stoi(line.substr(6));
    }
    // Waiting after the signal makes sure that the child no longer writes into the folder once the
    // sink is gone.
    ~SmtpSink() {
        if (child_) {
            child_->kill(SIGTERM);
            child_->wait();
        }
    }
    bool running() const { return port_ != 0; }
    int port() const { return port_; }
    std::vector<std::string> events() const { return linesOf(slurp(dir_ + "/events.log")); }
    // Events of one kind ("rcpt", "open", ...), their arguments.
    std::vector<std::string> events(const std::string& kind) const {
        std::vector<std::string> found;
        for (const std::string& e : events())
            if (e.rfind(kind + " ", 0) == 0) found.push_back(e.substr(kind.size() + 1));
        return found;
    }
    // Messages are numbered from 1 in the order the tests send them. A number without a file gives
    // an empty string.
    std::string raw(int n) const { return slurp(dir_ + "/" + std::to_string(n) + ".eml"); }
    std::string decoded(int n) const { return slurp(dir_ + "/" + std::to_string(n) + ".txt"); }

private:
    std::string dir_;
    std::unique_ptr<Child> child_;
    int port_ = 0;
};

// dovecot's POP3 server on a free loopback port; one user from a passwd-file.
class Pop3Server {
public:
    static constexpr const char* kUser = "printer";
    static constexpr const char* kPassword = "s3cret-pw";

    explicit Pop3Server(const std::string& home) : dir_(home + "/pop3") {
        // Root is needed for the chown below and because dovecot runs its mail processes as
        // another user. Without root or dovecot the port stays 0 and running() is false.
        if (access("/usr/sbin/dovecot", X_OK) != 0 || geteuid() != 0) return;
        namespace fs = std::filesystem;
        fs::create_directories(dir_ + "/run");
        fs::create_directories(dir_ + "/state");
        fs::create_directories(dir_ + "/mail/" + kUser + "/new");
        fs::create_directories(dir_ + "/mail/" + kUser + "/cur");
        fs::create_directories(dir_ + "/mail/" + kUser + "/tmp");
        // The mail processes run as nobody, so they must be able to pass through the home and this
        // folder to reach the mailbox.
        fs::permissions(home, fs::perms::all);
        fs::permissions(dir_, fs::perms::all);
        std::ofstream(dir_ + "/users") << kUser << ":{PLAIN}" << kPassword << "\n";
        ::system(("chown -R nobody:nogroup " + dir_ + "/mail").c_str());
        // The port has to be known before the configuration is written, since dovecot is told its
        // port there.
        port_ = freePort();
        std::ofstream conf(dir_ + "/dovecot.conf");
        conf << "base_dir = " << dir_ << "/run\n"
             << "state_dir = " << dir_ << "/state\n"
             << "log_path = " << dir_ << "/dovecot.log\n"
             << "protocols = pop3\nlisten = 127.0.0.1\nssl = no\n"
             << "disable_plaintext_auth = no\nauth_mechanisms = plain\n"
             << "auth_failure_delay = 0\nauth_verbose = yes\nfirst_valid_uid = 1\n"
             << "mail_location = maildir:" << dir_ << "/mail/%u\n"
             << "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN username_format=%u "
             << dir_ << "/users\n}\n"
             << "userdb {\n  driver = static\n  args = uid=nobody gid=nogroup home=" << dir_
             << "/mail/%u\n}\n"
             << "service pop3-login {\n  inet_listener pop3 {\n    address = 127.0.0.1\n"
             << "    port = " << port_ << "\n  }\n}\n"
             << "service stats {\n  inet_listener http {\n    port = 0\n  }\n}\n";
        // Closing flushes the text to disk; dovecot could otherwise start on an incomplete
        // configuration.
        conf.close();
        // With -F dovecot stays in the foreground, so the child that the destructor signals and
        // waits for is the server itself.
        child_ = std::make_unique<Child>(
            "/usr/sbin/dovecot", std::vector<std::string>{"-F", "-c", dir_ + "/dovecot.conf"});
        // Up to 150 probes, 100 ms apart, give the server about 15 s to open its port. If the last
        // probe fails as well, the port is set back to 0 and the test sees a server that is not
        // running.
        for (int i = 0; i < 150 && !listening(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!listening()) port_ = 0;
    }
    ~Pop3Server() {
        if (child_) {
            child_->kill(SIGTERM);
            child_->wait();
        }
    }
    bool running() const { return port_ != 0; }
    int port() const { return port_; }
    std::string log() const { return slurp(dir_ + "/dovecot.log"); }

private:
    bool listening() const {
        int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port_));
        bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(s);
        return ok;
    }

    std::string dir_;
    std::unique_ptr<Child> child_;
    int port_ = 0;
};

// The mail sender's exports, through LoadLibrary and GetProcAddress.
struct Mailer {
    // Members are initialised in the order of their declaration, so `module` must stay first: the
    // three lookups below use it.
    HMODULE module = LoadLibraryA("mailout.dll");
    PFN_TarSendMail send = reinterpret_cast<PFN_TarSendMail>(GetProcAddress(module, "TarSendMail"));
    PFN_IsSendMailActive active =
        reinterpret_cast<PFN_IsSendMailActive>(GetProcAddress(module, "IsSendMailActive"));
    PFN_SendMailStop stop =
        reinterpret_cast<PFN_SendMailStop>(GetProcAddress(module, "SendMailStop"));

    // Waits (at most `seconds`) until no mail is active; whether none is.
    bool settle(int seconds = 30) {
        // Twenty polls of 50 ms make one second, so the default of 30 s is 600 polls. The state is
        // read once more afterwards, so a mail that ends during the last sleep still counts as
        // settled.
        for (int i = 0; i < seconds * 20 && active(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return active() == 0;
    }
};

// The struct starts zeroed, so the POP3 server, user and password are empty here and the POP3 test
// fills them in itself. A recipient text longer than its field is cut and still ends in a zero.
inline MailSettings settingsFor(int smtpPort, const std::string& to, DWORD timeoutSeconds = 10) {
    MailSettings s{};
    s.enableMail = 1;
    std::snprintf(s.sendTo, sizeof s.sendTo, "%s", to.c_str());
    std::snprintf(s.smtpServer, sizeof s.smtpServer, "127.0.0.1");
    s.smtpPort = static_cast<DWORD>(smtpPort);
    s.popPort = 110;
    s.timeout = timeoutSeconds;
    return s;
}

// The mail sender's lines in the instance's log.
inline std::vector<std::string> mailLog() {
    // The whole log is read on each call, so lines of earlier mails stay in the result and the
    // newest one is at the back.
    std::vector<std::string> found;
    for (const std::string& line : linesOf(slurp(winplat::logFile())))
        if (line.find(" mailout: ") != std::string::npos) found.push_back(line);
    return found;
}

}  // namespace mailtest
