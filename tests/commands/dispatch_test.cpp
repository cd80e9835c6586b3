// The command table, argument decoding and the ways a call is answered.

#include "commands/chat_commands.hpp"
#include "commands/records.hpp"
#include "tests/commands/fixture.hpp"

#include <gmock/gmock.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <future>
#include <set>
#include <thread>

namespace tolvarin::commands::testing {
namespace {

using ::testing::HasSubstr;

// Checks the command table and the path of a call from the page, through argument decoding, to its
// answer. The lists at the top hold the expected names and modes, which the table tests compare
// with `command_table()`. Decoding is tested two ways: whole calls whose answer text is compared,
// and direct reads through `ArgType` that return a fault or nothing. The later tests run small
// bodies defined here under a chosen mode, and these report back through file-level globals, so a
// test depends on the value such a global holds before its command starts. The tests around the
// database queue many calls first and collect the answers afterwards.
enum class PageMode { Sync, Task };

// Every command of the product with the way the page sees it run. Each issue adds its commands
// to the table; this list does not change.
const std::vector<std::pair<std::string, PageMode>> kProductCommands = {
    {"settings_get", PageMode::Sync}, {"settings_patch", PageMode::Sync}, {"settings_defaults", PageMode::Sync},
    {"secret_set", PageMode::Sync}, {"secret_exists", PageMode::Sync}, {"secret_delete", PageMode::Sync},
    {"app_quit", PageMode::Sync}, {"dashboard_open", PageMode::Sync}, {"dashboard_close", PageMode::Sync},
    {"dashboard_toggle", PageMode::Sync}, {"window_state", PageMode::Sync}, {"overlay_hide", PageMode::Sync},
    {"overlay_show", PageMode::Sync}, {"overlay_resize", PageMode::Sync}, {"overlay_position_saved", PageMode::Sync},
    {"shortcuts_apply", PageMode::Sync}, {"shortcut_validate", PageMode::Sync}, {"prompts_list", PageMode::Sync},
    {"prompt_create", PageMode::Sync}, {"prompt_update", PageMode::Sync}, {"prompt_delete", PageMode::Sync},
    {"conversations_list", PageMode::Sync}, {"conversation_get", PageMode::Sync},
    {"conversation_messages", PageMode::Sync}, {"conversation_rename", PageMode::Sync},
    {"conversation_delete", PageMode::Task}, {"conversations_delete_all", PageMode::Task},
    {"chat_send", PageMode::Task}, {"chat_cancel", PageMode::Sync}, {"chat_keep_draft", PageMode::Sync},
    {"cli_detect", PageMode::Sync}, {"cli_codex_models", PageMode::Task}, {"listen_start", PageMode::Task},
    {"listen_pause", PageMode::Sync}, {"listen_resume", PageMode::Sync}, {"listen_stop", PageMode::Task},
    {"listen_decide_short", PageMode::Task}, {"listen_status", PageMode::Sync}, {"transcript_lines", PageMode::Sync},
    {"transcript_text", PageMode::Sync}, {"audio_input_devices", PageMode::Sync},
    {"screenshot_capture", PageMode::Task}, {"screenshot_region", PageMode::Task}, {"llm_prewarm", PageMode::Task},
    {"meeting_page_get", PageMode::Sync}, {"meeting_page_save", PageMode::Sync}, {"share_get", PageMode::Sync},
    {"share_publish", PageMode::Task}, {"share_revoke", PageMode::Task}, {"share_pull", PageMode::Task},
    {"sync_status", PageMode::Sync}, {"set_keep_local", PageMode::Task}, {"share_refresh", PageMode::Task},
    {"sync_log", PageMode::Sync}, {"account_status", PageMode::Task}, {"account_request_link", PageMode::Task},
    {"account_sign_out", PageMode::Task}, {"account_google_url", PageMode::Task},
    {"integration_send", PageMode::Task}, {"notion_connect", PageMode::Task}, {"notion_disconnect", PageMode::Sync},
    {"webhook_set_secret", PageMode::Sync}, {"webhook_test", PageMode::Task},
    {"account_remote_meetings", PageMode::Task}, {"account_import_meeting", PageMode::Task},
    {"update_check", PageMode::Task}, {"update_install", PageMode::Task}, {"crash_pending", PageMode::Sync},
    {"crash_send", PageMode::Task}, {"crash_dismiss", PageMode::Sync}, {"account_upload_all", PageMode::Task},
    {"meeting_page_versions", PageMode::Sync}, {"meeting_page_generate", PageMode::Sync},
    {"meeting_export", PageMode::Sync}, {"meeting_markdown", PageMode::Sync},
    {"meeting_transcript_clean", PageMode::Sync}, {"dashboard_print", PageMode::Sync},
    {"dictation_history", PageMode::Sync}, {"dictation_delete", PageMode::Sync}, {"dictation_clear", PageMode::Sync},
    {"dictation_status", PageMode::Sync}, {"dictation_setup", PageMode::Sync},
    {"dictation_open_privacy", PageMode::Sync}, {"kb_add", PageMode::Task}, {"kb_add_paths", PageMode::Task},
    {"kb_list", PageMode::Sync}, {"kb_delete", PageMode::Sync}, {"kb_chunks", PageMode::Sync},
    {"kb_search", PageMode::Sync}, {"prompt_documents_get", PageMode::Sync},
    {"prompt_documents_set", PageMode::Sync}, {"usage_summary", PageMode::Sync},
    {"permissions_status", PageMode::Sync}, {"permission_request", PageMode::Sync},
    {"permission_open_settings", PageMode::Sync}, {"stt_check_key", PageMode::Task},
    {"cloud_status", PageMode::Task}, {"recording_get", PageMode::Sync}, {"recording_audio", PageMode::Sync},
    {"recording_reveal", PageMode::Sync}, {"recording_delete", PageMode::Task},
};

// Commands this build adds to the product's, with the way the page sees them run.
const std::vector<std::pair<std::string, PageMode>> kOwnCommands = {
    {"history_limit_count", PageMode::Sync},
    {"database_state", PageMode::Sync},
    {"database_retry", PageMode::Sync},
    {"database_drawn", PageMode::Sync},
};

// The commands built so far. Each issue that adds commands adds their names here.
const std::set<std::string> kBuilt = {
    "settings_get", "settings_patch", "settings_defaults", "secret_set", "secret_exists", "secret_delete",
    "app_quit", "dashboard_open", "dashboard_close", "dashboard_toggle", "window_state", "overlay_hide", "overlay_show",
    "overlay_resize", "overlay_position_saved", "prompts_list", "prompt_create", "prompt_update", "prompt_delete",
    "conversations_list", "conversation_get", "conversation_messages", "conversation_rename", "usage_summary",
    "cloud_status",
    "permissions_status", "permission_request", "permission_open_settings", "stt_check_key",
    "chat_send", "chat_cancel", "chat_keep_draft", "cli_detect", "cli_codex_models", "llm_prewarm",
    "account_status", "account_request_link", "account_google_url", "account_sign_out",
    "audio_input_devices",
    "listen_start", "listen_pause", "listen_resume", "listen_stop", "listen_status", "transcript_lines",
    "transcript_text",
    "dashboard_print", "dictation_history", "dictation_delete", "dictation_clear", "dictation_status",
    "dictation_setup", "dictation_open_privacy",
    "listen_decide_short", "recording_get", "recording_audio", "recording_reveal", "recording_delete",
    "meeting_page_versions", "meeting_page_generate", "meeting_export", "meeting_markdown",
    "meeting_transcript_clean",
    "update_check", "update_install", "crash_pending", "crash_send", "crash_dismiss",
    "kb_add", "kb_add_paths", "kb_list", "kb_delete", "kb_chunks", "kb_search", "prompt_documents_get",
    "prompt_documents_set",
    "shortcuts_apply", "shortcut_validate",
    "screenshot_capture", "screenshot_region",
    "conversation_delete", "conversations_delete_all", "meeting_page_get", "meeting_page_save", "share_get",
    "sync_status", "sync_log", "share_publish", "share_revoke", "share_refresh", "share_pull", "set_keep_local",
    "account_upload_all", "account_remote_meetings", "account_import_meeting",
    "integration_send", "notion_connect", "notion_disconnect", "webhook_test", "webhook_set_secret",
    "history_limit_count", "database_state", "database_retry", "database_drawn",
};

// The shell library's own commands the table answers, each granted per window by the permission
// table. They draw windows and send events, so all run on the main thread.
const std::set<std::string> kPluginCommands = {
    "plugin:event|emit", "plugin:event|emit_to", "plugin:event|listen", "plugin:event|unlisten",
    "plugin:app|version", "plugin:app|shell_version", "plugin:app|name", "plugin:app|identifier",
    "plugin:app|supports_multiple_windows", "plugin:opener|open_url", "plugin:opener|reveal_item_in_dir",
    "plugin:window|start_dragging", "plugin:window|internal_toggle_maximize", "plugin:window|show",
    "plugin:window|hide", "plugin:window|set_focus", "plugin:window|is_visible", "plugin:window|title",
    "plugin:window|inner_size", "plugin:window|outer_size", "plugin:window|inner_position",
    "plugin:window|outer_position", "plugin:window|set_size", "plugin:window|set_position", "plugin:os|platform",
    "plugin:os|os_type", "plugin:os|family", "plugin:os|arch", "plugin:os|version", "plugin:os|exe_extension",
    "plugin:os|locale", "plugin:log|log", "plugin:process|exit",
};

// Checks the expected list itself and does not touch the real table. The names go into a set, so a
// name entered twice would leave fewer than 101 entries, while the sync count goes by rows. The 33
// tasks are what remains: 101 - 68.
TEST(CommandTable, ProductListHas101CommandsOf68SyncAnd33Tasks) {
    std::set<std::string> names;
    int sync = 0;
    for (const auto& [name, mode] : kProductCommands) {
        names.insert(name);
        // The comparison adds 1 for a sync row and 0 for a task row.
        sync += mode == PageMode::Sync;
    }
    EXPECT_EQ(names.size(), 101u);
    EXPECT_EQ(sync, 68);
}

// Walks the real table once and splits it into plugin commands and the rest. Each row is checked
// for its mode and body on the way, and the collected names are compared as whole sets at the end.
TEST(CommandTable, HoldsExactlyTheBuiltCommandsInTheirModes) {
    std::map<std::string, PageMode> product(kProductCommands.begin(), kProductCommands.end());
    // `emplace` reports false when the name is already there, so an own command that repeats a
    // product name fails here instead of being silently dropped.
    for (const auto& [name, mode] : kOwnCommands) EXPECT_TRUE(product.emplace(name, mode).second) << name;
    std::set<std::string> seen;
    std::set<std::string> plugins;
    for (const auto& command : command_table()) {
        std::string name(command.name);
        if (name.starts_with("plugin:")) {
            // `insert` reports false for a name already collected. The set comparison at the end
            // could not notice a repeat, because a set holds a name once.
            EXPECT_TRUE(plugins.insert(name).second) << name << " is in the table twice";
            // The file manager is asked over D-Bus, which may take seconds: not on the main thread.
            EXPECT_EQ(command.mode, name == "plugin:opener|reveal_item_in_dir" ? Mode::SerialBlocking : Mode::Sync) << name;
            EXPECT_NE(command.body, nullptr) << name;
            // Plugin names are not in the product map, so without this `continue` they would fail
            // the lookup below.
            continue;
        }
        EXPECT_TRUE(seen.insert(name).second) << name << " is in the table twice";
        auto it = product.find(name);
        // An ASSERT rather than an EXPECT, because the mode check below reads through `it` and
        // must not do so at the end of the map.
        ASSERT_NE(it, product.end()) << name << " is not a command of the product";
        // The keyring commands answer like sync commands but run on a serial blocking lane.
        PageMode runs = command.mode == Mode::Task ? PageMode::Task : PageMode::Sync;
        // Both serial modes count as `PageMode::Sync` here, so this check does not tell a serial
        // lane from the main thread. A command moved between `Mode::Sync` and `Mode::SerialHeavy`
        // still passes.
        EXPECT_EQ(runs, it->second) << name << " runs as " << to_text(command.mode);
        EXPECT_NE(command.body, nullptr) << name;
    }
    // Equality works in both directions: a table row whose name is absent from `kBuilt` fails, and
    // so does a name in `kBuilt` without a row. A new command therefore needs its name in `kBuilt`
    // as well as in one of the two mode lists.
    EXPECT_EQ(seen, kBuilt);
    EXPECT_EQ(plugins, kPluginCommands);
}

// Covers a different case, a space at either end, one character too few or too many, a hyphen for
// the underscore and the empty name. The lookup must neither trim, fold case nor match by prefix.
TEST(CommandTable, NamesMatchByteForByte) {
    EXPECT_NE(find_command("settings_get"), nullptr);
    for (const char* name : {"Settings_get", "settings_get ", " settings_get", "settings_ge", "settings_gets",
                             "SETTINGS_GET", "settings-get", ""}) {
        EXPECT_EQ(find_command(name), nullptr) << "'" << name << "'";
    }
    // The length is given by hand: 12 characters of the name plus the NUL make 13. Built from the
    // literal alone, the view would end at the NUL and hold the valid name.
    EXPECT_EQ(find_command(std::string_view("settings_get\0", 13)), nullptr);
}

// An unknown name is an error with a flag of its own, so the caller can tell it from a command
// that was found and failed. The text repeats the name exactly as it was sent.
TEST_F(CommandsTest, UnknownNamesAreLeftToTheShell) {
    auto answer = call("Settings_get");
    EXPECT_EQ(answer.kind, shell::Answer::Kind::Error);
    EXPECT_TRUE(answer.unknown_command);
    EXPECT_EQ(answer.value, "Command Settings_get not found");
    EXPECT_TRUE(call("settings_get ").unknown_command);
    // The right spelling is answered with JSON in the same fixture, which ties the refusals above
    // to the names alone.
    EXPECT_EQ(call("settings_get").kind, shell::Answer::Kind::Json);
}

// ---- decoding ----

struct DecodeCase {
    const char* command;
    // The arguments as the page sends them, keyed by argument name; an empty object stands for a
    // call that gives none.
    json::Value args;
    const char* expected;  // the whole answer text
};

// Compares the whole text, since the page receives it as it stands. The prefix names the argument
// and the command, and the rest says what is wrong: a key that is absent gives "missing required
// key", a key with an unsuitable value gives the type or value complaint.
TEST_F(CommandsTest, DecodeFailuresAreAnsweredAsTextNamingKeyAndCommand) {
    // Some rows sit on a border. 2.0 is refused for `limit` although it is a whole number, because
    // it is written as floating point. 18446744073709551615 is an integer but exceeds the i64
    // maximum of 9223372036854775807, so it is an invalid value, not an invalid type. A fault
    // inside a record is reported under the argument that holds it: a missing `content` is blamed
    // on `input`.
    const std::vector<DecodeCase> cases = {
        {"prompt_update", {{"id", "x"}},
         "invalid args `input` for command `prompt_update`: command prompt_update missing required key input"},
        {"prompt_update", {{"input", {{"name", "n"}, {"content", "c"}}}},
         "invalid args `id` for command `prompt_update`: command prompt_update missing required key id"},
        {"conversation_get", {{"id", 5}},
         "invalid args `id` for command `conversation_get`: invalid type: integer `5`, expected a string"},
        {"conversation_get", {{"id", nullptr}},
         "invalid args `id` for command `conversation_get`: invalid type: null, expected a string"},
        {"conversations_list", {{"limit", 2.5}},
         "invalid args `limit` for command `conversations_list`: invalid type: floating point `2.5`, expected i64"},
        {"conversations_list", {{"limit", 2.0}},
         "invalid args `limit` for command `conversations_list`: invalid type: floating point `2.0`, expected i64"},
        {"conversations_list", {{"limit", "10"}},
         "invalid args `limit` for command `conversations_list`: invalid type: string \"10\", expected i64"},
        {"conversations_list", {{"limit", 18446744073709551615ull}},
         "invalid args `limit` for command `conversations_list`: invalid value: integer `18446744073709551615`, "
         "expected i64"},
        {"conversations_list", {{"kind", "chat"}},
         "invalid args `kind` for command `conversations_list`: unknown variant `chat`, expected `ask` or `listen`"},
        {"conversations_list", {{"kind", "Listen"}},
         "invalid args `kind` for command `conversations_list`: unknown variant `Listen`, expected `ask` or `listen`"},
        {"conversations_list", {{"kind", {{"listen", 1}}}},
         "invalid args `kind` for command `conversations_list`: invalid type: integer `1`, expected unit"},
        {"conversations_list", {{"kind", true}},
         "invalid args `kind` for command `conversations_list`: invalid type: boolean `true`, expected string or map"},
        {"overlay_resize", {{"width", "wide"}, {"height", 10}},
         "invalid args `width` for command `overlay_resize`: invalid type: string \"wide\", expected f64"},
        {"overlay_resize", {{"width", 10}},
         "invalid args `height` for command `overlay_resize`: command overlay_resize missing required key height"},
        {"conversation_rename", {{"id", "a"}, {"title", json::Value::array()}},
         "invalid args `title` for command `conversation_rename`: invalid type: sequence, expected a string"},
        {"secret_set", {{"key", "k"}, {"value", {{"a", 1}}}},
         "invalid args `value` for command `secret_set`: invalid type: map, expected a string"},
        {"secret_exists", json::Value::object(),
         "invalid args `key` for command `secret_exists`: command secret_exists missing required key key"},
        {"prompt_create", {{"input", {{"name", "n"}}}},
         "invalid args `input` for command `prompt_create`: missing field `content`"},
        {"prompt_create", {{"input", {{"name", "n"}, {"content", "c"}, {"listenMode", "yes"}}}},
         "invalid args `input` for command `prompt_create`: invalid type: string \"yes\", expected a boolean"},
        {"prompt_create", {{"input", json::Value::array({"n"})}},
         "invalid args `input` for command `prompt_create`: invalid length 1, expected struct PromptInput with 3 "
         "elements"},
        {"prompt_create", {{"input", "n"}},
         "invalid args `input` for command `prompt_create`: invalid type: string \"n\", expected struct PromptInput"},
        {"settings_patch", json::Value::object(),
         "invalid args `patch` for command `settings_patch`: command settings_patch missing required key patch"},
    };
    for (const auto& c : cases) {
        // The arguments are added to the failure message because several rows share one command
        // name.
        EXPECT_EQ(refusal(c.command, c.args), c.expected) << c.command << " " << c.args.dump();
    }
}

TEST_F(CommandsTest, DecodeFailureRunsNothing) {
    // The count is taken first and compared later, so the test does not depend on how many prompts
    // the database starts with.
    auto before = scalar("SELECT COUNT(*) FROM prompts");
    EXPECT_THAT(refusal("prompt_create", {{"input", {{"name", "kept out"}}}}), HasSubstr("missing field `content`"));
    // The number 7 is not converted to the text "7"; the call stops at decoding and the delete
    // does not run.
    EXPECT_THAT(refusal("prompt_delete", {{"id", 7}}), HasSubstr("`id`"));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM prompts"), before);
}

TEST_F(CommandsTest, TheFirstFaultyArgumentInDeclarationOrderIsReported) {
    // Both values are faulty. `limit` comes first in the request, yet `kind` is reported, so the
    // order is the one in which the command reads its arguments, not the one in which the page
    // wrote them.
    EXPECT_THAT(refusal("conversations_list", {{"limit", 0.5}, {"kind", "x"}}), HasSubstr("`kind`"));
    // With nothing given, both `id` and `input` are missing, and `id` is read first.
    EXPECT_THAT(refusal("prompt_update", json::Value::object()), HasSubstr("`id`"));
}

TEST_F(CommandsTest, OptionalArgumentsAbsentOrNullAreNotGivenAndExtraKeysAreIgnored) {
    // One row of each kind, so that a filter applied by mistake would show as a shorter list.
    exec("INSERT INTO conversations (id, kind, title, created_at, updated_at) VALUES "
         "('a', 'ask', 'A', 1, 1), ('l', 'listen', 'L', 2, 2)");
    auto all = ok("conversations_list");
    ASSERT_EQ(all.size(), 2u);
    // An explicit null must give the same list as leaving the key out, for each of the three
    // optional arguments.
    EXPECT_EQ(ok("conversations_list", {{"kind", nullptr}, {"query", nullptr}, {"limit", nullptr}}), all);
    // `kindx` holds a valid kind, so a lookup by prefix would drop the listen row and make the
    // lists differ.
    EXPECT_EQ(ok("conversations_list", {{"unused", 1}, {"kindx", "ask"}}), all);
    // A kind may also be written as a map with the variant as its single key and null as its
    // value. This form filters just as the plain text does and leaves the row `l`.
    auto listen = ok("conversations_list", {{"kind", {{"listen", nullptr}}}});
    ASSERT_EQ(listen.size(), 1u);
    EXPECT_EQ(listen[0]["id"], "l");
    // Integers written without a fraction are integers, however large the page made them.
    EXPECT_EQ(ok("conversations_list", {{"limit", 1}}).size(), 1u);
}

// An array in place of the argument object is treated as an object without keys: a required
// argument is reported missing, although the array does hold a text.
TEST_F(CommandsTest, ArgumentsThatAreNotAnObjectHaveNoKeys) {
    EXPECT_EQ(refusal("conversation_get", json::Value::array({"x"})),
              "invalid args `id` for command `conversation_get`: command conversation_get missing required key id");
    // This command has optional arguments only, so even null in place of the object gives a normal
    // answer, here the empty list of a fresh database.
    EXPECT_EQ(ok("conversations_list", nullptr), json::Value::array());
}

// Builds the request by hand, because it has to carry bytes beside its arguments.
TEST_F(CommandsTest, ABytesPayloadFailsEveryArgument) {
    shell::Request request;
    request.command = "conversation_get";
    // A valid `id` is given on purpose. The call is refused all the same, which shows that a bytes
    // payload takes precedence over the arguments next to it.
    request.args = {{"id", "x"}};
    request.bytes = std::vector<std::uint8_t>{1, 2, 3};
    auto sink = std::make_shared<AnswerSink>();
    app_->dispatch(shell::make_invoke(std::move(request), sink), true);
    auto answer = sink->wait();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->value,
              "invalid args `id` for command `conversation_get`: command conversation_get expected a value for key id "
              "but the IPC call used a bytes payload");
    // A command without arguments does not look at the payload.
    request = {};
    request.command = "window_state";
    request.bytes = std::vector<std::uint8_t>{1};
    // The first sink already holds an answer, so the second call gets its own; otherwise the wait
    // below could return the earlier one.
    sink = std::make_shared<AnswerSink>();
    app_->dispatch(shell::make_invoke(std::move(request), sink), true);
    EXPECT_EQ(sink->wait()->kind, shell::Answer::Kind::Json);
}

// `describe` puts the offending value into the refusal text, so a text of 10,000 characters has to
// come out short, with an ellipsis to show the cut.
TEST(ArgDecoding, LongTextsAreCutInMessages) {
    std::string big(10'000, 'x');
    std::string detail = decode::describe(json::Value(big));
    EXPECT_LT(detail.size(), 300u);
    EXPECT_THAT(detail, HasSubstr("…"));
    // Quotes and line breaks inside the value are escaped, which keeps the message on one line and
    // its closing quote unambiguous.
    EXPECT_EQ(decode::describe(json::Value("a\"b\n")), "string \"a\\\"b\\n\"");
}

// `read` returns the fault, or nothing when it succeeds, so `ASSERT_FALSE` here means that the
// value was accepted. A prompt may come as an object or as a sequence of name, content and an
// optional listen flag.
TEST(ArgDecoding, PromptInputForms) {
    PromptInput input;
    ASSERT_FALSE(ArgType<PromptInput>::read(json::Value::array({"n", "c"}), input));
    EXPECT_EQ(input.name, "n");
    // The third element was left out, so the flag takes its default, false.
    EXPECT_FALSE(input.listen_mode);
    ASSERT_FALSE(ArgType<PromptInput>::read(json::Value::array({"n", "c", true}), input));
    EXPECT_TRUE(input.listen_mode);
    // Three elements are the most a prompt has; a fourth is refused, whereas an unknown key in the
    // object form is ignored, as the next read shows.
    EXPECT_EQ(*ArgType<PromptInput>::read(json::Value::array({"n", "c", true, 1}), input),
              "invalid length 4, expected fewer elements in array");
    ASSERT_FALSE(ArgType<PromptInput>::read({{"name", "n"}, {"content", "c"}, {"other", 1}}, input));
    // The flag was true from the earlier read into the same record. It is false again although the
    // object does not mention it, so a successful read replaces the whole record and does not
    // merge into it.
    EXPECT_FALSE(input.listen_mode);
}

// Record arguments read through their field lists: first fault in field order, optional fields
// absent or null, defaulted ones absent, the sequence form only where a record has one.
TEST(ArgDecoding, RecordArguments) {
    using llm::engine::ChatSendInput;
    struct Case {
        json::Value value;
        // Empty when the value must be accepted. It has the same form as the result of `read`, so
        // one comparison covers both outcomes.
        std::optional<std::string> fault;
    };
    // In the row with text 1 and requestId 2 the complaint is about the 2, because `requestId` is
    // the earlier field. Null passes for `conversationId`, `context`, `promptId` and `providerId`,
    // but is refused for `kind` and `images`, which have to be left out to get their default.
    // Faults inside an image carry no path, just the type complaint.
    const std::vector<Case> chat = {
        {{{"requestId", "r"}, {"text", "t"}}, std::nullopt},
        {{{"requestId", "r"}, {"text", "t"}, {"conversationId", nullptr}, {"context", nullptr}, {"promptId", nullptr},
          {"providerId", nullptr}},
         std::nullopt},
        {{{"text", 1}, {"requestId", 2}}, "invalid type: integer `2`, expected a string"},
        {{{"requestId", "r"}, {"conversationId", false}, {"text", 1}}, "invalid type: boolean `false`, expected a string"},
        {{{"requestId", "r"}, {"text", "t"}, {"kind", nullptr}}, "invalid type: null, expected string or map"},
        {{{"requestId", "r"}, {"text", "t"}, {"images", nullptr}}, "invalid type: null, expected a sequence"},
        {{{"requestId", "r"}, {"text", "t"}, {"images", {1}}}, "invalid type: integer `1`, expected struct ImageInput"},
        {{{"requestId", "r"}, {"text", "t"}, {"images", {{{"mime", "image/png"}, {"data", "AA=="}, {"name", 3}}}}},
         "invalid type: integer `3`, expected a string"},
        {{{"requestId", "r"}, {"text", "t"}, {"ephemeral", 1}, {"draft", 2}}, "invalid type: integer `1`, expected a boolean"},
        {json::Value::array({"r", "t"}), "invalid type: sequence, expected struct ChatSendInput"},
        {nullptr, "invalid type: null, expected struct ChatSendInput"},
    };
    for (const auto& c : chat) {
        // A fresh record for each row, so no value read earlier can carry over.
        ChatSendInput input;
        EXPECT_EQ(ArgType<ChatSendInput>::read(c.value, input), c.fault) << c.value.dump();
    }
    // The reverse of the fault rows: every field is given at once, to show that each page name
    // lands in its own member, such as `conversationId` in `conversation_id`.
    ChatSendInput full;
    ASSERT_FALSE(ArgType<ChatSendInput>::read(
        {{"requestId", "r"}, {"conversationId", "c"}, {"kind", "listen"}, {"text", "t"},
         {"images", {{{"mime", "image/png"}, {"data", "AA=="}}}}, {"context", "x"}, {"promptId", "p"},
         {"providerId", "v"}, {"ephemeral", true}, {"draft", true}},
        full));
    EXPECT_EQ(full.conversation_id, "c");
    // The text "listen" arrives as an enum value, decoded by the same rules as a kind argument on
    // its own.
    EXPECT_EQ(full.kind, db::ConversationKind::Listen);
    ASSERT_EQ(full.images.size(), 1u);
    EXPECT_EQ(full.images[0].mime, "image/png");
    // The image gave no name, and the member stays empty instead of becoming an empty text.
    EXPECT_EQ(full.images[0].name, std::nullopt);
    EXPECT_EQ(full.provider_id, "v");
    EXPECT_TRUE(full.ephemeral && full.draft);

    // Elements are read in turn and the length matters only when the reader gets that far. A
    // sequence holding just 1 fails on the type of its first element, not on its length, and in
    // the row of four elements the wrong type of the second is reported before the surplus one. An
    // empty sequence has no element to complain about, so its length is named.
    const std::vector<Case> prompt = {
        {json::Value::array({1}), "invalid type: integer `1`, expected a string"},
        {json::Value::array(), "invalid length 0, expected struct PromptInput with 3 elements"},
        {json::Value::array({"n", 2, true, 1}), "invalid type: integer `2`, expected a string"},
        {json::Value::array({"n", "c", nullptr}), "invalid type: null, expected a boolean"},
        {{{"content", "c"}}, "missing field `name`"},
        {{{"name", "n"}, {"content", "c"}, {"listenMode", nullptr}}, "invalid type: null, expected a boolean"},
    };
    for (const auto& c : prompt) {
        PromptInput input;
        EXPECT_EQ(ArgType<PromptInput>::read(c.value, input), c.fault) << c.value.dump();
    }
    // A faulty argument leaves the record as it was.
    PromptInput kept{"name", "content", true};
    // The fault sits in the last element, after a good name and content. The record still holds
    // "name" afterwards, so a caller sees either a complete new record or the old one, not a
    // mixture.
    ASSERT_TRUE(ArgType<PromptInput>::read(json::Value::array({"n", "c", 1}), kept));
    EXPECT_EQ(kept.name, "name");
    EXPECT_TRUE(kept.listen_mode);
}

// A kind is accepted as plain text or as a map with one key. The two successful reads expect
// different values in the same variable, so the second cannot pass on what the first left behind.
TEST(ArgDecoding, ConversationKindForms) {
    db::ConversationKind kind{};
    ASSERT_FALSE(ArgType<db::ConversationKind>::read("listen", kind));
    EXPECT_EQ(kind, db::ConversationKind::Listen);
    ASSERT_FALSE(ArgType<db::ConversationKind>::read({{"ask", nullptr}}, kind));
    EXPECT_EQ(kind, db::ConversationKind::Ask);
    // Each key would be valid alone, but two together do not say which variant is meant.
    EXPECT_EQ(*ArgType<db::ConversationKind>::read({{"ask", nullptr}, {"listen", nullptr}}, kind),
              "invalid value: map, expected map with a single key");
    // The map form lists the allowed names in the same words as the text form.
    EXPECT_EQ(*ArgType<db::ConversationKind>::read({{"chat", nullptr}}, kind),
              "unknown variant `chat`, expected `ask` or `listen`");
}

// ---- answers ----

TEST_F(CommandsTest, BodyFailuresAreErrorObjectsNeverStrings) {
    // The id has the right type, so decoding lets it through and the failure comes from the body.
    // That is the difference the page sees: a decoding fault is a text, a body failure is an
    // object with a code and a message.
    auto e = error("conversation_get", {{"id", "nope"}});
    EXPECT_EQ(e, (json::Value{{"code", "not_found"}, {"message", "not found: conversation nope"}}));
    // The order of the keys counts too: `code` comes before `message`.
    EXPECT_EQ(e.begin().key(), "code");
}

TEST_F(CommandsTest, AMissingManagedStateIsAnsweredAsTextNamingFieldAndCommand) {
    // An application of its own, so that single services can be left out without touching the one
    // the fixture set up.
    shell::App bare(shell::AppContext{}, platform_);
    bare.set_invoke_handler(invoke_handler);
    // `prompts_list` needs the runtime as well, as the next test shows. With it in place, the
    // refusal is about `db`.
    bare.services().runtime = runtime_;
    shell::Request request;
    request.command = "prompts_list";
    auto sink = std::make_shared<AnswerSink>();
    bare.dispatch(shell::make_invoke(std::move(request), sink), true);
    EXPECT_EQ(sink->wait()->value, "the application was built without its `db`, which command `prompts_list` needs");
}

// Only a sync command runs without the application's runtime; the others are refused at once,
// never left waiting.
TEST_F(CommandsTest, AnApplicationWithoutARuntimeRefusesTheCommandsThatNeedOne) {
    shell::App bare(shell::AppContext{}, platform_);
    bare.set_invoke_handler(invoke_handler);
    // The mirror image of the test above: the database is given and the runtime is not.
    bare.services().db = db_;
    shell::Request request;
    request.command = "prompts_list";
    auto sink = std::make_shared<AnswerSink>();
    bare.dispatch(shell::make_invoke(std::move(request), sink), true);
    EXPECT_EQ(sink->wait()->value, "the application was built without its `runtime`, which command `prompts_list` needs");
}

// Every command gets a key it does not know. Commands with required arguments are refused at
// decoding and the others run their body; either way exactly one answer must reach the sink.
TEST_F(CommandsTest, EveryCallIsAnsweredExactlyOnce) {
    for (const auto& command : command_table()) {
        if (command.name == "app_quit") continue;  // ends the fake application
        // They read the screen through the main loop and the X server (tests/screen covers them).
        if (command.name.starts_with("screenshot_")) continue;
        auto sent = send(std::string(command.name), {{"unused", true}});
        // Commands on a lane or a task may not have answered when `send` returns, so the count is
        // read after the wait.
        sent.wait();
        EXPECT_EQ(sent.sink->answers(), 1) << command.name;
    }
}

// A task command that holds its worker until released.
std::promise<void>* g_release = nullptr;
// Set once the body has its label and is about to block, which tells a body that really ran from
// one refused at its arguments.
std::atomic<bool> g_task_started{false};
// `TRY` leaves with the decoding fault before `g_release` is touched. A call without `label`
// therefore neither blocks nor needs the pointer to be set; a call with it does.
Reply blocking_task(Call& call) {
    auto label = TRY(call.args.required<std::string>("label"));
    g_task_started = true;
    // A promise hands out its future once, so each run that gets this far needs a new promise.
    g_release->get_future().wait();
    return json::Value(label);
}
const Command kBlockingTask{"test_blocking_task", Mode::Task, blocking_task};

// Holds a task in its body and shows that other commands are answered meanwhile.
TEST_F(CommandsTest, SyncCommandsAreAnsweredWhileATaskRuns) {
    std::promise<void> release;
    // Must be set before the task starts, because the body reads the pointer from another thread
    // as soon as it has its label.
    g_release = &release;
    g_task_started = false;

    auto task_sink = run_test_command(kBlockingTask, *app_, *runtime_, {{"label", "done"}});

    EXPECT_EQ(ok("settings_get")["behavior"]["alwaysOnTop"], true);
    EXPECT_EQ(ok("conversations_list"), json::Value::array());
    // The task cannot have answered yet, since nothing has fulfilled the promise. This shows that
    // the two answers above arrived while it was pending.
    EXPECT_FALSE(task_sink->answered());

    // Has to come before the wait, or the test would wait for a task that is itself waiting for
    // the test.
    release.set_value();
    auto answer = task_sink->wait();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->value, "done");
    // Checked after the answer, because before that the task might still be queued.
    EXPECT_TRUE(g_task_started);
    // The promise is local to this test, so the pointer must not remain after it ends.
    g_release = nullptr;
}

// `g_release` is null here. The missing `label` makes the body return before it reads the pointer,
// and the fault comes back as the task's answer in the same words a sync command would use.
TEST_F(CommandsTest, TaskArgumentsAreDecodedInsideTheTask) {
    auto answer = run_test_command(kBlockingTask, *app_, *runtime_)->wait();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->value,
              "invalid args `label` for command `test_blocking_task`: command test_blocking_task missing required key "
              "label");
}

