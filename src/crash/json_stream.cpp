// The pull reader of JSON that checks a whole report strictly while keeping only the fields asked
// for.

#include "crash/json_stream.hpp"

#include "core/json.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <limits>

namespace tolvarin::crash {
namespace {

// Reads JSON by moving one cursor, `at_`, towards `end_` over either the caller's text or a chunk
// that fill() reloads from a descriptor. The caller steers by entering containers, stepping
// through them and reading or skipping each value; the step methods check commas, colons and
// closing bytes. `started_` holds the open containers, and `failed_` stays set after the first
// error, so a caller can run its loops to the end and check ok() once. Each value must be read or
// skipped before the next step.
constexpr std::size_t kChunkSize = 64 * 1024;
// As deep as our other JSON reading goes; a report never comes near it.
constexpr std::size_t kMaxDepth = json::kMaxDepth;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Gives -1 for a byte that is no hex digit, which read_hex4 turns into a failure.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Called from read_escape alone, which has already paired or refused surrogates, so `cp` is a real
// character. U+20AC takes the third branch and gives E2 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace

// Keeps pointers into `text`, so its bytes must outlive the reader. `fd_` stays -1, which makes
// fill() report the end once they are used up.
JsonStream::JsonStream(std::string_view text) : at_(text.data()), end_(text.data() + text.size()) {}

JsonStream::JsonStream(int fd) : fd_(fd), chunk_(kChunkSize) {}

// Overwrites the chunk, so it is called only once the old bytes are used up, and pointers into
// them are void afterwards. A plain end of file gives false without failing, as some callers may
// rightly stop there; a read error also sets both failure flags.
bool JsonStream::fill() {
    if (failed_ || fd_ < 0) return false;
    ssize_t n;
    do {
        n = ::read(fd_, chunk_.data(), chunk_.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        read_failed_ = true;
        fail();
    }
    if (n <= 0) return false;
    at_ = chunk_.data();
    end_ = at_ + n;
    return true;
}

// For places where the text may not end yet: running out of bytes here is an error.
bool JsonStream::take(char& c) {
    if (at_ == end_ && !fill()) {
        fail();
        return false;
    }
    c = *at_++;
    return true;
}

// A report from the native handler has a one-line header object before its body, and this gets
// past such a line without parsing it. Finding no line break is not marked as an error.
bool JsonStream::skip_line() {
    while (!failed_) {
        if (at_ == end_ && !fill()) return false;
        for (; at_ != end_; ++at_) {
            if (*at_ == '\n') {
                ++at_;
                return true;
            }
        }
    }
    return false;
}

char JsonStream::peek() {
    while (!failed_) {
        if (at_ == end_ && !fill()) return 0;
        while (at_ != end_ && is_blank(*at_)) ++at_;
        // White space may run up to the chunk's end, so the loop refills and goes on until a real
        // byte turns up.
        if (at_ != end_) return *at_;
    }
    return 0;
}

bool JsonStream::at_end() {
    if (failed_ || !started_.empty()) return false;
    peek();
    // peek() gives 0 for a NUL byte too, so the cursor is compared rather than the result. The
    // last test catches a read error raised by fill() itself.
    return !failed_ && at_ == end_ && !fill() && !failed_;
}

bool JsonStream::enter(char open) {
    // The depth limit also bounds the recursion in skip_value, so deeply nested input fails here
    // before it can use up the stack.
    if (peek() != open || started_.size() == kMaxDepth) {
        fail();
        return false;
    }
    ++at_;
    started_.push_back(false);
    return true;
}

bool JsonStream::enter_object() { return enter('{'); }
bool JsonStream::enter_array() { return enter('['); }

// Handles the separator before an item, not after it. In `[1,]` the comma is taken and true
// returned, and reading the next value then fails on ']'. A wrong closing byte such as '}' in an
// array fails at the comma check or at the value.
bool JsonStream::more_in_container(char close) {
    if (failed_ || started_.empty()) return false;
    char c = peek();
    if (c == close) {
        ++at_;
        started_.pop_back();
        return false;
    }
    if (started_.back()) {
        if (c != ',') {
            fail();
            return false;
        }
        ++at_;
    } else {
        started_.back() = true;
    }
    return true;
}

bool JsonStream::member(std::string* key) {
    if (!more_in_container('}')) return false;
    if (peek() != '"') {
        fail();
        return false;
    }
    if (key) key->clear();
    // The result needs no check: after a failure peek() gives 0, which is not ':'.
    read_string(key);
    if (peek() != ':') {
        fail();
        return false;
    }
    ++at_;
    return true;
}

bool JsonStream::next_member(std::string& key) { return member(&key); }

bool JsonStream::next_element() { return more_in_container(']'); }

// Checks the value in full while storing nothing, since the null targets only switch off the
// copying. If entering a container fails, its loop ends at once because `failed_` is set.
void JsonStream::skip_value() {
    switch (peek()) {
        case '{':
            enter_object();
            while (member(nullptr)) skip_value();
            break;
        case '[':
            enter_array();
            while (next_element()) skip_value();
            break;
        case '"':
            read_string(nullptr);
            break;
        case 't':
            read_literal("true");
            break;
        case 'f':
            read_literal("false");
            break;
        case 'n':
            read_literal("null");
            break;
        default:
            // Also takes bytes that start no value, and the end of the text; read_number refuses
            // them.
            read_number(nullptr);
            break;
    }
}

std::optional<std::string> JsonStream::string_or_skip() {
    if (peek() != '"') {
        skip_value();
        return std::nullopt;
    }
    std::string text;
    read_string(&text);
    // Drops the part collected before an error, so a cut-off string is never handed out.
    if (failed_) return std::nullopt;
    return text;
}

std::optional<std::size_t> JsonStream::index_or_skip() {
    char c = peek();
    if (c != '-' && !is_digit(c)) {
        skip_value();
        return std::nullopt;
    }
    std::optional<std::size_t> index;
    read_number(&index);
    if (failed_) return std::nullopt;
    return index;
}

// What follows the word is left to the next call: in `[truex]` the array step fails on 'x'.
void JsonStream::read_literal(std::string_view word) {
    for (char expected : word) {
        char c;
        if (!take(c)) return;
        if (c != expected) return fail();
    }
}

// Gathers the digits in `number_` because a number may straddle two chunks, checking the grammar
// on the way. `index` is set only for a whole number that fits; a valid number of another kind
// leaves it empty without an error.
void JsonStream::read_number(std::optional<std::size_t>* index) {
    number_.clear();
    char c;
    if (!take(c)) return;
    if (c == '-') {
        number_ += c;
        if (!take(c)) return;
    }
    if (!is_digit(c)) return fail();
    number_ += c;
    auto digits = [&] {
        std::size_t count = 0;
        // Uses fill() rather than take(), as the end of the text is a proper end for a number.
        while ((at_ != end_ || fill()) && is_digit(*at_)) {
            number_ += *at_++;
            ++count;
        }
        return count;
    };
    auto next_is = [&](char a, char b) { return (at_ != end_ || fill()) && (*at_ == a || *at_ == b); };
    std::size_t int_digits = 1 + digits();
    if (c == '0' && int_digits > 1) return fail();  // no leading zeros
    // Where the first significant digit stands, as a power of ten, to tell overflow from underflow.
    long magnitude = c == '0' ? 0 : static_cast<long>(int_digits);
    bool whole = true;
    if (next_is('.', '.')) {
        whole = false;
        number_ += *at_++;
        std::size_t start = number_.size();
        if (digits() == 0) return fail();
        if (c == '0') {
            std::size_t zeros = number_.find_first_not_of('0', start);
            // In "0.05" one zero follows the point, so the magnitude is -1.
            magnitude = zeros == std::string::npos ? 0 : -static_cast<long>(zeros - start);
        }
    }
    if (next_is('e', 'E')) {
        whole = false;
        number_ += *at_++;
        if (next_is('+', '-')) number_ += *at_++;
        std::size_t start = number_.size();
        if (digits() == 0) return fail();
        long exponent = 0;
        // Stopping at 100,000 keeps a very long exponent from overflowing `long`; the value is far
        // outside a double's range by then.
        for (std::size_t i = start; i < number_.size() && exponent < 100'000; ++i) exponent = exponent * 10 + (number_[i] - '0');
        // The byte before the exponent's digits is its sign or the 'e'. "0.001e400" gives -2 + 400
        // = 398, an overflow; "1e-400" gives 1 - 400 = -399, an underflow.
        magnitude += number_[start - 1] == '-' ? -exponent : exponent;
    }
    // A read error in fill() looks like the end of the digits, so it is caught here before a
    // shortened number is used.
    if (failed_) return;
    std::uint64_t value = 0;
    auto [_, integer] = std::from_chars(number_.data(), number_.data() + number_.size(), value);
    bool fits = whole && integer == std::errc();
    if (!fits) {
        // Out of a double's range upwards is no number a full parser takes; tiny ones read as zero.
        double ignored;
        auto [__, real] = std::from_chars(number_.data(), number_.data() + number_.size(), ignored);
        if (real == std::errc::result_out_of_range && magnitude > 0) return fail();
    }
    if (index && fits && (number_[0] != '-' || value == 0) && value <= std::numeric_limits<std::size_t>::max())
        *index = static_cast<std::size_t>(value);
}

// Needs the cursor on a buffered opening quote, so callers peek first. Plain ASCII is copied in
// runs; a run that reaches the chunk's end is appended before the refill overwrites it.
void JsonStream::read_string(std::string* into) {
    ++at_;  // the opening quote, already looked at
    for (;;) {
        if (at_ == end_ && !fill()) return fail();
        const char* run = at_;
        while (run != end_) {
            auto byte = static_cast<unsigned char>(*run);
            if (byte < 0x20 || byte >= 0x80 || byte == '"' || byte == '\\') break;
            ++run;
        }
        if (into) into->append(at_, run);
        at_ = run;
        if (at_ == end_) continue;
        auto byte = static_cast<unsigned char>(*at_++);
        if (byte == '"') return;
        if (byte < 0x20) return fail();
        if (byte == '\\') {
            if (!read_escape(into)) return;
            continue;
        }
        // A multi-byte character: checked as UTF-8 (no overlong forms, no surrogates, up to U+10FFFF).
        int continuation;
        unsigned char low = 0x80, high = 0xBF;
        if (byte >= 0xC2 && byte <= 0xDF) {
            continuation = 1;
        } else if (byte >= 0xE0 && byte <= 0xEF) {
            continuation = 2;
            if (byte == 0xE0) low = 0xA0;
            if (byte == 0xED) high = 0x9F;
        } else if (byte >= 0xF0 && byte <= 0xF4) {
            continuation = 3;
            if (byte == 0xF0) low = 0x90;
            if (byte == 0xF4) high = 0x8F;
        } else {
            return fail();
        }
        if (into) *into += static_cast<char>(byte);
        // `low` and `high` are narrowed for the first continuation byte only, then go back to
        // 80..BF. E0 80 80 fails at its second byte, being an overlong form.
        for (int i = 0; i < continuation; ++i) {
            char c;
            if (!take(c)) return;
            auto next = static_cast<unsigned char>(c);
            if (next < low || next > high) return fail();
            low = 0x80;
            high = 0xBF;
            if (into) *into += c;
        }
    }
}

bool JsonStream::read_escape(std::string* into) {
    char c;
    if (!take(c)) return false;
    char plain;
    switch (c) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': {
            auto unit = read_hex4();
            if (!unit) return false;
            std::uint32_t cp = *unit;
            // A low surrogate is valid only as the second half of a pair.
            if (cp >= 0xDC00 && cp <= 0xDFFF) {
                fail();
                return false;
            }
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                char slash, u;
                if (!take(slash) || !take(u)) return false;
                auto low = slash == '\\' && u == 'u' ? read_hex4() : std::nullopt;
                if (!low || *low < 0xDC00 || *low > 0xDFFF) {
                    fail();
                    return false;
                }
                cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
            }
            if (into) append_utf8(*into, cp);
            return true;
        }
        default:
            fail();
            return false;
    }
    if (into) *into += plain;
    return true;
}

std::optional<std::uint32_t> JsonStream::read_hex4() {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        char c;
        if (!take(c)) return std::nullopt;
        int digit = hex_value(c);
        if (digit < 0) {
            fail();
            return std::nullopt;
        }
        value = value * 16 + static_cast<std::uint32_t>(digit);
    }
    return value;
}

}  // namespace tolvarin::crash
