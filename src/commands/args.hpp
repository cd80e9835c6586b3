#pragma once
// Decoding a command's arguments from the call's JSON object.
//
// One rule for every command: a required key that is absent is "command {name} missing required
// key {key}"; an optional key that is absent or null is "not given"; any other value is decoded
// as the argument's type, and a mismatch is described like "invalid type: floating point `2.5`,
// expected i64". Every failure is answered as the JSON string
// "invalid args `{key}` for command `{name}`: {detail}" and the body does not run. Values are
// never changed here (no trimming, no clamping); keys a command does not declare are ignored.
//
// A type T decodes through ArgType<T>::read(value, out) -> the mismatch's description or none.
// Records add their own specialisation next to their definition (commands/records.hpp), which
// reads the record through its field list (decode::record).

#include "core/json.hpp"
#include "core/json_record.hpp"
#include "shell/ipc.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tolvarin::commands {

// An answer that is a plain JSON string instead of a value or an error object: argument decode
// failures and missing managed states.
struct Refusal {
    std::string text;
};

// A decoded value or its refusal; works with TRY inside a body.
template <class T>
class [[nodiscard]] Decoded {
public:
    Decoded(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Decoded(Refusal refusal) : v_(std::in_place_index<1>, std::move(refusal)) {}

    bool ok() const { return v_.index() == 0; }
    T& value() & { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    const Refusal& error() const& { return std::get<1>(v_); }
    Refusal&& error() && { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, Refusal> v_;
};

namespace decode {
// How a value is named in mismatch texts: "null", "boolean `true`", "integer `5`",
// "floating point `2.5`", "string \"x\"", "sequence", "map".
std::string describe(const json::Value& value);
// "invalid type: {describe(value)}, expected {expected}"
std::string invalid_type(const json::Value& value, std::string_view expected);
// "unknown variant `{name}`, expected `a` or `b`" (one, two or more names)
std::string unknown_variant(std::string_view name, std::initializer_list<std::string_view> expected);
}  // namespace decode

template <class T>
struct ArgType;  // static std::optional<std::string> read(const json::Value&, T&)

template <>
struct ArgType<std::string> {
    static std::optional<std::string> read(const json::Value& v, std::string& out);
};
template <>
struct ArgType<bool> {
    static std::optional<std::string> read(const json::Value& v, bool& out);
};
// A number: integer or fraction.
template <>
struct ArgType<double> {
    static std::optional<std::string> read(const json::Value& v, double& out);
};
// A signed 64-bit integer: a fraction is refused.
template <>
struct ArgType<std::int64_t> {
    static std::optional<std::string> read(const json::Value& v, std::int64_t& out);
};
// Any JSON value, null included.
template <>
struct ArgType<json::Value> {
    static std::optional<std::string> read(const json::Value& v, json::Value& out);
};
template <>
struct ArgType<std::vector<std::string>> {
    static std::optional<std::string> read(const json::Value& v, std::vector<std::string>& out);
};
template <class T>
struct ArgType<std::vector<T>> {
    static std::optional<std::string> read(const json::Value& v, std::vector<T>& out) {
        if (!v.is_array()) return decode::invalid_type(v, "a sequence");
        out.clear();
        for (const auto& element : v) {
            T item{};
            if (auto mismatch = ArgType<T>::read(element, item)) return mismatch;
            out.push_back(std::move(item));
        }
        return std::nullopt;
    }
};

namespace decode {

// How a record argument may be written: a map of its fields, or also the sequence of their
// values in field order.
enum class RecordForm { Map, MapOrSequence };

// One member: an optional one is none when the value is null.
template <class T>
std::optional<std::string> member(const json::Value& v, T& out) {
    if constexpr (json::is_optional_v<T>) {
        out.reset();
        if (v.is_null()) return std::nullopt;
        typename T::value_type value{};
        if (auto mismatch = ArgType<typename T::value_type>::read(v, value)) return mismatch;
        out = std::move(value);
        return std::nullopt;
    } else {
        return ArgType<T>::read(v, out);
    }
}

// Reads record R through its field list (`fields(R&, f)` next to the record, as
// core/json_record.hpp describes), in field order; the first mismatch is the answer. In a map a
// field is required unless it is optional or marked json::defaulted; in a sequence the required
// fields come first and the rest may be left out. Anything else is "invalid type: ..., expected
// struct {name}".
template <class R>
std::optional<std::string> record(const json::Value& v, R& out, std::string_view name, RecordForm form) {
    R decoded{};
    std::optional<std::string> mismatch;
    if (v.is_object()) {
        fields(decoded, [&](const char* key, auto& field, auto... marks) {
            if (mismatch) return;
            auto it = v.find(key);
            if (it != v.end()) {
                mismatch = member(*it, field);
            } else if (sizeof...(marks) == 0 && !json::is_optional_v<decltype(field)>) {
                mismatch = "missing field `" + std::string(key) + "`";
            }
        });
    } else if (v.is_array() && form == RecordForm::MapOrSequence) {
        const std::size_t n = v.size();
        std::size_t total = 0, required = 0;
        fields(decoded, [&](const char*, auto& field, auto... marks) {
            const std::size_t index = total++;
            if (sizeof...(marks) == 0 && !json::is_optional_v<decltype(field)>) required = total;
            if (!mismatch && index < n) mismatch = member(v[index], field);
        });
        if (!mismatch && n < required)
            mismatch = "invalid length " + std::to_string(n) + ", expected struct " + std::string(name) + " with " +
                       std::to_string(total) + " elements";
        if (!mismatch && n > total)
            mismatch = "invalid length " + std::to_string(n) + ", expected fewer elements in array";
    } else {
        return invalid_type(v, "struct " + std::string(name));
    }
    if (mismatch) return mismatch;
    out = std::move(decoded);
    return std::nullopt;
}

}  // namespace decode

class Args {
public:
    Args(std::string_view command, const shell::Request& request) : command_(command), request_(request) {}

    template <class T>
    Decoded<T> required(std::string_view key) const {
        if (request_.bytes) return bytes_payload(key);
        const json::Value* v = find(key);
        if (!v) return fail(key, "command " + std::string(command_) + " missing required key " + std::string(key));
        T out{};
        if (auto mismatch = ArgType<T>::read(*v, out)) return fail(key, *mismatch);
        return out;
    }

    template <class T>
    Decoded<std::optional<T>> optional(std::string_view key) const {
        if (request_.bytes) return bytes_payload(key);
        const json::Value* v = find(key);
        if (!v || v->is_null()) return std::optional<T>();
        T out{};
        if (auto mismatch = ArgType<T>::read(*v, out)) return fail(key, *mismatch);
        return std::optional<T>(std::move(out));
    }

    // The per-call ordered channel the page passed under `key` (a required argument).
    Decoded<shell::ChannelPtr> channel(std::string_view key) const;

    // The answer text of a decode failure.
    static std::string failure_text(std::string_view command, std::string_view key, std::string_view detail);

private:
    const json::Value* find(std::string_view key) const;
    Refusal fail(std::string_view key, std::string_view detail) const;
    Refusal bytes_payload(std::string_view key) const;

    std::string_view command_;
    const shell::Request& request_;
};

}  // namespace tolvarin::commands