Reply throwing_body(Call&) { throw std::runtime_error("boom"); }

TEST_F(CommandsTest, ABodyThatThrowsIsAnsweredWithAnError) {
    auto sink = run_test_command(Command{"test_throw", Mode::Sync, throwing_body}, *app_, *runtime_);
    // The text of the exception becomes the message under the code `other`, so the page gets the
    // same kind of object as for any body failure.
    EXPECT_EQ(sink->wait()->value, (json::Value{{"code", "other"}, {"message", "boom"}}));
}

// Work on the blocking pool answers from there: its reply, its error, or what broke when it throws.
std::atomic<bool> g_pool_ran_on_main{true};
// The body returns what `answer_from_pool` gives it, while the lambda runs on the pool and
// supplies the real answer. The lambda notes its thread before replying, so the flag is settled
// once the answer is there.
Reply pool_reply_body(Call& call) {
    return call.answer_from_pool([] {
        g_pool_ran_on_main = shell::is_main_thread();
        return Reply(json::Value("from the pool"));
    });
}
// A failure returned as a value, not thrown: its text reaches the page unchanged, without a label
// in front.
Reply pool_error_body(Call& call) {
    return call.answer_from_pool([]() -> Reply { return AppError::message("the server said no"); });
}
// The second argument names the work and is put before the text of the exception, giving "test
// task: boom".
Reply pool_throw_body(Call& call) {
    return call.answer_from_pool([]() -> Reply { throw std::runtime_error("boom"); }, "test task");
}
// An int has no text to report, so the answer falls back to "unknown failure" behind the label.
Reply pool_throw_other_body(Call& call) {
    return call.answer_from_pool([]() -> Reply { throw 7; }, "test task");
}

