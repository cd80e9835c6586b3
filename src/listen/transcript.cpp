// The transcript of a listening session: recognised text cleaned, the microphone's echo of the
// other side told apart and held back, lines stored, and the task that feeds the processor.
//
// In this file:
//   text                 cleaning recognised text, normalised words
//   echoes               whether the microphone heard the other side
//   levels               which side was louder over a span
//   storing lines        inserting a transcript line, the last offset
//   the processor        partial, committed and word events, held lines, notices, ticks
//   the transcript task  running each step on the blocking pool

#include "listen/transcript.hpp"

#include "core/log.hpp"
#include "core/unicode.hpp"
#include "core/uuid.hpp"
#include "core/value_limits.hpp"
#include "db/db.hpp"
#include "db/sqlite.hpp"
#include "runtime/asio.hpp"
#include "runtime/select.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tolvarin::listen {

// ---- text ----

std::string clean_recognised_text(std::string_view text) {
    // First pass: brackets of both kinds share one depth counter, so nested notes go whole and a
    // ")" also closes a "[". An opening bracket without its closing one drops the rest of the
    // text.
    std::string kept;
    int depth = 0;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t start = i;
        char32_t c = unicode::decode_next(text, i);
        if (c == U'[' || c == U'(') {
            ++depth;
            continue;
        }
        // A closing bracket with nothing open falls through and is kept as ordinary text; without
        // the depth test the counter would go below zero.
        if ((c == U']' || c == U')') && depth > 0) {
            --depth;
            continue;
        }
        if (depth > 0) continue;
        kept.append(text.substr(start, i - start));
    }
    // Second pass: the words are joined again by single spaces, which also closes the gap a
    // removed note leaves: "Well  [noise] yes" becomes "Well yes". Text of nothing but notes and
    // spaces comes out empty, which callers take as nothing said.
    std::string out;
    std::string word;
    auto flush = [&] {
        if (word.empty()) return;
        if (!out.empty()) out += ' ';
        out += word;
        word.clear();
    };
    for (std::size_t i = 0; i < kept.size();) {
        std::size_t start = i;
        char32_t c = unicode::decode_next(kept, i);
        if (unicode::is_white_space(c)) flush();
        else word.append(kept, start, i - start);
    }
    // The last word has no white space after it to flush it.
    flush();
    return out;
}

// Words for comparing, not for showing: lower case, split at whatever is neither alphanumeric nor
// an apostrophe. "Don't re-send!" gives "don't", "re", "send". Text of punctuation alone gives an
// empty list, which the echo tests treat as no match.
std::vector<std::string> normalised_words(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    auto flush = [&] {
        if (word.empty()) return;
        words.push_back(unicode::to_lower(word));
        word.clear();
    };
    for (std::size_t i = 0; i < text.size();) {
        std::size_t start = i;
        char32_t c = unicode::decode_next(text, i);
        if (c == U'\'' || unicode::is_alphanumeric(c)) word.append(text.substr(start, i - start));
        else flush();
    }
    flush();
    return words;
}

// ---- echoes ----

bool is_echo(const std::vector<std::string>& mic_words, const std::vector<std::string>& system_words) {
    // Order and position do not count here, and a repeated microphone word counts each time. One
    // or two words must all be found; from three on, 60 % is enough, so 2 of 3 passes (0.67), 3 of
    // 5 just passes and 2 of 4 does not.
    const std::size_t n = mic_words.size();
    if (n == 0 || system_words.empty()) return false;
    std::size_t matched = 0;
    for (const auto& word : mic_words) {
        if (std::find(system_words.begin(), system_words.end(), word) != system_words.end()) ++matched;
    }
    if (n <= 2) return matched == n;
    return static_cast<double>(matched) / static_cast<double>(n) >= 0.6;
}

