// What a crash report holds, read from our pending panic file or a native ".ips" report.

#include "crash/report.hpp"

#include "core/json_record.hpp"
#include "core/regular_file.hpp"
#include "platform/os_info.hpp"

#include "crash/json_stream.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace tolvarin::crash {
namespace {

// Converts native reports into CrashReport values and maps those values to and from JSON. A native
// report is read in one forward pass over a JsonStream, from text or from a file descriptor: the
// header line is skipped, read_native gathers the pieces, and native_report adds the version,
// system and time supplied by the caller. Because the stream cannot go back, each value has to be
// entered or skipped before the next key is asked for, and pieces that depend on each other are
// joined only after the end of the text.
struct Frame {
    std::optional<std::size_t> image;
    std::string symbol = "?";
};
// None: the thread is not an object or has no "frames" array.
using Frames = std::optional<std::vector<Frame>>;

// Each object's keys are looked up as a full parser would: the first of equal keys counts.
Frames read_thread(JsonStream& in) {
    if (in.peek() != '{') {
        // The value is consumed even when it is useless, so the caller's loop over threads stays
        // in step.
        in.skip_value();
        return std::nullopt;
    }
    in.enter_object();
    Frames frames;
    bool seen = false;
    std::string key;
    while (in.next_member(key)) {
        if (key != "frames" || seen || in.peek() != '[') {
            // A "frames" value that is not an array still counts as the first one, so a later
            // array under the same key is ignored.
            seen = seen || key == "frames";
            in.skip_value();
            continue;
        }
        seen = true;
        in.enter_array();
        // Done before the loop so that an empty array gives an empty list, which is a valid
        // result, unlike none.
        frames.emplace();
        while (in.next_element()) {
            // Once 40 frames are held, the rest are read past but not stored; of 45 frames, the
            // last 5 are dropped.
            if (frames->size() == kBacktraceFrames || in.peek() != '{') {
                // An element that is not an object keeps its place as a "?" frame, so the depth of
                // the stack stays right.
                if (frames->size() < kBacktraceFrames) frames->emplace_back();
                in.skip_value();
                continue;
            }
            Frame frame;
            bool have_image = false, have_symbol = false;
            in.enter_object();
            std::string field;
            while (in.next_member(field)) {
                // The flag is set whatever the value turns out to be, so a repeated key cannot
                // replace an unusable first value.
                if (field == "imageIndex" && !have_image) {
                    have_image = true;
                    frame.image = in.index_or_skip();
                } else if (field == "symbol" && !have_symbol) {
                    have_symbol = true;
                    frame.symbol = in.string_or_skip().value_or("?");
                } else {
                    in.skip_value();
                }
            }
            frames->push_back(std::move(frame));
        }
    }
    return frames;
}

// The parts of a CrashReport that come from the file's content; native_report fills in the others.
struct NativeReport {
    std::string message;
    std::string backtrace;
};

// The whole text is checked as JSON, but only the exception, the faulting thread's first frames
// and the image names are kept.
std::optional<NativeReport> read_native(JsonStream& in) {
    if (in.peek() != '{') return std::nullopt;
    in.enter_object();
    std::optional<std::string> type, signal;
    std::vector<std::pair<std::string, std::vector<std::string>>> asi;
    std::optional<std::size_t> faulting;
    bool threads_listed = false, images_listed = false;
    std::vector<Frames> threads;  // every thread's, while the faulting one is unknown
    Frames faulting_frames;       // read directly once it is known
    // Counts skipped threads too, so the range check on the faulting index works whichever order
    // the keys came in.
    std::size_t thread_count = 0;
    std::vector<std::optional<std::string>> images;
    std::vector<std::string> seen;
    // True the first time a top-level key is met, and records it. The branches below call it after
    // the name matches but before they look at the value's type, so a first value of the wrong
    // type still uses up its key.
    auto first = [&](const std::string& key) {
        for (const auto& k : seen)
            if (k == key) return false;
        seen.push_back(key);
        return true;
    };
    std::string key;
    while (in.next_member(key)) {
        // When the key is a repeat or its value is not an object, control falls to the last
        // branch, which skips the value. The other keys work the same way.
        if (key == "exception" && first(key) && in.peek() == '{') {
            in.enter_object();
            std::string field;
            bool have_type = false, have_signal = false;
            while (in.next_member(field)) {
                if (field == "type" && !have_type) {
                    have_type = true;
                    type = in.string_or_skip();
                } else if (field == "signal" && !have_signal) {
                    have_signal = true;
                    signal = in.string_or_skip();
                } else {
                    in.skip_value();
                }
            }
        } else if (key == "asi" && first(key) && in.peek() == '{') {
            in.enter_object();
            std::string field;
            while (in.next_member(field)) {
                bool duplicate = false;
                for (const auto& member : asi) duplicate = duplicate || member.first == field;
                if (duplicate || in.peek() != '[') {
                    in.skip_value();
                    continue;
                }
                std::vector<std::string> texts;
                // Elements that are not strings are passed over, and the texts that remain keep
                // their order.
                in.enter_array();
                while (in.next_element())
                    if (auto text = in.string_or_skip()) texts.push_back(std::move(*text));
                asi.emplace_back(field, std::move(texts));
            }
        } else if (key == "faultingThread" && first(key)) {
            faulting = in.index_or_skip();
        } else if (key == "threads" && first(key) && in.peek() == '[') {
            threads_listed = true;
            // Asks whether the key has been met, not whether its value was usable. After an
            // unusable index no thread is kept, and the check on faulting below returns none.
            bool known = std::find(seen.begin(), seen.end(), "faultingThread") != seen.end();
            in.enter_array();
            for (; in.next_element(); ++thread_count) {
                // With the index still unknown, any thread may prove to be the faulting one, so
                // all are held. If it is already known to be 2, threads 0 and 1 are skipped
                // unparsed and only the third is stored.
                if (!known)
                    threads.push_back(read_thread(in));
                else if (faulting && thread_count == *faulting)
                    faulting_frames = read_thread(in);
                else
                    in.skip_value();
            }
        } else if (key == "usedImages" && first(key) && in.peek() == '[') {
            images_listed = true;
            in.enter_array();
            while (in.next_element()) {
                std::optional<std::string> name;
                if (in.peek() == '{') {
                    in.enter_object();
                    std::string field;
                    bool have_name = false;
                    while (in.next_member(field)) {
                        if (field == "name" && !have_name) {
                            have_name = true;
                            name = in.string_or_skip();
                        } else {
                            in.skip_value();
                        }
                    }
                } else {
                    in.skip_value();
                }
                // An entry without a usable name is stored as empty, because frames refer to
                // images by position and a gap would shift the later names.
                images.push_back(std::move(name));
            }
        } else {
            first(key);
            in.skip_value();
        }
    }
    // The one verdict on the text after its opening brace, so nothing gathered above is used
    // before it.
    if (!in.at_end()) return std::nullopt;
    // With three threads the valid indexes are 0 to 2; an index of 3 gives none.
    if (!faulting || !threads_listed || *faulting >= thread_count) return std::nullopt;
    // The list is empty exactly when the index was known before the threads were read, given that
    // the check above proved at least one thread exists.
    const Frames& frames = threads.empty() ? faulting_frames : threads[*faulting];
    if (!frames) return std::nullopt;

    NativeReport report;
    // A type "A", a signal "B" and one text "t" give "A (B): t". Without any of them the message
    // is "crash (?)".
    report.message = type.value_or("crash") + " (" + signal.value_or("?") + ")";
    // Members in key order, whatever order the file wrote them in.
    std::stable_sort(asi.begin(), asi.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [_, texts] : asi)
        for (const auto& text : texts) report.message += ": " + text;
    for (std::size_t i = 0; i < frames->size(); ++i) {
        const Frame& frame = (*frames)[i];
        std::string image = "?";
        // Every step can fail by itself: no image list, no index in the frame, an index past the
        // end, or an image without a name. The frame is then shown with "?" as its image.
        if (images_listed && frame.image && *frame.image < images.size() && images[*frame.image])
            image = *images[*frame.image];
        if (i > 0) report.backtrace += "\n";
        report.backtrace += image + "  " + frame.symbol;
    }
    return report;
}

std::optional<CrashReport> native_report(JsonStream& in, std::string_view version, std::string_view os,
                                         std::int64_t modified_at) {
    // The header line is not JSON input for read_native, so it has to go first; text without a
    // line break is refused here.
    if (!in.skip_line()) return std::nullopt;
    auto native = read_native(in);
    if (!native) return std::nullopt;
    CrashReport report;
    report.version = version;
    report.os = os;
    report.kind = kNativeKind;
    report.message = std::move(native->message);
    report.backtrace = std::move(native->backtrace);
    // The time is the caller's file time; nothing in the report's own text is consulted for it.
    report.at = modified_at;
    return report;
}

}  // namespace