TEST_F(CommandsTest, WorkOnThePoolIsAnsweredFromThereExactlyOnce) {
    // The thread check at the end means something only if the test itself runs on the main thread.
    ASSERT_TRUE(shell::is_main_thread());
    struct Case {
        Body body;
        json::Value want;
    };
    // One row for each way the work can end. An exception on the pool is answered under the code
    // `message`, unlike one thrown straight from a body, which gets `other`.
    const Case cases[] = {
        {pool_reply_body, "from the pool"},
        {pool_error_body, {{"code", "message"}, {"message", "the server said no"}}},
        {pool_throw_body, {{"code", "message"}, {"message", "test task: boom"}}},
        {pool_throw_other_body, {{"code", "message"}, {"message", "test task: unknown failure"}}},
    };
    for (const auto& c : cases) {
        auto sink = run_test_command(Command{"test_pool", Mode::Sync, c.body}, *app_, *runtime_);
        auto answer = sink->wait();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->value, c.want);
        // Each body also returns from its own call, and that return must not count as a second
        // answer.
        EXPECT_EQ(sink->answers(), 1);
    }
    // The flag starts as true and `pool_reply_body` alone writes it, so false proves both that the
    // lambda ran and that it ran off the main thread.
    EXPECT_FALSE(g_pool_ran_on_main);
}

