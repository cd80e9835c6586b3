#pragma once
// A realtime speech service that acts on the audio it hears, as the real one does: its own voice
// detection finds each utterance against the connection's noise floor, commits it once the
// silence the connection asked for (vad_silence_threshold_secs) followed or the client committed,
// and answers with the text the test gives for that utterance. With timings on, each committed
// text is followed by its committed_transcript_with_timestamps message on the service's wire
// format: every word with its start and end in seconds of the audio this connection received.
// Answers go a set delay of received audio after the utterance was decided (a service still
// working); at the client's commit, what is due goes after a set delay of wall time.
//
//   auto said = std::make_shared<ListeningService::Said>();
//   peer.script({ListeningService::script({.texts = {"first line", "second line"}, .latency = 3s}, said)});

#include "tests/peers/realtime_stt_peer.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tolvarin::peers {

struct ListeningService {
    struct Options {
        // The texts of the utterances in the order they are heard; an utterance past the list is
        // committed as "utterance N". A text of several phrases joined by " | " places each
        // phrase on one of the utterance's stretches of voice, split at its longest pauses.
        std::vector<std::string> texts;
        bool timings = true;
        // Audio that follows an utterance's end before its answer goes (the silence rule's
        // second included).
        std::chrono::milliseconds latency{0};
        // At the client's commit, the answer owed goes this much later.
        std::chrono::milliseconds commit_latency{0};
        bool partials = false;  // a partial after 300 ms of voice
    };
    // What the service heard and answered, for the test to read.
    struct Said {
        mutable std::mutex m;
        std::vector<std::string> planned;  // the texts to say, by utterance (Options::texts)
        std::vector<std::string> texts;
        // Where each committed utterance lay in the connection's audio, in seconds.
        std::vector<std::pair<double, double>> spans;
        std::size_t committed() const {
            std::lock_guard lock(m);
            return texts.size();
        }
        // What the next utterances say, from utterance `from` on (once the test knows which
        // stream this is).
        void plan(std::size_t from, std::vector<std::string> next) {
            std::lock_guard lock(m);
            planned.resize(std::max(planned.size(), from));
            planned.erase(planned.begin() + std::ptrdiff_t(from), planned.end());
            planned.insert(planned.end(), next.begin(), next.end());
        }
    };
    static RealtimeSttPeer::Script script(Options options, std::shared_ptr<Said> said);

    struct Word {
        std::string text;
        double start = 0, end = 0;
    };
    // committed_transcript_with_timestamps as the service writes it: words with their spacing.
    static std::string timestamps_message(const std::string& text, const std::vector<Word>& words);
};

}  // namespace tolvarin::peers
