// The mail's codecs without a network: ISO-2022-JP conversion, reply lines gathered across reads,
// recipients, and the message text (headers, dot-stuffing, line ends).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "mailout/jis_text.h"
#include "mailout/message.h"
#include "mailout/reply_reader.h"
#include "win/base64.h"
#include "win/codepage.h"

namespace {

using namespace mailout;

// The hex escape ends at '$', and in the next constant at '(', because neither is a hex digit. A
// digit or a letter from a to f in that place would be taken into the escape.
const std::string ESC_J = "\x1b$B";  // into JIS X 0208
const std::string ESC_A = "\x1b(B";  // back to ASCII

struct Conversion {
    const char* name;
    std::string in;  // UTF-8
    std::string out;
};

// The expected texts show the two JIS bytes of each character as ASCII: 日 is "F|" and 本 is "K\\".
// With voiced marks, six half-width characters become three full-width ones: "%,", "%Q" and "%t".
// An escape character in the input turns into '?', so the "$B" behind it stays plain text and
// switches nothing. Line ends come out as a bare LF; composeMessage later makes CR LF of them.
TEST(Iso2022Jp, ConvertsTextOfTheActiveCodePage) {
    const Conversion cases[] = {
        {"ascii stays", "Printer A", "Printer A"},
        {"double-byte only is closed", "日本", ESC_J + "F|K\\" + ESC_A},
        {"mixed switches both ways", "aあb", "a" + ESC_J + "$\"" + ESC_A + "b"},
        {"half-width kana become full-width", "ｱｰ", ESC_J + "%\"!<" + ESC_A},
        {"voiced marks join their kana", "ｶﾞﾊﾟｳﾞ", ESC_J + "%,%Q%t" + ESC_A},
        {"a mark that joins nothing stays a mark", "ｱﾞ", ESC_J + "%\"!+" + ESC_A},
        {"each line ends in ASCII", "日\r\n本",
         ESC_J + "F|" + ESC_A + "\n" + ESC_J + "K\\" + ESC_A},
        {"CR alone is a line end", "a\rb", "a\nb"},
        {"escapes and controls from the text are dropped", "a\x1b$Bb\x0e", "a?$Bb?"},
        {"what JIS X 0208 lacks is the geta mark", "é", ESC_J + "\"." + ESC_A},
    };
    for (const Conversion& c : cases) EXPECT_EQ(toIso2022Jp(c.in), c.out) << c.name;
}

TEST(Iso2022Jp, ReadsShiftJisOnCodePage932) {
    // "日本" and half-width "ｶﾞ" in Shift_JIS, and NEC's circled one.
    EXPECT_EQ(toIso2022Jp("\x93\xfa\x96\x7b\xb6\xde", CP_SHIFT_JIS), ESC_J + "F|K\\%," + ESC_A);
    // The circled one is an NEC extension in row 13, so it becomes "-!" and not the geta mark.
    EXPECT_EQ(toIso2022Jp("\x87\x40", CP_SHIFT_JIS), ESC_J + "-!" + ESC_A);
}

TEST(Iso2022Jp, HeaderTextIsEncodedWordsThatDecodeOnTheirOwn) {
    EXPECT_EQ(headerText("Job failed"), "Job failed");
    // Ten bytes are encoded: three to switch to JIS, four for the two characters and three to
    // switch back. That gives 16 base64 characters, two of them padding.
    EXPECT_EQ(headerText("日本"), "=?ISO-2022-JP?B?GyRCRnxLXBsoQg==?=");
    // A long subject folds into several words, each at most 75 characters and closed in ASCII.
    std::string longText;
    // Eighty characters take 160 bytes in JIS, far more than one encoded word can hold.
    for (int i = 0; i < 40; ++i) longText += "印刷";
    std::string h = headerText(longText);
    size_t start = 0, words = 0;
    while (start < h.size()) {
        // Words are separated by CR LF and a space, three characters, which the step at the end of
        // the loop skips. The last word has no separator after it and runs to the end of the text.
        size_t end = h.find("\r\n ", start);
        std::string word = h.substr(start, end == std::string::npos ? end : end - start);
        EXPECT_LE(word.size(), 75u);
        EXPECT_EQ(word.rfind("=?ISO-2022-JP?B?", 0), 0u);
        EXPECT_EQ(word.substr(word.size() - 2), "?=");
        // The opening "=?ISO-2022-JP?B?" has 16 characters and the closing "?=" has 2, together
        // the 18 taken off the length.
        std::string base64 = word.substr(16, word.size() - 18);
        std::string bytes = winplat::decodeBase64(base64);
        // Removes one byte for each '='. This counts on the decoder returning three bytes for
        // every four characters, padding included: 16 characters with two '=' give 12 bytes, cut
        // to 10.
        bytes.resize(bytes.size() - std::count(base64.begin(), base64.end(), '='));
        EXPECT_EQ(bytes.substr(0, 3), ESC_J) << word;
        EXPECT_EQ(bytes.substr(bytes.size() - 3), ESC_A) << word;
        ++words;
        start = end == std::string::npos ? h.size() : end + 3;
    }
    // Shows that folding took place; a single word would also have passed the loop.
    EXPECT_GT(words, 1u);
}

TEST(ReplyReader, GathersLinesAcrossReadsAndOnlyTheFinalLineEndsAReply) {
    const std::string wire = "220-first\r\n220-second\r\n220 last\r\n250 OK\n";
    // Split at every byte: the same two replies come out.
    for (size_t cut = 0; cut <= wire.size(); ++cut) {
        ReplyReader reader(ReplyKind::Smtp);
        ASSERT_TRUE(reader.feed(wire.substr(0, cut)));
        ASSERT_TRUE(reader.feed(wire.substr(cut)));
        Reply a, b, none;
        ASSERT_TRUE(reader.next(a)) << cut;
        ASSERT_TRUE(reader.next(b)) << cut;
        EXPECT_FALSE(reader.next(none));
        EXPECT_EQ(a.code, 220);
        EXPECT_EQ(a.text, "first\nsecond\nlast");
        EXPECT_EQ(b.code, 250);
    }
}

TEST(ReplyReader, RefusesWhatIsNoReply) {
    struct Case {
        const char* name;
        ReplyKind kind;
        std::string wire;
        bool closeAfter;
        const char* reason;
    };
    // The first wire has no line end at all, so the refusal must come from the length alone. In
    // the second each line has only 96 bytes, but 1100 of them make 105600, above the limit for a
    // whole reply.
    const Case cases[] = {
        {"line without end", ReplyKind::Smtp, "220 " + std::string(100 * 1024, 'x'), false,
         "longer than 4096"},
        {"100 KB reply", ReplyKind::Smtp,
         [] {
             std::string s;
             for (int i = 0; i < 1100; ++i) s += "220-" + std::string(90, 'y') + "\r\n";
             return s + "220 end\r\n";
         }(),
         false, "longer than 65536"},
        {"code changes inside a reply", ReplyKind::Smtp, "220-a\r\n250 b\r\n", false, "change"},
        {"no code", ReplyKind::Smtp, "hello\r\n", false, "not an SMTP reply"},
        {"closed inside a line", ReplyKind::Smtp, "220 hel", true, "inside a reply"},
        {"closed inside a multi-line reply", ReplyKind::Smtp, "220-a\r\n", true, "inside a reply"},
        {"POP3 without status", ReplyKind::Pop3, "hello\r\n", false, "not a POP3 reply"},
    };
    for (const Case& c : cases) {
        ReplyReader reader(c.kind);
        // The result is not checked here, because the cases with closeAfter are still valid
        // beginnings of a reply at this point and are refused only by closed().
        reader.feed(c.wire);
        if (c.closeAfter) reader.closed();
        ASSERT_TRUE(reader.refused()) << c.name;
        EXPECT_NE(reader.refusal().find(c.reason), std::string::npos)
            << c.name << ": " << reader.refusal();
        Reply r;
        EXPECT_FALSE(reader.next(r)) << c.name;
    }
}

TEST(Recipients, SplitAtSemicolonsAndRefuseWhatCouldBreakACommand) {
    std::vector<std::string> got;
    // Blanks around an address are trimmed and the empty piece after the last semicolon is
    // dropped.
    ASSERT_TRUE(parseRecipients(" a@example.test; b@example.test ;", got));
    EXPECT_EQ(got, (std::vector<std::string>{"a@example.test", "b@example.test"}));
    // A list without a single address is refused too. The others hold line breaks, blanks, angle
    // brackets or a quote, which could end or alter the RCPT command they are put into.
    for (const char* bad :
         {"", " ; ", "a@x\r\nRCPT TO:<c@x>", "a@x\n", "a b@x", "<a@x>", "a@x>\r\nDATA", "a\"@x"}) {
        got.clear();
        EXPECT_FALSE(parseRecipients(bad, got)) << bad;
        // After a refusal the caller must not find a partial list.
        EXPECT_TRUE(got.empty());
    }
    EXPECT_FALSE(headerTextAllowed("subject\r\nBcc: x@y"));
    EXPECT_FALSE(headerTextAllowed("name\n"));
    EXPECT_TRUE(headerTextAllowed("印刷エラー: Printer A"));
}

TEST(Message, BodyLinesEndInCrlfAreDotStuffedAndEndWithTheDotLine) {
    MessageParts parts;
    parts.senderName = "Port monitor";
    parts.subject = "Print error";
    // Mixes CR LF, LF and CR, all of which end a line. Lines that begin with a dot get one more:
    // "." becomes ".." and "..x" becomes "...x". "QUIT" has no line end and receives one, so that
    // the closing dot stands on a line of its own.
    parts.body = "first\r\nsecond\n.\n..x\r.\r\nQUIT";
    parts.recipients = {"a@example.test", "b@example.test"};
    parts.hostName = "host.test";
    // A fixed time and message id make the whole text predictable, so it can be compared as one
    // string.
    parts.date = mailDate(1797580800);
    parts.messageId = "1.2.3@host.test";
    std::string m = composeMessage(parts);
    EXPECT_EQ(m,
              "From: \"Port monitor\" <portwise@host.test>\r\n"
              "To: a@example.test, b@example.test\r\n"
              "Subject: Print error\r\n"
              "Date: Fri, 18 Dec 2026 08:00:00 +0000\r\n"
              "Message-ID: <1.2.3@host.test>\r\n"
              "MIME-Version: 1.0\r\n"
              "Content-Type: text/plain; charset=ISO-2022-JP\r\n"
              "Content-Transfer-Encoding: 7bit\r\n"
              "\r\n"
              "first\r\nsecond\r\n..\r\n...x\r\n..\r\nQUIT\r\n.\r\n");
}

}  // namespace
