// Strict JSON reading over nlohmann, with the line and column of every fault.

#include "core/json.hpp"

#include "core/json_scan.hpp"
#include "core/json_write.hpp"
#include "core/unicode.hpp"

#include <iterator>
#include <memory>
#include <optional>
#include <type_traits>
#include <unordered_set>
#include <vector>

namespace tolvarin::json {
namespace {

// nlohmann's messages carry a "[json.exception...] parse error at line L, column C: " prefix;
// we keep only the description and give the position our own way. The "last read" part echoes
// raw input: it is cut short and made valid UTF-8, so quoting it back can never throw.
std::string description_of(const std::string& what_text) {
    std::string what = what_text;
    auto colon = what.find(": ");
    if (what.rfind("[json.exception", 0) == 0 && colon != std::string::npos) what = what.substr(colon + 2);
    constexpr std::string_view kLastRead = "; last read: '";
    if (auto at = what.find(kLastRead); at != std::string::npos) {
        std::string_view token = std::string_view(what).substr(at + kLastRead.size());
        if (!token.empty() && token.back() == '\'') token.remove_suffix(1);
        std::string_view cut = unicode::cut_to_bytes(token, 40);
        std::string shown = unicode::to_valid_utf8(cut) + (cut.size() < token.size() ? "…" : "");
        what = what.substr(0, at) + std::string(kLastRead) + shown + "'";
    }
    return unicode::to_valid_utf8(what);
}

bool only_whitespace(std::string_view text) {
    for (char c : text) {
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
    }
    return true;
}


// The tree under construction. nlohmann's own DOM builder files every key through the object's
// operator[], which for an ordered object is a scan of the keys before it: a body of K keys took
// K²/2 string compares. Here a key is appended to the object's vector at once, the repeated-key
// rule having been settled by the caller.
template <class J>
class TreeBuilder {
public:
    using object_t = typename J::object_t;
    using array_t = typename J::array_t;

    explicit TreeBuilder(J& root) : root_(root) {}

    template <class V>
    J* put(V&& value) {
        if (open_.empty()) {
            root_ = J(std::forward<V>(value));
            return &root_;
        }
        J& parent = *open_.back();
        if (parent.is_array()) {
            auto& items = parent.template get_ref<array_t&>();
            items.emplace_back(std::forward<V>(value));
            return &items.back();
        }
        *element_ = J(std::forward<V>(value));
        return element_;
    }
    void open(typename J::value_t kind) { open_.push_back(put(kind)); }
    void close() { open_.pop_back(); }

    // The object being filled, and where its next value goes.
    object_t& object() { return open_.back()->template get_ref<object_t&>(); }
    void value_at(J* element) { element_ = element; }

private:
    J& root_;
    std::vector<J*> open_;
    J* element_ = nullptr;
};

// The keys of one open ordered object, to find a repeated one in constant time. Small objects
// (most of them) are scanned; past kScanned keys a hash set of their positions is kept, which
// costs no copy of the keys.
template <class Object>
class KeyIndex {
public:
    // `object`: the object's entries, as the vector they are.
    explicit KeyIndex(const Object& object) : object_(&object) {}

    // Whether the key just appended last to the object was already there.
    bool last_is_repeated() {
        const std::size_t last = object_->size() - 1;
        if (!positions_ && last < kScanned) {
            const std::string_view key = (*object_)[last].first;
            for (std::size_t i = 0; i < last; ++i) {
                if ((*object_)[i].first == key) return true;
            }
            return false;
        }
        if (!positions_) {
            positions_.emplace(kScanned * 4, ByKey{object_}, SameKey{object_});
            for (std::size_t i = 0; i < last; ++i) positions_->insert(i);
        }
        return !positions_->insert(last).second;
    }

private:
    static constexpr std::size_t kScanned = 16;
    struct ByKey {
        const Object* object;
        std::size_t operator()(std::size_t i) const { return std::hash<std::string_view>{}((*object)[i].first); }
    };
    struct SameKey {
        const Object* object;
        bool operator()(std::size_t a, std::size_t b) const { return (*object)[a].first == (*object)[b].first; }
    };
    const Object* object_;
    std::optional<std::unordered_set<std::size_t, ByKey, SameKey>> positions_;
};

// An ordered object is a vector of entries underneath, to which a new key is appended.
template <class Object, class = void>
struct EntriesOf {
    using type = Object;
};
template <class Object>
struct EntriesOf<Object, std::void_t<typename Object::Container>> {
    using type = typename Object::Container;
};

// Builds the value over nlohmann's reader, refusing deep nesting and, when strict, repeated keys
// (strict reads make ordered objects; lenient ones keep the last of repeated keys).
template <class J, bool kStrict>
class StrictBuilder {
public:
    using number_integer_t = typename J::number_integer_t;
    using number_unsigned_t = typename J::number_unsigned_t;
    using number_float_t = typename J::number_float_t;
    using string_t = typename J::string_t;
    using binary_t = typename J::binary_t;
    using object_t = typename J::object_t;
    using Entries = typename EntriesOf<object_t>::type;

