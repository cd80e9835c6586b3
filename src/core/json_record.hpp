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
// A reader takes the same form over a non-const record (see commands/args.hpp); there a field may
// carry json::defaulted, for a key that may be absent.

#include "core/json.hpp"

#include <optional>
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

}  // namespace tolvarin::json
