#pragma once
// The user's settings document (settings.json): twelve sections in a fixed key order.
//
// Every record is a plain value; copying a Settings copies everything inside it. Default member
// initialisers are the defaults, so `Settings{}` equals `Settings::defaults()`.
//
// Writers put every key in declaration order (absent optional values as null). The two readers,
// `Settings::from_text` (the file) and `Settings::from_value` (a merged patch), accept a record as
// an object or as an array of its values by position, ignore unknown keys, give absent keys their
// defaults and refuse the whole document at the first wrong value.

#include "core/error.hpp"
#include "core/json.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvarin::settings {

// ---- Enumerations (written as the texts listed; the order is the order of their error lists) ----

enum class Theme { System, Light, Dark };                            // "system", "light", "dark"
enum class OverlaySize { S, M, L, XL, Full };                        // "s", "m", "l", "xl", "full"
enum class MinimalText { White, Black };                             // "white", "black"
enum class ResponseLength { Short, Balanced, Detailed };             // "short", "balanced", "detailed"
enum class ProviderKind { OpenAiCompatible, Anthropic, Cli, Tolvarin };  // "openAiCompatible", "anthropic", "cli", "tolvarin"
enum class AutoResponses { OnQuestions, AfterPause, Off, TranscriptionOnly };  // "onQuestions", "afterPause", "off", "transcriptionOnly"
enum class DictationTrigger { MiddleMouse, Shortcut };               // "middleMouse", "shortcut"
enum class DictationStyle { AsIs, Clean, Email, Code };              // "asIs", "clean", "email", "code"
enum class DictationOutput { Paste, Clipboard };                     // "paste", "clipboard"

// The stored text of an enumeration value.
std::string_view to_string(Theme value);
std::string_view to_string(OverlaySize value);
std::string_view to_string(MinimalText value);
std::string_view to_string(ResponseLength value);
std::string_view to_string(ProviderKind value);
std::string_view to_string(AutoResponses value);
std::string_view to_string(DictationTrigger value);
std::string_view to_string(DictationStyle value);
std::string_view to_string(DictationOutput value);

// ---- appearance ----

struct AppearanceSettings {
    Theme theme = Theme::System;
    double opacity = 0.96;
    OverlaySize overlay_size = OverlaySize::M;     // "overlaySize"
    std::string language = "system";               // free text: "system", "en", "ru", "es", ...
    bool overlay_minimal = false;                  // "overlayMinimal"
    MinimalText minimal_text = MinimalText::White;  // "minimalText"

    bool operator==(const AppearanceSettings&) const = default;
};

// ---- behavior ----

struct BehaviorSettings {
    bool hide_app_icon = false;          // "hideAppIcon"
    bool always_on_top = true;           // "alwaysOnTop"
    bool launch_at_login = false;        // "launchAtLogin"
    bool start_hidden = false;           // "startHidden"
    bool meeting_detection = true;       // "meetingDetection"
    bool show_tooltips = true;           // "showTooltips"
    bool follow_cursor_screen = true;    // "followCursorScreen"
    std::optional<std::uint32_t> history_days;  // "historyDays": none keeps everything

    bool operator==(const BehaviorSettings&) const = default;
};

// ---- ai ----

struct ProviderConfig {
    std::string id;                      // required
    std::string name;                    // required
    ProviderKind kind = ProviderKind::OpenAiCompatible;  // required
    std::optional<std::string> base_url;  // "baseUrl": none = the kind's public address
    std::string model;                   // empty when absent
    std::optional<std::string> cli_tool;  // "cliTool"
    bool supports_images = true;         // "supportsImages": true when absent
    std::vector<std::pair<std::string, std::string>> headers;  // (name, value), in order
    std::optional<std::string> reasoning_effort;     // "reasoningEffort"
    std::optional<double> price_input_per_mtok;      // "priceInputPerMtok", USD per million tokens
    std::optional<double> price_output_per_mtok;     // "priceOutputPerMtok"

