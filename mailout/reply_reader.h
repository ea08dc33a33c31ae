// Server replies of the mail exchanges as they arrive, piece by piece: lines are gathered across
// reads and a multi-line SMTP reply comes out whole, once its final line is in. No I/O here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

namespace mailout {

// The longest reply line taken (RFC 5321 allows 512 bytes), and the longest reply in all.
constexpr size_t kReplyLineMax = 4096;
constexpr size_t kReplyMax = 64 * 1024;

struct Reply {
    // SMTP: the three-digit code. POP3: 1 for "+OK", 0 for "-ERR".
    int code = 0;
    // The text after the code of every line, lines joined with "\n"; the first line for POP3.
    std::string text;
};

enum class ReplyKind { Smtp, Pop3 };

class ReplyReader {
public:
    explicit ReplyReader(ReplyKind kind) : kind_(kind) {}

    // Takes received bytes. False once the replies are refused; refusal() then says why.
    bool feed(std::string_view bytes);
    // The peer closed: a reply cut off by it is refused.
    void closed();
    // The next whole reply, if one is there.
    bool next(Reply& reply);
    const std::string& refusal() const { return refusal_; }
    bool refused() const { return !refusal_.empty(); }

private:
    void takeLine(std::string_view line);
    void refuse(std::string reason);

    ReplyKind kind_;
    std::string line_;  // the line being received, without its end
    Reply pending_;     // the SMTP reply whose final line has not come yet
    bool pendingOpen_ = false;
    uint64_t pendingBytes_ = 0;
    std::deque<Reply> ready_;
    std::string refusal_;
};

}  // namespace mailout
