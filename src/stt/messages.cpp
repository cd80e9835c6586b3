// The realtime service's wire protocol: audio messages out, JSON messages in as recognition events,
// latency timings.

#include "stt/messages.hpp"

#include "core/log.hpp"
#include "core/unicode.hpp"
#include "runtime/select.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace tolvarin::stt {
namespace {

// Longer spans are not recorded as latency. note_voice uses the same limit to replace a speech
// start that has become too old to be recorded.
constexpr auto kLongestTiming = std::chrono::seconds(15);

// A missing key, a value of another type and an empty string all give an empty result; a caller
// that must tell them apart has to look at the message itself.
std::string string_member(const json::Value& message, const char* key) {
    if (!message.is_object()) return {};
    auto it = message.find(key);
    return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool is_one_of(std::string_view type, std::initializer_list<std::string_view> types) {
    for (auto t : types)
        if (t == type) return true;
    return false;
}

// Drops every leading and trailing character that is not a letter or a digit.
std::string strip_non_alphanumeric(std::string_view text) {
    // begin at text.size() means that no letter or digit was found yet. decode_next moves offset
    // past the character, so end is the byte after the last match. Marks inside stay: "(don't),"
    // gives "don't", while "--" leaves begin 2 and end 0, and so an empty string.
    std::size_t begin = text.size(), end = 0, offset = 0;
    while (offset < text.size()) {
        std::size_t at = offset;
        char32_t c = unicode::decode_next(text, offset);
        if (unicode::is_alphanumeric(c)) {
            if (begin == text.size()) begin = at;
            end = offset;
        }
    }
    return begin < end ? std::string(text.substr(begin, end - begin)) : std::string();
}

}  // namespace

// (Callers pass a named event: docs/threads.md, "Coroutines and GCC 12".)
boost::asio::awaitable<void> EventSink::send(SttEvent event) {
    (void)co_await runtime::async_send(events, std::move(event), stop);
}

std::string build_audio_chunk_message(const float* samples, std::size_t count, bool commit) {
    std::string pcm(count * 2, '\0');
    for (std::size_t i = 0; i < count; ++i) {
        float x = samples[i];
        std::int16_t v = 0;
        // NaN passes through clamp unchanged and has no defined integer value, so it keeps the 0.
        // A sample of 0.5 becomes 16383.5, truncated to 16383, and goes out as the bytes FF 3F.
        if (!std::isnan(x)) v = static_cast<std::int16_t>(std::clamp(x, -1.0f, 1.0f) * 32767.0f);
        auto u = static_cast<std::uint16_t>(v);
        pcm[2 * i] = static_cast<char>(u & 0xFF);
        pcm[2 * i + 1] = static_cast<char>(u >> 8);
    }
    std::string out = R"({"audio_base_64":")";
    std::size_t head = out.size();
    // Base64 takes 4 characters for every 3 bytes begun, and EVP_EncodeBlock also writes a closing
    // NUL, hence the extra 1. For 1'600 samples, 3'200 bytes need 4'268 characters plus the NUL.
    out.resize(head + 4 * ((pcm.size() + 2) / 3) + 1);
    int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + head),
                                  reinterpret_cast<const unsigned char*>(pcm.data()), static_cast<int>(pcm.size()));
    // The returned length leaves out the NUL, so this cuts it off before the rest of the JSON is
    // appended.
    out.resize(head + static_cast<std::size_t>(written));
    out += commit ? R"(","commit":true,)" : R"(","commit":false,)";
    out += R"("message_type":"input_audio_chunk","sample_rate":16000})";
    return out;
}

