// The mail as it goes out: the recipients of the settings, and the message text (headers, the
// body in lines ending in CRLF, dot-stuffed, and the closing "." line). No I/O here.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mailout {

// The ";"-separated addresses of a recipients field, blanks around them dropped. False (and
// nothing in `out`) when there is none, or one holds a blank, a control (CR, LF) or "<>\"(),;\\".
bool parseRecipients(std::string_view field, std::vector<std::string>& out);

// Whether a header text may be used: no CR, LF or other control.
bool headerTextAllowed(std::string_view text);

struct MessageParts {
    std::string senderName;  // active code page
    std::string subject;     // active code page
    std::string body;        // active code page
    std::vector<std::string> recipients;
    std::string hostName;   // names the sender's address and the Message-ID
    std::string date;       // RFC 5322 date-time
    std::string messageId;  // without the angle brackets
};

// The RFC 5322 date of `seconds` since the epoch, in UTC ("Fri, 18 Dec 2026 07:50:46 +0000").
std::string mailDate(long long seconds);

// The message that follows the DATA command, up to and including the line ".".
std::string composeMessage(const MessageParts& parts);

// A text's lines (at LF) each ended with CRLF, a leading "." doubled.
std::string dotStuffedLines(std::string_view text);

}  // namespace mailout