    bool operator==(const ProviderConfig&) const = default;
};

struct AiSettings {
    std::vector<ProviderConfig> providers;
    std::optional<std::string> chat_provider_id;    // "chatProviderId"
    std::optional<std::string> fast_provider_id;    // "fastProviderId"
    std::optional<std::string> selected_prompt_id;  // "selectedPromptId"
    std::optional<std::string> response_language;   // "responseLanguage"
    ResponseLength response_length = ResponseLength::Balanced;  // "responseLength"

    bool operator==(const AiSettings&) const = default;
};

// ---- stt ----

struct SttSettings {
    std::string provider = "elevenlabs";   // "tolvarin" = the cloud service; anything else = ElevenLabs
    std::optional<std::string> language_code;  // "languageCode"
    std::optional<std::string> mic_device;     // "micDevice"
    bool capture_mic = false;               // "captureMic"
    bool mic_opt_in = false;                // "micOptIn"
    bool merge_sources = false;             // "mergeSources"
    bool capture_system = true;             // "captureSystem"
    std::optional<double> price_per_hour;   // "pricePerHour", USD
    bool diarize = false;
    std::vector<std::string> keyterms;

    bool operator==(const SttSettings&) const = default;
};

// ---- listen ----

struct QuickActionConfig {
    std::string id;           // required
    std::string label;        // required
    std::string instruction;  // required; "{remark}" and "{target}" are placeholders
    bool label_from_remark = false;  // "labelFromRemark"

    bool operator==(const QuickActionConfig&) const = default;
};

using QuickActionLists = std::map<std::string, std::vector<QuickActionConfig>>;  // ordered by key bytes

// The general quick-action list of the default document.
std::vector<QuickActionConfig> default_quick_actions();
// A fresh copy of the default per-prompt lists ("builtin-coding", "builtin-interview", "builtin-translate").
QuickActionLists default_actions_by_prompt();

inline constexpr std::string_view kDetailOfferMarker = "builtin-interview/detail";

struct ListenSettings {
    AutoResponses auto_responses = AutoResponses::OnQuestions;  // "autoResponses"
    double silence_secs = 1.5;        // "silenceSecs"
    double min_interval_secs = 15.0;  // "minIntervalSecs"
    bool prepare_ahead = true;        // "prepareAhead"
    std::optional<std::string> prompt_id;  // "promptId"
    bool prompt_pinned = false;       // "promptPinned"
    bool auto_summary = true;         // "autoSummary"
    bool clean_transcript = true;     // "cleanTranscript"
    std::vector<QuickActionConfig> quick_actions = default_quick_actions();      // "quickActions"
    QuickActionLists quick_actions_by_prompt = default_actions_by_prompt();      // "quickActionsByPrompt"
    std::optional<std::string> translate_to;  // "translateTo"
    bool screen_context = false;      // "screenContext"
    bool record_audio = false;        // "recordAudio"
    std::vector<std::string> offered_actions{std::string(kDetailOfferMarker)};  // "offeredActions"

    static ListenSettings defaults() { return {}; }
    bool operator==(const ListenSettings&) const = default;
};

// ---- dictation ----

struct DictationSettings {
    bool enabled = false;
    DictationTrigger trigger = DictationTrigger::MiddleMouse;
    DictationStyle style = DictationStyle::Clean;
    DictationOutput output = DictationOutput::Paste;
    std::optional<std::string> language_code;  // "languageCode": none = stt.languageCode

    // The section as a JSON object in its file form (for comparing before and after a patch).
    json::Value to_value() const;
    bool operator==(const DictationSettings&) const = default;
};

// ---- costs ----

struct CostSettings {
    std::optional<double> monthly_budget_usd;  // "monthlyBudgetUsd": only a positive value limits

    bool operator==(const CostSettings&) const = default;
};

// ---- server ----

inline constexpr std::string_view kDefaultServerUrl = "https://tolvarin.wendrak.com";