    StrictBuilder(J& root, std::string_view text, const char* const& furthest)
        : tree_(root), text_(text), furthest_(furthest) {}

    bool null() { return value(nullptr); }
    bool boolean(bool b) { return value(b); }
    bool number_integer(number_integer_t i) { return value(i); }
    bool number_unsigned(number_unsigned_t u) { return value(u); }
    bool number_float(number_float_t f, const string_t&) { return value(f); }
    bool string(string_t& s) { return value(std::move(s)); }
    bool binary(binary_t& b) { return value(std::move(b)); }

    bool start_object(std::size_t) {
        if (!deeper()) return false;
        tree_.open(J::value_t::object);
        if constexpr (kStrict) keys_.emplace_back(entries());
        return true;
    }
    bool key(string_t& k) {
        if constexpr (kStrict) {
            Entries& entries = this->entries();
            entries.emplace_back(std::move(k), nullptr);
            if (keys_.back().last_is_repeated()) {
                std::string shown = unicode::to_valid_utf8(unicode::cut_to_bytes(entries.back().first, 80));
                entries.pop_back();
                return refuse("duplicate key `" + shown + "`", consumed());
            }
            tree_.value_at(&entries.back().second);
        } else {
            // A repeated key keeps its first place and takes the later value.
            tree_.value_at(&tree_.object()[std::move(k)]);
        }
        return true;
    }
    bool end_object() {
        --depth_;
        if constexpr (kStrict) keys_.pop_back();
        tree_.close();
        return true;
    }
    bool start_array(std::size_t) {
        if (!deeper()) return false;
        tree_.open(J::value_t::array);
        return true;
    }
    bool end_array() {
        --depth_;
        tree_.close();
        return true;
    }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) {
        if (error_) return false;  // our own refusal came first
        const std::string what = e.what();
        std::string message = description_of(what);
        if (what.find("number overflow") != std::string::npos) {
            message = "number out of range";
        } else if (what.find("ill-formed UTF-8") != std::string::npos ||
                   (position > 0 && position <= text_.size() &&
                    static_cast<unsigned char>(text_[position - 1]) >= 0x80 &&
                    what.find("invalid literal") != std::string::npos)) {
            message = "invalid UTF-8";
        } else if (what.find("unexpected end of input") != std::string::npos) {
            if (position >= text_.size()) message = "EOF while parsing a value";
        } else if (what.find("expected end of input") != std::string::npos) {
            message = "trailing characters";
        }
        return refuse(std::move(message), position);
    }

    const std::optional<std::pair<std::string, std::size_t>>& error() const { return error_; }

private:
    Entries& entries() { return static_cast<Entries&>(tree_.object()); }
    template <class V>
    bool value(V&& v) {
        tree_.put(std::forward<V>(v));
        return true;
    }
    bool deeper() {
        if (++depth_ > kMaxDepth) return refuse("recursion limit exceeded", consumed());
        return true;
    }
    std::size_t consumed() const { return static_cast<std::size_t>(furthest_ - text_.data()); }
    bool refuse(std::string message, std::size_t offset) {
        if (!error_) error_.emplace(std::move(message), offset);
        return false;
    }

    TreeBuilder<J> tree_;
    std::string_view text_;
    const char* const& furthest_;
    std::size_t depth_ = 0;
    std::vector<KeyIndex<Entries>> keys_;
    std::optional<std::pair<std::string, std::size_t>> error_;
};

ParseError error_at(std::string_view text, std::string message, std::size_t offset) {
    auto [line, column] = position_of(text, offset);
    return ParseError{std::move(message), line, column};
}

struct Fault {
    std::string message;
    std::size_t offset;  // as nlohmann counts: the bytes read up to and including the fault
};

// The text up to `end`, read within the limits.
template <class J, bool kStrict>
std::variant<J, Fault> read(std::string_view full, std::size_t end) {
    std::string_view text = full.substr(0, end);
    J root;
    const char* furthest = text.data();
    StrictBuilder<J, kStrict> builder(root, full, furthest);
    CountingIterator first{text.data(), &furthest};
    CountingIterator last{text.data() + text.size(), &furthest};
    try {
        const bool ok = J::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json,
                                         /*strict=*/true, /*ignore_comments=*/false);
        if (auto& error = builder.error()) return Fault{error->first, error->second};
        if (!ok) return Fault{"expected value", 0};
    } catch (const std::bad_alloc&) {
        return Fault{"out of memory while parsing", 0};
    } catch (const std::exception& e) {
        // Not expected with exceptions off, but no library failure may escape the reader.
        return Fault{description_of(e.what()), 0};
    }
    return root;
}