// Values that would suffer if the payload were handled as text: a leading 0 ends a C string, and
// 255 cannot occur in UTF-8.
Reply bytes_body(Call&) { return Reply::bytes({0, 255, 7}); }

TEST_F(CommandsTest, ABytesReplyIsABinaryAnswer) {
    auto answer = run_test_command(Command{"test_bytes", Mode::Sync, bytes_body}, *app_, *runtime_)->wait();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->kind, shell::Answer::Kind::Bytes);
    // The payload is read from `bytes`, not from `value`, which carries the JSON answers.
    EXPECT_EQ(answer->bytes, (std::vector<std::uint8_t>{0, 255, 7}));
}

// True is the failing value: a body that did not run, or ran on the main thread, leaves it true.
std::atomic<bool> g_ran_on_main{true};
Reply where_body(Call&) {
    g_ran_on_main = shell::is_main_thread();
    // Gives a JSON null, which still counts as an answer, so the test can wait for it.
    return nullptr;
}
// Outlive the lanes' jobs.
const Command kWhere[] = {{"test_where", Mode::SerialBlocking, where_body}, {"test_where", Mode::SerialHeavy, where_body}};

// Runs the same body once in each of the two serial modes.
TEST_F(CommandsTest, SerialCommandsStayOffTheMainThread) {
    ASSERT_TRUE(shell::is_main_thread());
    for (const auto& command : kWhere) {
        // The first pass leaves false behind. Without the reset the second mode would pass even if
        // its body did not run.
        g_ran_on_main = true;
        // Waiting for the answer also makes sure that the body has written the flag before it is
        // read.
        ASSERT_TRUE(run_test_command(command, *app_, *runtime_)->wait()) << to_text(command.mode);
        EXPECT_FALSE(g_ran_on_main) << to_text(command.mode);
    }
}

