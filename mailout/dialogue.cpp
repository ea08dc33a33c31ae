// The SMTP and POP3 state machines of a mail.
#include "mailout/dialogue.h"

namespace mailout {
namespace {

// Two reply-driven state machines decide what a mail client says next. The caller passes each
// complete reply to onReply, which checks it against the state, moves on and returns either bytes
// to send or a finished step. Both classes record their result in the inherited outcome_ before
// sending QUIT, so the answer to QUIT cannot change it. If the connection ends early, the caller
// uses onEnded, which keeps a result already settled and otherwise names the command left
// unanswered.
constexpr int kSmtpReady = 220;
constexpr int kSmtpOk = 250;
constexpr int kSmtpWillForward = 251;
constexpr int kSmtpStartInput = 354;

// Keeps only the first line of a multi-line reply, so the detail stays on one line: code 550 with
// text "no\nsorry" gives "550 no".
std::string answer(const Reply& reply) {
    std::string text = std::to_string(reply.code);
    if (!reply.text.empty()) text += " " + reply.text.substr(0, reply.text.find('\n'));
    return text;
}

}  // namespace

SmtpDialogue::SmtpDialogue(std::string hostName, std::vector<std::string> recipients,
                           std::string message)
    : hostName_(std::move(hostName)),
      recipients_(std::move(recipients)),
      message_(std::move(message)) {
    // Until a greeting has been judged, outcome() must already read as a failure with a real
    // status, not the default 0.
    outcome_ = Outcome{false, kStatusSmtpFailed, "no greeting from the server"};
}

// A null command stands for the greeting, which answers no command and has its own status. The
// outcome is settled here, and the Refused state makes onEnded return it unchanged.
Step SmtpDialogue::refuse(const char* command, const Reply& reply) {
    state_ = State::Refused;
    if (command) {
        outcome_ = Outcome{false, kStatusSmtpCommandFailed,
                           std::string(command) + " refused: " + answer(reply)};
    } else {
        outcome_ = Outcome{false, kStatusSmtpFailed, "greeting refused: " + answer(reply)};
    }
    return send("QUIT\r\n");
}

Step SmtpDialogue::onReply(const Reply& reply) {
    switch (state_) {
        case State::Greeting:
            if (reply.code != kSmtpReady) return refuse(nullptr, reply);
            state_ = State::Helo;
            return send("HELO " + hostName_ + "\r\n");
        case State::Helo:
            if (reply.code != kSmtpOk) return refuse("HELO", reply);
            state_ = State::Mail;
            // The empty path is SMTP's null reverse-path, to which servers return no delivery
            // failure notices.
            return send("MAIL FROM:<>\r\n");
        case State::Mail:
        case State::Recipient:
            // 251 is accepted only for a recipient, never for MAIL FROM. One refused recipient
            // gives up the mail for all of them.
            if (reply.code != kSmtpOk &&
                !(state_ == State::Recipient && reply.code == kSmtpWillForward))
                return refuse(state_ == State::Mail ? "MAIL FROM:" : "RCPT TO:", reply);
            // The index advances as the command is built. With two recipients, the reply to MAIL
            // FROM sends number 0, the next reply sends number 1, and the one after finds the
            // index at 2 and sends DATA.
            if (nextRecipient_ < recipients_.size()) {
                state_ = State::Recipient;
                return send("RCPT TO:<" + recipients_[nextRecipient_++] + ">\r\n");
            }
            state_ = State::Data;
            return send("DATA\r\n");
        case State::Data:
            if (reply.code != kSmtpStartInput) return refuse("DATA", reply);
            state_ = State::Message;
            // The message goes out unchanged, so it must already have its leading dots doubled and
            // end with the lone-dot line SMTP requires.
            return send(message_);
        case State::Message:
            if (reply.code != kSmtpOk) return refuse("MAIL DATA", reply);
            state_ = State::Quit;
            // Success is recorded at this 250, not after QUIT: a connection lost from here on does
            // not undo an accepted mail.
            outcome_ = Outcome{true, kStatusSmtpDone, "accepted: " + answer(reply)};
            return send("QUIT\r\n");
        case State::Quit:
        case State::Refused:
            break;
    }
    // A default Step has the action Finish, which tells the caller to close.
    return Step{};
}

Outcome SmtpDialogue::onEnded(const std::string& reason) {
    if (state_ == State::Quit || state_ == State::Refused) return outcome_;
    // Indexed by the value of State, so the entries must follow the order of that enum.
    static const char* const kWaitingFor[] = {
        "greeting", "HELO", "MAIL FROM:", "RCPT TO:", "DATA", "MAIL DATA", "QUIT", "QUIT"};
    const char* step = kWaitingFor[static_cast<int>(state_)];
    outcome_ =
        Outcome{false, state_ == State::Greeting ? kStatusSmtpFailed : kStatusSmtpCommandFailed,
                std::string(step) + " not answered: " + reason};
    return outcome_;
}

Pop3Dialogue::Pop3Dialogue(std::string user, std::string password)
    : user_(std::move(user)), password_(std::move(password)) {
    outcome_ = Outcome{false, kStatusPopFailed, "no greeting from the server"};
}

Step Pop3Dialogue::onReply(const Reply& reply) {
    // For POP3 a reply code of 1 means "+OK"; every other value is handled as a refusal.
    const bool ok = reply.code == 1;
    auto refused = [&](int status, const char* what) {
        state_ = State::Refused;
        outcome_ = Outcome{false, status, std::string(what) + " refused: -ERR" + reply.text};
        return Step{Step::Action::Send, "QUIT\r\n"};
    };
    switch (state_) {
        case State::Greeting:
            if (!ok) return refused(kStatusPopFailed, "greeting");
            state_ = State::User;
            return Step{Step::Action::Send, "USER " + user_ + "\r\n"};
        case State::User:
            if (!ok) return refused(kStatusPopUserRefused, "USER");
            state_ = State::Pass;
            return Step{Step::Action::Send, "PASS " + password_ + "\r\n"};
        case State::Pass:
            if (!ok) return refused(kStatusPopPasswordRefused, "PASS");
            state_ = State::Quit;
            outcome_ = Outcome{true, kStatusPopDone, "logged in"};
            return Step{Step::Action::Send, "QUIT\r\n"};
        case State::Quit:
        case State::Refused:
            break;
    }
    return Step{};
}

Outcome Pop3Dialogue::onEnded(const std::string& reason) {
    if (state_ == State::Quit || state_ == State::Refused) return outcome_;
    // Three entries are enough because Quit and Refused have returned above. A state added before
    // Quit needs its entry here in the same position.
    static const char* const kWaitingFor[] = {"greeting", "USER", "PASS"};
    // Silence after USER counts as a general failure, while silence after PASS shares the status
    // of a refused password; the detail text tells the two apart.
    outcome_ =
        Outcome{false,
                state_ == State::Greeting || state_ == State::User ? kStatusPopFailed
                                                                   : kStatusPopPasswordRefused,
                std::string(kWaitingFor[static_cast<int>(state_)]) + " not answered: " + reason};
    return outcome_;
}

}  // namespace mailout