namespace {

// Length of the longest run of words both lists hold in the same order, gaps allowed.
std::size_t common_in_order(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    // Longest common subsequence kept in a single row: row[j + 1] is the best length for the words
    // of `a` so far against the first j + 1 words of `b`. "see you on monday" against "see them
    // monday" gives 2.
    std::vector<std::size_t> row(b.size() + 1, 0);
    for (const auto& word : a) {
        std::size_t diagonal = 0;
        for (std::size_t j = 0; j < b.size(); ++j) {
            // The old value is saved before it is overwritten: it belongs to the previous word of
            // `a` and is the diagonal for the next column. Without it one word of `a` could be
            // matched with two of `b`.
            std::size_t above = row[j + 1];
            row[j + 1] = word == b[j] ? diagonal + 1 : std::max(row[j + 1], row[j]);
            diagonal = above;
        }
    }
    return row[b.size()];
}

// The words must stand side by side, unlike in common_in_order. An empty run would count as found,
// so is_echo_of turns away empty lists first.
bool contains_run(const std::vector<std::string>& haystack, const std::vector<std::string>& run) {
    return std::search(haystack.begin(), haystack.end(), run.begin(), run.end()) != haystack.end();
}

bool shares_word(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    return std::any_of(a.begin(), a.end(), [&](const std::string& w) { return std::find(b.begin(), b.end(), w) != b.end(); });
}

}  // namespace

// Words are judged first, then times, and the times can only turn a match down. From four words
// on, 60 % must appear in the same order: 3 of 4 passes, 2 of 4 does not. If either side has no
// onset, the words alone decide.
bool is_echo_of(const SpokenText& mic, const SpokenText& system) {
    const std::size_t n = mic.words.size();
    if (n == 0 || system.words.empty()) return false;
    // A short line is a reply as often as an echo: only the exact run counts.
    if (n <= 3) {
        if (!contains_run(system.words, mic.words)) return false;
    } else if (static_cast<double>(common_in_order(mic.words, system.words)) / static_cast<double>(n) < 0.6) {
        return false;
    }
    if (mic.heard.from && system.heard.from) {
        if (*mic.heard.from + kEchoLead < *system.heard.from) return false;  // said first: the original
        // Without a known end the other side's onset stands in for it, which makes the window for
        // a late echo shorter.
        auto end = system.heard.until.value_or(*system.heard.from);
        if (*mic.heard.from > end + kEchoDelay) return false;  // began after the other side was quiet
    }
    return true;
}

// ---- levels ----

void LevelHistory::append(std::int64_t now_ms, float mic, float system) {
    // Appending, summing and counting take the same mutex, so levels can be added on one thread
    // while another asks for the louder side.
    std::lock_guard guard(m_);
    // Entries are expected in time order: the trimming below looks at the front alone and stops at
    // the first entry young enough to stay.
    entries_.push_back({now_ms, mic, system});
    while (!entries_.empty() && now_ms - entries_.front().at_ms > kLevelHistoryMs) entries_.pop_front();
}

// Sums both levels over the span, both ends included, and compares the sums. A tie goes to the
// other side, and so does a span without entries, where both sums are 0.
AudioSource LevelHistory::dominant(std::int64_t from_ms, std::int64_t now_ms) const {
    float mic = 0;
    float system = 0;
    std::lock_guard guard(m_);
    for (const auto& entry : entries_) {
        if (entry.at_ms < from_ms || entry.at_ms > now_ms) continue;
        mic += entry.mic;
        system += entry.system;
    }
    return mic > system ? AudioSource::Mic : AudioSource::System;
}

std::size_t LevelHistory::size() const {
    std::lock_guard guard(m_);
    return entries_.size();
}

AudioSource dominant_source(const LevelHistory* history, std::int64_t from_ms, std::int64_t now_ms) {
    return history ? history->dominant(from_ms, now_ms) : AudioSource::System;
}

// ---- storing lines ----