// While another thread holds the database, every command that runs on the main thread answers
// there without waiting for it, and every command that reads or writes it waits on its lane: no
// command freezes the windows. A body that reached the database on the main thread would keep
// the main thread until the holder gives up.
TEST_F(CommandsTest, NoCommandWaitsForTheDatabaseOnTheMainThread) {
    // The commands are sent from this thread, so a sync body that waited for the database would
    // stall the loop below.
    ASSERT_TRUE(shell::is_main_thread());
    // The meeting and its line are written before the holder starts; later these writes would
    // themselves wait for the database.
    auto meeting = must(db_->create_conversation(db::ConversationKind::Listen, "Weekly", std::nullopt, std::nullopt));
    exec("INSERT INTO transcript_lines (id, conversation_id, source, text, offset_ms, created_at) VALUES ('l1', '" +
         meeting.id + "', 'mic', 'hello there', 0, 0)");
    // A value of the right type under every key a command reads, so that each body gets past its arguments.
    const json::Value args = {{"id", meeting.id},
                              {"conversationId", meeting.id},
                              {"query", "hello"},
                              {"limit", 10},
                              {"kind", "listen"},
                              {"title", "Renamed"},
                              {"text", "question"},
                              {"answer", "answer"},
                              {"input", {{"name", "Mine"}, {"content", "Be brief."}, {"listenMode", false}}},
                              {"docId", "d1"},
                              {"docIds", json::Value::array()},
                              {"promptId", "builtin-general"},
                              {"requestId", "r1"},
                              {"binding", "CmdOrCtrl+Shift+K"},
                              {"width", 400},
                              {"height", 300},
                              {"patch", json::Value::object()},
                              {"permission", "microphone"},
                              {"content", "# Notes"}};
    // Quitting ends the application; an export writes into the user's Downloads folder; the other
    // two reach the desktop from the lane (the login shell, the sound server).
    const std::set<std::string_view> left_out = {"app_quit", "meeting_export", "cli_detect", "audio_input_devices"};

    // Guards the three flags below, which the test and the holder thread exchange.
    std::mutex mutex;
    std::condition_variable cv;
    // `held` tells the test that the database is taken, `dispatched` tells the holder that it may
    // let go, and `gave_up` records that the holder ran out of time before it was told.
    bool held = false, dispatched = false, gave_up = false;
    // Keeps the database by staying inside `with_conn`. Waiting on the condition variable releases
    // the mutex but not the connection, so the test can go on using the flags while the database
    // stays taken.
    std::thread holder([&] {
        (void)db_->with_conn([&](db::Connection&) -> Status {
            std::unique_lock lock(mutex);
            held = true;
            cv.notify_all();
            // `wait_for` returns the value of `dispatched` at the end, so a timeout gives false
            // and `gave_up` becomes true. The 30 seconds turn a command that blocks the main
            // thread into a failed check instead of a deadlock, since the blocked loop could not
            // set `dispatched`.
            gave_up = !cv.wait_for(lock, std::chrono::seconds(30), [&] { return dispatched; });
            return {};
        });
    });
    {
        std::unique_lock lock(mutex);
        // Nothing may be sent before the database is really taken, or the first commands could
        // finish without meeting the holder and prove nothing.
        cv.wait(lock, [&] { return held; });
    }
    // The answers are collected after the holder has let go. Waiting for one inside the loop would
    // block on a lane that is itself waiting for the database.
    std::vector<std::pair<std::string, Sent>> sent;
    std::string blocked;
    for (const auto& command : command_table()) {
        // Commands in `Mode::Task` and `Mode::SerialBlocking` are passed over; the test is about
        // the main thread and the lane for heavy work.
        if (command.mode != Mode::Sync && command.mode != Mode::SerialHeavy) continue;
        if (left_out.contains(command.name)) continue;
        const std::string name(command.name);
        sent.emplace_back(name, send(name, args));
        std::lock_guard lock(mutex);
        // If a send stalls on the database, it returns after the holder has given up, so this is
        // the first time `gave_up` is seen and the name is the culprit's. The check for an empty
        // `blocked` keeps later commands from replacing it.
        if (gave_up && blocked.empty()) blocked = name;
    }
    {
        std::lock_guard lock(mutex);
        // Set under the mutex, so the holder cannot miss the change between testing its condition
        // and going to sleep.
        dispatched = true;
        cv.notify_all();
    }
    // After the join the holder no longer writes `gave_up`, so it can be read without the mutex.
    holder.join();
    EXPECT_FALSE(gave_up) << blocked << " waited for the database on the main thread";
    // With the database free again, the queued work can finish. An error counts as an answer here.
    for (auto& [name, s] : sent) EXPECT_TRUE(s.sink->wait()) << name << " was never answered";
    // `conversation_rename` was among the calls sent and its title is now stored, so the queued
    // work really ran. The meeting still exists because `conversation_delete` is a task and was
    // not sent.
    EXPECT_EQ(ok("conversation_get", {{"id", meeting.id}})["title"], "Renamed");
}

