// The two mail exchanges as state machines: fed one whole reply at a time, each step says what
// to send next or how the exchange ended. No I/O here.
#pragma once

#include <string>
#include <vector>

#include "mailout/reply_reader.h"

namespace mailout {

// Status numbers of the exchanges' steps and failures, as the library's string table numbers them.
enum Status : int {
    kStatusPopFailed = 7,       // the POP3 exchange failed before the user name was accepted
    kStatusPopUserRefused = 8,  // the user name was refused
    kStatusPopPasswordRefused = 9,
    kStatusPopDone = 10,            // the POP3 exchange ended normally
    kStatusNoSockets = 11,          // starting the sockets failed
    kStatusSocketsVersion = 12,     // the sockets are not version 1.1
    kStatusNoHostName = 13,         // no local host name
    kStatusNoConnection = 18,       // connecting failed (also: the server could not be resolved)
    kStatusSmtpFailed = 19,         // the SMTP exchange failed before HELO was accepted
    kStatusSmtpCommandFailed = 20,  // an SMTP command failed (the outcome names it)
    kStatusSmtpDone = 21,           // the SMTP exchange ended normally
};

// How an exchange ended (or the state it is in so far).
struct Outcome {
    bool ok = false;
    int status = 0;
    std::string detail;  // the failing command and the server's answer, or the reason
};

struct Step {
    enum class Action {
        Send,    // send `bytes`, then wait for the next reply
        Finish,  // the exchange is over; close the connection
    };
    Action action = Action::Finish;
    std::string bytes;
};

class Dialogue {
public:
    virtual ~Dialogue() = default;
    virtual ReplyKind kind() const = 0;
    virtual Step onReply(const Reply& reply) = 0;
    // The connection ended (closed, or refused replies) before Finish: the exchange's outcome.
    virtual Outcome onEnded(const std::string& reason) = 0;
    const Outcome& outcome() const { return outcome_; }

protected:
    Outcome outcome_;
};

// SMTP: HELO, MAIL FROM:<>, one RCPT TO per recipient, DATA, the message, QUIT.
class SmtpDialogue final : public Dialogue {
public:
    SmtpDialogue(std::string hostName, std::vector<std::string> recipients, std::string message);
    ReplyKind kind() const override { return ReplyKind::Smtp; }
    Step onReply(const Reply& reply) override;
    Outcome onEnded(const std::string& reason) override;

private:
    enum class State {
        Greeting,   // connected: the server's 220 brings HELO
        Helo,       // 250 to HELO brings MAIL FROM:<>
        Mail,       // 250 to MAIL FROM brings the first RCPT TO
        Recipient,  // 250 or 251 to a RCPT brings the next one, or DATA after the last
        Data,       // 354 to DATA brings the message
        Message,    // 250 to the message: the mail is accepted; QUIT
        Quit,       // any reply to QUIT ends the exchange
        Refused,    // a step was refused and QUIT sent: any reply ends the exchange in failure
    };
    Step refuse(const char* command, const Reply& reply);
    static Step send(std::string line) { return Step{Step::Action::Send, std::move(line)}; }

    State state_ = State::Greeting;
    std::string hostName_;
    std::vector<std::string> recipients_;
    size_t nextRecipient_ = 0;
    std::string message_;
};

// POP3 log-in: USER, PASS, QUIT.
class Pop3Dialogue final : public Dialogue {
public:
    Pop3Dialogue(std::string user, std::string password);
    ReplyKind kind() const override { return ReplyKind::Pop3; }
    Step onReply(const Reply& reply) override;
    Outcome onEnded(const std::string& reason) override;

private:
    enum class State {
        Greeting,  // connected: "+OK" brings USER
        User,      // "+OK" to USER brings PASS
        Pass,      // "+OK" to PASS: logged in; QUIT
        Quit,      // any reply to QUIT ends the exchange
        Refused,   // "-ERR" was answered with QUIT: any reply ends the exchange in failure
    };

    State state_ = State::Greeting;
    std::string user_;
    std::string password_;
};

}  // namespace mailout
