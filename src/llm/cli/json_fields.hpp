#pragma once
// Lenient reads of the JSON lines the tools write: a missing member or one of another type is absent.

#include "core/json.hpp"

#include <optional>
#include <string>

namespace tolvarin::llm::cli {

inline const json::Value* member(const json::Value& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

inline std::optional<std::string> string_member(const json::Value& object, const char* key) {
    const json::Value* value = member(object, key);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

}  // namespace tolvarin::llm::cli
