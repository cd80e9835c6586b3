#pragma once
// Reading a few known fields of a peer's JSON without building an nlohmann tree: the many small
// chunks of a streamed answer need three or four values each. simdjson reads the texts it accepts;
// the rest are decided by nlohmann's reader, so what is accepted and read is what a parsed tree
// (parse_lenient) holds, with the last of repeated keys.
//
//   static constexpr json::FieldPath kPaths[] = {{"model"}, {"choices", json::kFirst, "delta", "content"}};
//   json::FieldReader fields(kPaths);
//   if (fields.read(data) && fields[1].is_string()) use(fields[1].text);

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tolvarin::json {

// A path step that stands for the first element of an array rather than an object key.
struct FirstElement {};
inline constexpr FirstElement kFirst{};

struct FieldStep {
    constexpr FieldStep(const char* key) : key(key) {}
    constexpr FieldStep(std::string_view key) : key(key) {}
    constexpr FieldStep(FirstElement) : first(true) {}
    std::string_view key;
    bool first = false;
};

struct FieldPath {
    static constexpr std::size_t kMaxSteps = 4;
    constexpr FieldPath(std::initializer_list<FieldStep> list) {
        for (const FieldStep& step : list)
            if (size < kMaxSteps) steps[size++] = step;
    }
    std::array<FieldStep, kMaxSteps> steps{FieldStep(""), FieldStep(""), FieldStep(""), FieldStep("")};
    std::size_t size = 0;
};

// The value at one path: absent when the path is not in the document (or a repeated key's last
// value moved it away), else its kind and, for scalars, its value.
struct Field {
    enum class Kind : std::uint8_t { Absent, Null, Bool, Integer, Unsigned, Float, String, Object, Array };
    Kind kind = Kind::Absent;
    bool boolean = false;
    std::int64_t integer = 0;
    std::uint64_t unsigned_integer = 0;
    double floating = 0;
    std::string text;

    bool present() const { return kind != Kind::Absent; }
    bool is_string() const { return kind == Kind::String; }
    bool is_object() const { return kind == Kind::Object; }
    bool is_array() const { return kind == Kind::Array; }
    // A non-negative integer.
    std::optional<std::uint64_t> count() const;
    // Any JSON number as a 64-bit float.
    std::optional<double> number() const;
};

class FieldReader {
public:
    static constexpr std::size_t kMaxPaths = 12;

    // The paths must outlive the reader; at most kMaxPaths of them.
    explicit FieldReader(std::span<const FieldPath> paths);

    // Reads one JSON text within the limits of parse_lenient (nesting depth, a NUL byte); false,
    // and every field absent, when the text is not exactly one JSON value.
    bool read(std::string_view text);

    const Field& operator[](std::size_t index) const { return fields_[index]; }

private:
    friend class FieldSax;
    std::span<const FieldPath> paths_;
    std::array<Field, kMaxPaths> fields_;
};

}  // namespace tolvarin::json