// Calls sent one after another without waiting: each read sees the writes sent before it.
TEST_F(CommandsTest, DatabaseCommandsAnswerInTheOrderSent) {
    auto meeting = must(db_->create_conversation(db::ConversationKind::Listen, "Weekly", std::nullopt, std::nullopt));
    const json::Value id = {{"id", meeting.id}};
    const json::Value page = {{"conversationId", meeting.id}};
    std::vector<Sent> sent;
    // Each round sends three pairs of a write and the read that must see it, with the round number
    // in the written value. A read that ran too early or too late would show the number of another
    // round.
    for (int round = 0; round < 3; ++round) {
        const std::string n = std::to_string(round);
        sent.push_back(send("conversation_rename", {{"id", meeting.id}, {"title", "Title " + n}}));
        sent.push_back(send("conversation_get", id));
        sent.push_back(send("meeting_page_save", {{"conversationId", meeting.id}, {"content", "notes " + n}}));
        sent.push_back(send("meeting_page_get", page));
        sent.push_back(send("prompt_create", {{"input", {{"name", "Mine " + n}, {"content", "Be brief."}, {"listenMode", false}}}}));
        sent.push_back(send("prompts_list"));
    }
    for (int round = 0; round < 3; ++round) {
        const std::string n = std::to_string(round);
        // A round takes six places in `sent`, and its reads are at offsets 1, 3 and 5. In the last
        // round, 2, the title is therefore read from place 13.
        EXPECT_EQ(sent[6 * round + 1].wait().value["title"], "Title " + n);
        EXPECT_EQ(sent[6 * round + 3].wait().value["contentMd"], "notes " + n);
        const auto prompts = sent[6 * round + 5].wait().value;
        int mine = 0;
        for (const auto& prompt : prompts) mine += prompt["name"].get<std::string>().starts_with("Mine ");
        // Prompts pile up from round to round. In round 1 the list must hold "Mine 0" and "Mine
        // 1", so 2; a read ahead of its write would find 1, one behind the next round's write 3.
        // Prompts under other names are not counted.
        EXPECT_EQ(mine, round + 1);
    }
}

