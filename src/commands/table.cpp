// The command table: every IPC command the pages may call, with its mode and body.
// A new command is one line here plus its body in the file of its group. A command whose body
// touches the database is never Sync: it runs on the heavy lane, in the order the pages sent it.

#include "commands/account_commands.hpp"
#include "commands/app_commands.hpp"
#include "commands/audio_commands.hpp"
#include "commands/chat_commands.hpp"
#include "commands/cli_commands.hpp"
#include "commands/conversation_commands.hpp"
#include "commands/crash_commands.hpp"
#include "commands/deletion_commands.hpp"
#include "commands/dispatch.hpp"
#include "commands/integration_commands.hpp"
#include "commands/meeting_commands.hpp"
#include "commands/kb_commands.hpp"
#include "commands/listen_commands.hpp"
#include "commands/dictation_commands.hpp"
#include "commands/permission_commands.hpp"
#include "commands/plugin_commands.hpp"
#include "commands/prompt_commands.hpp"
#include "commands/recording_commands.hpp"
#include "commands/screen_commands.hpp"
#include "commands/secret_commands.hpp"
#include "commands/settings_commands.hpp"
#include "commands/share_commands.hpp"
#include "commands/shortcut_commands.hpp"
#include "commands/stt_commands.hpp"
#include "commands/update_commands.hpp"
#include "commands/usage_commands.hpp"
#include "cloud/cloud.hpp"
#include "settings/settings_store.hpp"

