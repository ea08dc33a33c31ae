// How an exchange's steps read in a transcript: what is sent (never a password, never the
// message's text) and every line of a reply with its code.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mailout/exchange.h"

namespace {

using mailout::Reply;
using mailout::ReplyKind;

TEST(MailTranscript, SentLinesHideThePasswordAndTheMessage) {
    const std::string message = "From: x\r\nSubject: PASS s3cret\r\n\r\nbody\r\n.\r\n";
    struct Case {
        std::string sent, shown;
    } cases[] = {
        {"HELO host\r\n", "HELO host"},
        {"RCPT TO:<a@b.test>\r\n", "RCPT TO:<a@b.test>"},
        {"PASS s3cret\r\n", "PASS ****"},
        {"PASS \r\n", "PASS ****"},
        {"USER PASS s3cret\r\n", "USER PASS s3cret"},  // only the PASS command is a password
        {message, "(the message, " + std::to_string(message.size()) + " bytes)"},
    };
    for (const Case& c : cases) EXPECT_EQ(mailout::sentForTranscript(c.sent), c.shown) << c.sent;
}

TEST(MailTranscript, EveryLineOfAReplyKeepsItsCode) {
    using Lines = std::vector<std::string>;
    EXPECT_EQ(mailout::replyForTranscript(ReplyKind::Smtp, Reply{250, "OK"}), Lines{"250 OK"});
    EXPECT_EQ(mailout::replyForTranscript(ReplyKind::Smtp, Reply{220, "first\nsecond\nlast"}),
              (Lines{"220-first", "220-second", "220 last"}));
    EXPECT_EQ(mailout::replyForTranscript(ReplyKind::Smtp, Reply{354, ""}), Lines{"354 "});
    EXPECT_EQ(mailout::replyForTranscript(ReplyKind::Pop3, Reply{1, "ready"}), Lines{"+OK ready"});
    EXPECT_EQ(mailout::replyForTranscript(ReplyKind::Pop3, Reply{0, ""}), Lines{"-ERR"});
}

}  // namespace