// Sends one event and then answers with the id it decoded, so the test can see which channel the
// argument named. A faulty argument returns at `TRY`, before anything is sent.
Reply channel_body(Call& call) {
    auto channel = TRY(call.args.channel("onEvent"));
    channel->send("hello");
    return json::Value(static_cast<std::int64_t>(channel->id()));
}

TEST_F(CommandsTest, ChannelArguments) {
    const Command command{"test_channel", Mode::Sync, channel_body};
    auto run = [&](json::Value args) { return *run_test_command(command, *app_, *runtime_, std::move(args))->wait(); };
    // The page passes a channel as text, a fixed prefix followed by its id; the number after the
    // colon comes back as the answer.
    EXPECT_EQ(run({{"onEvent", "__CHANNEL__:17"}}).value, 17);
    // The prefix is right but no number follows, so the text is an invalid value.
    EXPECT_EQ(run({{"onEvent", "__CHANNEL__:x"}}).value,
              "invalid args `onEvent` for command `test_channel`: invalid value: string \"__CHANNEL__:x\", expected a "
              "channel id");
    // The bare id is not enough: without the prefixed text it is refused as the wrong type, even
    // though 17 is a usable id above.
    EXPECT_EQ(run({{"onEvent", 17}}).value,
              "invalid args `onEvent` for command `test_channel`: invalid type: integer `17`, expected a channel");
    EXPECT_EQ(run(json::Value::object()).value,
              "invalid args `onEvent` for command `test_channel`: command test_channel missing required key onEvent");
}