std::string stt_error_text(std::string_view type, const json::Value& message) {
    std::string detail = string_member(message, "error");
    // "message" is used only when "error" is missing or not a string; an "error" that is present
    // but empty stays empty.
    if (detail.empty() && !(message.is_object() && message.contains("error") && message["error"].is_string()))
        detail = string_member(message, "message");
    std::string text;
    if (type == "auth_error") text = fmt::format("ElevenLabs rejected the API key. {}", detail);
    else if (type == "quota_exceeded") text = fmt::format("ElevenLabs quota exceeded. {}", detail);
    else if (type == "unaccepted_terms") text = fmt::format("Accept the Scribe terms in your ElevenLabs account first. {}", detail);
    else if (type == "session_time_limit_exceeded") text = "ElevenLabs session time limit reached";
    else text = fmt::format("ElevenLabs {}: {}", type, detail);
    // The trim comes last, because an empty detail leaves a space at the end of most of these
    // texts.
    return unicode::trim(unicode::printable(text, 2000));
}

std::optional<std::string> doubtful_word(const json::Value& word) {
    if (!word.is_object()) return std::nullopt;
    auto type = word.find("type");
    if (type == word.end() || !type->is_string() || type->get<std::string>() != "word") return std::nullopt;
    auto logprob = word.find("logprob");
    if (logprob == word.end()) return std::nullopt;
    bool doubtful = false;
    // A float of exactly -1.4 is not doubtful, -1.5 is. For integers the same limit falls between
    // -1 and -2, and unsigned values are never below it. A word without a numeric logprob is not
    // reported.
    if (logprob->is_number_float()) doubtful = logprob->get<double>() < -1.4;
    else if (logprob->is_number_integer() && !logprob->is_number_unsigned()) doubtful = logprob->get<std::int64_t>() <= -2;
    if (!doubtful) return std::nullopt;
    auto text = word.find("text");
    if (text == word.end() || !text->is_string()) return std::nullopt;
    std::string bare = strip_non_alphanumeric(text->get_ref<const std::string&>());
    if (bare.empty()) return std::nullopt;
    return bare;
}

std::vector<std::string> parse_words(const json::Value& message) {
    std::vector<std::string> out;
    if (!message.is_object()) return out;
    auto words = message.find("words");
    if (words == message.end() || !words->is_array()) return out;
    for (const auto& word : *words) {
        if (auto doubtful = doubtful_word(word)) out.push_back(std::move(*doubtful));
    }
    return out;
}

// Words whose times are missing or cannot be placed stay in the list without them, so the result
// still holds the spoken text in full. Entries of another type and blank ones are left out.
std::vector<TimedWord> timed_words(const json::Value& message, const VoiceOnsets* voice) {
    std::vector<TimedWord> out;
    if (!message.is_object()) return out;
    auto words = message.find("words");
    if (words == message.end() || !words->is_array()) return out;
    for (const auto& word : *words) {
        if (!word.is_object()) continue;
        auto type = word.find("type");
        auto text = word.find("text");
        if (type == word.end() || !type->is_string() || type->get_ref<const std::string&>() != "word") continue;
        if (text == word.end() || !text->is_string()) continue;
        // Only the ends are trimmed of white space here; punctuation stays on the word, unlike in
        // doubtful_word.
        std::string trimmed = unicode::trim(text->get_ref<const std::string&>());
        if (trimmed.empty()) continue;
        TimedWord timed{std::move(trimmed), std::nullopt, std::nullopt};
        auto seconds = [&](const char* key) -> std::optional<double> {
            auto v = word.find(key);
            if (v == word.end() || !v->is_number()) return std::nullopt;
            return v->get<double>();
        };
        if (voice) {
            if (auto start = seconds("start")) timed.from = connection_time(*voice, *start);
            if (auto end = seconds("end")) timed.until = connection_time(*voice, *end);
            // Start and end are looked up separately, so an end placed before its start is raised
            // to the start, and a word's span is never negative.
            if (timed.from && timed.until && *timed.until < *timed.from) timed.until = timed.from;
        }
        out.push_back(std::move(timed));
    }
    return out;
}

// With onsets the answer comes from the stream's noted blocks and outlives a connection; without
// them it is the flag that note_voice sets and a commit clears.
bool voiced_since_commit(const SttPartialState& state) {
    if (state.voice) return loud_since_commit(*state.voice).has_value();
    return state.voiced_since_commit;
}

bool timings_expected(const SttPartialState& state) { return state.voice != nullptr; }

