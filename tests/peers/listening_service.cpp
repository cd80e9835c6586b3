/*
 * Turns the audio a client streams into scripted transcript events. Samples are cut into fixed
 * frames, each judged voice or not by its loudness; enough silence or a client commit closes the
 * utterance. Closing it picks a text from Said, spreads the words over the voiced stretches and
 * queues an answer that goes out once enough further audio has come. Positions are counted in
 * frames received, so timing does not depend on how fast the test runs, apart from commit_latency.
 * Progress lives in State, while Said is shared with the test under its mutex.
 */
#include "tests/peers/listening_service.hpp"
#include "tests/peers/voice_frames.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <deque>
#include <sstream>

namespace tolvarin::peers {
namespace {

using namespace voice;

constexpr double kAboveFloor = 4.0;  // 12 dB over the quietest second of the last few
constexpr int kFloorFrames = 500;    // 5 s

// Returns at least one entry, even for an empty text, and the merging of stretches in script()
// relies on that. "a | b" split by " | " gives "a" and "b".
std::vector<std::string> split(const std::string& text, const std::string& by) {
    std::vector<std::string> out;
    std::size_t at = 0;
    for (;;) {
        auto next = text.find(by, at);
        out.push_back(text.substr(at, next == std::string::npos ? std::string::npos : next - at));
        if (next == std::string::npos) break;
        at = next + by.size();
    }
    return out;
}

std::vector<std::string> words_of(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

}  // namespace

std::string ListeningService::timestamps_message(const std::string& text, const std::vector<Word>& words) {
    nlohmann::json list = nlohmann::json::array();
    // Each pair of neighbouring words gets a spacing entry that fills the time between them, so n
    // words give 2n - 1 entries. Words at 1.0 to 1.48 and 1.5 to 1.98 have a space from 1.48 to
    // 1.5.
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0)
            list.push_back({{"text", " "}, {"start", words[i - 1].end}, {"end", words[i].start}, {"type", "spacing"},
                            {"logprob", 0.0}});
        list.push_back({{"text", words[i].text}, {"start", words[i].start}, {"end", words[i].end}, {"type", "word"},
                        {"logprob", -0.05}});
    }
    return nlohmann::json{{"message_type", "committed_transcript_with_timestamps"},
                          {"text", text},
                          {"language_code", "en"},
                          {"words", list}}
        .dump();
}