Result<db::TranscriptLine> insert_transcript_line(db::Db& db, const std::string& conversation_id,
                                                  AudioSource source, const std::string& text,
                                                  std::int64_t offset_ms, std::int64_t created_at) {
    // Checked before anything is built or written, so a line that is too long returns the error
    // and leaves no row behind.
    TRY(limits::check(text, limits::kTranscriptLineBytes, limits::kTranscriptLineTooLong));
    db::TranscriptLine line;
    // The id is made here and not by the database, so the returned line can be announced and later
    // marked doubtful under the same id.
    line.id = new_uuid_v4();
    line.conversation_id = conversation_id;
    line.source = source;
    line.speaker = source == AudioSource::Mic ? "You" : "Them";
    line.text = db::storable_text(text);  // the live line reads as the stored one
    line.offset_ms = offset_ms;
    line.created_at = created_at;
    // The row and the conversation's time land together: a line never exists without its event.
    TRY(db.insert_transcript_line(line));
    return line;
}

Result<std::int64_t> last_offset_ms(db::Db& db, std::string_view conversation_id) {
    return db.last_transcript_offset(conversation_id);
}

// ---- the processor ----

TranscriptProcessor::TranscriptProcessor(TranscriptInputs inputs) : in_(std::move(inputs)) {}

// Milliseconds on the recording's clock. A moment before the session start counts as the start
// itself, so the result is not below the base: with a base of 60000, speech 2.5 s into the session
// sits at 62500.
std::int64_t TranscriptProcessor::offset_at(TimePoint now) const {
    std::int64_t elapsed = 0;
    if (now > in_.session_start) {
        elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - in_.session_start).count();
    }
    return in_.offset_base_ms + elapsed;
}

// Lines are appended as they are committed, so the oldest is in front and the loop may stop at the
// first one still inside the window. Age runs from recognition, not from when the words were
// spoken.
void TranscriptProcessor::prune(TimePoint now) {
    while (!recent_system_.empty() && now - recent_system_.front().at > kEchoWindow) recent_system_.pop_front();
}

// The microphone's words must match one recent line, or the line in progress, on its own; words
// spread over two lines are not added up. An empty line in progress matches nothing.
bool TranscriptProcessor::echoes_system(const SpokenText& mic) const {
    if (std::any_of(recent_system_.begin(), recent_system_.end(),
                    [&](const RecentSystemLine& line) { return is_echo_of(mic, line.spoken); }))
        return true;
    return is_echo_of(mic, system_partial_);
}

// A much weaker test than echoes_system: one shared word is enough, because the other side's line
// is still growing and may yet match in full. It decides whether to wait, not whether to drop.
bool TranscriptProcessor::may_become_echo(const SpokenText& mic) const {
    // With nothing in progress on the other side there is no text to wait for, so the answer is no
    // even if a recent line shares words.
    if (system_partial_.words.empty()) return false;
    // Speech that began clearly before the other side's cannot be its echo, however the line in
    // progress goes on.
    if (mic.heard.from && system_partial_.heard.from && *mic.heard.from + kEchoLead < *system_partial_.heard.from)
        return false;
    if (shares_word(mic.words, system_partial_.words)) return true;
    return std::any_of(recent_system_.begin(), recent_system_.end(),
                       [&](const RecentSystemLine& line) { return shares_word(mic.words, line.spoken.words); });
}

// The words of a canceller's residue need not match the far end's: its level still does. And the
// user's own words may match the other side's at the same time: its level then does not.
EchoFit TranscriptProcessor::level_fit(const std::string& text, const stt::HeardSpan& heard) const {
    // Without envelopes or a known onset there is no span to compare, and a default fit is
    // returned. Where just the end is missing, the span starts and ends at the onset.
    if (!in_.echo_levels || !heard.from) return {};
    const EchoFit fit = fit_far_end(in_.echo_levels->envelopes(*heard.from, heard.until.value_or(*heard.from)));
    if (!fit.evidence) return fit;
    log::debug(kLogTarget,
               "microphone level against the far end: {} ms later, {:.1f} dB, correlation {:.2f}, far end speaking "
               "{:.0f} %, unexplained {:.0f} %, cancelled {:.1f} dB: {} ({})",
               fit.delay_ms, fit.gain_db, fit.correlation, fit.far_active * 100, fit.unexplained * 100,
               fit.cancelled_db, fit.echo ? "echo" : fit.own_voice ? "own voice" : "kept", text);
    return fit;
}

