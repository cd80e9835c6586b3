#pragma once
// Server-sent events: cuts a response body into events and hands each event's data to a
// handler. The reader is incremental and linear in its input: each byte is looked at once,
// and it keeps only the unfinished line and the data of the unfinished event.
//
// One UTF-8 byte-order mark at the very start of the stream is skipped. Lines end at LF, CRLF
// or CR (also when the CR and LF arrive in different chunks); a blank line ends an event. Of each event only the "data:" lines count: one space after the colon
// is dropped, several data lines are joined with "\n", and an event without data (comments,
// "event:", "id:", "retry:") is skipped. Data is decoded as UTF-8 once its line is complete,
// so a character split across chunks arrives whole; invalid bytes become U+FFFD. The reader
// knows nothing of JSON or "[DONE]": the handler decides when the answer is complete.

#include "core/error.hpp"
#include "net/http.hpp"

#include <functional>
#include <string>
#include <string_view>

namespace tolvarin::net::sse {

// The handler's answer: true to read on, false when the answer is complete (the rest of the
// body is not read), or an error that ends the reading unchanged.
using EventHandler = std::function<Result<bool>(std::string_view data)>;

// A line, or the data of one event, longer than this ends the reading with kLineTooLongText:
// a peer that never ends its line must not grow memory without bound.
inline constexpr std::size_t kMaxLineBytes = 8 * 1024 * 1024;
inline constexpr std::string_view kLineTooLongText = "the answer sent a line longer than 8 MiB";

class EventReader {
public:
    // Takes the next bytes of the body. ok(true): read on; ok(false): the handler ended the
    // stream and the bytes after that event were not looked at.
    Result<bool> feed(std::string_view bytes, const EventHandler& handler);

    // The body has ended: an event that the server did not close with a blank line is still
    // delivered. ok(false) when the handler ended the stream.
    Result<bool> finish(const EventHandler& handler);

    // Lowers the line limit (tests).
    void set_max_line_bytes(std::size_t limit) { max_line_ = limit; }

    // Bytes held between calls (the unfinished line and the unfinished event's data).
    std::size_t held_bytes() const { return head_.size() + line_.size() + data_.size(); }

private:
    Result<bool> feed_lines(std::string_view bytes, const EventHandler& handler);
    // Ends the wait for a byte-order mark: the held bytes go on as lines unless they were the mark.
    Result<bool> release_head(const EventHandler& handler);
    Result<bool> take_line(std::string_view line, const EventHandler& handler);
    Result<bool> dispatch(const EventHandler& handler);

    std::string line_;          // an unfinished line carried over from the previous chunk
    std::string data_;          // the joined data of the unfinished event
    std::size_t data_lines_ = 0;
    bool after_cr_ = false;     // the last line ended with CR: a leading LF belongs to it
    bool ended_ = false;
    bool bom_checked_ = false;  // the start of the stream was looked at for a byte-order mark
    std::string head_;          // the first bytes, while they may still be a byte-order mark
    std::size_t max_line_ = kMaxLineBytes;
};

// Appends `bytes` to `out` as UTF-8, each maximal invalid sequence replaced by U+FFFD.
void append_utf8_lossy(std::string& out, std::string_view bytes);

struct EventStreamEnd {
    ResponseHead head;
    // For a status outside 200-299 the body is not read as events: its first
    // kErrorBodyPrefixBytes are here, and the rest is not read.
    std::string error_body;
    bool ended_by_handler = false;
};

// Sends `request` and reads the response as an event stream, handing each event's data to
// `handler` as soon as its bytes arrive. A cancel ends the call at once with
// AppError::cancelled; a failure while reading the body is AppError::provider
// "stream read: " followed by the client's text; failures before the response are those of
// HttpClient::stream; handler errors come back unchanged.
Result<EventStreamEnd> read_events(const HttpClient& client, const Request& request, const CancelToken* cancel,
                                   const EventHandler& handler);

}  // namespace tolvarin::net::sse