RealtimeSttPeer::Script ListeningService::script(Options options, std::shared_ptr<Said> said) {
    struct State {
        std::vector<std::int16_t> pending;
        std::size_t frame = 0;
        std::deque<double> levels;  // the last kFloorFrames frames' RMS
        bool speaking = false, partial_sent = false;
        int voiced = 0, silent = 0;
        std::size_t first_frame = 0;
        std::vector<std::pair<std::size_t, std::size_t>> stretches;  // voiced runs of the utterance
        std::vector<std::pair<std::size_t, std::vector<RealtimeSttPeer::Action>>> due;
    };
    // Held by pointer so that every copy of the lambda goes on with the same frame count and
    // utterance.
    auto state = std::make_shared<State>();
    // An empty list leaves alone what the test has already planned on said.
    if (!options.texts.empty()) said->plan(0, options.texts);
    RealtimeSttPeer::Script script;
    script.timestamps = false;  // written here, timed
    script.respond = [state, options, said](std::string_view target, const RealtimeSttPeer::AudioMessage& message) {
        auto& s = *state;
        const int quiet_end = silence_frames(target);
        // A frame is 10 ms, so a latency of 3 s is 300 frames; a remainder under 10 ms is dropped.
        const std::size_t latency_frames = std::size_t(options.latency.count() / 10);
        auto commit = [&](bool at_client_commit) {
            // An utterance with too few voiced frames is dropped without using up a planned text;
            // the reset below runs either way.
            if (s.speaking && s.voiced >= kShortestUtterance) {
                std::string text;
                {
                    std::lock_guard lock(said->m);
                    // The number of texts already committed is the index of this utterance. A slot
                    // left empty by plan() falls back to the numbered text.
                    const std::size_t n = said->texts.size();
                    text = n < said->planned.size() && !said->planned[n].empty() ? said->planned[n]
                                                                                  : "utterance " + std::to_string(n + 1);
                }
                // Each phrase on a stretch of voice: the utterance split at its longest pauses.
                auto phrases = split(text, " | ");
                std::vector<std::pair<std::size_t, std::size_t>> parts = s.stretches;
                // Joins the two stretches with the shortest pause between them until there is one
                // per phrase. With two phrases, stretches 0-50, 60-100 and 200-260 have pauses of
                // 10 and 100 frames, so they become 0-100 and 200-260.
                while (parts.size() > phrases.size()) {
                    std::size_t shortest = 1;
                    for (std::size_t i = 1; i < parts.size(); ++i)
                        if (parts[i].first - parts[i - 1].second < parts[shortest].first - parts[shortest - 1].second)
                            shortest = i;
                    parts[shortest - 1].second = parts[shortest].second;
                    parts.erase(parts.begin() + std::ptrdiff_t(shortest));
                }
                std::vector<Word> words;
                std::string joined;
                for (std::size_t p = 0; p < phrases.size(); ++p) {
                    // When there are more phrases than stretches, the extra ones all land on the
                    // last stretch.
                    auto [from, to] = p < parts.size() ? parts[p] : parts.back();
                    auto list = words_of(phrases[p]);
                    const double start = double(from) * kFrame / kRate, end = double(to) * kFrame / kRate;
                    // Words share the stretch evenly and each ends 0.02 s early to leave a gap.
                    // Two words on frames 100 to 200 get 1.0 to 1.48 and 1.5 to 1.98. The max
                    // keeps an empty phrase from dividing by zero.
                    const double step = (end - start) / double(std::max<std::size_t>(1, list.size()));
                    for (std::size_t i = 0; i < list.size(); ++i)
                        words.push_back({list[i], start + step * double(i), start + step * double(i + 1) - 0.02});
                    for (const auto& w : list) joined += (joined.empty() ? "" : " ") + w;
                }
                {
                    std::lock_guard lock(said->m);
                    said->texts.push_back(joined);
                    // The span ends at the frame where the commit was decided, so it takes in the
                    // silence after the last word.
                    said->spans.emplace_back(double(s.first_frame) * kFrame / kRate, double(s.frame) * kFrame / kRate);
                }
                std::vector<RealtimeSttPeer::Action> answer;
                if (at_client_commit && options.commit_latency.count() > 0)
                    answer.push_back(RealtimeSttPeer::Action::wait_for(options.commit_latency));
                answer.push_back(RealtimeSttPeer::Action::text(RealtimeSttPeer::committed(joined)));
                if (options.timings) answer.push_back(RealtimeSttPeer::Action::text(timestamps_message(joined, words)));
                s.due.emplace_back(at_client_commit ? s.frame : s.frame + latency_frames, std::move(answer));
            }
            s.speaking = s.partial_sent = false;
            s.voiced = s.silent = 0;
            s.stretches.clear();
        };
        std::vector<RealtimeSttPeer::Action> out;
        s.pending.insert(s.pending.end(), message.samples.begin(), message.samples.end());
        std::size_t at = 0;
        for (; at + kFrame <= s.pending.size(); at += kFrame, ++s.frame) {
            const double level = rms(s.pending.data() + at, kFrame);
            // The floor is the quietest earlier frame in the window, taken before this one is
            // added; otherwise the first frame would be its own floor and could not count as
            // voice. A steady sound that fills the whole window becomes the floor and stops
            // counting as voice.
            const double floor = s.levels.empty() ? 0 : *std::min_element(s.levels.begin(), s.levels.end());
            s.levels.push_back(level);
            if (s.levels.size() > kFloorFrames) s.levels.pop_front();
            const bool voice = level >= kVoiceRms && level >= kAboveFloor * floor;
            if (voice) {
                if (!s.speaking) {
                    s.speaking = true;
                    s.first_frame = s.frame;
                }
                // The end of a stretch is exclusive and a single quiet frame is bridged. After
                // voice up to frame 11 the end is 12: voice at 13 extends the stretch, voice at 14
                // starts a new one.
                if (s.stretches.empty() || s.frame > s.stretches.back().second + 1) s.stretches.emplace_back(s.frame, s.frame + 1);
                else s.stretches.back().second = s.frame + 1;
                ++s.voiced;
                // Only unbroken silence ends an utterance, so a shorter pause merely splits it
                // into stretches.
                s.silent = 0;
                if (options.partials && !s.partial_sent && s.voiced >= kPartialAfter) {
                    s.partial_sent = true;
                    s.due.emplace_back(s.frame, std::vector{RealtimeSttPeer::Action::text(RealtimeSttPeer::partial("..."))});
                }
            } else if (s.speaking && ++s.silent >= quiet_end) {
                commit(false);
            }
        }
        // Samples short of a full frame wait for the next message.
        s.pending.erase(s.pending.begin(), s.pending.begin() + static_cast<std::ptrdiff_t>(at));
        if (message.commit) commit(true);
        std::size_t sent = 0;
        // Stops at the first answer not yet due, so a partial queued behind a delayed answer waits
        // for it and the order holds. A client commit releases everything queued.
        for (; sent < s.due.size() && (s.due[sent].first <= s.frame || message.commit); ++sent)
            for (auto& action : s.due[sent].second) out.push_back(std::move(action));
        s.due.erase(s.due.begin(), s.due.begin() + static_cast<std::ptrdiff_t>(sent));
        return out;
    };
    return script;
}

}  // namespace tolvarin::peers
