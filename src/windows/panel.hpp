#pragma once
// Floating panels: the overlay and the dictation indicator float above other windows, on every
// workspace, and showing them never takes the focus from the application the user works in.
//
// A panel wraps one shell window. The registry keeps each converted window's panel under its
// label; window operations look a panel up and fall back to the plain window when none is there.
// Panel operations run on the main thread only.

#include "core/error.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace tolvarin::windows {

// The two kinds: the overlay may take keyboard focus for its text field, the indicator never.
enum class PanelKind { Overlay, Indicator };

// Levels, style masks and collection bits as the window operations speak of them; each backend
// maps them onto what its desktop offers.
inline constexpr int kLevelNormal = 0;
inline constexpr int kLevelOverlay = 4;
inline constexpr int kLevelIndicator = 1000;
inline constexpr std::uint64_t kStyleBorderless = 0;
inline constexpr std::uint64_t kJoinAllSpaces = 1u << 0;
inline constexpr std::uint64_t kStationary = 1u << 4;
inline constexpr std::uint64_t kFullScreenAuxiliary = 1u << 8;
inline constexpr std::uint64_t kPanelCollection = kJoinAllSpaces | kStationary | kFullScreenAuxiliary;  // 0x111

class Panel {
public:
    virtual ~Panel() = default;
    virtual const std::string& label() const = 0;
    virtual PanelKind kind() const = 0;

    // Brings the panel to the front and shows it without activating the application.
    virtual void show() = 0;
    virtual void hide() = 0;
    virtual bool is_visible() const = 0;
    // Shows the panel and gives it the keyboard (the overlay's text field takes typing).
    virtual void show_and_make_key() = 0;

    virtual void set_level(int level) = 0;
    virtual Status set_style_mask(std::uint64_t mask) = 0;
    virtual void set_collection_behaviour(std::uint64_t bits) = 0;
    virtual void set_hides_on_deactivate(bool hides) = 0;
    virtual void set_has_shadow(bool shadow) = 0;
    virtual void set_movable_by_window_background(bool movable) = 0;
    virtual void set_ignores_mouse_events(bool ignores) = 0;
};

// Label -> panel. The lock is held only to insert, look up or remove.
class PanelRegistry {
public:
    // Inserting under a label that is present replaces (and releases) the old panel.
    void insert(std::shared_ptr<Panel> panel);
    std::shared_ptr<Panel> get(const std::string& label) const;
    void remove(const std::string& label);

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Panel>> panels_;
};

}  // namespace tolvarin::windows
