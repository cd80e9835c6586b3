#pragma once
// A pull reader of JSON that checks the whole text as strictly as a full parser but keeps only
// what its caller asks for, reading a file in small chunks. A native report can be megabytes of
// threads nobody looks at; this reads it on the main thread without building it in memory.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvarin::crash {

class JsonStream {
public:
    explicit JsonStream(std::string_view text);
    // Reads from `fd` (not closed here) in chunks of a fixed size.
    explicit JsonStream(int fd);

    // Moves past the first line break; false when there is none.
    bool skip_line();

    // False after any syntax error or read error; every later call then does nothing.
    bool ok() const { return !failed_; }
    // Whether reading the file failed (as opposed to the text being wrong).
    bool read_failed() const { return read_failed_; }
    // True when the one value read so far is followed by white space only.
    bool at_end();

    // The next value's first byte after white space ('{', '[', '"', '-', a digit, 't', 'f', 'n'),
    // or 0 at the end or after an error.
    char peek();

    // Containers: enter checks the opening byte; next_member / next_element move to the next
    // member's value (after its key) or element, and give false at the closing byte.
    bool enter_object();
    bool enter_array();
    bool next_member(std::string& key);
    bool next_element();

    void skip_value();
    // The value if it is a string, else skipped.
    std::optional<std::string> string_or_skip();
    // The value if it is an integer from 0 up, else skipped (fractions and exponents included).
    std::optional<std::size_t> index_or_skip();

private:
    bool fill();
    bool take(char& c);  // the next byte; a failure at the end
    void fail() { failed_ = true; }
    bool enter(char open);
    bool member(std::string* key);
    bool more_in_container(char close);
    void read_string(std::string* into);
    bool read_escape(std::string* into);
    std::optional<std::uint32_t> read_hex4();
    void read_number(std::optional<std::size_t>* index);
    void read_literal(std::string_view word);

    int fd_ = -1;
    std::vector<char> chunk_;
    const char* at_ = nullptr;
    const char* end_ = nullptr;
    bool failed_ = false;
    bool read_failed_ = false;
    std::string number_;
    // One entry per open container: whether a member or element was read in it yet.
    std::vector<bool> started_;
};

}  // namespace tolvarin::crash