// on_committed sends this empty partial on each of its paths, also when the line was dropped or
// held, so that the last partial text does not outlive the utterance.
void TranscriptProcessor::clear_partial(AudioSource source) { in_.emit(PartialEvent{source, ""}); }

// Leaves a trace in the debug log alone; no line is stored and no event is emitted for a dropped
// echo.
void TranscriptProcessor::drop_echo(const std::string& text) const {
    log::debug(kLogTarget, "dropped microphone echo: {}", text);
}

// Passes the event to the method for its kind. The branches must be `if constexpr`, since the
// kinds have different fields and each body compiles for its own kind alone.
void TranscriptProcessor::handle(const stt::SttEvent& event) {
    std::visit(
        [this](const auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, stt::SttEvent::Partial>) {
                on_partial(e.text, e.source, e.heard);
            } else if constexpr (std::is_same_v<T, stt::SttEvent::Committed>) {
                on_committed(e.text, e.source, e.heard, e.words);
            } else if constexpr (std::is_same_v<T, stt::SttEvent::Words>) {
                on_words(e.text, e.doubtful, e.source);
            } else if constexpr (std::is_same_v<T, stt::SttEvent::Notice>) {
                on_notice(e);
            } else if constexpr (std::is_same_v<T, stt::SttEvent::Skipped>) {
                on_skipped(e.ms, e.source);
            }
        },
        event.value);
}

// In merged mode one stream carries both sides, so the louder side since the utterance began gets
// the text. Otherwise the stream names the speaker, and with echo checking on, microphone text
// that matches the other side is blanked instead of shown.
void TranscriptProcessor::on_partial(const std::string& text, AudioSource source, const stt::HeardSpan& heard) {
    if (in_.merged) {
        if (text.empty()) {
            merged_partial_start_.reset();
            return;
        }
        std::int64_t now_ms = in_.clock->now_ms();
        // The first partial arrives after the speech it holds, so the start is set one second back
        // and then kept for the utterance: a first partial at 20000 makes later ones sum levels
        // from 19000.
        if (!merged_partial_start_) merged_partial_start_ = now_ms - 1000;
        AudioSource dominant = dominant_source(in_.level_history.get(), *merged_partial_start_, now_ms);
        // The louder side may change between two partials; clearing the opposite one first keeps
        // the same words from standing under both speakers.
        clear_partial(dominant == AudioSource::Mic ? AudioSource::System : AudioSource::Mic);
        in_.emit(PartialEvent{dominant, text});
        return;
    }
    if (in_.echo && source == AudioSource::System) {
        // Kept as well as emitted: this is the speech in progress that microphone text is compared
        // with until the line is committed.
        system_partial_ = {normalised_words(text), heard};
    } else if (in_.echo) {
        prune(in_.clock->monotonic());
        // Partials are judged by words and times alone; the level comparison is made when a line
        // is committed.
        if (echoes_system({normalised_words(text), heard})) {
            clear_partial(AudioSource::Mic);
            return;
        }
    }
    in_.emit(PartialEvent{source, text});
}

// A stream's speech comes in order: a line placed before its stream's previous one (an onset
// misjudged where the service sent no timings) goes where that one sits.
std::int64_t TranscriptProcessor::placed_after_previous(AudioSource stream, std::int64_t offset) {
    // With a previous line at 12000, one reckoned at 11400 is placed at 12000, and the mark stays
    // there for the next line. The microphone and the other side have separate marks, so neither
    // moves the other.
    auto& last = last_placed_[stream];
    offset = std::max(offset, last);
    last = offset;
    return offset;
}

