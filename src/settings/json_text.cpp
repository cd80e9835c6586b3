// The settings document's JSON text: the pretty and compact writers, and the load path's value tree
// that keeps each value's place and repeated keys.

#include "settings/json_text.hpp"

#include "core/json_scan.hpp"
#include "core/json_write.hpp"

#include <charconv>
#include <cmath>
#include <iterator>

namespace tolvarin::settings::text {

// ---------------------------------------------------------------- writer

std::string format_float(double value) {
    // JSON has no form for infinities or NaN, and the digit splitting below needs the mantissa and
    // exponent that only a finite value has.
    if (!std::isfinite(value)) return "null";
    // The longest shortest-form double, such as "-2.2250738585072014e-308", takes 24 characters,
    // so the buffer cannot overflow and `ec` goes unchecked.
    char buffer[64];
    // Without a precision, to_chars gives the shortest round-trip digits: "d.ddde±XX".
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string_view sci(buffer, static_cast<std::size_t>(end - buffer));
    std::string out;
    if (sci.front() == '-') {
        out.push_back('-');
        sci.remove_prefix(1);
    }
    const auto e = sci.find('e');
    // The mantissa without its point: 0.96 arrives as "9.6e-01" and gives digits "96" with
    // exponent -1, hence `point` 0 below.
    std::string digits;
    for (char c : sci.substr(0, e)) {
        if (c != '.') digits.push_back(c);
    }
    int exponent = 0;
    std::string_view exp_text = sci.substr(e + 1);
    // from_chars accepts a leading minus but not a plus; with the plus left in, it would fail and
    // leave the exponent at 0.
    if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

    const int length = static_cast<int>(digits.size());
    const int point = exponent + 1;  // digits before the decimal point
    // Up to 16 digits may stand before the point: 1e15 has `point` 16 and is written out in full,
    // while 1e16 has 17 and falls to the exponent form.
    if (point > 0 && point <= 16) {
        if (length <= point) {
            out += digits;
            out.append(static_cast<std::size_t>(point - length), '0');
            // Without the ".0" a whole number would read back as an integer, not a float. 15.0 has
            // digits "15" and `point` 2, so no zeros are added and it becomes "15.0"; zero becomes
            // "0.0".
            out += ".0";
        } else {
            out += digits.substr(0, static_cast<std::size_t>(point));
            out += '.';
            out += digits.substr(static_cast<std::size_t>(point));
        }
    } else if (point > -5 && point <= 0) {
        out += "0.";
        // Zeros between the point and the first digit: 0.96 has `point` 0 and gets none, 1e-5 has
        // `point` -4 and gets four, giving "0.00001".
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else {
        out += digits.front();
        if (length > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += 'e';
        out += std::to_string(exponent);
    }
    return out;
}

namespace {

// Decodes each sequence to its code point, because a correct pattern of lead and continuation
// bytes is not enough: the decoded value decides whether the form is allowed. Empty text is valid.
bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t extra;
        std::uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // The last byte of the sequence sits at i + extra, so that index must lie inside the text;
        // a two-byte lead at the very end is refused here, before the loop reads past the view.
        if (i + extra >= s.size()) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            // Each continuation byte carries six bits: C3 A9 gives 0x03, then (0x03 << 6) | 0x29 =
            // 0xE9.
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        if ((extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) ||
            (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
            return false;
        }
        i += extra + 1;
    }
    return true;
}

bool write_string(std::string& out, std::string_view s) {
    // The check comes before the append, so a refused string adds nothing to `out`.
    if (!valid_utf8(s)) return false;
    json::append_valid_string(out, s);
    return true;
}

// Writes a value recursively into one buffer. When `value` returns false the buffer holds a
// partial text, which must be dropped. `take` moves the buffer out, so a Writer serves for one
// document.
class Writer {
public:
    explicit Writer(bool pretty) : pretty_(pretty) {}

    // `depth` is the nesting level of `v` itself; its children are indented one level deeper and
    // its closing bracket returns to `depth`. A false from any string or key passes straight up
    // through every level.
    bool value(const json::Value& v, std::size_t depth) {
        using T = nlohmann::detail::value_t;
        switch (v.type()) {
            case T::null: out_ += "null"; return true;
            case T::boolean: out_ += v.get<bool>() ? "true" : "false"; return true;
            case T::number_integer: out_ += std::to_string(v.get<std::int64_t>()); return true;
            // Unsigned values have their own case because those above the int64_t maximum would
            // not survive the signed conversion.
            case T::number_unsigned: out_ += std::to_string(v.get<std::uint64_t>()); return true;
            case T::number_float: out_ += format_float(v.get<double>()); return true;
            case T::string: return write_string(out_, v.get_ref<const std::string&>());
            case T::array: {
                // Empty containers return early; otherwise the pretty form would put a line break
                // between the two brackets.
                if (v.empty()) {
                    out_ += "[]";
                    return true;
                }
                out_ += '[';
                bool first = true;
                for (const auto& item : v) {
                    separator(first, depth + 1);
                    if (!value(item, depth + 1)) return false;
                }
                close(depth, ']');
                return true;
            }
            case T::object: {
                if (v.empty()) {
                    out_ += "{}";
                    return true;
                }
                out_ += '{';
                bool first = true;
                for (auto it = v.begin(); it != v.end(); ++it) {
                    separator(first, depth + 1);
                    if (!write_string(out_, it.key())) return false;
                    out_ += pretty_ ? ": " : ":";
                    if (!value(it.value(), depth + 1)) return false;
                }
                close(depth, '}');
                return true;
            }
            default: out_ += "null"; return true;  // binary and discarded values never occur here
        }
    }

    std::string take() { return std::move(out_); }

private:
    // Puts the comma before every item except the first, so none trails the last one. The caller
    // keeps `first` per container, which lets nested containers each start afresh.
    void separator(bool& first, std::size_t depth) {
        if (!first) out_ += ',';
        first = false;
        newline(depth);
    }
    void close(std::size_t depth, char bracket) {
        newline(depth);
        out_ += bracket;
    }
    void newline(std::size_t depth) {
        if (!pretty_) return;
        out_ += '\n';
        out_.append(depth * 2, ' ');
    }

    bool pretty_;
    std::string out_;
};

}  // namespace

std::optional<std::string> write(const json::Value& value, bool pretty) {
    Writer writer(pretty);
    if (!writer.value(value, 0)) return std::nullopt;
    return writer.take();
}

// ---------------------------------------------------------------- tree reader

std::pair<std::uint64_t, std::uint64_t> line_column(std::string_view text, std::size_t offset) {
    // json::position_of counts the characters before an offset on its line; the byte itself is one more.
    auto [line, column] = json::position_of(text, std::min(offset, text.size()));
    return {line, column + 1};
}

namespace {


// Commas and colons count as blanks here because this only helps to find where a token starts; the
// parser itself checks that they stand in the right places.
bool is_separator(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' || c == ':'; }

// Receives the parser's events and builds the tree bottom-up. Open containers wait on `stack_`,
// and a finished value goes to the innermost one, or becomes the root when none is open. The
// events carry no positions, so each handler derives its token's start from `last_end_`, then
// moves `last_end_` on for the next event. A handler that returns false stops the parse.
class TreeBuilder : public json::SaxTypes {
public:
    // `furthest`: how far the lexer has read, kept up by the iterator.
    TreeBuilder(std::string_view text, const char* const& furthest) : text_(text), furthest_(furthest) {}

    bool null() { return scalar(Node{}); }
    bool boolean(bool b) {
        Node n;
        n.type = Node::Type::Boolean;
        n.boolean = b;
        return scalar(std::move(n));
    }
    // nlohmann reports only negative integers here: -5 becomes Integer, 5 becomes Unsigned, and an
    // integer too large for 64 bits arrives as a float.
    bool number_integer(number_integer_t i) {
        Node n;
        n.type = Node::Type::Integer;
        n.integer = i;
        return scalar(std::move(n));
    }
    bool number_unsigned(number_unsigned_t u) {
        Node n;
        n.type = Node::Type::Unsigned;
        n.unsigned_integer = u;
        return scalar(std::move(n));
    }
    bool number_float(number_float_t f, const string_t&) {
        if (!std::isfinite(f)) return fail("number out of range", token_start());
        Node n;
        n.type = Node::Type::Float;
        n.number = f;
        return scalar(std::move(n));
    }
    bool string(string_t& s) {
        Node n;
        n.type = Node::Type::String;
        n.string = std::move(s);
        return scalar(std::move(n));
    }
    bool binary(binary_t&) { return fail("expected value", token_start()); }

    bool start_object(std::size_t) { return open(Node::Type::Object); }
    bool start_array(std::size_t) { return open(Node::Type::Array); }
    bool key(string_t& k) {
        auto& frame = stack_.back();
        // Must be read before `last_end_` moves past the key. The key and its offset then wait in
        // the frame until `place` joins them to the value that follows.
        frame.key_offset = token_start();
        frame.key = std::move(k);
        last_end_ = consumed();
        return true;
    }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) {
        if (error_) return false;  // our own refusal came first
        std::string what = e.what();
        // "unexpected end of input" contains "expected end of input": test it first.
        if (what.find("unexpected end of input") != std::string::npos ||
            (position >= text_.size() && what.find("missing closing quote") != std::string::npos)) {
            return fail(eof_message(what), text_.size());
        }
        if (what.find("expected end of input") != std::string::npos) return fail("trailing characters", token_start());
        // A literal such as 1e999 ends up here. No event was delivered for it, so `last_end_`
        // still stands before it and `token_start` finds its first digit or sign.
        if (what.find("number overflow") != std::string::npos) return fail("number out of range", token_start());
        // Keep nlohmann's description without its "[json.exception...] parse error at ...: " prefix.
        const auto colon = what.find(": ");
        if (what.rfind("[json.exception", 0) == 0 && colon != std::string::npos) what = what.substr(colon + 2);
        // The parser's position counts the bytes read, so the offending byte lies one before it; 0
        // is kept as it is because subtracting would wrap.
        return fail(what, position == 0 ? 0 : position - 1);
    }

    std::optional<SyntaxError>& error() { return error_; }
    Node take_root() { return std::move(root_); }

private:
    struct Frame {
        Node node;
        std::string key;
        std::size_t key_offset = 0;
    };

    // The first byte of the token just read: past the previous token and any blanks, commas, colons.
    std::size_t token_start() const {
        std::size_t i = last_end_;
        while (i < text_.size() && is_separator(text_[i])) ++i;
        return i;
    }

    bool scalar(Node node) {
        // Taken before `last_end_` moves on. In ["a", "b"] the first string ends at 4, and
        // skipping the comma and the blank gives offset 6 for the second.
        node.offset = token_start();
        // A number's lexer may have read one byte past it; that byte is a separator or a bracket,
        // which the next token_start skips or the closing event locates on its own.
        last_end_ = consumed();
        return place(std::move(node));
    }

    bool open(Node::Type type) {
        const std::size_t at = token_start();
        // Checked before the push: with 127 containers already open, the next bracket is refused
        // at its own offset.
        if (stack_.size() >= kMaxDepth) return fail("recursion limit exceeded", at);
        Frame frame;
        frame.node.type = type;
        frame.node.offset = at;
        stack_.push_back(std::move(frame));
        last_end_ = at + 1;
        return true;
    }

    bool close() {
        Frame frame = std::move(stack_.back());
        // The container must leave the stack before `place` runs, or it would be added to itself
        // instead of its parent.
        stack_.pop_back();
        // The closing bracket is the last byte read: for "[]" two bytes are consumed and
        // `end_offset` is 1.
        frame.node.end_offset = consumed() == 0 ? 0 : consumed() - 1;
        last_end_ = consumed();
        return place(std::move(frame.node));
    }

    bool place(Node node) {
        if (stack_.empty()) {
            root_ = std::move(node);
            return true;
        }
        auto& parent = stack_.back();
        if (parent.node.type == Node::Type::Array) {
            parent.node.items.push_back(std::move(node));
        } else {
            // Members are appended without a lookup, so {"a":1,"a":2} yields two members, each
            // with its own key offset.
            parent.node.members.push_back(Member{std::move(parent.key), parent.key_offset, std::move(node)});
        }
        return true;
    }

    std::string eof_message(const std::string& what) const {
        // Tested first, since an unclosed string may sit inside an open container. Otherwise the
        // innermost container decides: {"a": [1 reports a list, not an object.
        if (what.find("missing closing quote") != std::string::npos) return "EOF while parsing a string";
        if (stack_.empty()) return "EOF while parsing a value";
        return stack_.back().node.type == Node::Type::Object ? "EOF while parsing an object"
                                                             : "EOF while parsing a list";
    }

    bool fail(std::string message, std::size_t offset) {
        // Only the first error is kept. The constant false lets a handler return this call
        // directly and so stop the parse.
        if (!error_) error_ = SyntaxError{std::move(message), offset};
        return false;
    }

    std::string_view text_;
    // A reference to the caller's pointer, so `consumed` sees each advance of the iterators; that
    // pointer must outlive the builder.
    const char* const& furthest_;
    std::size_t consumed() const { return static_cast<std::size_t>(furthest_ - text_.data()); }
    std::size_t last_end_ = 0;
    std::vector<Frame> stack_;
    Node root_;
    std::optional<SyntaxError> error_;
};

bool only_whitespace(std::string_view text) {
    for (char c : text) {
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
    }
    return true;
}

}  // namespace

std::variant<Node, SyntaxError> parse_tree(std::string_view text) {
    // nlohmann skips a byte-order mark; a settings file that starts with one is not JSON text.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") return SyntaxError{"expected value", 0};
    if (only_whitespace(text)) return SyntaxError{"EOF while parsing a value", text.size()};
    // A NUL outside a string would end nlohmann's input early: read up to it, then refuse it.
    if (auto nul = json::nul_outside_string(text)) {
        auto before = parse_tree(text.substr(0, *nul));
        // An error inside the prefix comes before the NUL and wins. A text that merely breaks off
        // there, such as {"a": followed by the NUL, fails at the prefix's end, which equals *nul,
        // so the NUL is reported instead.
        if (auto* error = std::get_if<SyntaxError>(&before); error && error->offset < *nul) return *error;
        return SyntaxError{"unexpected NUL byte", *nul};
    }
    // Starts at the first byte so that `consumed` is 0 before anything is read. Both iterators and
    // the builder share this one variable.
    const char* furthest = text.data();
    TreeBuilder builder(text, furthest);
    json::CountingIterator first{text.data(), &furthest};
    json::CountingIterator last{text.data() + text.size(), &furthest};
    const bool ok = nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json,
                                              /*strict=*/true, /*ignore_comments=*/false);
    // The root is taken only after a parse without errors; the builder's own error, with its
    // offset, has precedence over the general one.
    if (!ok || builder.error()) {
        if (builder.error()) return *builder.error();
        return SyntaxError{"expected value", 0};
    }
    return builder.take_root();
}

}  // namespace tolvarin::settings::text