namespace tolvarin::commands {
namespace {

constexpr Mode Sync = Mode::Sync;
constexpr Mode Task = Mode::Task;
constexpr Mode SerialBlocking = Mode::SerialBlocking;
constexpr Mode SerialHeavy = Mode::SerialHeavy;

// The account's cloud state for the dashboard; the settings are copied before any request.
Reply cloud_status(Call& call) {
    auto store = TRY(call.settings());
    auto keys = TRY(call.keychain());
    return call.answer_from_pool(
        [keys, settings = store->get()]() -> Reply { return to_reply(cloud::status(keys, settings)); });
}

const Command kCommands[] = {
    // settings, secrets, application and windows
    {"settings_get", Sync, settings_get},
    {"settings_patch", Sync, settings_patch},
    {"settings_defaults", Sync, settings_defaults},
    {"secret_set", SerialBlocking, secret_set},
    {"secret_exists", SerialBlocking, secret_exists},
    {"secret_delete", SerialBlocking, secret_delete},
    {"app_quit", Sync, app_quit},
    {"database_state", Sync, database_state},
    {"database_retry", Sync, database_retry},
    {"database_drawn", Sync, database_drawn},
    {"dashboard_open", Sync, dashboard_open},
    {"dashboard_close", Sync, dashboard_close},
    {"dashboard_toggle", Sync, dashboard_toggle},
    {"window_state", Sync, window_state},
    {"overlay_hide", Sync, overlay_hide},
    {"overlay_show", Sync, overlay_show},
    {"overlay_resize", Sync, overlay_resize},
    {"overlay_position_saved", Sync, overlay_position_saved},
    // global shortcuts
    {"shortcuts_apply", Sync, shortcuts_apply},
    {"shortcut_validate", Sync, shortcut_validate},
    // prompts
    {"prompts_list", SerialHeavy, prompts_list},
    {"prompt_create", SerialHeavy, prompt_create},
    {"prompt_update", SerialHeavy, prompt_update},
    {"prompt_delete", SerialHeavy, prompt_delete},
    // document library
    {"kb_add", Task, kb_add},
    {"kb_add_paths", Task, kb_add_paths},
    {"kb_list", SerialHeavy, kb_list},
    {"kb_delete", SerialHeavy, kb_delete},
    {"kb_chunks", SerialHeavy, kb_chunks},
    {"kb_search", SerialHeavy, kb_search},
    {"prompt_documents_get", SerialHeavy, prompt_documents_get},
    {"prompt_documents_set", SerialHeavy, prompt_documents_set},
    // conversations
    {"conversations_list", SerialHeavy, conversations_list},
    {"conversation_get", SerialHeavy, conversation_get},
    {"conversation_messages", SerialHeavy, conversation_messages},
    {"conversation_rename", SerialHeavy, conversation_rename},
    {"conversation_delete", Task, conversation_delete},
    {"conversations_delete_all", Task, conversations_delete_all},
    {"history_limit_count", SerialHeavy, history_limit_count},
    // usage
    {"usage_summary", SerialHeavy, usage_summary},
    // chat
    {"chat_send", Task, chat_send},
    {"chat_cancel", Sync, chat_cancel},
    {"chat_keep_draft", SerialHeavy, chat_keep_draft},
    // command-line AI tools
    // The first search starts a login shell for the user's PATH: never on the main thread.
    {"cli_detect", SerialHeavy, cli_detect},
    {"cli_codex_models", Task, cli_codex_models},
    {"llm_prewarm", Task, llm_prewarm},
    // cloud and the Tolvarin account
    {"cloud_status", Task, cloud_status},
    {"account_status", Task, account_status},
    {"account_request_link", Task, account_request_link},
    {"account_google_url", Task, account_google_url},
    {"account_sign_out", Task, account_sign_out},
    // desktop permissions (they wait on the sound server and the X server: off the main thread)
    {"permissions_status", SerialBlocking, permissions_status},
    {"permission_request", SerialBlocking, permission_request},
    {"permission_open_settings", SerialBlocking, permission_open_settings},
    // audio devices
    {"audio_input_devices", SerialHeavy, audio_input_devices},
    // listening and transcripts
    {"listen_start", Task, listen_start},
    {"listen_pause", Sync, listen_pause},
    {"listen_resume", Sync, listen_resume},
    {"listen_stop", Task, listen_stop},
    {"listen_status", Sync, listen_status},
    {"listen_decide_short", Task, listen_decide_short},
    {"transcript_lines", SerialHeavy, transcript_lines},
    {"transcript_text", SerialHeavy, transcript_text},
    // dictation and dashboard printing
    {"dashboard_print", Sync, dashboard_print},
    {"dictation_history", SerialHeavy, dictation_history},
    {"dictation_delete", SerialHeavy, dictation_delete},
    {"dictation_clear", SerialHeavy, dictation_clear},
    {"dictation_status", Sync, dictation_status},
    {"dictation_setup", Sync, dictation_setup},
    {"dictation_open_privacy", Sync, dictation_open_privacy},
    // speech service
    {"stt_check_key", Task, stt_check_key},
    // meeting notes and export (generate and clean start their work and answer at once)
    {"meeting_page_versions", SerialHeavy, meeting_page_versions},
    {"meeting_page_generate", Sync, meeting_page_generate},
    {"meeting_export", SerialHeavy, meeting_export},
    {"meeting_markdown", SerialHeavy, meeting_markdown},
    {"meeting_transcript_clean", Sync, meeting_transcript_clean},
    // Notion and webhooks (the keyring may block or prompt: serial lane, like the secrets)
    {"integration_send", Task, integration_send},
    {"notion_connect", Task, notion_connect},
    {"notion_disconnect", SerialBlocking, notion_disconnect},
    {"webhook_test", Task, webhook_test},
    {"webhook_set_secret", SerialBlocking, webhook_set_secret},
    // the meeting's notes and its copy on the server (transfers run as tasks)
    {"meeting_page_get", SerialHeavy, meeting_page_get},
    {"meeting_page_save", SerialHeavy, meeting_page_save},
    // A small read, but it waits for the database while a save's uploads hold it.
    {"share_get", SerialHeavy, share_get},
    {"sync_status", SerialHeavy, sync_status},
    {"sync_log", SerialHeavy, sync_log},
    {"share_publish", Task, share_publish},
    {"share_revoke", Task, share_revoke},
    {"share_refresh", Task, share_refresh},
    {"share_pull", Task, share_pull},
    {"set_keep_local", Task, set_keep_local},
    {"account_upload_all", Task, account_upload_all},
    {"account_remote_meetings", Task, account_remote_meetings},
    {"account_import_meeting", Task, account_import_meeting},
    // meeting recordings
    {"recording_get", SerialHeavy, recording_get},
    {"recording_audio", Sync, recording_audio},
    // The file manager is asked over D-Bus (up to 5 s): off the main thread.
    {"recording_reveal", SerialBlocking, recording_reveal},
    {"recording_delete", Task, recording_delete},
    // updates
    {"update_check", Task, update_check},
    {"update_install", Task, update_install},
    // crash reports
    // The two read and delete files: on the lane, in the order the page sends them.
    {"crash_pending", SerialHeavy, crash_pending},
    {"crash_send", Task, crash_send},
    {"crash_dismiss", SerialHeavy, crash_dismiss},
    // screenshots
    {"screenshot_capture", Task, screenshot_capture},
    {"screenshot_region", Task, screenshot_region},
    // The shell library's own commands: each window calls only what the permission table grants it.
    {"plugin:event|emit", Sync, plugin_event_emit},
    {"plugin:event|emit_to", Sync, plugin_event_emit_to},
    {"plugin:event|listen", Sync, plugin_event_listen},
    {"plugin:event|unlisten", Sync, plugin_event_unlisten},
    {"plugin:app|version", Sync, plugin_app_version},
    {"plugin:app|shell_version", Sync, plugin_app_version},
    {"plugin:app|name", Sync, plugin_app_name},
    {"plugin:app|identifier", Sync, plugin_app_identifier},
    {"plugin:app|supports_multiple_windows", Sync, plugin_app_supports_multiple_windows},
    {"plugin:opener|open_url", Sync, plugin_opener_open_url},
    {"plugin:opener|reveal_item_in_dir", SerialBlocking, plugin_opener_reveal_item_in_dir},  // D-Bus, up to 5 s
    {"plugin:window|start_dragging", Sync, plugin_window_start_dragging},
    {"plugin:window|internal_toggle_maximize", Sync, plugin_window_toggle_maximize},
    {"plugin:window|show", Sync, plugin_window_show},
    {"plugin:window|hide", Sync, plugin_window_hide},
    {"plugin:window|set_focus", Sync, plugin_window_set_focus},
    {"plugin:window|is_visible", Sync, plugin_window_is_visible},
    {"plugin:window|title", Sync, plugin_window_title},
    {"plugin:window|inner_size", Sync, plugin_window_size},
    {"plugin:window|outer_size", Sync, plugin_window_size},
    {"plugin:window|inner_position", Sync, plugin_window_position},
    {"plugin:window|outer_position", Sync, plugin_window_position},
    {"plugin:window|set_size", Sync, plugin_window_set_size},
    {"plugin:window|set_position", Sync, plugin_window_set_position},
    {"plugin:os|platform", Sync, plugin_os_platform},
    {"plugin:os|os_type", Sync, plugin_os_platform},
    {"plugin:os|family", Sync, plugin_os_family},
    {"plugin:os|arch", Sync, plugin_os_arch},
    {"plugin:os|version", Sync, plugin_os_version},
    {"plugin:os|exe_extension", Sync, plugin_os_exe_extension},
    {"plugin:os|locale", Sync, plugin_os_locale},
    {"plugin:log|log", Sync, plugin_log_log},
    {"plugin:process|exit", Sync, plugin_process_exit},
};

}  // namespace

std::span<const Command> command_table() { return kCommands; }

}  // namespace tolvarin::commands
