#pragma once
// Sends one streamed request and reads a 2xx answer as server-sent events (the reader of
// net/sse.hpp), handing each event's data to the back end's handler as soon as it arrives.
// A non-2xx answer is not read as events: its whole body comes back with its status.

#include "core/error.hpp"
#include "llm/llm.hpp"
#include "net/http.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tolvarin::llm::sse {

// The most text one answer may hold; far beyond any real answer, it only keeps a runaway or
// hostile stream from taking the memory.
inline constexpr std::size_t kMaxAnswerBytes = 4 * 1024 * 1024;
// Below this an answer's text grows as strings do.
inline constexpr std::size_t kGrowByQuarterFrom = 64 * 1024;

// What the event handlers fill in while one answer streams.
struct StreamState {
    explicit StreamState(AnswerSink& sink) : sink(sink) {}
    std::string text;
    std::size_t length = 0;  // of the whole text, kept or not
    std::optional<std::string> model;
    std::optional<TokenUsage> usage;
    AnswerSink& sink;
    bool too_long = false;  // a piece would have taken the text past kMaxAnswerBytes

    // A piece that would take the text past the limit is dropped whole and the answer fails.
    void append(std::string_view piece) {
        if (too_long) return;
        if (piece.size() > kMaxAnswerBytes - length) {
            too_long = true;
            return;
        }
        length += piece.size();
        if (sink.wants_whole_text()) {
            // Grown by a quarter rather than doubled: an answer whose reader is slow holds its text
            // a long while, and many such answers at once would each hold up to twice it.
            if (text.size() + piece.size() > text.capacity() && text.size() >= kGrowByQuarterFrom) {
                std::string grown;
                grown.reserve(text.size() + std::max(piece.size(), text.size() / 4));
                grown.append(text);
                text.swap(grown);
            }
            text.append(piece);
        }
        else if (text.capacity() > 0) std::string().swap(text);
        sink.on_delta(piece);
    }
};

// true: read on; false: the answer is complete; an error ends the answer unchanged.
using EventHandler = std::function<Result<bool>(std::string_view data, StreamState& state)>;

struct Exchange {
    int status = 0;
    // The first net::kErrorBodyPrefixBytes of a non-2xx answer's body ("" when reading it failed).
    std::string error_body;
    // A 2xx answer that is not an event stream, whole (a plain completion, an HTML page, nothing).
    std::optional<std::string> whole_body;
    // The handler saw the stream's end marker ([DONE], message_stop).
    bool completed = false;
    std::size_t body_bytes = 0;  // of a 2xx answer
    bool is_success() const { return status >= 200 && status <= 299; }
};

// Texts of answers that did not end well; the user sees them as written.
inline constexpr std::string_view kBrokeOffText = "The answer broke off before it was finished.";
inline constexpr std::string_view kStoppedAnsweringText = "The provider stopped answering.";
inline constexpr std::string_view kEmptyAnswerText = "The provider sent an empty answer.";
inline constexpr std::string_view kNotAnAnswerText = "The provider sent something that is not an answer.";
inline constexpr std::string_view kTooLongText = "The answer was stopped because it grew longer than 4 MiB.";
inline constexpr std::string_view kDeadlineText = "The provider did not finish the answer within 10 minutes.";

// A stream that sends nothing for this long fails with kStoppedAnsweringText.
inline constexpr std::chrono::milliseconds kStreamIdleLimit{120'000};
// Tests shorten the limit; the process keeps kStreamIdleLimit.
void set_stream_idle_limit(std::chrono::milliseconds limit);

// An answer not finished this long after its request was sent fails with kDeadlineText, also
// while bytes keep coming.
inline constexpr std::chrono::milliseconds kAnswerDeadline{600'000};
// Tests and benchmarks shorten the limit; the process keeps kAnswerDeadline.
void set_answer_deadline(std::chrono::milliseconds limit);

// Maps a failure to send (nothing answered: connection, TLS, a refused header...) to the back
// end's error.
using SendFailure = std::function<AppError(const AppError& cause)>;

// Failures: the cancelled error at any wait; `send_failure` of the client's error when no answer
// came; provider "stream read: ..." when a 2xx body breaks off; kStoppedAnsweringText,
// kDeadlineText and kTooLongText; handler errors unchanged.
Result<Exchange> exchange(const net::HttpClient& client, const net::Request& request, const CancelHandle& cancel,
                          StreamState& state, const EventHandler& handler, const SendFailure& send_failure);

// Reads a whole (non-stream) JSON answer into the state: its text, model and usage.
using WholeReader = std::function<Status(const nlohmann::json& answer, StreamState& state)>;

// The end of a 2xx answer. A whole body is read with `whole` (or as events when it holds
// "data:" lines); a stream without its end marker, an answer without text or one that is not an
// answer at all is an error. Otherwise on_meta with the reported model, then the outcome.
Result<ModelOutcome> conclude(Exchange& exchanged, StreamState& state, const EventHandler& handler,
                              const WholeReader& whole);

// on_meta with the reported model, then the outcome.
ModelOutcome finish(StreamState& state);

// The text of an error for our own messages: a text kind's text without its prefix, else the display.
std::string detail_of(const AppError& error);

// The text with every occurrence of the credential replaced, for error bodies that echo the key
// back (they reach the log and the user's error message).
std::string redact(std::string text, const std::optional<std::string>& credential);

// A client with the settings of every model request; provider "http client: ..." on failure.
Result<net::HttpClient> model_client();

}  // namespace tolvarin::llm::sse
