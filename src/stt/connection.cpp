// One WebSocket connection to the realtime recognition service, from opening it to its outcome.

#include "stt/connection.hpp"

#include "core/unicode.hpp"
#include "net/url.hpp"
#include "net/websocket_async.hpp"
#include "runtime/select.hpp"
#include "stt/cloud.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tolvarin::stt {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr std::size_t kMessageSamples = 1'600;  // 100 ms
constexpr auto kTick = 100ms;
// Silence stands in for audio only once the source seems to have stopped: a block that is merely
// late on a busy machine would find the silence sent before it, in the middle of the words. The
// wait grows with the longest lull between blocks this connection has seen.
constexpr auto kKeepAliveAfter = 1s;
constexpr auto kKeepAliveAfterMost = 3s;

runtime::Duration keep_alive_after(runtime::Duration longest_lull) {
    return std::clamp<runtime::Duration>(2 * longest_lull, kKeepAliveAfter, kKeepAliveAfterMost);
}
constexpr auto kDrainWait = 4s;
constexpr auto kCloseWait = 2s;

runtime::Deadline after(const SttSessionConfig& config, runtime::Duration delay) {
    return runtime::Deadline::after(delay, *config.timers);
}

// One audio message; its milliseconds are counted once it was handed over.
asio::awaitable<Status> send_audio(Streaming& s, const float* samples, std::size_t count, bool commit) {
    std::string message = build_audio_chunk_message(samples, count, commit);
    Status sent = co_await net::async_send_text(s.ws, std::move(message), after(s.config, s.config.send_timeout));
    if (sent.ok()) s.config.audio_ms->fetch_add(samples_to_ms(count));
    co_return sent;
}

ConnectionOutcome closed_by_service(const net::WsEvent& close_frame) {
    return ConnectionOutcome::retry(
        unicode::trim(fmt::format("ElevenLabs closed the connection {}", close_reason(close_frame).value_or(""))));
}

// A send failed. The client reports a failed write only after it read what the service sent
// before the connection's end, so a close frame that came with the failure is already here: then
// the connection ended with that close (its reason decides the notices), not with the write.
// Texts before it are read as usual.
asio::awaitable<ConnectionOutcome> send_failed(Streaming& s, const AppError& error) {
    for (;;) {
        auto event = s.ws.events().try_recv();
        if (!event.ok() || event->kind == net::WsEvent::Kind::Failed) break;
        if (event->kind == net::WsEvent::Kind::Closed) co_return closed_by_service(*event);
        if (event->kind != net::WsEvent::Kind::Text) continue;
        MessageResult read = co_await parse_stt_message(event->data, s.partial, s.sink);
        if (auto* outcome = std::get_if<ConnectionOutcome>(&read)) co_return *outcome;
    }
    co_return ConnectionOutcome::retry(fmt::format("send failed: {}", error.display()));
}

// Sends the whole send buffer as one message.
asio::awaitable<std::optional<ConnectionOutcome>> flush(Streaming& s) {
    Status sent = co_await send_audio(s, s.buffer.data(), s.buffer.size(), false);
    s.buffer.clear();
    if (!sent.ok()) co_return co_await send_failed(s, sent.error());
    co_return std::nullopt;
}

// An orderly end of commit_and_drain, with the reason it was asked for.
asio::awaitable<ConnectionOutcome> drain_for(Streaming& s, EndReason reason) {
    // When the audio is over (a stop), speech not answered yet is answered now or never.
    ConnectionOutcome outcome =
        co_await commit_and_drain(s, reason == EndReason::Finished && s.config.await_last_answer);
    if (outcome.kind == ConnectionOutcome::Kind::Ended) outcome.reason = reason;
    co_return outcome;
}