// Splits a microphone line at the first word that starts too late to be an echo. If the far end
// fell quiet at 10.0 s and words start at 9.2, 9.7 and 15.0 s, the third begins the reply,
// provided kEchoDelay is under 5 s. The earlier words go into `echo`, for the caller to judge.
std::optional<TranscriptProcessor::Reply> TranscriptProcessor::reply_after_echo(const SpokenText& mic) const {
    if (mic.timed.empty()) return std::nullopt;
    // When the far end's speech last sounded: the end of its latest line or of what it is saying.
    std::optional<TimePoint> far_end;
    auto note = [&](const stt::HeardSpan& heard) {
        auto end = heard.until ? heard.until : heard.from;
        if (end && (!far_end || *end > *far_end)) far_end = end;
    };
    for (const auto& line : recent_system_) note(line.spoken.heard);
    note(system_partial_.heard);
    if (!far_end) return std::nullopt;
    auto first = std::find_if(mic.timed.begin(), mic.timed.end(),
                              [&](const stt::TimedWord& w) { return w.from && *w.from > *far_end + kEchoDelay; });
    // A split needs words on both sides. If the first word is already late there is no echo in
    // front of a reply, and if none is late there is no reply; both are left to the whole-line
    // test.
    if (first == mic.timed.begin() || first == mic.timed.end()) return std::nullopt;
    Reply reply{{}, offset_at(*first->from), {}};
    for (auto it = first; it != mic.timed.end(); ++it) reply.text += (reply.text.empty() ? "" : " ") + it->text;
    // Cleaned after joining, because a bracketed note may be spread over several timed words. A
    // tail that was nothing but a note is no reply.
    reply.text = clean_recognised_text(reply.text);
    if (reply.text.empty()) return std::nullopt;
    std::string before;
    for (auto it = mic.timed.begin(); it != first; ++it) {
        before += (before.empty() ? "" : " ") + it->text;
        // The span of the echo part runs from its first known onset to its last known end, as
        // single words may lack either time.
        if (it->from && !reply.echo.heard.from) reply.echo.heard.from = it->from;
        if (it->until) reply.echo.heard.until = it->until;
    }
    reply.echo.words = normalised_words(before);
    reply.echo.timed.assign(mic.timed.begin(), first);
    return reply;
}

// Own voice, judged by level, overrules matching words; otherwise a level match or a word match is
// enough by itself. `fit` is handed back because the caller needs own_voice again when it decides
// whether to hold the line.
bool TranscriptProcessor::is_echo_line(const std::string& text, const SpokenText& spoken, EchoFit& fit) const {
    fit = level_fit(text, spoken.heard);
    return !fit.own_voice && (fit.echo || echoes_system(spoken));
}