// Pairs each JSON key with its member in a single list. Self may be const or not, so one list can
// serve both writing and reading. Changing a key here makes reports already stored under the old
// key unreadable.
template <json::RecordOf<CrashReport> Self, class F>
void fields(Self& r, F&& f) {
    f("version", r.version);
    f("os", r.os);
    f("kind", r.kind);
    f("message", r.message);
    f("location", r.location);
    f("backtrace", r.backtrace);
    f("at", r.at);
}

json::Value CrashReport::to_json() const { return json::record_object(*this); }

// The reason for a failed read is dropped; callers learn only that there is no report.
std::optional<CrashReport> CrashReport::from_json(const json::Value& value) {
    auto report = json::read_stored<CrashReport>(value, {"a crash report"});
    if (!report.ok()) return std::nullopt;
    return std::move(report).value();
}

std::string os_text() {
    auto info = platform::os_info();
    // The kernel release stands in only when no distribution name is known; a distribution without
    // a version is shown by name alone.
    if (info.distribution.empty()) return "Linux " + info.kernel;
    if (info.version.empty()) return "Linux " + info.distribution;
    return "Linux " + info.distribution + " " + info.version;
}

std::optional<CrashReport> report_from_ips(std::string_view text, std::string_view version, std::string_view os,
                                           std::int64_t modified_at) {
    JsonStream in(text);
    return native_report(in, version, os, modified_at);
}

// The unreadable flag separates two kinds of none: true means the file could not be opened or
// read, false means its content is not a usable report.
std::optional<CrashReport> report_from_ips_file(const std::filesystem::path& path, std::string_view version,
                                                std::string_view os, std::int64_t modified_at, bool& unreadable) {
    auto opened = open_regular_file(path, O_RDONLY);
    unreadable = !opened.ok();
    if (unreadable) return std::nullopt;
    const int fd = *opened;
    JsonStream in(fd);
    auto report = native_report(in, version, os, modified_at);
    // Asked after parsing, since a read error can occur midway, and before the descriptor is
    // closed.
    unreadable = in.read_failed();
    ::close(fd);
    return report;
}

// The dash the signal handler puts after the prefix is not required, so "tolvarin.ips" matches
// too.
bool is_native_report_name(std::string_view name) { return name.starts_with("tolvarin") && name.ends_with(".ips"); }

}  // namespace tolvarin::crash