// The notice owed after a reconnection, skipped audio, then the backlog in 100 ms messages.
asio::awaitable<std::optional<ConnectionOutcome>> opening_sequence(ConnectionInputs& in, Streaming& s) {
    if (in.notice_shown) {
        SttEvent event = SttEvent::Notice{std::string(kConnectionBackText), s.sink.source, false};
        co_await s.sink.send(std::move(event));
    }
    if (in.backlog.skipped > 0) {
        SttEvent event = SttEvent::Skipped{samples_to_ms(in.backlog.skipped), s.sink.source};
        co_await s.sink.send(std::move(event));
        in.backlog.skipped = 0;
    }
    std::optional<ConnectionOutcome> failed;
    const auto& held = in.backlog.samples;
    for (std::size_t at = 0; at < held.size(); at += kMessageSamples) {
        std::size_t count = std::min(kMessageSamples, held.size() - at);
        Status sent = co_await send_audio(s, held.data() + at, count, false);
        if (!sent.ok()) {
            failed = co_await send_failed(s, sent.error());
            break;
        }
    }
    in.backlog.samples.clear();
    co_return failed;
}

// One event of the service during streaming: the outcome when it ends the connection.
asio::awaitable<std::optional<ConnectionOutcome>> on_server_event(Streaming& s, const net::WsEvent& event) {
    switch (event.kind) {
    case net::WsEvent::Kind::Text: {
        MessageResult read = co_await parse_stt_message(event.data, s.partial, s.sink);
        if (auto* outcome = std::get_if<ConnectionOutcome>(&read)) co_return *outcome;
        break;
    }
    case net::WsEvent::Kind::Closed:
        co_return closed_by_service(event);
    case net::WsEvent::Kind::Failed:
        co_return ConnectionOutcome::retry(fmt::format("connection lost: {}", event.data));
    case net::WsEvent::Kind::Ping:  // answered by the client itself
    case net::WsEvent::Kind::Binary:
        break;
    }
    co_return std::nullopt;
}

asio::awaitable<ConnectionOutcome> stream(ConnectionInputs& in, Streaming& s) {
    auto& config = in.config;
    auto& timers = *config.timers;
    runtime::TimePoint last_audio = timers.now();
    runtime::TimePoint last_voice = last_audio;
    std::optional<runtime::Duration> longest_lull;  // between blocks, from the second block on
    runtime::Deadline tick = runtime::Deadline::at(last_audio + kTick, timers);

    runtime::Select select;
    constexpr auto kNone = static_cast<runtime::Select::Index>(-1);
    const auto stop = select.cancelled(in.stop);
    const auto language = config.language_watch ? select.changed(*config.language_watch) : kNone;
    const auto pause = select.changed(in.paused);
    const auto samples = select.recv(in.samples);
    const auto ticker = select.deadline(tick);
    const auto server = select.recv(s.ws.events());

    for (;;) {
        const auto which = co_await select.wait();
        if (which == stop) co_return ConnectionOutcome::stopped();

        if (which == language) {
            if (!config.language_watch->has_changed()) {
                select.disable(language);  // its sender is gone: the language stays
                continue;
            }
            config.language_watch->mark_seen();
            co_return co_await drain_for(s, EndReason::LanguageChanged);
        }

        if (which == pause) {
            if (!in.paused.has_changed()) {
                select.disable(pause);
                continue;
            }
            if (in.paused.get_and_mark_seen()) co_return co_await drain_for(s, EndReason::Paused);
            continue;
        }

        if (which == samples) {
            const runtime::TimePoint now = timers.now();  // before the block leaves the queue
            auto block = in.samples.try_recv();
            if (block.closed()) co_return co_await drain_for(s, EndReason::Finished);
            if (!block.ok()) continue;
            if (longest_lull) longest_lull = std::max(*longest_lull, now - last_audio);
            else longest_lull.emplace(0);
            last_audio = now;
            if (in.voice ? note_block(*in.voice, now, *block) : is_loud(*block)) {
                last_voice = now;
                note_voice(s.partial, now);
            }
            s.buffer.insert(s.buffer.end(), block->begin(), block->end());
            if (s.buffer.size() >= kMessageSamples) {
                if (auto failed = co_await flush(s)) co_return *failed;
            }
            continue;
        }

        if (which == ticker) {
            runtime::TimePoint now = timers.now();
            // Ticks missed while busy are skipped, not made up in a burst.
            runtime::TimePoint next = tick.when() + kTick;
            while (next <= now) next += kTick;
            tick = runtime::Deadline::at(next, timers);
            // Timings that did not come with the text are not coming.
            if (s.partial.pending_commit && now - s.partial.pending_commit->at >= kTimingsWait)
                co_await flush_pending_commit(s.partial, s.sink);
            if (config.idle_limit && now - last_voice >= *config.idle_limit)
                co_return co_await drain_for(s, EndReason::Idle);
            // Blocks already waiting are late, not absent.
            if (now - last_audio >= keep_alive_after(longest_lull.value_or(runtime::Duration{0})) &&
                in.samples.size() == 0) {
                if (in.voice) note_filler(*in.voice, kMessageSamples);
                s.buffer.resize(s.buffer.size() + kMessageSamples, 0.0f);
                if (auto failed = co_await flush(s)) co_return *failed;
            }
            continue;
        }

        if (which == server) {
            auto event = s.ws.events().try_recv();
            if (event.closed()) co_return ConnectionOutcome::retry("ElevenLabs closed the connection");
            if (!event.ok()) continue;
            if (auto ended = co_await on_server_event(s, *event)) co_return *ended;
            // The service sends a committed text's timings right behind it: what already came is
            // read now, before audio of the next utterance is taken.
            while (s.partial.pending_commit) {
                auto next = s.ws.events().try_recv();
                if (!next.ok()) break;
                if (auto ended = co_await on_server_event(s, *next)) co_return *ended;
            }
        }
    }
}

