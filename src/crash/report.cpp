#include "crash/report.hpp"

#include "platform/os_info.hpp"

#include <simdjson.h>

#include <algorithm>
#include <vector>

namespace tolvarin::crash {
namespace {

std::optional<std::string> text_at(const json::Value& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The .ips body is read with simdjson: a big native report must not hold the main thread (where
// crash_pending runs) for the time a DOM of nlohmann's takes to build.
using Element = simdjson::dom::element;
using Object = simdjson::dom::object;

std::optional<std::string> text_of(const Object& object, std::string_view key) {
    std::string_view value;
    if (object.at_key(key).get_string().get(value) != simdjson::SUCCESS) return std::nullopt;
    return std::string(value);
}

std::optional<std::size_t> index_in(const Element& value) {
    std::int64_t signed_value = 0;
    if (value.get_int64().get(signed_value) == simdjson::SUCCESS) {
        if (signed_value < 0) return std::nullopt;
        return static_cast<std::size_t>(signed_value);
    }
    std::uint64_t unsigned_value = 0;
    if (value.get_uint64().get(unsigned_value) == simdjson::SUCCESS) return static_cast<std::size_t>(unsigned_value);
    return std::nullopt;
}

std::string native_message(const Object& root) {
    std::string type = "crash";
    std::string signal = "?";
    Object exception;
    if (root.at_key("exception").get_object().get(exception) == simdjson::SUCCESS) {
        type = text_of(exception, "type").value_or(type);
        signal = text_of(exception, "signal").value_or(signal);
    }
    std::string message = type + " (" + signal + ")";
    Object asi;
    if (root.at_key("asi").get_object().get(asi) == simdjson::SUCCESS) {
        // Members in key order, whatever order the file wrote them in.
        std::vector<std::pair<std::string_view, Element>> members;
        for (auto field : asi) members.emplace_back(field.key, field.value);
        std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& [key, member] : members) {
            simdjson::dom::array list;
            if (member.get_array().get(list) != simdjson::SUCCESS) continue;
            for (auto element : list) {
                std::string_view text;
                if (element.get_string().get(text) == simdjson::SUCCESS) {
                    message += ": ";
                    message += text;
                }
            }
        }
    }
    return message;
}

std::optional<std::string> native_backtrace(const Object& root) {
    Element faulting;
    simdjson::dom::array threads;
    if (root.at_key("faultingThread").get(faulting) != simdjson::SUCCESS ||
        root.at_key("threads").get_array().get(threads) != simdjson::SUCCESS) {
        return std::nullopt;
    }
    auto index = index_in(faulting);
    if (!index || *index >= threads.size()) return std::nullopt;
    Object thread;
    if (threads.at(*index).get_object().get(thread) != simdjson::SUCCESS) return std::nullopt;
    simdjson::dom::array frames;
    if (thread.at_key("frames").get_array().get(frames) != simdjson::SUCCESS) return std::nullopt;

    simdjson::dom::array images;
    bool have_images = root.at_key("usedImages").get_array().get(images) == simdjson::SUCCESS;
    std::size_t image_count = have_images ? images.size() : 0;
    std::string text;
    std::size_t count = 0;
    for (auto frame_value : frames) {
        if (count == kBacktraceFrames) break;
        std::string image = "?";
        std::string symbol = "?";
        Object frame;
        if (frame_value.get_object().get(frame) == simdjson::SUCCESS) {
            Element at;
            if (have_images && frame.at_key("imageIndex").get(at) == simdjson::SUCCESS) {
                auto i = index_in(at);
                Object entry;
                if (i && *i < image_count && images.at(*i).get_object().get(entry) == simdjson::SUCCESS)
                    image = text_of(entry, "name").value_or("?");
            }
            symbol = text_of(frame, "symbol").value_or("?");
        }
        if (count > 0) text += "\n";
        text += image + "  " + symbol;
        ++count;
    }
    return text;
}

}  // namespace

json::Value CrashReport::to_json() const {
    json::Value value = json::Value::object();
    value["version"] = version;
    value["os"] = os;
    value["kind"] = kind;
    value["message"] = message;
    value["location"] = location ? json::Value(*location) : json::Value(nullptr);
    value["backtrace"] = backtrace ? json::Value(*backtrace) : json::Value(nullptr);
    value["at"] = at;
    return value;
}

std::optional<CrashReport> CrashReport::from_json(const json::Value& value) {
    if (!value.is_object()) return std::nullopt;
    CrashReport report;
    auto version = text_at(value, "version");
    auto os = text_at(value, "os");
    auto kind = text_at(value, "kind");
    auto message = text_at(value, "message");
    if (!version || !os || !kind || !message) return std::nullopt;
    report.version = *version;
    report.os = *os;
    report.kind = *kind;
    report.message = *message;
    for (auto [key, field] : {std::pair{"location", &report.location}, std::pair{"backtrace", &report.backtrace}}) {
        auto it = value.find(key);
        if (it == value.end() || it->is_null()) continue;
        if (!it->is_string()) return std::nullopt;
        *field = it->get<std::string>();
    }
    auto at = value.find("at");
    if (at == value.end() || !at->is_number_integer()) return std::nullopt;
    report.at = at->get<std::int64_t>();
    return report;
}

std::string os_text() {
    auto info = platform::os_info();
    if (info.distribution.empty()) return "Linux " + info.kernel;
    if (info.version.empty()) return "Linux " + info.distribution;
    return "Linux " + info.distribution + " " + info.version;
}

std::optional<CrashReport> report_from_ips(std::string_view text, std::string_view version, std::string_view os,
                                           std::int64_t modified_at) {
    auto newline = text.find('\n');
    if (newline == std::string_view::npos) return std::nullopt;
    simdjson::dom::parser parser;
    simdjson::padded_string body(text.substr(newline + 1));
    Object root;
    if (parser.parse(body).get_object().get(root) != simdjson::SUCCESS) return std::nullopt;
    auto backtrace = native_backtrace(root);
    if (!backtrace) return std::nullopt;
    CrashReport report;
    report.version = version;
    report.os = os;
    report.kind = kNativeKind;
    report.message = native_message(root);
    report.backtrace = std::move(backtrace);
    report.at = modified_at;
    return report;
}

bool is_native_report_name(std::string_view name) { return name.starts_with("tolvarin") && name.ends_with(".ips"); }

}  // namespace tolvarin::crash
