// The registry of floating panels by label.

#include "windows/panel.hpp"

namespace tolvarin::windows {

void PanelRegistry::insert(std::shared_ptr<Panel> panel) {
    std::shared_ptr<Panel> replaced;
    {
        std::lock_guard lock(mutex_);
        auto& slot = panels_[panel->label()];
        replaced = std::move(slot);
        slot = std::move(panel);
    }
    // The old panel is released here, outside the lock.
}

std::shared_ptr<Panel> PanelRegistry::get(const std::string& label) const {
    std::lock_guard lock(mutex_);
    auto it = panels_.find(label);
    return it == panels_.end() ? nullptr : it->second;
}

void PanelRegistry::remove(const std::string& label) {
    std::shared_ptr<Panel> removed;
    std::lock_guard lock(mutex_);
    auto it = panels_.find(label);
    if (it == panels_.end()) return;
    removed = std::move(it->second);
    panels_.erase(it);
}

}  // namespace tolvarin::windows
