/*
 * Answers speech-to-text uploads on top of an HttpPeer. The handler set up in the constructor
 * checks the key, decodes the multipart body, picks the words to answer with and writes them as
 * JSON. uploads runs the same decode again over the peer's request log, so no decoded copy is
 * stored. The words, or the function that makes them, may be replaced between requests, and mutex_
 * guards both.
 */
#include "tests/peers/batch_stt_peer.hpp"

#include <algorithm>
#include <cstring>

namespace tolvarin::peers {

namespace {

constexpr const char* kPath = "/v1/speech-to-text";

// Reads four bytes, lowest first, starting from the highest: 80 3E 00 00 gives 0x3E80, which is
// 16000. The caller makes sure that at + 3 lies inside the string.
std::uint32_t u32(const std::string& b, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(b[at + i]);
    return v;
}
std::uint16_t u16(const std::string& b, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<std::uint8_t>(b[at]) | (static_cast<std::uint8_t>(b[at + 1]) << 8));
}

// The value of `name="..."` in a Content-Disposition header.
std::optional<std::string> disposition_value(const std::string& header, const std::string& name) {
    const std::string key = name + "=\"";
    for (std::size_t at = header.find(key); at != std::string::npos; at = header.find(key, at + 1)) {
        // Skips a match that is the tail of a longer name: looking for name in 'form-data;
        // filename="a.wav"; name="file"' first hits the end of filename, where the character
        // before is 'e'.
        if (at > 0 && header[at - 1] != ' ' && header[at - 1] != ';') continue;
        auto start = at + key.size();
        auto end = header.find('"', start);
        if (end == std::string::npos) return std::nullopt;
        return header.substr(start, end - start);
    }
    return std::nullopt;
}

std::string lower(std::string s) {
    // The unsigned char parameter matters, since tolower is undefined for negative values.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

}  // namespace

BatchSttPeer::BatchSttPeer(std::string key) : key_(std::move(key)) {
    http_.on("POST", kPath, [this](const RecordedRequest& r) -> Reply {
        // A request without the header compares as an empty optional and is refused as well.
        if (r.header("xi-api-key") != key_)
            return Reply::json(401, {{"detail", {{"status", "invalid_api_key"}, {"message", "Invalid API key"}}}});
        Upload upload = decode(r.header("Content-Type").value_or(""), r.body);
        // Indexing the map creates a missing model_id as an empty string, so absent and empty are
        // refused alike.
        if (!upload.well_formed || upload.fields["model_id"].empty())
            return Reply::json(400, {{"detail", {{"status", "invalid_request"}, {"message", "Malformed upload"}}}});
        std::vector<Word> answered;
        {
            std::lock_guard lock(mutex_);
            // A function set by answer_with wins over the fixed words. It runs with mutex_ held,
            // so it must not call answer or answer_with on this peer.
            answered = make_words_ ? make_words_(upload) : words_;
        }
        json::Value words = json::Value::array();
        std::string text;
        for (const auto& w : answered) {
            json::Value entry{{"text", w.text}, {"start", w.start}, {"end", w.end}, {"type", w.type}, {"logprob", -0.1}};
            entry["speaker_id"] = w.speaker ? json::Value(*w.speaker) : json::Value(nullptr);
            words.push_back(std::move(entry));
            // Texts are joined with nothing between them, so gaps need entries of their own: "Hi",
            // " " and "there" give "Hi there".
            text += w.text;
        }
        return Reply::json(200, {{"language_code", "eng"}, {"language_probability", 0.98}, {"text", text}, {"words", words}});
    });
}

std::string BatchSttPeer::origin() const { return http_.url(); }

void BatchSttPeer::answer(std::vector<Word> words) {
    std::lock_guard lock(mutex_);
    words_ = std::move(words);
}

void BatchSttPeer::answer_with(std::function<std::vector<Word>(const Upload&)> words) {
    std::lock_guard lock(mutex_);
    make_words_ = std::move(words);
}

std::vector<BatchSttPeer::Upload> BatchSttPeer::uploads() const {
    std::vector<Upload> out;
    // The peer logs a request before its handler runs, so uploads refused with 401 or 400 are in
    // this list too.
    for (const auto& r : http_.requests_to("POST", kPath)) out.push_back(decode(r.header("Content-Type").value_or(""), r.body));
    return out;
}

bool BatchSttPeer::wait_for_uploads(std::size_t n, std::chrono::milliseconds deadline) const {
    return http_.wait_for_requests(n, deadline);
}

BatchSttPeer::Upload BatchSttPeer::decode(const std::string& content_type, const std::string& body) {
    // Filled in as parsing goes on. Every early return hands back what was read so far with
    // well_formed still false.
    Upload upload;
    const std::string prefix = "multipart/form-data; boundary=";
    if (content_type.rfind(prefix, 0) != 0) return upload;
    std::string boundary = content_type.substr(prefix.size());
    // The boundary may be quoted in the header, but the quotes are not part of the delimiter in
    // the body.
    if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"') boundary = boundary.substr(1, boundary.size() - 2);
    const std::string delimiter = "--" + boundary;
    if (body.rfind(delimiter + "\r\n", 0) != 0) return upload;
    std::size_t at = delimiter.size() + 2;
    bool file_seen = false;
    for (;;) {
        auto head_end = body.find("\r\n\r\n", at);
        if (head_end == std::string::npos) return upload;
        std::string disposition, type;
        for (std::size_t line = at; line < head_end;) {
            auto eol = body.find("\r\n", line);
            if (eol == std::string::npos || eol > head_end) eol = head_end;
            std::string header = body.substr(line, eol - line);
            auto colon = header.find(':');
            if (colon != std::string::npos) {
                std::string name = lower(header.substr(0, colon));
                std::string value = header.substr(colon + 1);
                // For a value of nothing but spaces the search gives npos, and erase then clears
                // the whole string.
                value.erase(0, value.find_first_not_of(' '));
                if (name == "content-disposition") disposition = value;
                if (name == "content-type") type = value;
            }
            line = eol + 2;
        }
        const std::size_t content = head_end + 4;
        // The line break before a delimiter belongs to the delimiter, so it is left out of the
        // part's content.
        const auto next = body.find("\r\n" + delimiter, content);
        if (next == std::string::npos) return upload;
        std::string value = body.substr(content, next - content);
        auto name = disposition_value(disposition, "name");
        if (!name || disposition.rfind("form-data", 0) != 0) return upload;
        if (auto file_name = disposition_value(disposition, "filename")) {
            upload.file_name = *file_name;
            upload.file_type = type;
            upload.file = std::move(value);
            file_seen = *name == "file";
        } else {
            // A repeated field keeps its last value.
            upload.fields[*name] = std::move(value);
        }
        at = next + 2 + delimiter.size();
        // After a delimiter, two dashes and a line break end the body, while a line break alone
        // starts another part. Anything else is malformed.
        if (body.compare(at, 4, "--\r\n") == 0) break;
        if (body.compare(at, 2, "\r\n") != 0) return upload;
        at += 2;
    }
    const std::string& wav = upload.file;
    // The header is 12 bytes of RIFF and WAVE, 26 of format chunk and 8 of data chunk head, 46 in
    // all. With 16000 data bytes the file has 16046, so offset 4 must hold 16038 and offset 42
    // must hold 16000. The length test comes first because the reads after it rely on it.
    if (!file_seen || wav.size() < 46 || wav.compare(0, 4, "RIFF") != 0 || wav.compare(8, 8, "WAVEfmt ") != 0 ||
        u32(wav, 16) != 18 || wav.compare(38, 4, "data") != 0 || u32(wav, 42) != wav.size() - 46 ||
        u32(wav, 4) != wav.size() - 8 || u16(wav, 22) != 1)
        return upload;
    upload.wav_format = u16(wav, 20);
    upload.sample_rate = u32(wav, 24);
    // Mono mu-law takes one byte per sample, so the data size is also the sample count.
    upload.samples = wav.size() - 46;
    upload.well_formed = upload.wav_format == 7 && upload.sample_rate == 16'000;
    return upload;
}

}  // namespace tolvarin::peers
