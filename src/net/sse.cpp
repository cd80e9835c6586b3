// The incremental server-sent events reader: a response body cut into events, each byte looked at
// once.

#include "net/sse.hpp"

#include <algorithm>
#include <optional>

namespace tolvarin::net::sse {
namespace {

// Turns the chunks of a response body into event data for a handler. `read_events` passes body
// pieces to `feed`, which settles the byte-order mark; `feed_lines` then cuts lines, `take_line`
// gathers their data and `dispatch` calls the handler at a blank line. A false or an error travels
// back up the same calls and ends the transfer. Chunks may split anywhere, so unfinished state
// stays in the reader's members, and `finish` must follow the last `feed` to deliver what is left.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The first CR or LF at or after `from`, or npos; one pass, so CR-only streams stay linear.
std::size_t find_line_end(std::string_view bytes, std::size_t from) {
    const char* p = bytes.data();
    for (std::size_t i = from, n = bytes.size(); i < n; ++i)
        if (p[i] == '\n' || p[i] == '\r') return i;
    return std::string_view::npos;
}

}  // namespace

// Copies ASCII runs whole; otherwise the lead byte sets the sequence length and the range of the
// second byte. For E2 82 41 the length is 3, 82 fits and 41 does not, so one replacement covers
// two bytes and 41 is then read again as "A".
void append_utf8_lossy(std::string& out, std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        std::size_t run = i;
        while (run < n && p[run] < 0x80) ++run;
        if (run > i) {
            out.append(bytes.data() + i, run - i);
            i = run;
            if (i == n) break;
        }
        unsigned char c = p[i];
        std::size_t len = 0;
        // These bounds apply to the second byte only. They refuse overlong forms (E0 80),
        // surrogates (ED A0) and values above U+10FFFF (F4 90).
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c == 0xE0) {
            len = 3, lo = 0xA0;
        } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
            len = 3;
        } else if (c == 0xED) {
            len = 3, hi = 0x9F;  // no surrogates
        } else if (c == 0xF0) {
            len = 4, lo = 0x90;
        } else if (c >= 0xF1 && c <= 0xF3) {
            len = 4;
        } else if (c == 0xF4) {
            len = 4, hi = 0x8F;
        }
        // A stray continuation byte, C0, C1 or F5 to FF cannot start a sequence; each one is
        // replaced singly.
        if (len == 0) {
            out.append(kReplacement);
            ++i;
            continue;
        }
        std::size_t j = 1;
        for (; j < len; ++j) {
            if (i + j >= n) break;
            unsigned char d = p[i + j];
            unsigned char l = j == 1 ? lo : 0x80, h = j == 1 ? hi : 0xBF;
            if (d < l || d > h) break;
        }
        if (j == len) {
            out.append(bytes.data() + i, len);
            i += len;
        } else {
            out.append(kReplacement);  // one replacement for the maximal invalid prefix
            // `j` is at least 1 here, so the loop advances even when the second byte is already
            // wrong.
            i += j;
        }
    }
}

// Emptiness is judged by the joined text, not by the line count: a single bare "data:" line calls
// no handler, while two of them join to "\n" and do.
Result<bool> EventReader::dispatch(const EventHandler& handler) {
    if (data_.empty()) {
        data_lines_ = 0;
        return true;
    }
    // The handler gets a view into `data_`, which is cleared right after, so it must copy what it
    // wants to keep.
    Result<bool> result = handler(data_);
    data_.clear();
    data_lines_ = 0;
    if (result.ok() && !result.value()) ended_ = true;
    return result;
}

Result<bool> EventReader::take_line(std::string_view line, const EventHandler& handler) {
    if (line.empty()) return dispatch(handler);
    if (line.starts_with("data:")) {
        std::string_view value = line.substr(5);
        if (value.starts_with(' ')) value.remove_prefix(1);
        // Checked before the append so that `data_` does not grow first; the extra 1 leaves room
        // for the joining newline.
        if (data_.size() + value.size() + 1 > max_line_) return AppError::provider(std::string(kLineTooLongText));
        // The count, not `data_.empty()`, decides on the newline: an empty data line followed by
        // "a" must give "\na".
        if (data_lines_++ > 0) data_.push_back('\n');
        append_utf8_lossy(data_, value);
        // Replacement characters take three bytes for one: the decoded size is what is held.
        if (data_.size() > max_line_) return AppError::provider(std::string(kLineTooLongText));
    }
    return true;
}

Result<bool> EventReader::feed(std::string_view bytes, const EventHandler& handler) {
    if (ended_) return false;
    if (!bom_checked_) {
        // The mark may arrive split over chunks: hold the first bytes until they decide.
        std::size_t take = std::min(kByteOrderMark.size() - head_.size(), bytes.size());
        head_.append(bytes.substr(0, take));
        bytes.remove_prefix(take);
        // EF BB alone is held until the next chunk, but "da" cannot become the mark and is
        // released at once. An empty chunk at the start also just waits.
        if (head_.size() < kByteOrderMark.size() && kByteOrderMark.starts_with(head_)) return true;
        Result<bool> more = release_head(handler);
        if (!more.ok() || !more.value()) return more;
    }
    return feed_lines(bytes, handler);
}

