// Splitting received bytes into replies, with every buffer bounded.
#include "mailout/reply_reader.h"

namespace mailout {
namespace {

// Turns a server's byte stream into whole replies. feed() gathers bytes into a line across reads
// and gives each finished line to takeLine(), which queues a POP3 reply at once but joins SMTP
// lines until the final one; next() hands replies out in order of arrival. The first refusal
// sticks and stops further feeding, while replies queued before it can still be fetched. closed()
// belongs at the end of the connection, so that a half-received reply is noticed.
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace

void ReplyReader::refuse(std::string reason) {
    // Later reasons are dropped, so refusal() names the original cause.
    if (refusal_.empty()) refusal_ = std::move(reason);
    line_.clear();
}

bool ReplyReader::feed(std::string_view bytes) {
    while (!refused() && !bytes.empty()) {
        size_t end = bytes.find('\n');
        std::string_view piece = bytes.substr(0, end);
        // Checked before appending, so line_ stays within the limit even if no LF ever comes. A CR
        // counts as well.
        if (line_.size() + piece.size() > kReplyLineMax) {
            refuse("a reply line longer than " + std::to_string(kReplyLineMax) + " bytes");
            break;
        }
        line_.append(piece);
        if (end == std::string_view::npos) break;
        bytes.remove_prefix(end + 1);
        std::string line = std::move(line_);
        line_.clear();
        if (!line.empty() && line.back() == '\r') line.pop_back();
        takeLine(line);
    }
    return !refused();
}

void ReplyReader::closed() {
    if (!refused() && (!line_.empty() || pendingOpen_))
        refuse("the server closed the connection inside a reply");
}

void ReplyReader::takeLine(std::string_view line) {
    if (kind_ == ReplyKind::Pop3) {
        if (line.substr(0, 3) == "+OK") {
            ready_.push_back(Reply{1, std::string(line.substr(3))});
        } else if (line.substr(0, 4) == "-ERR") {
            ready_.push_back(Reply{0, std::string(line.substr(4))});
        } else {
            refuse("not a POP3 reply: \"" + std::string(line.substr(0, 80)) + "\"");
        }
        return;
    }
    bool wellFormed = line.size() >= 3 && isDigit(line[0]) && isDigit(line[1]) &&
                      isDigit(line[2]) && (line.size() == 3 || line[3] == ' ' || line[3] == '-');
    if (!wellFormed) {
        refuse("not an SMTP reply: \"" + std::string(line.substr(0, 80)) + "\"");
        return;
    }
    int code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
    // All lines of a reply must agree: "250-a" followed by "354 b" is refused.
    if (pendingOpen_ && code != pending_.code) {
        refuse("an SMTP reply whose lines change their code");
        return;
    }
    // The 1 stands for the line end, so even lines without text use up the limit.
    pendingBytes_ += line.size() + 1;
    if (pendingBytes_ > kReplyMax) {
        refuse("an SMTP reply longer than " + std::to_string(kReplyMax) + " bytes");
        return;
    }
    if (pendingOpen_) pending_.text += '\n';
    pending_.code = code;
    pending_.text.append(line.size() > 4 ? line.substr(4) : std::string_view());
    pendingOpen_ = true;
    // A hyphen announces more lines: "250-a" then "250 b" gives code 250 with the text "a\nb". A
    // bare "250" is final.
    if (line.size() > 3 && line[3] == '-') return;
    ready_.push_back(std::move(pending_));
    pending_ = Reply{};
    pendingOpen_ = false;
    pendingBytes_ = 0;
}

bool ReplyReader::next(Reply& reply) {
    if (ready_.empty()) return false;
    reply = std::move(ready_.front());
    ready_.pop_front();
    return true;
}

}  // namespace mailout