boost::asio::awaitable<void> flush_pending_commit(SttPartialState& state, EventSink& sink) {
    if (!state.pending_commit) co_return;
    // Moved out and reset before the send, which can suspend: a second flush in the meantime finds
    // nothing and cannot send the text twice.
    PendingCommit pending = std::move(*state.pending_commit);
    state.pending_commit.reset();
    SttEvent event = SttEvent::Committed{std::move(pending.text), sink.source, pending.heard};
    co_await sink.send(std::move(event));
}

void note_voice(SttPartialState& state, runtime::TimePoint now) {
    state.voiced_since_commit = true;
    // The start is set only while no partial text is shown, and the first loud block keeps it. If
    // that was more than 15 s ago, the current block becomes the start, since the old one would
    // give no timing.
    if (unicode::is_blank(state.partial)) {
        if (!state.speech_start || now - *state.speech_start > kLongestTiming) state.speech_start = now;
    }
    state.last_voice = now;
}

HeardSpan heard_span(SttPartialState& state) {
    if (!state.voice) return {};
    // The onset is taken once and kept in state.heard until the commit clears it, because
    // take_onset consumes what it returns. When no onset is open, the first voiced block since the
    // last commit stands in. The end is read anew at each call and so grows with the speech.
    if (!state.heard.from) state.heard.from = take_onset(*state.voice, state.opened);
    if (!state.heard.from) state.heard.from = loud_since_commit(*state.voice);
    state.heard.until = state.heard.from ? last_loud(*state.voice) : std::nullopt;
    // Loud audio before the onset belongs to an earlier utterance.
    if (state.heard.from && state.heard.until && *state.heard.until < *state.heard.from)
        state.heard.until = state.heard.from;
    return state.heard;
}

void mark_timing(SttPartialState& state, std::string_view name, const std::optional<runtime::TimePoint>& instant) {
    if (!instant) return;
    auto elapsed = state.timers->now() - *instant;
    // A span over the limit is dropped whole, not shortened to it.
    if (elapsed > kLongestTiming || !state.timings) return;
    state.timings->record_timing(name, std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed), state.detail,
                                 std::nullopt);
}