template <class J>
bool equal_impl(const J& a, const J& b) {
    using T = nlohmann::detail::value_t;
    const bool a_int = a.type() == T::number_integer || a.type() == T::number_unsigned;
    const bool b_int = b.type() == T::number_integer || b.type() == T::number_unsigned;
    if (a_int && b_int) {
        if (a.type() == b.type()) return a == b;
        // one signed, one unsigned: equal only when the signed one is non-negative and matches
        const auto& s = a.type() == T::number_integer ? a : b;
        const auto& u = a.type() == T::number_integer ? b : a;
        auto sv = s.template get<std::int64_t>();
        return sv >= 0 && static_cast<std::uint64_t>(sv) == u.template get<std::uint64_t>();
    }
    if (a.type() != b.type()) return false;
    switch (a.type()) {
        case T::object: {
            if (a.size() != b.size()) return false;
            for (auto it = a.begin(); it != a.end(); ++it) {
                auto other = b.find(it.key());
                if (other == b.end() || !equal_impl(it.value(), *other)) return false;
            }
            return true;
        }
        case T::array: {
            if (a.size() != b.size()) return false;
            for (std::size_t i = 0; i < a.size(); ++i) {
                if (!equal_impl(a[i], b[i])) return false;
            }
            return true;
        }
        default: return a == b;
    }
}

}  // namespace

std::optional<std::size_t> nul_outside_string(std::string_view text) {
    const std::size_t first = text.find('\0');
    if (first == std::string_view::npos) return std::nullopt;
    bool in_string = false;
    for (std::size_t i = 0; i < first; ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        }
    }
    if (in_string) return std::nullopt;
    return first;
}

std::string ParseError::text() const {
    if (line == 0) return message;
    return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::pair<std::uint64_t, std::uint64_t> position_of(std::string_view text, std::size_t offset) {
    std::uint64_t line = 1, column = 0;
    offset = std::min(offset, text.size());
    for (std::size_t i = 0; i < offset; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            ++line;
            column = 0;
        } else if ((c & 0xC0) != 0x80) {
            ++column;
        }
    }
    return {line, column};
}

std::variant<Value, ParseError> parse_strict(std::string_view text) {
    if (only_whitespace(text)) return error_at(text, "EOF while parsing a value", text.size());
    std::size_t end = text.size();
    auto nul = nul_outside_string(text);
    if (nul) end = *nul;
    auto parsed = read<Value, true>(text, end);
    if (auto* value = std::get_if<Value>(&parsed)) {
        if (nul) return error_at(text, "unexpected NUL byte", *nul + 1);
        return std::move(*value);
    }
    auto& fault = std::get<Fault>(parsed);
    // A fault before the NUL is the one to report; running out of input at the NUL is the NUL's.
    if (nul && (fault.offset > *nul || fault.message.starts_with("EOF") ||
                fault.message.find("end of input") != std::string::npos)) {
        return error_at(text, "unexpected NUL byte", *nul + 1);
    }
    return error_at(text, std::move(fault.message), fault.offset);
}

std::optional<nlohmann::json> parse_lenient(std::string_view text) {
    if (nul_outside_string(text)) return std::nullopt;
    auto parsed = read<nlohmann::json, false>(text, text.size());
    if (auto* value = std::get_if<nlohmann::json>(&parsed)) return std::move(*value);
    return std::nullopt;
}

Result<Value> parse(std::string_view text) {
    auto parsed = parse_strict(text);
    if (auto* error = std::get_if<ParseError>(&parsed)) return error->to_app_error();
    return std::move(std::get<Value>(parsed));
}

bool values_equal(const Value& a, const Value& b) { return equal_impl(a, b); }
bool values_equal(const nlohmann::json& a, const nlohmann::json& b) { return equal_impl(a, b); }

void append_compact(std::string& out, const Value& value) {
    // What Value::dump(-1, ' ', false, replace) does, into the caller's string.
    nlohmann::detail::serializer<Value> serializer(nlohmann::detail::output_adapter<char>(out), ' ',
                                                   nlohmann::json::error_handler_t::replace);
    serializer.dump(value, /*pretty_print=*/false, /*ensure_ascii=*/false, /*indent_step=*/0);
}

std::size_t compact_size(const Value& value) {
    // The serializer writes into an adapter that only counts.
    struct Counter : nlohmann::detail::output_adapter_protocol<char> {
        std::size_t bytes = 0;
        void write_character(char) override { ++bytes; }
        void write_characters(const char*, std::size_t length) override { bytes += length; }
    };
    auto counter = std::make_shared<Counter>();
    nlohmann::detail::serializer<Value> serializer(counter, ' ', nlohmann::json::error_handler_t::replace);
    serializer.dump(value, /*pretty_print=*/false, /*ensure_ascii=*/false, /*indent_step=*/0);
    return counter->bytes;
}

void append_string(std::string& out, std::string_view text) {
    // Invalid UTF-8 goes the tree's way (each bad sequence replaced).
    if (!unicode::is_valid_utf8(text)) return append_compact(out, Value(std::string(text)));
    append_valid_string(out, text);
}

// Written straight into the caller's string: no buffer per thread, which a thousand answer
// threads would each keep.
void append_valid_string(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.reserve(out.size() + text.size() + 2);
    out += '"';
    std::size_t plain_from = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(text, plain_from, i - plain_from);
        plain_from = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 0xf];
        }
    }
    out.append(text, plain_from, text.size() - plain_from);
    out += '"';
}

std::string compact(const Value& value) {
    std::string out;
    append_compact(out, value);
    return out;
}
std::string pretty(const Value& value) { return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace); }

}  // namespace tolvarin::json
