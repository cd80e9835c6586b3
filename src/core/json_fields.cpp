// Reading a few known fields of a peer's JSON text without building a tree.

#include "core/json_fields.hpp"

#include "core/json.hpp"
#include "core/json_scan.hpp"

#include <nlohmann/json.hpp>

// The library is built with it; the target's definition is not used so that the precompiled header
// shared by every module stays the same.
#ifndef SIMDJSON_THREADS_ENABLED
#define SIMDJSON_THREADS_ENABLED 1
#endif
#include <simdjson.h>

#include <algorithm>
#include <memory>

namespace tolvarin::json {

std::optional<std::uint64_t> Field::count() const {
    if (kind == Kind::Unsigned) return unsigned_integer;
    if (kind == Kind::Integer && integer >= 0) return static_cast<std::uint64_t>(integer);
    return std::nullopt;
}

std::optional<double> Field::number() const {
    switch (kind) {
        case Kind::Unsigned: return static_cast<double>(unsigned_integer);
        case Kind::Integer: return static_cast<double>(integer);
        case Kind::Float: return floating;
        default: return std::nullopt;
    }
}

// The SAX side of FieldReader. Each open container keeps the set (a bit mask) of paths that lead
// through it; a key or the first element narrows the set for the value that follows, and a
// repeated key clears what the earlier value left, so the last value wins as in a parsed tree.
class FieldSax : public SaxTypes {
public:
    explicit FieldSax(FieldReader& reader) : reader_(reader) {
        for (std::size_t i = 0; i < reader.paths_.size(); ++i) all_ |= 1u << i;
    }

    bool null() { return scalar(Field::Kind::Null); }
    bool boolean(bool b) {
        if (Field* f = scalar_field()) {
            f->kind = Field::Kind::Bool;
            f->boolean = b;
        }
        return true;
    }
    bool number_integer(number_integer_t i) {
        if (Field* f = scalar_field()) {
            f->kind = Field::Kind::Integer;
            f->integer = i;
        }
        return true;
    }
    bool number_unsigned(number_unsigned_t u) {
        if (Field* f = scalar_field()) {
            f->kind = Field::Kind::Unsigned;
            f->unsigned_integer = u;
        }
        return true;
    }
    bool number_float(number_float_t d, const string_t&) {
        if (Field* f = scalar_field()) {
            f->kind = Field::Kind::Float;
            f->floating = d;
        }
        return true;
    }
    bool string(string_t& s) {
        if (Field* f = scalar_field()) {
            f->kind = Field::Kind::String;
            // The lexer clears its buffer before the next token.
            f->text = std::move(s);
        }
        return true;
    }
    bool binary(binary_t&) { return scalar(Field::Kind::Null); }