ConnectionOutcome token_failure(const cloud::CloudError& error) {
    switch (error.kind) {
    case cloud::CloudError::Kind::PaymentRequired: return ConnectionOutcome::fatal(std::string(cloud::kSttUsedUpText));
    case cloud::CloudError::Kind::Denied: return ConnectionOutcome::fatal(error.message);
    case cloud::CloudError::Kind::Failed: break;
    }
    return ConnectionOutcome::retry(error.message);
}

// A fresh token for this connection, in the stored cloud session when there is one. A refused
// stored session is given up for a new one, once.
asio::awaitable<std::variant<cloud::SttToken, ConnectionOutcome>> cloud_token(ConnectionInputs& in) {
    const auto& session = in.config.cloud_session;
    std::optional<std::string> stored = stored_cloud_session_id(*session);
    json::Value body = stored ? cloud::resume_realtime_session_body(*stored)
                              : cloud::new_realtime_session_body(session->label());
    auto answer = co_await async_fetch_stt_token(in.config.runtime, session, std::move(body), in.stop);
    auto* error = std::get_if<cloud::CloudError>(&answer);
    if (stored && error && error->kind == cloud::CloudError::Kind::Denied && !in.stop.is_cancelled()) {
        session->clear_session_id();
        json::Value fresh = cloud::new_realtime_session_body(session->label());
        answer = co_await async_fetch_stt_token(in.config.runtime, session, std::move(fresh), in.stop);
        error = std::get_if<cloud::CloudError>(&answer);
    }
    if (!error) {
        // Stored even when the stop came meanwhile, so the session's end call covers it.
        auto& token = std::get<cloud::SttToken>(answer);
        session->set_session_id(token.session_id);
    }
    if (in.stop.is_cancelled()) co_return ConnectionOutcome::stopped();
    if (error) co_return token_failure(*error);
    auto& token = std::get<cloud::SttToken>(answer);
    // The token and the user's audio travel over this address: never in clear text off the machine.
    if (!is_safe_token_url(token.url)) co_return ConnectionOutcome::retry(std::string(cloud::kUnexpectedText));
    co_return std::move(token);
}

}  // namespace

std::string append_keyterms(std::string_view term) { return "&keyterms=" + net::encode_query_value(term); }

