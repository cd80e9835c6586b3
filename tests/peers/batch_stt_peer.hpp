#pragma once
// A loopback stand-in for the batch speech-to-text service on its true wire format: a multipart
// POST to /v1/speech-to-text carrying model_id, diarize, tag_audio_events,
// timestamps_granularity and the audio file, answered with the recognised words and their
// speakers ({"language_code":..., "text":..., "words":[{"text","start","end","type",
// "speaker_id","logprob"}]}). Only the key it was given is accepted (401 otherwise). Every upload
// is decoded and kept: its fields, the file's name, type and bytes, the WAV's format and samples.

#include "tests/peers/http_peer.hpp"

#include <cstdint>
#include <functional>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tolvarin::peers {

class BatchSttPeer {
public:
    // One entry of the answer's `words`; `speaker` none sends no speaker_id.
    struct Word {
        std::string text;
        double start = 0;
        double end = 0;
        std::string type = "word";  // "spacing" for the gaps between words
        std::optional<std::string> speaker;
    };
    struct Upload {
        std::map<std::string, std::string> fields;  // the text parts
        std::string file_name;
        std::string file_type;
        std::string file;  // the file's bytes
        bool well_formed = false;  // multipart with every part named and a 46-byte mu-law WAV header
        std::uint16_t wav_format = 0;
        std::uint32_t sample_rate = 0;
        std::size_t samples = 0;  // from the data chunk's size
    };

    explicit BatchSttPeer(std::string key);

    // "http://127.0.0.1:PORT": the service's base address.
    std::string origin() const;
    void answer(std::vector<Word> words);
    // Words made from each upload instead (as the real service hears them in the audio).
    void answer_with(std::function<std::vector<Word>(const Upload&)> words);

    std::vector<Upload> uploads() const;
    bool wait_for_uploads(std::size_t n, std::chrono::milliseconds deadline = std::chrono::seconds(60)) const;

    HttpPeer& http() { return http_; }

    // A multipart/form-data body split into its parts by the Content-Type's boundary.
    static Upload decode(const std::string& content_type, const std::string& body);

private:
    HttpPeer http_;
    std::string key_;
    mutable std::mutex mutex_;
    std::vector<Word> words_;
    std::function<std::vector<Word>(const Upload&)> make_words_;
};

}  // namespace tolvarin::peers