Result<bool> EventReader::release_head(const EventHandler& handler) {
    bom_checked_ = true;
    std::string head = std::move(head_);
    head_.clear();
    if (head == kByteOrderMark) return true;
    return feed_lines(head, handler);
}

Result<bool> EventReader::feed_lines(std::string_view bytes, const EventHandler& handler) {
    std::size_t i = 0;
    // A CR ended the previous chunk, so an LF here completes that line ending. Taken as a line of
    // its own, it would be blank and end the event too early. An empty chunk leaves the flag set.
    if (after_cr_ && !bytes.empty()) {
        after_cr_ = false;
        if (bytes[0] == '\n') i = 1;
    }
    while (i < bytes.size()) {
        std::size_t end = find_line_end(bytes, i);
        if (end == std::string_view::npos) {
            if (line_.size() + (bytes.size() - i) > max_line_) return AppError::provider(std::string(kLineTooLongText));
            line_.append(bytes.substr(i));
            break;
        }
        Result<bool> more(true);
        // A line that lies wholly within this chunk is passed on as a view, without a copy through
        // `line_`.
        if (line_.empty()) {
            more = take_line(bytes.substr(i, end - i), handler);
        } else {
            if (line_.size() + (end - i) > max_line_) return AppError::provider(std::string(kLineTooLongText));
            line_.append(bytes.substr(i, end - i));
            more = take_line(line_, handler);
            line_.clear();
        }
        // Leaves before moving past the line, so nothing after the ending event is parsed.
        if (!more.ok() || !more.value()) return more;
        i = end + 1;
        if (bytes[end] == '\r') {
            if (i < bytes.size()) {
                if (bytes[i] == '\n') ++i;
            } else {
                after_cr_ = true;
            }
        }
    }
    return true;
}

Result<bool> EventReader::finish(const EventHandler& handler) {
    if (ended_) return false;
    if (!bom_checked_) {
        Result<bool> more = release_head(handler);
        if (!more.ok() || !more.value()) return more;
    }
    if (!line_.empty()) {
        // A body ending in "data: x" without a line end still counts: the line is taken first,
        // then `dispatch` delivers "x".
        std::string last = std::move(line_);
        line_.clear();
        Result<bool> more = take_line(last, handler);
        if (!more.ok() || !more.value()) return more;
    }
    return dispatch(handler);
}

Result<EventStreamEnd> read_events(const HttpClient& client, const Request& request, const CancelToken* cancel,
                                   const EventHandler& handler) {
    EventReader reader;
    EventStreamEnd end;
    bool head_seen = false;
    bool as_events = false;
    // Keeps an error from `feed` apart from the client's own, so that an Http error raised by the
    // handler does not get the "stream read: " prefix below.
    std::optional<AppError> handler_error;

    StreamHandler stream;
    stream.on_head = [&](const ResponseHead& head) -> Status {
        head_seen = true;
        as_events = head.is_success();
        return {};
    };
    stream.on_body = [&](std::string_view bytes) -> Result<bool> {
        if (!as_events) {
            // With 65,000 bytes held, `room` is 536. A piece of exactly 536 bytes fits and reading
            // goes on; the next piece finds no room and stops it. The size never passes the limit,
            // so the subtraction cannot wrap.
            std::size_t room = kErrorBodyPrefixBytes - end.error_body.size();
            end.error_body.append(bytes.substr(0, room));
            return bytes.size() <= room;  // enough for a message; the rest is never read
        }
        Result<bool> more = reader.feed(bytes, handler);
        if (!more.ok()) {
            handler_error = more.error();
            return std::move(more).error();
        }
        if (!more.value()) end.ended_by_handler = true;
        return more.value();
    };

    Result<StreamEnd> result = client.stream(request, stream, cancel);
    if (handler_error) return std::move(*handler_error);
    if (!result.ok()) {
        const AppError& error = result.error();
        // Only transport failures after the head are reworded; a cancel keeps its own kind.
        if (head_seen && error.kind() == AppError::Kind::Http)
            return AppError::provider("stream read: " + error.display());
        return std::move(result).error();
    }
    end.head = std::move(result.value().head);
    // After the handler has ended the stream, or for an error answer, there is no pending event to
    // deliver.
    if (as_events && !end.ended_by_handler) {
        Result<bool> more = reader.finish(handler);
        if (!more.ok()) return std::move(more).error();
        if (!more.value()) end.ended_by_handler = true;
    }
    return end;
}

}  // namespace tolvarin::net::sse
