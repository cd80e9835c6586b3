#pragma once
// The shell library's own commands (`plugin:{plugin}|{command}`): events, the application's
// names, the opener, the calling window, the system's names, the page's log and exit. Every
// window may call only what the permission table grants it (checked by shell::App::dispatch
// before the table is asked); all run on the main thread.

#include "commands/command.hpp"

namespace tolvarin::commands {

Reply plugin_event_emit(Call& call);
Reply plugin_event_emit_to(Call& call);
Reply plugin_event_listen(Call& call);
Reply plugin_event_unlisten(Call& call);

// version and shell_version answer the same.
Reply plugin_app_version(Call& call);
Reply plugin_app_name(Call& call);
Reply plugin_app_identifier(Call& call);
Reply plugin_app_supports_multiple_windows(Call& call);

// Only URLs the opener's scope allows; the item is shown in its folder.
Reply plugin_opener_open_url(Call& call);
Reply plugin_opener_reveal_item_in_dir(Call& call);

// The window named by the "label" argument, else the calling one.
Reply plugin_window_start_dragging(Call& call);
Reply plugin_window_toggle_maximize(Call& call);
Reply plugin_window_show(Call& call);
Reply plugin_window_hide(Call& call);
Reply plugin_window_set_focus(Call& call);
Reply plugin_window_is_visible(Call& call);
Reply plugin_window_title(Call& call);
// inner and outer answer the same: the windows have no frame of their own.
Reply plugin_window_size(Call& call);
Reply plugin_window_position(Call& call);
Reply plugin_window_set_size(Call& call);
Reply plugin_window_set_position(Call& call);

// platform and os_type answer the same.
Reply plugin_os_platform(Call& call);
Reply plugin_os_family(Call& call);
Reply plugin_os_arch(Call& call);
Reply plugin_os_version(Call& call);
Reply plugin_os_exe_extension(Call& call);
Reply plugin_os_locale(Call& call);

Reply plugin_log_log(Call& call);
// Answers, then ends the process with the page's code.
Reply plugin_process_exit(Call& call);

}  // namespace tolvarin::commands