// Values the strict reader lets through at their largest: each command refuses or answers them,
// and the dispatcher goes on answering.
TEST_F(CommandsTest, HostileArgumentValuesAreRefusedAndDispatchGoesOn) {
    // Starts with one array and wraps it `kMaxDepth` - 1 times, so the nesting is exactly the
    // maximum. With a limit of 3 it would be three arrays, one inside the other.
    json::Value deep = json::Value::array();
    for (std::size_t i = 1; i < json::kMaxDepth; ++i) deep = json::Value::array({std::move(deep)});
    json::Value many = json::Value::object();
    for (int i = 0; i < 10000; ++i) many["k" + std::to_string(i)] = i;
    const json::Value values[] = {deep, many, 1e308, -1e308, std::string(1 << 16, 'x'), "\xEF\xBF\xBD\u202e"};
    // Each value is placed under all of these keys at once, so a command meets it whichever of
    // them it reads first.
    const char* keys[] = {"id", "conversationId", "input", "key", "value", "query", "limit", "kind", "requestId",
                          "text", "answer", "title", "width", "height", "binding", "promptId", "docId"};
    const char* commands[] = {"conversation_get", "conversation_messages", "conversation_rename", "prompt_create",
                              "prompt_update", "prompt_delete", "conversations_list", "secret_set", "secret_exists",
                              "overlay_resize", "chat_cancel", "chat_keep_draft", "transcript_lines",
                              "shortcut_validate", "kb_search", "dictation_history"};
    for (const auto& value : values) {
        json::Value args = json::Value::object();
        for (const char* key : keys) args[key] = value;
        for (const char* command : commands) {
            // A name that is not in the table is passed over, since its answer would say nothing
            // about how the value was handled.
            if (!find_command(command)) continue;
            auto answer = call(command, args);
            // Texts and numbers are fine values for some commands (a huge size is clamped);
            // no command takes a deeply nested array or a map of 10,000 keys.
            if (value.is_structured()) {
                // `is_structured` holds for arrays and objects, which here means the deep array
                // and the large map.
                EXPECT_EQ(answer.kind, shell::Answer::Kind::Error) << command << " " << value.type_name();
            }
            // Refusals quote the value they complain about, so the answer is written out as JSON
            // to show that a long or unusual text does not break it.
            EXPECT_NO_THROW((void)json::compact(answer.value));
        }
        // Sent separately because this command reads `patch`, which is not among the keys above.
        // Whether it is refused is left open; the answer just has to be writable as JSON.
        auto patched = call("settings_patch", {{"patch", value}});
        EXPECT_NO_THROW((void)json::compact(patched.value));
    }
    // After all these calls ordinary commands still work, and none of the values has left a
    // conversation behind.
    EXPECT_EQ(ok("conversations_list"), json::Value::array());
    EXPECT_TRUE(ok("settings_get").is_object());
}

}  // namespace
}  // namespace tolvarin::commands::testing
