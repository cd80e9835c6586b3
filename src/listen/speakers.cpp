// Speaker labels: a finished meeting's other side sent to batch recognition, its voices told apart
// and the lines labelled.

#include "listen/speakers.hpp"

#include "cloud/cloud.hpp"
#include "cloud/stt_session.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/redact.hpp"
#include "db/db.hpp"
#include "keychain/keychain.hpp"
#include "listen/events.hpp"
#include "net/http.hpp"
#include "net/status.hpp"
#include "settings/settings_store.hpp"
#include "listen/manager.hpp"
#include "shell/services.hpp"
#include "stt/endpoint.hpp"
#include "usage/speech.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include <arpa/inet.h>

namespace tolvarin::listen {

namespace {

constexpr std::string_view kNoKeyText = "No ElevenLabs key.";
constexpr std::string_view kSpeakerModel = "scribe_v3_live";

// Writes `v` lowest byte first, the byte order WAV sizes and rates use: 16000 (0x3E80) becomes 80
// 3E 00 00. Nothing is appended, so `out` must already hold four bytes from `at` on.
void put_u32(std::string& out, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>(v >> (8 * i));
}
void put_u16(std::string& out, std::size_t at, std::uint16_t v) {
    out[at] = static_cast<char>(v);
    out[at + 1] = static_cast<char>(v >> 8);
}

// A JSON number, its default when missing; null or another type is an error.
Result<double> number_of(const json::Value& word, const char* key) {
    auto it = word.find(key);
    if (it == word.end()) return 0.0;
    if (!it->is_number()) return AppError::json(fmt::format("invalid type: {}, expected f64 for `{}`", it->type_name(), key));
    return it->get<double>();
}

// The batch address from the cloud carries the token: only encrypted, or to this machine.
bool is_safe_batch_url(std::string_view url) {
    // An encrypted address passes whatever its host is; everything below concerns plain http only.
    if (url.starts_with("https://")) return true;
    if (!url.starts_with("http://")) return false;
    std::string_view rest = url.substr(7);
    std::string host;
    // An IPv6 host stands in brackets because it contains colons itself. Cutting at the first
    // colon, as the other branch does to drop a port, would break it apart.
    if (rest.starts_with("[")) {
        auto close = rest.find(']');
        if (close == std::string_view::npos) return false;
        host = std::string(rest.substr(1, close - 1));
    } else {
        host = std::string(rest.substr(0, rest.find_first_of(":/?#")));
    }
    // inet_pton accepts only numeric addresses and looks nothing up, so a name such as "localhost"
    // falls through to the final refusal. For IPv4 the whole 127.x.x.x block counts as this
    // machine, for IPv6 only ::1.
    unsigned char v4[4];
    if (inet_pton(AF_INET, host.c_str(), v4) == 1) return v4[0] == 127;
    unsigned char v6[16];
    if (inet_pton(AF_INET6, host.c_str(), v6) == 1) {
        static const unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        return std::memcmp(v6, kLoopback, 16) == 0;
    }
    return false;
}

// The same error with every secret of the step masked.
AppError redacted(const AppError& error, std::initializer_list<std::string_view> secrets) {
    // Masking is tried on the displayed text first; if that changes nothing, the original error
    // goes back untouched with all its details. Otherwise it is rebuilt with the same kind where
    // the switch lists it, and any other kind becomes a general one.
    std::string shown = redact(error.display(), secrets);
    if (shown == error.display()) return error;
    switch (error.kind()) {
        case AppError::Kind::Message: return AppError::message(shown);
        case AppError::Kind::Invalid: return AppError::invalid(redact(error.text(), secrets));
        case AppError::Kind::Provider: return AppError::provider(redact(error.text(), secrets));
        case AppError::Kind::Http: return AppError::http(shown);
        case AppError::Kind::Json: return AppError::wrap(AppError::Kind::Json, {shown, shown, {}});
        case AppError::Kind::Db: return AppError::db(shown);
        case AppError::Kind::Io: return AppError::io_message(shown);
        default: return AppError::other(shown);
    }
}

// Where to send the recording and how to prove the right to do so. With the user's own key, `key`
// is set and `token` stays empty; through the cloud, `key` is absent and the token already sits in
// `url`. `cloud` later tells the usage record which of the two was used.
struct Route {
    std::string url;
    std::optional<std::string> key;
    bool cloud = false;
    std::string token;  // the speech token in the URL, masked in every error
};

// Any provider setting other than "tolvarin" takes the direct way with the key from the keychain.
// The cloud way trades the stored device token for a speech token, which needs a network call
// before any audio is sent. A missing or empty credential ends the step in both.
Result<Route> resolve_route(const ListenEnv& env, const settings::Settings& settings, std::uint64_t audio_ms) {
    const keychain::Keychain keys(env.keyring);
    if (settings.stt.provider != "tolvarin") {
        auto key = TRY(keys.get(keychain::kSttElevenLabs));
        if (!key || key->empty()) return AppError::invalid(std::string(kNoKeyText));
        stt::SpeechServiceEndpoint endpoint;
        if (env.speech_endpoint) endpoint = *env.speech_endpoint;
        return Route{net::trim_base_url(endpoint.base) + std::string(kBatchPath), std::move(*key), false, {}};
    }
    auto device = TRY(keys.get(keychain::kServerDeviceToken));
    if (!device || device->empty()) return AppError::message(std::string(cloud::kSignInText));
    auto client = TRY(cloud::CloudClient::create(settings.server.url, std::move(*device)));
    // Rounded up to whole seconds and never below one: 61,001 ms asks for 62 seconds, and an empty
    // recording still asks for 1.
    const std::uint64_t secs = std::max<std::uint64_t>((audio_ms + 999) / 1000, 1);
    auto answer = cloud::fetch_stt_token(client, cloud::batch_session_body(secs));
    if (auto* refused = std::get_if<cloud::CloudError>(&answer)) {
        if (refused->kind == cloud::CloudError::Kind::PaymentRequired) {
            return AppError::message(std::string(cloud::kSttUsedUpText));
        }
        return AppError::message(refused->message);
    }
    auto& token = std::get<cloud::SttToken>(answer);
    // This check must come before the token is joined to the address, since the result is later
    // posted to as it stands.
    if (!is_safe_batch_url(token.url)) {
        log::warn(kLogTarget, "speaker labels: the batch address is neither encrypted nor local");
        return AppError::message(std::string(cloud::kUnexpectedText));
    }
    return Route{fmt::format("{}?token={}", token.url, token.token), std::nullopt, true, token.token};
}

}  // namespace

// Returns the complete WAV file, header and samples together, despite the name. The 46 header
// bytes are 12 for RIFF and WAVE, 26 for the format chunk and 8 for the data chunk's name and
// size. The sizes are 32-bit fields, so the audio plus 38 must fit in one.
std::string write_wav_header(std::span<const std::uint8_t> mu_law) {
    const auto n = static_cast<std::uint32_t>(mu_law.size());
    std::string out(46 + mu_law.size(), '\0');
    std::memcpy(out.data(), "RIFF", 4);
    // The RIFF size leaves out its own first 8 bytes: 46 + n - 8 = n + 38.
    put_u32(out, 4, n + 38);
    std::memcpy(out.data() + 8, "WAVE", 4);
    std::memcpy(out.data() + 12, "fmt ", 4);
    // The format chunk is 18 bytes rather than the 16 of plain PCM, because it ends with a
    // two-byte extension length, written as 0 at offset 36.
    put_u32(out, 16, 18);
    // Format 7 is mu-law: one channel, 8 bits a sample. At 16,000 samples a second the byte rate
    // is therefore also 16,000 and a block is one byte.
    put_u16(out, 20, 7);
    put_u16(out, 22, 1);
    put_u32(out, 24, 16'000);
    put_u32(out, 28, 16'000);
    put_u16(out, 32, 1);
    put_u16(out, 34, 8);
    put_u16(out, 36, 0);
    std::memcpy(out.data() + 38, "data", 4);
    put_u32(out, 42, n);
    if (!mu_law.empty()) std::memcpy(out.data() + 46, mu_law.data(), mu_law.size());
    return out;
}

// One malformed entry fails the whole answer, even an entry that would have been skipped, because
// types are checked before filtering. A missing `words` list is not an error and gives an empty
// result. The order of the answer is kept, and assign_speakers uses it to order words of equal
// time.
Result<std::vector<DiarizedWord>> read_diarized_words(std::string_view body) {
    auto parsed = TRY(json::parse(body));
    if (!parsed.is_object()) return AppError::json(fmt::format("invalid type: {}, expected struct Response", parsed.type_name()));
    std::vector<DiarizedWord> words;
    auto list = parsed.find("words");
    if (list == parsed.end()) return words;
    if (!list->is_array()) return AppError::json(fmt::format("invalid type: {}, expected a sequence", list->type_name()));
    for (const auto& word : *list) {
        if (!word.is_object()) return AppError::json(fmt::format("invalid type: {}, expected struct Word", word.type_name()));
        std::string type;
        if (auto it = word.find("type"); it != word.end()) {
            if (!it->is_string()) return AppError::json(fmt::format("invalid type: {}, expected a string", it->type_name()));
            type = it->get<std::string>();
        }
        const double start = TRY(number_of(word, "start"));
        const double end = TRY(number_of(word, "end"));
        std::optional<std::string> speaker;
        if (auto it = word.find("speaker_id"); it != word.end() && !it->is_null()) {
            if (!it->is_string()) return AppError::json(fmt::format("invalid type: {}, expected a string", it->type_name()));
            speaker = it->get<std::string>();
        }
        // Entries that are not words, or have no speaker, are dropped. A word is placed at its
        // midpoint, so one spoken from 1.2 to 1.6 s counts at 1.4 s and falls to the line holding
        // its middle.
        if (type == "word" && speaker) words.push_back(DiarizedWord{(start + end) * 0.5, std::move(*speaker)});
    }
    return words;
}

// Uploads the WAV as a multipart form and reads the words from the answer. Errors may quote the
// service's own text, so the caller masks the secrets in them.
Result<std::vector<DiarizedWord>> diarize_meeting(std::string wav, const std::string& url,
                                                  const std::optional<std::string>& key) {
    net::ClientOptions options;
    options.user_agent.clear();
    // Word-level timings of a long meeting run to a few megabytes.
    options.max_body_bytes = kMaxBatchAnswerBytes;
    auto client = TRY(net::HttpClient::create(options));
    auto request = net::Request::post(url);
    request.part(net::MultipartPart::text("model_id", "scribe_v3"))
        .part(net::MultipartPart::text("diarize", "true"))
        .part(net::MultipartPart::text("tag_audio_events", "false"))
        .part(net::MultipartPart::text("timestamps_granularity", "word"))
        .part(net::MultipartPart::bytes("file", std::move(wav), "meeting.wav", "audio/wav"))
        .time_limit(kBatchTimeout);
    // Only the direct way sends this header; a cloud address already carries its token.
    if (key) request.header("xi-api-key", *key);
    auto response = TRY(client.send(request));
    if (!response.is_success()) {
        std::string shown = response.body;
        // The first 300 characters, never cutting one in half.
        std::size_t chars = 0, at = 0;
        while (at < shown.size() && chars < 300) {
            auto c = static_cast<unsigned char>(shown[at]);
            // The lead byte tells how long a UTF-8 character is: 0xxxxxxx is one byte, 110xxxxx
            // two, 1110xxxx three, 11110xxx four. A stray byte counts as one, so the loop always
            // moves forward.
            at += c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
            ++chars;
        }
        // A body that ends in the middle of a character can push `at` past the end; without the
        // clamp, resize would pad the text with zero bytes.
        shown.resize(std::min(at, shown.size()));
        return AppError::provider(
            fmt::format("speaker recognition failed ({}): {}", net::status_text(response.status), shown));
    }
    return read_diarized_words(response.body);
}

// Turns a position in the recording into wall-clock time, using anchors that pair a sample index
// with the time it was taken. Anchors must be sorted by index. With anchors {0, 1,000,000} and
// {16,000, 1,005,000}, a word at 1.5 s is sample 24,000, which is 8,000 past the second anchor, so
// 1,005,500.
std::int64_t word_wall_ms(double time, const std::vector<MeetingAudioBuffer::Anchor>& anchors) {
    double ms = time * 1000.0;
    // Written as a negated comparison so that NaN, which fails every comparison, also becomes 0.
    if (!(ms >= 0)) ms = 0;
    const auto sample = static_cast<std::uint64_t>(ms * 16000.0 / 1000.0);
    if (anchors.empty()) return 0;
    // Finds the first anchor beyond the sample; the one before it is the latest at or before it. A
    // sample ahead of all anchors is measured back from the first, which is why the difference
    // below is signed.
    auto after = std::upper_bound(anchors.begin(), anchors.end(), sample,
                                  [](std::uint64_t s, const MeetingAudioBuffer::Anchor& a) { return s < a.index; });
    const auto& anchor = after == anchors.begin() ? anchors.front() : *std::prev(after);
    const std::int64_t delta = static_cast<std::int64_t>(sample) - static_cast<std::int64_t>(anchor.index);
    return anchor.at_ms + delta * 1000 / 16000;
}

// Puts words and lines on the same wall clock, gives each line the voice with the most words in
// its window, and numbers the voices. `kept` counts the lines considered, `numbers` holds only
// those that got a label.
SpeakerNumbers assign_speakers(const std::vector<DiarizedWord>& words,
                               const std::vector<MeetingAudioBuffer::Anchor>& anchors,
                               const std::vector<db::TranscriptLine>& lines, std::int64_t session_start,
                               std::int64_t offset_base) {
    // Words in time order (list order among equal times), so each window is one range.
    struct Placed {
        std::int64_t at;
        std::size_t index;
    };
    std::vector<Placed> placed;
    placed.reserve(words.size());
    for (std::size_t i = 0; i < words.size(); ++i) placed.push_back({word_wall_ms(words[i].time, anchors), i});
    std::stable_sort(placed.begin(), placed.end(), [](const Placed& a, const Placed& b) { return a.at < b.at; });
    // A binary search, valid only because `placed` was sorted just above.
    auto from = [&](std::int64_t t) {
        return std::lower_bound(placed.begin(), placed.end(), t, [](const Placed& p, std::int64_t v) { return p.at < v; });
    };

    // The other side's lines of this session, each placed where its speech began: a line owns the
    // words from its start to the next line's start; the first also those before it, the last
    // those up to when it was made.
    struct Kept {
        const db::TranscriptLine* line;
        std::int64_t start;
    };
    std::vector<Kept> kept;
    for (const auto& line : lines) {
        // Microphone lines are the user's own, and lines created before the session have no audio
        // in this recording.
        if (line.source == AudioSource::Mic || line.created_at < session_start) continue;
        // Line offsets are counted from `offset_base`. With a session start of 1,000,000, an
        // offset of 65,000 and a base of 60,000, the line starts at 1,005,000.
        kept.push_back({&line, session_start + (line.offset_ms - offset_base)});
    }
    std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) { return a.start < b.start; });

    SpeakerNumbers out;
    out.kept = kept.size();
    std::vector<std::string> distinct;
    std::vector<std::pair<std::string, std::size_t>> winners;  // line id, index into distinct
    struct Tally {
        const std::string* speaker;
        std::size_t count;
        std::size_t first;  // list position of its first word in the window
    };
    std::vector<Tally> tally;
    for (std::size_t k = 0; k < kept.size(); ++k) {
        auto begin = k == 0 ? placed.begin() : from(kept[k].start);
        const bool last = k + 1 == kept.size();
        // The maximum keeps the last window from ending before it starts when the line's creation
        // time is earlier than its computed start.
        const std::int64_t end = last ? std::max(kept[k].line->created_at, kept[k].start) : kept[k + 1].start;
        tally.clear();
        // A word exactly on a boundary belongs to the later line, since windows exclude their end,
        // except the last, which includes it. Words after the last line was made go to no line.
        for (auto it = begin; it != placed.end() && (last ? it->at <= end : it->at < end); ++it) {
            const std::string& speaker = words[it->index].speaker_id;
            auto found = std::find_if(tally.begin(), tally.end(), [&](const Tally& t) { return *t.speaker == speaker; });
            if (found == tally.end()) tally.push_back({&speaker, 1, it->index});
            else {
                ++found->count;
                // Words are visited by time, which may differ from list order, so the smallest
                // list position has to be tracked.
                found->first = std::min(found->first, it->index);
            }
        }
        // A line without any words stays unlabelled and takes up no number.
        if (tally.empty()) continue;
        const Tally* best = &tally.front();
        for (const auto& t : tally) {
            if (t.count > best->count || (t.count == best->count && t.first > best->first)) best = &t;
        }
        auto known = std::find(distinct.begin(), distinct.end(), *best->speaker);
        // For a voice not seen yet this equals the current size, which is the index the push below
        // gives it. It must be computed first, as the push may invalidate `known`.
        std::size_t position = static_cast<std::size_t>(known - distinct.begin());
        if (known == distinct.end()) distinct.push_back(*best->speaker);
        winners.emplace_back(kept[k].line->id, position);
    }
    // With a single voice there is nothing to tell apart, so no line is numbered; `kept` is still
    // reported.
    if (distinct.size() < 2) return out;
    // Numbers start at 1 in the order the voices first win a line: winners B, A, B become 1, 2, 1.
    // A voice that wins no line gets no number.
    for (auto& [id, position] : winners) out.numbers.emplace_back(id, static_cast<std::int64_t>(position) + 1);
    return out;
}

// Runs the whole step in order: find the route, upload, record usage, match words to lines, store,
// announce. A failure stops it there, and nothing is stored before the last two steps.
Status label_speakers(const ListenEnv& env, const std::string& conversation_id, MeetingAudioBuffer::Contents audio,
                      std::int64_t session_start, std::int64_t offset_base) {
    auto store = env.settings;
    auto db = env.db;
    if (!store || !db) return AppError::message("speaker labels need the settings and the database");
    const settings::Settings settings = store->get();
    // One byte is one sample, so 480,000 bytes at 16,000 a second are 30,000 ms. This must be
    // taken before the samples are dropped below.
    const auto audio_ms = static_cast<std::int64_t>(audio.samples.size() * 1000 / 16000);

    auto route = resolve_route(env, settings, static_cast<std::uint64_t>(audio_ms));
    if (!route.ok()) return route.error();
    const std::string key = route->key.value_or("");
    const std::string token = route->token;
    // Passes on only the secrets that exist, so an empty string is never handed over for masking.
    auto mask = [&](const AppError& error) {
        if (key.empty() && token.empty()) return error;
        if (key.empty()) return redacted(error, {token});
        if (token.empty()) return redacted(error, {key});
        return redacted(error, {key, token});
    };

    std::string wav = write_wav_header(audio.samples);
    // The WAV has its own copy of the samples by now; from here on only the anchors of `audio` are
    // used.
    audio.samples = {};
    auto words = diarize_meeting(std::move(wav), route->url, route->key);
    if (!words.ok()) return mask(words.error());
    // Recorded as soon as recognition has answered, ahead of the database steps, so the usage
    // counts even if reading or storing lines fails. A failed recognition records nothing.
    usage::record_speech_usage(*db, settings, db::UsageCategory::Recognition, kSpeakerModel, route->cloud, audio_ms,
                               kLogTarget);

    auto lines = db->transcript_lines(conversation_id);
    if (!lines.ok()) return mask(lines.error());
    auto assigned = assign_speakers(*words, audio.anchors, *lines, session_start, offset_base);
    log::info(kLogTarget, "speaker labels: {} of {} lines", assigned.numbers.size(), assigned.kept);
    // No labels is a success, with nothing written and no event sent.
    if (assigned.numbers.empty()) return {};
    if (auto stored = db->set_speakers(conversation_id, assigned.numbers); !stored.ok()) return mask(stored.error());
    // Sent only after the labels are stored, so a listener that reads the conversation on this
    // event finds them there.
    if (env.events) emit_speakers(*env.events, conversation_id);
    return {};
}

// The event carries just the conversation id as a JSON string, not the labels themselves.
void emit_speakers(shell::EventSink& events, const std::string& conversation_id) {
    events.emit(kSpeakersEvent, json::Value(conversation_id));
}

}  // namespace tolvarin::listen