// Each message type leads to events, a change of state, or an outcome that ends the connection.
// With onsets, a committed text is held in pending_commit until the timestamped transcript arrives
// or another message flushes it; without them it is sent at once. The sends are awaited one by
// one, so events keep the order of the messages.
boost::asio::awaitable<MessageResult> parse_stt_message(std::string_view text, SttPartialState& state,
                                                        EventSink& sink) {
    auto parsed = json::parse(text);
    // Text that is not JSON returns before the flush below, so a pending commit keeps waiting.
    if (!parsed.ok()) co_return Progress::Other;
    const json::Value& message = parsed.value();
    std::string type = string_member(message, "message_type");
    const bool timestamps = type == "committed_transcript_with_timestamps" || type == "final_transcript_with_timestamps";
    // Timings belong to the text just committed: anything else means none are coming for it.
    if (!timestamps) co_await flush_pending_commit(state, sink);

    if (type == "session_started") {
        SttEvent event = SttEvent::Started{sink.source};
        co_await sink.send(std::move(event));
        co_return Progress::Other;
    }
    if (type == "partial_transcript") {
        std::string partial = string_member(message, "text");
        bool has_text = !unicode::is_blank(partial);
        // Only the change from blank to text is timed. Clearing speech_start then keeps later
        // partials of the same utterance from being timed again.
        if (unicode::is_blank(state.partial) && has_text) {
            mark_timing(state, "first_partial", state.speech_start);
            state.speech_start.reset();
        }
        // Copied, not moved, because the event below still needs the text.
        state.partial = partial;
        // A blank partial must not take an onset, which would then be missing for the utterance's
        // real text; it carries the span known so far.
        HeardSpan heard = has_text ? heard_span(state) : state.heard;
        SttEvent event = SttEvent::Partial{std::move(partial), sink.source, heard};
        co_await sink.send(std::move(event));
        co_return has_text ? Progress::Partial : Progress::Other;
    }
    if (type == "committed_transcript" || type == "final_transcript") {
        // An empty commit sends no event, yet it still resets the utterance and returns Committed.
        std::string committed = unicode::trim(string_member(message, "text"));
        if (!committed.empty()) {
            mark_timing(state, "final_transcript", state.last_voice);
            state.last_voice.reset();
        }
        state.speech_start.reset();
        state.partial.clear();
        if (!committed.empty()) {
            // Has to run before state.heard is cleared and before note_commit, which moves the
            // mark that loud_since_commit searches from.
            HeardSpan heard = heard_span(state);
            // No earlier text can be overwritten here: the flush at the top has already sent it.
            if (state.voice) {
                // Placed by its word timings, which the service sends next.
                state.pending_commit = PendingCommit{std::move(committed), heard, state.timers->now()};
            } else {
                SttEvent event = SttEvent::Committed{std::move(committed), sink.source, heard};
                co_await sink.send(std::move(event));
            }
        }
        state.heard = {};
        state.voiced_since_commit = false;
        if (state.voice) note_commit(*state.voice);
        co_return Progress::Committed;
    }
    if (timestamps) {
        auto doubtful = parse_words(message);
        std::string committed = unicode::trim(string_member(message, "text"));
        // The text sent is the one held back, not this message's. If nothing is pending, for
        // instance because it was flushed before, only the doubtful words are sent.
        if (state.pending_commit) {
            PendingCommit pending = std::move(*state.pending_commit);
            state.pending_commit.reset();
            std::vector<TimedWord> words = timed_words(message, state.voice);
            HeardSpan heard = pending.heard;
            auto first = std::find_if(words.begin(), words.end(), [](const TimedWord& w) { return w.from.has_value(); });
            auto last = std::find_if(words.rbegin(), words.rend(), [](const TimedWord& w) { return w.until.has_value(); });
            // The word timings replace the span found from the onsets. With a first word unplaced,
            // a second at 3.1 to 3.4 s and a third without an end, the span is 3.1 to 3.4 s. If no
            // word has a start, the onset span stays.
            if (first != words.end()) {
                heard.from = first->from;
                heard.until = last != words.rend() ? last->until : first->from;
            }
            SttEvent event = SttEvent::Committed{std::move(pending.text), sink.source, heard, std::move(words)};
            co_await sink.send(std::move(event));
        }
        // Sent after the Committed event, so the consumer already has the text these words belong
        // to.
        if (!doubtful.empty() && !committed.empty()) {
            SttEvent event = SttEvent::Words{std::move(committed), std::move(doubtful), sink.source};
            co_await sink.send(std::move(event));
        }
        co_return Progress::Other;
    }
    // These are reported and the connection goes on. The next two groups end it instead: the fatal
    // ones stop the stream for good, the others lead to a new attempt.
    if (is_one_of(type, {"error", "input_error", "invalid_request", "transcriber_error", "chunk_size_exceeded"})) {
        SttEvent event = SttEvent::Notice{stt_error_text(type, message), sink.source, false};
        co_await sink.send(std::move(event));
        co_return Progress::Other;
    }
    if (is_one_of(type, {"auth_error", "quota_exceeded", "unaccepted_terms"}))
        co_return ConnectionOutcome::fatal(stt_error_text(type, message));
    if (is_one_of(type, {"rate_limited", "queue_overflow", "resource_exhausted"}))
        co_return ConnectionOutcome::retry(stt_error_text(type, message));
    if (type == "session_time_limit_exceeded")
        co_return ConnectionOutcome::retry("ElevenLabs session time limit reached", true);
    // Known types that need no action, named here so that they do not reach the debug log below.
    if (is_one_of(type, {"commit_throttled", "insufficient_audio_activity", "committed_transcript_entities"}))
        co_return Progress::Other;
    log::debug(kLogTarget, "stt message {}: {}", type, unicode::prefix(text, 200));
    co_return Progress::Other;
}

}  // namespace tolvarin::stt
