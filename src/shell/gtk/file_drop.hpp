#pragma once
// Files dragged from the desktop over a webview become events of that page instead of a
// navigation to the file: "drag:enter" and "drag:over" ({x, y}), "drag:leave" (null) and
// "drag:drop" ({paths, x, y}, the absolute paths of the drop's local files).

#include "core/json.hpp"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

typedef struct _WebKitWebView WebKitWebView;

namespace tolvarin::shell::gtk {

inline constexpr const char* kDragEnterEvent = "drag:enter";
inline constexpr const char* kDragOverEvent = "drag:over";
inline constexpr const char* kDragLeaveEvent = "drag:leave";
inline constexpr const char* kDragDropEvent = "drag:drop";

// The local paths of a text/uri-list, in order: file: URIs percent-decoded; comment lines, other
// schemes and files on other hosts ignored.
std::vector<std::string> paths_from_uri_list(std::string_view uri_list);

using EmitToPage = std::function<void(const char* event, json::Value payload)>;
// Takes over file drags on the view (other drags stay WebKit's). Lives as long as the view.
void install_file_drop(WebKitWebView* view, EmitToPage emit);

}  // namespace tolvarin::shell::gtk
