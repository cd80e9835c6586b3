// merge_json: a settings patch merged into a document, objects key by key.

#include "settings/settings.hpp"

namespace tolvarin::settings {

void merge_json(json::Value& target, json::Value patch) {
    if (!target.is_object() || !patch.is_object()) {
        target = std::move(patch);
        return;
    }
    for (auto it = patch.begin(); it != patch.end(); ++it) {
        auto existing = target.find(it.key());
        if (existing != target.end() && existing->is_object() && it.value().is_object()) {
            merge_json(*existing, std::move(it.value()));
        } else {
            target[it.key()] = std::move(it.value());
        }
    }
}

}  // namespace tolvarin::settings