// Ends an utterance. A merged line is given to the louder side; a line of the other side is stored
// at once and settles the held microphone lines; a microphone line is dropped, cut down to its
// reply, held or stored. Without echo checking, lines are stored as they come.
void TranscriptProcessor::on_committed(const std::string& raw, AudioSource source, const stt::HeardSpan& heard,
                                       const std::vector<stt::TimedWord>& timed) {
    TimePoint now = in_.clock->monotonic();
    // A line sits on the recording's clock where its speech was heard, not where it was recognised.
    const TimePoint spoken_at = heard.from.value_or(now);
    if (in_.merged) {
        // Taken and reset in one step, even if the text turns out empty, so the next utterance
        // does not sum levels from this one's start.
        std::optional<std::int64_t> start = std::exchange(merged_partial_start_, std::nullopt);
        std::string text = clean_recognised_text(raw);
        if (!text.empty()) {
            std::int64_t now_ms = in_.clock->now_ms();
            // With no partial seen before the commit, the last five seconds stand in for the
            // utterance.
            AudioSource speaker = dominant_source(in_.level_history.get(), start.value_or(now_ms - 5000), now_ms);
            // The stream is given as System whoever spoke, while the speaker goes into the line:
            // doubtful words are matched by stream, not by speaker.
            store_transcript_line(AudioSource::System, speaker, text, offset_at(spoken_at));
        }
        clear_partial(AudioSource::Mic);
        clear_partial(AudioSource::System);
        return;
    }
    std::string text = clean_recognised_text(raw);
    if (text.empty()) {
        clear_partial(source);
        return;
    }
    // A line without a known onset takes the time of recognition and does not move the stream's
    // mark; otherwise that late time would push later, properly timed lines back.
    std::int64_t offset = heard.from ? placed_after_previous(source, offset_at(spoken_at)) : offset_at(spoken_at);
    if (!in_.echo) {
        store_transcript_line(source, source, text, offset);
    } else if (source == AudioSource::System) {
        store_transcript_line(AudioSource::System, AudioSource::System, text, offset);
        prune(now);
        // The committed line takes the place of the one in progress. This must come before the
        // held lines are looked at: with no partial left may_become_echo says no, so
        // release_held_lines lets go of what the echo test below did not remove.
        system_partial_ = {};
        auto words = normalised_words(text);
        // Added before the held lines are tested, since this line is the one they were waiting
        // for.
        if (!words.empty()) recent_system_.push_back({now, {std::move(words), heard, timed}});
        std::vector<Reply> replies;
        std::erase_if(pending_mic_, [&](const PendingMicLine& line) {
            // Already judged by level to be the user's own words, so matching text must not remove
            // it; it was held to keep the order.
            if (line.own_voice) return false;
            auto reply = reply_after_echo(line.spoken);
            // With a reply in the line, the part before it alone is compared; the reply's own
            // words would lower the share that matches.
            if (!echoes_system(reply ? reply->echo : line.spoken)) return false;
            drop_echo(line.text);
            if (reply) replies.push_back(std::move(*reply));
            return true;
        });
        for (auto& reply : replies) store_transcript_line(AudioSource::Mic, AudioSource::Mic, reply.text, reply.offset_ms);
        release_held_lines();
    } else {
        prune(now);
        SpokenText spoken{normalised_words(text), heard, timed};
        // A line that begins with the far end heard again and goes on with the user's reply: the
        // beginning alone is judged, and the reply is kept.
        auto reply = reply_after_echo(spoken);
        // Filled by whichever is_echo_line call ran last. When the beginning is no echo, the whole
        // line is judged next and overwrites it, so the holding test below reads the fit of the
        // whole line.
        EchoFit fit;
        if (reply && is_echo_line(text, reply->echo, fit)) {
            drop_echo(text);
            // The offset is that of the reply's first word, not of the line, which begins with the
            // echo.
            store_transcript_line(AudioSource::Mic, AudioSource::Mic, reply->text,
                                  placed_after_previous(AudioSource::Mic, reply->offset_ms));
        } else if (is_echo_line(text, spoken, fit)) {
            drop_echo(text);
        } else if ((!fit.own_voice && may_become_echo(spoken)) || !pending_mic_.empty()) {
            // Behind a held line too: the microphone's lines keep their order.
            pending_mic_.push_back({text, std::move(spoken), now, offset, fit.own_voice});
        } else {
            // Reached with no line waiting, and either the level showed the user's own voice or
            // nothing in progress could still prove the line an echo.
            store_transcript_line(AudioSource::Mic, AudioSource::Mic, text, offset);
        }
    }
    clear_partial(source);
}

// Held lines wait only while the other side's speech in progress may still show them as its echo.
void TranscriptProcessor::release_held_lines() {
    // Works from the front and stops at the first line that must wait; later lines stay behind it
    // even if they could go, which keeps the microphone's order.
    while (!pending_mic_.empty() && (pending_mic_.front().own_voice || !may_become_echo(pending_mic_.front().spoken))) {
        PendingMicLine line = std::move(pending_mic_.front());
        pending_mic_.pop_front();
        store_transcript_line(AudioSource::Mic, AudioSource::Mic, line.text, line.offset_ms);
    }
}