std::string realtime_url(std::string_view base, const std::vector<std::string>& keyterms,
                         const std::optional<std::string>& token, const std::optional<std::string>& language) {
    std::string url = fmt::format(
        "{}?model_id={}&audio_format=pcm_16000&commit_strategy=vad&vad_silence_threshold_secs=1.0&include_timestamps=true",
        base, kModelId);
    for (const auto& term : keyterms) url += append_keyterms(term);
    // Encoded like a key term: a token cannot add or cut parameters either.
    if (token) url += "&token=" + net::encode_query_value(*token);
    if (language) {
        // Encoded like a key term: a code cannot add or cut parameters ("ru&x=y", "#").
        std::string code = unicode::trim(*language);
        if (!code.empty()) url += "&language_code=" + net::encode_query_value(code);
    }
    return url;
}

Status api_key_header(net::Headers& headers, std::string_view key) {
    for (unsigned char c : key) {
        if ((c < 0x20 && c != '\t') || c == 0x7F) return AppError::message("The ElevenLabs key contains invalid characters.");
    }
    headers.emplace_back("xi-api-key", std::string(key));
    return {};
}

std::optional<std::string> close_reason(const net::WsEvent& close_frame) {
    if (close_frame.kind != net::WsEvent::Kind::Closed || close_frame.data.empty()) return std::nullopt;
    return close_frame.data;
}

asio::awaitable<ConnectionOutcome> commit_and_drain(Streaming& s, bool speech_owed) {
    if (!s.buffer.empty()) {
        Status sent = co_await send_audio(s, s.buffer.data(), s.buffer.size(), false);
        ignore(sent, "the drain sees a broken connection");
    }
    s.buffer.clear();
    Status committed = co_await send_audio(s, nullptr, 0, true);
    ignore(committed, "the drain sees a broken connection");
    // An answer is owed for a partial still pending, for speech sent since the last committed text
    // (the service may not have said anything of it yet: a sentence ended just before the stop),
    // and for the timings of a text just committed.
    auto owed = [&s, speech_owed] {
        return !unicode::is_blank(s.partial.partial) || (speech_owed && voiced_since_commit(s.partial)) ||
               (s.partial.pending_commit && timings_expected(s.partial));
    };
    // Messages already received are read before deciding whether to wait: a committed text the
    // service sent just before the audio ended must not be dropped with the connection.
    bool over = false;
    for (;;) {
        auto event = s.ws.events().try_recv();
        if (!event.ok()) break;
        if (event->kind == net::WsEvent::Kind::Closed || event->kind == net::WsEvent::Kind::Failed) {
            over = true;
            break;
        }
        if (event->kind != net::WsEvent::Kind::Text) continue;
        MessageResult read = co_await parse_stt_message(event->data, s.partial, s.sink);
        if (auto* outcome = std::get_if<ConnectionOutcome>(&read)) co_return *outcome;
    }

    auto deadline = after(s.config, kDrainWait);
    while (!over && owed()) {
        auto event = co_await runtime::async_recv(s.ws.events(), runtime::CancelToken::none(), deadline);
        if (!event.ok()) break;  // 4 s passed, or the connection ended
        if (event->kind == net::WsEvent::Kind::Closed || event->kind == net::WsEvent::Kind::Failed) break;
        if (event->kind != net::WsEvent::Kind::Text) continue;
        MessageResult read = co_await parse_stt_message(event->data, s.partial, s.sink);
        if (auto* outcome = std::get_if<ConnectionOutcome>(&read)) co_return *outcome;
        // A committed text ends the wait, once its timings came when they are due (a while at most).
        if (std::get<Progress>(read) == Progress::Committed) {
            if (!(s.partial.pending_commit && timings_expected(s.partial))) break;
            deadline = std::min(deadline, after(s.config, kTimingsWait), [](const auto& a, const auto& b) { return a.when() < b.when(); });
        }
    }
    co_await flush_pending_commit(s.partial, s.sink);
    std::string pending = unicode::trim(s.partial.partial);
    s.partial.partial.clear();
    if (!pending.empty()) {
        HeardSpan heard = heard_span(s.partial);
        s.partial.heard = {};
        SttEvent event = SttEvent::Committed{std::move(pending), s.sink.source, heard};
        co_await s.sink.send(std::move(event));
    }
    co_return ConnectionOutcome::ended(EndReason::Finished);
}