struct ServerSettings {
    std::string url{kDefaultServerUrl};
    bool auto_upload = false;    // "autoUpload"
    bool crash_reports = false;  // "crashReports"
    bool timings = true;

    bool operator==(const ServerSettings&) const = default;
};

// ---- shortcuts ----

struct ShortcutSettings {
    std::string toggle_overlay = "CmdOrCtrl+\\";             // "toggleOverlay"
    std::string toggle_dashboard = "CmdOrCtrl+Shift+D";      // "toggleDashboard"
    std::string focus_input = "CmdOrCtrl+Shift+I";           // "focusInput"
    std::string screenshot = "CmdOrCtrl+Shift+S";
    std::string toggle_listen = "CmdOrCtrl+Shift+M";         // "toggleListen"
    std::string push_to_talk = "CmdOrCtrl+Shift+A";          // "pushToTalk"
    std::string answer_now = "CmdOrCtrl+Shift+Enter";        // "answerNow"
    std::string move_overlay_modifier = "CmdOrCtrl";         // "moveOverlayModifier"

    static ShortcutSettings defaults() { return {}; }
    // The section as a JSON object with its eight keys (for comparing before and after a patch).
    json::Value to_value() const;
    bool operator==(const ShortcutSettings&) const = default;
};

// ---- integrations ----

struct WebhookConfig {
    std::string id;    // keychain account of its secret: "webhook:" + id
    std::string name;
    std::string url;
    bool enabled = false;
    bool auto_send = false;           // "auto"
    bool include_transcript = false;  // "includeTranscript"

    bool operator==(const WebhookConfig&) const = default;
};

struct NotionSettings {
    bool enabled = false;
    bool auto_send = false;                      // "auto"
    std::optional<std::string> database_id;      // "databaseId"
    std::optional<std::string> database_title;   // "databaseTitle"
    bool include_transcript = false;             // "includeTranscript"

    bool operator==(const NotionSettings&) const = default;
};

struct IntegrationSettings {
    std::vector<WebhookConfig> webhooks;
    NotionSettings notion;

    bool operator==(const IntegrationSettings&) const = default;
};

// ---- the document ----

// The overlay window's outer top-left corner in logical pixels.
struct OverlayPosition {
    double x = 0;
    double y = 0;
    bool operator==(const OverlayPosition&) const = default;
};

struct Settings {
    AppearanceSettings appearance;
    BehaviorSettings behavior;
    AiSettings ai;
    SttSettings stt;
    ListenSettings listen;
    DictationSettings dictation;
    CostSettings costs;
    ServerSettings server;
    ShortcutSettings shortcuts;
    std::optional<OverlayPosition> overlay_position;  // "overlayPosition"
    bool onboarding_done = false;                     // "onboardingDone"
    IntegrationSettings integrations;

    // The default document (without the load upgrades).
    static Settings defaults() { return {}; }

    // The load-path reader over the whole text of settings.json. A refusal is AppError::Json whose
    // text is the reader's message followed by " at line L column C".
    static Result<Settings> from_text(std::string_view text);
    // The patch-path reader over a JSON value. A refusal is AppError::Json with the reader's
    // message alone (no position).
    static Result<Settings> from_value(const json::Value& value);

    // A JSON object with the twelve keys and the value forms of the file.
    json::Value to_value() const;
    // settings.json: two-space indentation, every key present, no final line break.
    // Fails (AppError::Json) only for a string that is not valid UTF-8.
    Result<std::string> to_pretty_text() const;
    // The answer of the settings commands: the same tokens without whitespace.
    Result<std::string> to_compact_text() const;

    bool operator==(const Settings&) const = default;
};

// Merges `patch` into `target` in place: objects key by key, recursively; anything else replaces.
// null is stored as null (it never deletes a key). Cannot fail.
void merge_json(json::Value& target, json::Value patch);

// The load upgrades, in their order: former "say" instructions of the interview profile, the
// microphone opt-in, and offering the interview profile's "detail" action once.
void apply_load_upgrades(Settings& settings);

}  // namespace tolvarin::settings
