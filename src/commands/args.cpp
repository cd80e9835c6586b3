// Decoding a command's arguments from the call's JSON object.

#include "commands/args.hpp"

#include "core/unicode.hpp"

#include <fmt/format.h>

#include <charconv>
#include <limits>

namespace tolvarin::commands {
namespace decode {
namespace {

// Texts quoted back in a message are cut, so a huge argument cannot make a huge answer.
constexpr std::size_t kMaxQuotedBytes = 256;

// Turns the JSON arguments of a command call into typed values, or into a sentence saying what was
// wrong with them. Each ArgType read returns nothing on success and the failure text otherwise,
// worded by the helpers in decode. Args looks values up by key and wraps a failure text, together
// with the command and the key, into a Refusal. Strings taken from the caller's JSON go through
// quote_text before they are quoted in a message.
std::string quote_text(std::string_view text) {
    std::string_view cut = unicode::cut_to_bytes(text, kMaxQuotedBytes);
    std::string out = json::Value(std::string(cut)).dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
    // The last character is the closing quote, so the mark lands inside it, as in "abc…".
    if (cut.size() < text.size()) out.insert(out.size() - 1, "…");
    return out;
}

std::string float_text(double value) {
    std::string text = fmt::format("{}", value);
    // The "e" spares exponent forms such as 1e+30, which would be spoiled by a trailing ".0".
    if (text.find_first_of(".eEn") == std::string::npos) text += ".0";  // 2 -> 2.0; inf and nan stay
    return text;
}

}  // namespace

std::string describe(const json::Value& v) {
    switch (v.type()) {
        case json::Value::value_t::null: return "null";
        case json::Value::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
        case json::Value::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
        // Kept apart from the signed case so that values above the signed 64-bit maximum print as
        // they are, not as negative numbers.
        case json::Value::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case json::Value::value_t::number_float: return "floating point `" + float_text(v.get<double>()) + "`";
        case json::Value::value_t::string: return "string " + quote_text(v.get_ref<const std::string&>());
        case json::Value::value_t::array: return "sequence";
        case json::Value::value_t::object: return "map";
        case json::Value::value_t::binary: return "byte array";
        case json::Value::value_t::discarded: break;
    }
    return "null";
}

std::string invalid_type(const json::Value& value, std::string_view expected) {
    return "invalid type: " + describe(value) + ", expected " + std::string(expected);
}

// The wording follows the number of options: "`a`" for one, "`a` or `b`" for two, "one of `a`,
// `b`, `c`" for three.
std::string unknown_variant(std::string_view name, std::initializer_list<std::string_view> expected) {
    std::string list;
    if (expected.size() == 2) {
        list = "`" + std::string(*expected.begin()) + "` or `" + std::string(*(expected.begin() + 1)) + "`";
    } else {
        list = expected.size() == 1 ? "" : "one of ";
        std::size_t i = 0;
        for (auto option : expected) list += (i++ ? ", `" : "`") + std::string(option) + "`";
    }
    std::string shown = quote_text(name);
    // quote_text returns at least the two quotes, so the length cannot underflow, even for an
    // empty name.
    shown = shown.substr(1, shown.size() - 2);  // escaped like a JSON string, without its quotes
    return "unknown variant `" + shown + "`, expected " + list;
}

}  // namespace decode

std::optional<std::string> ArgType<std::string>::read(const json::Value& v, std::string& out) {
    if (!v.is_string()) return decode::invalid_type(v, "a string");
    out = v.get<std::string>();
    return std::nullopt;
}

std::optional<std::string> ArgType<bool>::read(const json::Value& v, bool& out) {
    if (!v.is_boolean()) return decode::invalid_type(v, "a boolean");
    out = v.get<bool>();
    return std::nullopt;
}

std::optional<std::string> ArgType<double>::read(const json::Value& v, double& out) {
    // Integers are accepted as well: a width of 400 reads as 400.0.
    if (!v.is_number()) return decode::invalid_type(v, "f64");
    out = v.get<double>();
    return std::nullopt;
}

std::optional<std::string> ArgType<std::int64_t>::read(const json::Value& v, std::int64_t& out) {
    if (v.is_number_unsigned()) {
        auto value = v.get<std::uint64_t>();
        // The type is right here and only the range is wrong, hence "invalid value" and not
        // "invalid type".
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return "invalid value: " + decode::describe(v) + ", expected i64";
        }
        out = static_cast<std::int64_t>(value);
        return std::nullopt;
    }
    // A float is refused even when whole: 3.0 gives "invalid type: floating point `3.0`, expected
    // i64".
    if (!v.is_number_integer()) return decode::invalid_type(v, "i64");
    out = v.get<std::int64_t>();
    return std::nullopt;
}

// Takes whatever is there, null included, for commands that inspect the value themselves.
std::optional<std::string> ArgType<json::Value>::read(const json::Value& v, json::Value& out) {
    out = v;
    return std::nullopt;
}

std::optional<std::string> ArgType<std::vector<std::string>>::read(const json::Value& v,
                                                                  std::vector<std::string>& out) {
    if (!v.is_array()) return decode::invalid_type(v, "a sequence");
    out.clear();
    out.reserve(v.size());
    for (const auto& item : v) {
        // The text describes the bad item, not the array or its position. Items read before it are
        // already in out, so out must not be used after a failure.
        if (!item.is_string()) return decode::invalid_type(item, "a string");
        out.push_back(item.get<std::string>());
    }
    return std::nullopt;
}

std::string Args::failure_text(std::string_view command, std::string_view key, std::string_view detail) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, detail);
}

// A key that is present with the value null gives a pointer to that null; nullptr means the key is
// absent or the arguments are not an object.
const json::Value* Args::find(std::string_view key) const {
    const json::Value& args = request_.args;
    if (!args.is_object()) return nullptr;
    auto it = args.find(key);
    return it == args.end() ? nullptr : &*it;
}

Refusal Args::fail(std::string_view key, std::string_view detail) const {
    return Refusal{failure_text(command_, key, detail)};
}

Refusal Args::bytes_payload(std::string_view key) const {
    return fail(key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                 command_, key));
}

Decoded<shell::ChannelPtr> Args::channel(std::string_view key) const {
    // Comes first because a call with a bytes payload should hear about the payload, not about a
    // missing key.
    if (request_.bytes) return bytes_payload(key);
    const json::Value* v = find(key);
    if (!v) return fail(key, "command " + std::string(command_) + " missing required key " + std::string(key));
    if (!v->is_string()) return fail(key, decode::invalid_type(*v, "a channel"));
    // The argument is only an id, which the request resolves to the channel. A string that
    // resolves to none is quoted back in the refusal below.
    if (auto channel = request_.channel(key)) return channel;
    return fail(key, "invalid value: " + decode::describe(*v) + ", expected a channel id");
}

}  // namespace tolvarin::commands