asio::awaitable<ConnectionOutcome> stt_connect_and_run(ConnectionInputs in) {
    auto& config = in.config;
    std::string base = config.endpoint;
    std::optional<std::string> token;
    std::optional<SpareToken> presented;
    if (config.cloud_session) {
        const runtime::TimePoint now = config.timers->now();
        // Taken either way: a spare too old is let go.
        if (in.spare_token) presented = std::exchange(*in.spare_token, std::nullopt);
        if (!presented || now - presented->fetched > kSpareTokenLife) {
            auto issued = co_await cloud_token(in);
            if (auto* outcome = std::get_if<ConnectionOutcome>(&issued)) co_return std::move(*outcome);
            presented = SpareToken{std::move(std::get<cloud::SttToken>(issued)), now};
        }
        base = presented->token.url;
        token = presented->token.token;
    }

    std::optional<std::string> language = config.language;
    if (config.language_watch) language = config.language_watch->get_and_mark_seen();
    // Holds the cloud token: never logged, never quoted in a failure text.
    std::string url = realtime_url(base, config.keyterms, token, language);
    if (auto target = net::parse_ws_url(url); !target.ok())
        co_return ConnectionOutcome::fatal(fmt::format("speech recognition URL: {}", target.error().display()));

    net::WsConnectOptions options;
    options.ca_file = config.ca_file;
    if (!config.cloud_session) {
        if (Status header = api_key_header(options.headers, config.api_key); !header.ok())
            co_return ConnectionOutcome::fatal(header.error().display());
    }

    auto connected = co_await net::async_connect(url, std::move(options), in.stop, after(config, config.connect_timeout));
    if (auto* failure = std::get_if<net::WsConnectError>(&connected)) {
        if (failure->error.kind() == AppError::Kind::Cancelled) co_return ConnectionOutcome::stopped();
        if (failure->status == 401 || failure->status == 403)
            co_return ConnectionOutcome::fatal("ElevenLabs rejected the API key. Check it in Dashboard, Speech.");
        // Unanswered, or answered with the service's own failure: the token was not taken.
        if (presented && in.spare_token && (failure->status == 0 || failure->status >= 500))
            *in.spare_token = std::move(presented);
        co_return ConnectionOutcome::retry(fmt::format("ElevenLabs connection failed: {}", failure->error.display()));
    }
    auto ws = std::move(std::get<0>(connected));

    Streaming s{*ws, config, {}, SttPartialState{}, EventSink{in.events, config.source, in.stop}};
    s.buffer.reserve(2 * kMessageSamples);
    s.partial.detail = config.timing_detail;
    s.partial.timers = config.timers;
    s.partial.timings = config.timings;
    s.partial.voice = in.voice;
    s.partial.opened = config.timers->now();
    if (in.voice) note_connection(*in.voice, in.backlog.samples.size());

    std::optional<ConnectionOutcome> opening = co_await opening_sequence(in, s);
    ConnectionOutcome outcome;
    if (opening) outcome = std::move(*opening);
    else outcome = co_await stream(in, s);

    s.buffer = {};  // unsent audio is lost with the connection
    co_await flush_pending_commit(s.partial, s.sink);
    bool failed = outcome.kind == ConnectionOutcome::Kind::Fatal || outcome.kind == ConnectionOutcome::Kind::Retry;
    std::string pending = unicode::trim(s.partial.partial);
    if (failed && !pending.empty()) {
        HeardSpan heard = heard_span(s.partial);
        SttEvent event = SttEvent::Committed{std::move(pending), s.sink.source, heard};
        co_await s.sink.send(std::move(event));
    }
    std::string no_reason;
    Status closed = co_await net::async_close(*ws, 1000, std::move(no_reason), after(config, kCloseWait));
    ignore(closed, "the session is over either way");
    co_return outcome;
}

}  // namespace tolvarin::stt
