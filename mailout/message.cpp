// Composition of the mail: recipients, headers in RFC 2047 form, and the ISO-2022-JP body.
#include "mailout/message.h"

#include <ctime>

#include "mailout/jis_text.h"

namespace mailout {
namespace {

// Builds the text of a mail from parts that were checked beforehand. parseRecipients and
// headerTextAllowed are the gate: what passes holds no line break, so composeMessage can put it
// into header lines without adding new ones. composeMessage writes the headers, a blank line and
// the converted body, which dotStuffedLines cuts into CRLF lines, and then the closing dot.
// Nothing here keeps state between calls.
bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

// Checks characters and length only, not the form: a text without "@" passes.
bool addressAllowed(std::string_view address) {
    if (address.empty() || address.size() > 254) return false;
    for (char ch : address) {
        auto c = static_cast<unsigned char>(ch);
        // Compared as unsigned, so bytes from 0x80 up are refused as not ASCII, along with blanks
        // and controls.
        if (c <= 0x20 || c >= 0x7F) return false;
        if (std::string_view("<>\"(),;\\").find(ch) != std::string_view::npos) return false;
    }
    return true;
}

// A phrase as a quoted string ("" for none), its quotes and backslashes escaped.
std::string quoted(const std::string& text) {
    if (text.empty()) return text;
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

// Empty entries are skipped and duplicates kept: "a@x; ;b@y" gives two addresses. One bad entry
// refuses the whole field, and since the list is gathered in a local, `out` changes only on
// success.
bool parseRecipients(std::string_view field, std::vector<std::string>& out) {
    std::vector<std::string> found;
    while (true) {
        size_t end = field.find(';');
        std::string_view entry = field.substr(0, end);
        while (!entry.empty() && isBlank(entry.front())) entry.remove_prefix(1);
        while (!entry.empty() && isBlank(entry.back())) entry.remove_suffix(1);
        if (!entry.empty()) {
            if (!addressAllowed(entry)) return false;
            found.emplace_back(entry);
        }
        if (end == std::string_view::npos) break;
        field.remove_prefix(end + 1);
    }
    if (found.empty()) return false;
    out = std::move(found);
    return true;
}

bool headerTextAllowed(std::string_view text) {
    for (char ch : text) {
        // Without the cast, the bytes of Japanese text could be negative and would be refused as
        // controls. A tab is refused too, while an empty text passes.
        auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F) return false;
    }
    return true;
}

std::string mailDate(long long seconds) {
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm utc{};
    gmtime_r(&t, &utc);
    // Fixed English names, whatever the locale, indexed by tm_wday (0 is Sunday) and tm_mon (0 is
    // January); 0 seconds gives "Thu, 01 Jan 1970 00:00:00 +0000".
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char text[64];
    std::snprintf(text, sizeof(text), "%s, %02d %s %04d %02d:%02d:%02d +0000", kDays[utc.tm_wday],
                  utc.tm_mday, kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
                  utc.tm_sec);
    return text;
}

// "a\n.b" becomes "a\r\n..b\r\n". The text after the last LF counts as a line even when empty, so
// "" gives one empty line and the result always ends in CRLF.
std::string dotStuffedLines(std::string_view text) {
    std::string out;
    while (true) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.front() == '.') out += '.';
        out.append(line);
        out += "\r\n";
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return out;
}

std::string composeMessage(const MessageParts& parts) {
    std::string to;
    for (const std::string& r : parts.recipients) to += (to.empty() ? "" : ", ") + r;
    // The sender name may itself be an address; else the mail comes from this host's own name.
    std::string from;
    std::vector<std::string> asAddress;
    // "ann@x" is used as it stands. "Ann @ home" holds blanks and "a@x;b@y" is two addresses, so
    // both are treated as display names.
    if (parts.senderName.find('@') != std::string::npos &&
        parseRecipients(parts.senderName, asAddress) && asAddress.size() == 1) {
        from = asAddress[0];
    } else {
        std::string name = headerText(parts.senderName);
        // An encoded word loses its meaning inside quotes (RFC 2047), so only a plain name is
        // quoted.
        bool encoded = name.rfind("=?", 0) == 0;
        if (!encoded) name = quoted(name);
        from = name + (name.empty() ? "" : " ") + "<portwise@" + parts.hostName + ">";
    }
    std::string m;
    m += "From: " + from + "\r\n";
    m += "To: " + to + "\r\n";
    m += "Subject: " + headerText(parts.subject) + "\r\n";
    m += "Date: " + parts.date + "\r\n";
    m += "Message-ID: <" + parts.messageId + ">\r\n";
    m += "MIME-Version: 1.0\r\n";
    m += "Content-Type: text/plain; charset=ISO-2022-JP\r\n";
    m += "Content-Transfer-Encoding: 7bit\r\n";
    m += "\r\n";
    std::string body = toIso2022Jp(parts.body);
    // One final LF is dropped, else "hi\n" would go out with an extra empty line after "hi".
    if (!body.empty() && body.back() == '\n') body.pop_back();
    m += dotStuffedLines(body);
    // Stands on a line of its own because the body's lines end in CRLF; stuffing keeps any body
    // line from looking like it.
    m += ".\r\n";
    return m;
}

}  // namespace mailout