void TranscriptProcessor::on_words(const std::string& raw, const std::vector<std::string>& doubtful,
                                   AudioSource source) {
    // Cleaned the same way as committed text, because the two are matched by equality below.
    std::string text = clean_recognised_text(raw);
    std::optional<std::string> line_id;
    // Newest first, so that when a short line such as "yes" was said twice the doubts go to the
    // latest one.
    for (auto it = recent_.rbegin(); it != recent_.rend(); ++it) {
        if (it->source == source && it->text == text) {
            line_id = it->id;
            break;
        }
    }
    if (!line_id) {
        // The line may not be stored yet, for example because it is held. The doubts wait for
        // store_transcript_line to pick them up; beyond eight the oldest is given up.
        doubts_.push_back({text, source, doubtful});
        if (doubts_.size() > 8) doubts_.pop_front();
        return;
    }
    // A failed save is logged and the event still goes out, so the live line gets its marks though
    // the stored one lacks them.
    if (auto saved = in_.db->set_line_doubtful(*line_id, doubtful); !saved.ok()) {
        log::warn(kLogTarget, "save doubtful words: {}", saved.error().display());
    }
    in_.emit(DoubtEvent{*line_id, doubtful});
}

// Tracks which streams are cut off. If both are lost and one returns, the other is still listed
// and the "back" notice is withheld; it goes out when the second returns. Other notices pass
// straight through.
void TranscriptProcessor::on_notice(const stt::SttEvent::Notice& notice) {
    auto known = std::find(reconnecting_.begin(), reconnecting_.end(), notice.source);
    if (notice.text == stt::kConnectionLostText) {
        if (known == reconnecting_.end()) reconnecting_.push_back(notice.source);
    } else if (notice.text == stt::kConnectionBackText) {
        if (known != reconnecting_.end()) reconnecting_.erase(known);
        // Recognition is back only when every stream is: the other side may still be cut off.
        if (!reconnecting_.empty()) return;
    }
    in_.emit(NoticeEvent{notice.text, notice.fatal});
}

void TranscriptProcessor::on_skipped(std::uint64_t ms, AudioSource source) {
    // Rounded up to whole seconds, so a short gap is not reported as 0 s: 1200 ms gives 2, 3000 ms
    // gives 3.
    std::uint64_t secs = ms / 1000 + (ms % 1000 != 0 ? 1 : 0);
    // A merged stream carries both sides, so the notice cannot say whose speech was lost.
    const char* whose = in_.merged ? "" : source == AudioSource::Mic ? "your " : "their ";
    in_.emit(NoticeEvent{fmt::format("The connection was down too long: {} s of {}speech were skipped.", secs, whose),
                         false});
}

// Sets the limit on holding: a line that has waited kHoldTime is stored without another echo test.
// Lines were queued in order of arrival, so the front is the oldest and the loop stops at the
// first one still within its time.
void TranscriptProcessor::tick() {
    TimePoint now = in_.clock->monotonic();
    while (!pending_mic_.empty() && now - pending_mic_.front().at >= kHoldTime) {
        PendingMicLine line = std::move(pending_mic_.front());
        pending_mic_.pop_front();
        store_transcript_line(AudioSource::Mic, AudioSource::Mic, line.text, line.offset_ms);
    }
}

// No more speech of the other side will come to settle the held lines, so they are stored rather
// than lost. Doubts still waiting have no line left to join.
void TranscriptProcessor::finish() {
    while (!pending_mic_.empty()) {
        PendingMicLine line = std::move(pending_mic_.front());
        pending_mic_.pop_front();
        store_transcript_line(AudioSource::Mic, AudioSource::Mic, line.text, line.offset_ms);
    }
    doubts_.clear();
}

