#pragma once
// A record's JSON form from one list of its fields.
//
// A record lists its fields once, in the order of their keys, as an overload of `fields` in the
// record's own namespace (where lookup finds it from here), as settings/document.cpp does:
//
//   template <class F>
//   void fields(const Conversation& r, F&& f) {
//       f("id", r.id);
//       f("kind", r.kind);            // an enumeration: written as to_text(kind)
//       f("providerId", r.provider_id);  // an empty optional: null
//   }
//   json::Value Conversation::to_json() const { return json::record_object(*this); }
//
// A reader takes the same form over a non-const record (read_stored below, commands/args.hpp);
// there a field may carry json::defaulted, for a key that may be absent. One list serves both when
// it is written for either constness:
//
//   template <json::RecordOf<Fix> Self, class F>
//   void fields(Self& r, F&& f) { f("from", r.from); f("to", r.to); }

#include "core/json.hpp"

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace tolvarin::json {

// A field a reader may find absent: the member keeps its default. Writers ignore the mark.
struct Defaulted {};
inline constexpr Defaulted defaulted{};

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

struct AnyField {
    template <class... Rest>
    void operator()(const char*, Rest&&...) const {}
};

}  // namespace detail

template <class T>
inline constexpr bool is_optional_v = detail::IsOptional<std::remove_cvref_t<T>>::value;

// `Self` is R, const or not.
template <class Self, class R>
concept RecordOf = std::same_as<std::remove_const_t<Self>, R>;

// A type with a field list.
template <class T>
concept FieldRecord = requires(const T& record) { fields(record, detail::AnyField{}); };

template <class R>
void append_record(Value& out, const R& record);

// One field's value: strings, numbers and booleans as they are, an empty optional as null, a
// vector as an array, an enumeration as its to_text, a record as its own object (by its field
// list where it is seen, else by its to_json).
template <class T>
Value field_value(const T& value) {
    if constexpr (detail::IsOptional<T>::value) {
        return value ? field_value(*value) : Value(nullptr);
    } else if constexpr (detail::IsVector<T>::value) {
        Value out = Value::array();
        for (const auto& element : value) out.push_back(field_value(element));
        return out;
    } else if constexpr (std::is_enum_v<T>) {
        return Value(to_text(value));
    } else if constexpr (FieldRecord<T>) {
        Value out = Value::object();
        append_record(out, value);
        return out;
    } else if constexpr (requires { value.to_json(); }) {
        return value.to_json();
    } else {
        return Value(value);
    }
}

// The record's fields added to `out`, an object, in their order.
template <class R>
void append_record(Value& out, const R& record) {
    fields(record, [&out](const char* key, const auto& value, auto&&...) { out[key] = field_value(value); });
}

// The record as an object.
template <class R>
Value record_object(const R& record) {
    Value out = Value::object();
    append_record(out, record);
    return out;
}

// The record as an array of its values, in field order.
template <class R>
Value record_array(const R& record) {
    Value out = Value::array();
    fields(record, [&out](const char*, const auto& value, auto&&...) { out.push_back(field_value(value)); });
    return out;
}

// ---- reading a stored record back ----

// How a stored record may be written, for the texts of AppError::json.
struct StoredForm {
    const char* expected;         // anything else: "invalid type, expected {expected}"
    const char* entry = nullptr;  // set: also an array of all its values in field order; a fault
                                  // in one is "invalid type in {entry}"
};

namespace detail {

template <class T>
const char* stored_kind() {
    if constexpr (IsOptional<T>::value) return stored_kind<typename T::value_type>();
    else if constexpr (std::is_same_v<T, std::int64_t>) return "an integer";
    else return "a string";
}

// Strings and 64-bit integers, and their optionals (null: none).
template <class T>
bool stored_value(const Value& v, T& out) {
    if constexpr (IsOptional<T>::value) {
        if (v.is_null()) {
            out.reset();
            return true;
        }
        typename T::value_type value{};
        if (!stored_value(v, value)) return false;
        out = std::move(value);
        return true;
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        if (!v.is_number_integer()) return false;
        out = v.get<std::int64_t>();
        return true;
    } else {
        static_assert(std::is_same_v<T, std::string>, "a stored record holds strings and integers");
        if (!v.is_string()) return false;
        out = v.get<std::string>();
        return true;
    }
}

}  // namespace detail

// A record as to_json wrote it: an object of its fields (an optional one may be absent or null;
// "missing field `k`", "invalid type for `k`, expected a string"), or, where the form has an
// entry name, an array of exactly its values ("invalid length, expected N elements").
template <class R>
Result<R> read_stored(const Value& value, const StoredForm& form) {
    R record{};
    std::optional<std::string> fault;
    if (value.is_object()) {
        fields(record, [&](const char* key, auto& member, auto&&...) {
            using T = std::remove_cvref_t<decltype(member)>;
            if (fault) return;
            auto it = value.find(key);
            if (it == value.end()) {
                if (!detail::IsOptional<T>::value) fault = "missing field `" + std::string(key) + "`";
            } else if (!detail::stored_value(*it, member)) {
                fault = "invalid type for `" + std::string(key) + "`, expected " + detail::stored_kind<T>();
            }
        });
    } else if (value.is_array() && form.entry) {
        std::size_t count = 0;
        fields(record, [&count](const char*, auto&, auto&&...) { ++count; });
        if (value.size() != count) return AppError::json("invalid length, expected " + std::to_string(count) + " elements");
        std::size_t index = 0;
        bool fits = true;
        fields(record, [&](const char*, auto& member, auto&&...) { fits = detail::stored_value(value[index++], member) && fits; });
        if (!fits) fault = "invalid type in " + std::string(form.entry);
    } else {
        fault = "invalid type, expected " + std::string(form.expected);
    }
    if (fault) return AppError::json(*fault);
    return record;
}

}  // namespace tolvarin::json