    bool start_object(std::size_t) { return open(false); }
    bool start_array(std::size_t) { return open(true); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(string_t& k) {
        pending_ = 0;
        if (depth_ >= kTracked) return true;
        const std::uint32_t through = mask_[depth_];
        if (!through) return true;
        for (std::size_t i = 0; i < reader_.paths_.size(); ++i) {
            if (!(through & (1u << i))) continue;
            const FieldStep& step = reader_.paths_[i].steps[depth_ - 1];
            if (!step.first && step.key == k) {
                pending_ |= 1u << i;
                reader_.fields_[i] = Field{};
            }
        }
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    static constexpr std::size_t kTracked = 8;

    // The paths the value now starting is assigned to.
    std::uint32_t value_paths() {
        if (depth_ == 0) return all_;
        if (depth_ >= kTracked) return 0;
        if (!is_array_[depth_]) return pending_;
        if (index_[depth_]++ != 0) return 0;
        std::uint32_t out = 0;
        for (std::size_t i = 0; i < reader_.paths_.size(); ++i)
            if ((mask_[depth_] & (1u << i)) && reader_.paths_[i].steps[depth_ - 1].first) out |= 1u << i;
        return out;
    }

    // The field of the path that ends at the scalar now read, if any.
    Field* scalar_field() {
        const std::uint32_t paths = value_paths();
        if (!paths) return nullptr;
        for (std::size_t i = 0; i < reader_.paths_.size(); ++i)
            if ((paths & (1u << i)) && reader_.paths_[i].size == depth_) return &reader_.fields_[i];
        return nullptr;
    }

    bool scalar(Field::Kind kind) {
        if (Field* f = scalar_field()) f->kind = kind;
        return true;
    }

    bool open(bool array) {
        const std::uint32_t paths = value_paths();
        if (++depth_ > kMaxDepth) return false;
        if (depth_ >= kTracked) return true;
        std::uint32_t deeper = 0;
        for (std::size_t i = 0; i < reader_.paths_.size(); ++i) {
            if (!(paths & (1u << i))) continue;
            if (reader_.paths_[i].size == depth_ - 1) {
                reader_.fields_[i].kind = array ? Field::Kind::Array : Field::Kind::Object;
            } else {
                deeper |= 1u << i;
            }
        }
        mask_[depth_] = deeper;
        is_array_[depth_] = array;
        index_[depth_] = 0;
        pending_ = 0;
        return true;
    }

    bool close() {
        --depth_;
        pending_ = 0;
        return true;
    }

    FieldReader& reader_;
    std::uint32_t all_ = 0;
    std::uint32_t pending_ = 0;
    std::size_t depth_ = 0;
    std::array<std::uint32_t, kTracked> mask_{};
    std::array<bool, kTracked> is_array_{};
    std::array<std::size_t, kTracked> index_{};
};

namespace {

namespace dom = simdjson::dom;

// Texts up to this size are read by one parser kept per thread; a larger one gets a parser of its
// own, so a rare big event does not leave its buffers behind for the thread's lifetime.
constexpr std::size_t kKeptParserBytes = 64 * 1024;

// The number of open containers simdjson allows, as a parsed tree does.
constexpr std::size_t kSimdDepth = kMaxDepth;

// A parser for texts up to max_bytes; nullptr when its buffers cannot be had.
std::unique_ptr<dom::parser> make_parser(std::size_t max_bytes, std::size_t initial_bytes) {
    auto parser = std::make_unique<dom::parser>(max_bytes);
    if (parser->allocate(initial_bytes, kSimdDepth) != simdjson::SUCCESS) return nullptr;
    return parser;
}

dom::parser* kept_parser() {
    thread_local std::unique_ptr<dom::parser> parser = make_parser(kKeptParserBytes, 4096);
    return parser.get();
}

// The element at a path, with the last of repeated keys as in a parsed tree; false when absent.
bool element_at(dom::element at, const FieldPath& path, dom::element& out) {
    for (std::size_t i = 0; i < path.size; ++i) {
        const FieldStep& step = path.steps[i];
        if (step.first) {
            dom::array array;
            if (at.get_array().get(array) != simdjson::SUCCESS) return false;
            auto it = array.begin();
            if (it == array.end()) return false;
            at = *it;
            continue;
        }
        dom::object object;
        if (at.get_object().get(object) != simdjson::SUCCESS) return false;
        bool found = false;
        for (dom::key_value_pair member : object) {
            if (member.key == step.key) {
                at = member.value;
                found = true;
            }
        }
        if (!found) return false;
    }
    out = at;
    return true;
}

void store(dom::element value, Field& field) {
    switch (value.type()) {
        case dom::element_type::ARRAY: field.kind = Field::Kind::Array; break;
        case dom::element_type::OBJECT: field.kind = Field::Kind::Object; break;
        case dom::element_type::INT64: {
            const std::int64_t i = value.get_int64().value_unsafe();
            // A parsed tree keeps every non-negative integer as unsigned.
            if (i >= 0) {
                field.kind = Field::Kind::Unsigned;
                field.unsigned_integer = static_cast<std::uint64_t>(i);
            } else {
                field.kind = Field::Kind::Integer;
                field.integer = i;
            }
            break;
        }
        case dom::element_type::UINT64:
            field.kind = Field::Kind::Unsigned;
            field.unsigned_integer = value.get_uint64().value_unsafe();
            break;
        case dom::element_type::DOUBLE:
            field.kind = Field::Kind::Float;
            field.floating = value.get_double().value_unsafe();
            break;
        case dom::element_type::STRING:
            field.kind = Field::Kind::String;
            field.text.assign(value.get_string().value_unsafe());
            break;
        case dom::element_type::BOOL:
            field.kind = Field::Kind::Bool;
            field.boolean = value.get_bool().value_unsafe();
            break;
        case dom::element_type::NULL_VALUE: field.kind = Field::Kind::Null; break;
    }
}

}  // namespace

FieldReader::FieldReader(std::span<const FieldPath> paths) : paths_(paths.first(std::min(paths.size(), kMaxPaths))) {}

bool FieldReader::read(std::string_view text) {
    for (Field& f : fields_) f = Field{};

    // simdjson reads what it accepts several times faster. What it refuses (a broken text, or a
    // form it does not take, such as an integer beyond 64 bits) is decided by nlohmann's reader,
    // so the texts accepted and the values read are those of a parsed tree.
    {
        std::unique_ptr<dom::parser> own;
        dom::parser* parser = kept_parser();
        if (text.size() > kKeptParserBytes) {
            own = make_parser(text.size(), text.size());
            parser = own.get();
        }
        dom::element root;
        if (parser && parser->parse(text.data(), text.size()).get(root) == simdjson::SUCCESS) {
            for (std::size_t i = 0; i < paths_.size(); ++i) {
                dom::element value;
                if (element_at(root, paths_[i], value)) store(value, fields_[i]);
            }
            return true;
        }
    }

    bool ok = false;
    if (!nul_outside_string(text)) {
        FieldSax sax(*this);
        try {
            ok = nlohmann::json::sax_parse(text.data(), text.data() + text.size(), &sax,
                                           nlohmann::json::input_format_t::json, /*strict=*/true,
                                           /*ignore_comments=*/false);
        } catch (const std::exception&) {
            ok = false;
        }
    }
    if (!ok)
        for (Field& f : fields_) f = Field{};
    return ok;
}

}  // namespace tolvarin::json