void TranscriptProcessor::store_transcript_line(AudioSource stream, AudioSource line_source, const std::string& text,
                                                std::int64_t offset_ms) {
    auto stored = insert_transcript_line(*in_.db, in_.conversation_id, line_source, text, offset_ms,
                                         in_.clock->now_ms());
    // A line that could not be saved is not announced and not remembered, so the pages are not
    // sent a line the database lacks.
    if (!stored.ok()) {
        log::error(kLogTarget, "save transcript line: {}", stored.error().display());
        return;
    }
    db::TranscriptLine line = std::move(stored).value();
    std::optional<std::vector<std::string>> words;
    // Picks up doubtful words that came before the line, matched by stream and exact text.
    auto it = std::find_if(doubts_.begin(), doubts_.end(),
                           [&](const PendingDoubt& d) { return d.source == stream && d.text == text; });
    if (it != doubts_.end()) {
        words = std::move(it->words);
        doubts_.erase(it);
    }
    // The live line gets the doubts only if they were saved, so it agrees with the stored row.
    if (words && in_.db->set_line_doubtful(line.id, *words).ok()) line.doubtful = std::move(*words);
    // The text as passed in is remembered, not the storable form in the line, because on_words
    // compares it with cleaned text. The last eight lines can be found again.
    recent_.push_back({text, stream, line.id});
    if (recent_.size() > 8) recent_.pop_front();
    in_.emit(LineEvent{std::move(line)});
}

// ---- the transcript task ----

namespace {

// Whether handling the event may write to the database.
bool may_store(const stt::SttEvent& event) {
    // Partials and notices do not reach the database, so the task handles them directly and spares
    // them the trip to the pool.
    return std::holds_alternative<stt::SttEvent::Committed>(event.value) ||
           std::holds_alternative<stt::SttEvent::Words>(event.value);
}

// Runs one step of the processor on the blocking pool and waits for it; inline without a pool.
// The step owns the processor too: a shutdown may destroy the task while the step still runs.
template <class Step>
boost::asio::awaitable<void> run_step(runtime::Runtime* blocking, std::shared_ptr<TranscriptProcessor> transcript,
                                      Step step) {
    if (!blocking) {
        step(*transcript);
        co_return;
    }
    // The job holds its own share of the processor and its own copy of the step, so both outlive
    // the coroutine frame if that is destroyed first.
    auto job = [transcript = std::move(transcript), step = std::move(step)]() mutable { step(*transcript); };
    (void)co_await runtime::async_blocking(*blocking, std::move(job));
}

}  // namespace

boost::asio::awaitable<void> transcript_task(TranscriptInputs inputs, runtime::Receiver<stt::SttEvent> events,
                                             runtime::TimerService& timers) {
    // Read before `inputs` is moved from on the next line.
    runtime::Runtime* blocking = inputs.blocking;
    auto transcript = std::make_shared<TranscriptProcessor>(std::move(inputs));
    // Due at once; later ticks are counted from this moment.
    runtime::Deadline next_tick = runtime::Deadline::at(timers.now(), timers);
    runtime::Select select;
    const auto event_ready = select.recv(events);
    const auto tick_due = select.deadline(next_tick);
    for (;;) {
        auto ready = co_await select.wait();
        if (ready == tick_due) {
            // With nothing held a tick has no work, so the pool is not woken for it. Reading the
            // count here needs no lock: each step is awaited before the loop goes on, so none is
            // running.
            if (transcript->held_lines() > 0) {
                auto tick = [](TranscriptProcessor& t) { t.tick(); };
                co_await run_step(blocking, transcript, std::move(tick));
            }
            // Counted from the previous due time, not from now, so a slow step does not shift the
            // later ticks.
            next_tick = runtime::Deadline::at(next_tick.when() + kTranscriptTick, timers);
            continue;
        }
        if (ready != event_ready) continue;
        auto got = events.try_recv();
        if (got.ok()) {
            // Handled in the loop itself. The order of events still holds, because an earlier step
            // on the pool has finished by now.
            if (!may_store(*got)) {
                transcript->handle(*got);
                continue;
            }
            // The event is moved into the step, which may outlive this pass of the loop.
            auto handle = [event = std::move(*got)](TranscriptProcessor& t) { t.handle(event); };
            co_await run_step(blocking, transcript, std::move(handle));
        } else if (got.closed()) {
            // The sender has closed the channel: the held lines are stored before the task
            // returns. A receive that gave neither an event nor a close just waits again.
            auto finish = [](TranscriptProcessor& t) { t.finish(); };
            co_await run_step(blocking, transcript, std::move(finish));
            co_return;
        }
    }
}

}  // namespace tolvarin::listen
