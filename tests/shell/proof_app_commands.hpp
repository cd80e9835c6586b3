/*
 * Wraps the application's invoke handler in one that answers a set of proof_ commands and hands
 * the rest on. The commands are tested by name one after another; a matching branch resolves or
 * rejects the call and returns true, which ends the search. Seeding branches write through the
 * database, mostly inside with_conn, where TRY leaves at the first failing statement and the
 * returned Status decides between resolve and reject. The other branches read or change fakes and
 * endpoint objects that the application's services hold as well, so a change made here is what the
 * application sees next.
 */
#pragma once
// Test-only commands of the browser tests that reach into the application: a library document
// seeded straight into the database (the stand-in for an import), usage rows, past dictations, a
// meeting's transcript, a whole meeting (lines, notes, versions, answers, recording), many
// conversations for the benchmarks, what the pages asked of the desktop (addresses opened, files
// shown, prints), switchable permissions, a middle-button hook that refuses, the speech service's
// and Notion's addresses and a global shortcut the desktop refuses. Every other command goes on to
// the handler installed before.

#include "commands/stt_commands.hpp"
#include "core/thread_role.hpp"
#include "db/db.hpp"
#include "integrations/options.hpp"
#include "listen/recording.hpp"
#include "platform/desktop_input.hpp"
#include "platform/global_shortcuts.hpp"
#include "platform/permissions.hpp"
#include "shell/app.hpp"
#include "shell/fake_platform.hpp"

#include <cstdio>
#include <optional>
#include <filesystem>

namespace tolvarin::shell::testing {

// Call this after the application's handler and any endpoints have been set up: the handler is
// read once here, and an endpoint is created just where none exists yet.
inline void install_proof_app_commands(App& app) {
    // The pages see these instead of the machine's: all granted until a test says otherwise.
    auto permissions = std::make_shared<platform::FakePermissions>();
    permissions->set_all(platform::PermissionState::Granted);
    // The services and the handler below share this one object, so proof_permissions changes the
    // very states the pages ask for.
    app.services().permissions = permissions;
    // The one the bridge's --speech-base set up, else a fresh one.
    auto speech = app.services().speech_endpoint;
    // An object that is already there is kept, not replaced, as it may carry an address chosen at
    // start-up. A fresh one is stored back into the services, so that both sides still hold the
    // same object.
    if (!speech) {
        speech = std::make_shared<commands::SpeechServiceEndpoint>();
        app.services().speech_endpoint = speech;
    }

    // The one the bridge's --notion-base set up, else the defaults.
    auto notion = app.services().integrations;
    if (!notion) {
        notion = std::make_shared<integrations::Options>();
        app.services().integrations = notion;
    }

    // next is initialised before set_invoke_handler runs, so it holds the earlier handler and not
    // this lambda, and passing a command on cannot loop back here. The shared pointers are
    // captured by value and keep their objects alive; app is captured by reference and has to
    // outlive the handler.
    app.set_invoke_handler([&app, permissions, speech, notion, next = app.invoke_handler()](Invoke& invoke) {
        auto& request = invoke.request;
        auto& responder = invoke.responder;
        const auto& args = request.args;
        // The test build's own commands seed the database where the page's call arrives.
        std::optional<threads::AllowWait> seeding;
        // The optional keeps the allowance alive until the handler returns, so it covers the whole
        // proof command. Other commands reach next without it and stay under the usual rule about
        // waiting on this thread.
        if (request.command.starts_with("proof_")) seeding.emplace("a test build's proof command");
        if (request.command == "proof_kb_seed") {
            auto db = app.services().db;
            if (!db) {
                responder.reject("the database is not open");
                // A rejected call is still a handled one: true says that an answer was given, not
                // that the command succeeded.
                return true;
            }
            std::string id = args.value("id", "");
            std::string name = args.value("name", "");
            std::string text = args.value("text", "");
            // The default is spelled as a 64-bit integer because its type decides the type that
            // value() reads.
            std::int64_t page = args.value("page", std::int64_t{1});
            auto seeded = db->with_conn([&](db::Connection& conn) -> Status {
                // The document always has one chunk. ?3 is bound once and fills both size and
                // char_count, so both hold the length of the text in bytes: "né" in UTF-8 gives 3
                // for each.
                TRY(conn.execute("INSERT INTO kb_documents (id, name, kind, size, pages, chunk_count, char_count, "
                                 "created_at) VALUES (?1, ?2, 'txt', ?3, ?4, 1, ?3, 0)",
                                 id, name, static_cast<std::int64_t>(text.size()), page));
                // The page argument serves twice, as the document's page count and as the page of
                // its chunk: with page 4 the document has 4 pages and its text lies on the last
                // one.
                TRY(conn.execute("INSERT INTO kb_chunks (doc_id, ord, page, text) VALUES (?1, 0, ?2, ?3)", id, page,
                                 text));
                return {};
            });
            if (seeded.ok()) responder.resolve(nullptr);
            else responder.reject(seeded.error());
            return true;
        }
        if (request.command == "proof_usage_seed") {
            // {"rows": [{category, provider, model, inputTokens, outputTokens, audioMs, costUsd,
            // costBasis}]}: spending of kinds a test cannot produce (recognition, plan-covered
            // notes), stored through the database's own insert and stamped now.
            auto db = app.services().db;
            if (!db) {
                responder.reject("the database is not open");
                return true;
            }
            const json::Value rows = args.value("rows", json::Value::array());
            // Rows are checked and stored one at a time. A bad row ends the command with an error,
            // and nothing here takes back the rows stored before it.
            for (const auto& row : rows) {
                db::UsageEvent event;
                std::string category = row.value("category", "");
                std::string basis = row.value("costBasis", "");
                // The flags are needed because the event already has some category and basis
                // before the lookup; without them a misspelt name would be stored under those
                // values.
                bool known_category = false, known_basis = false;
                for (auto c : {db::UsageCategory::Recognition, db::UsageCategory::Answers,
                               db::UsageCategory::Dictation, db::UsageCategory::Notes}) {
                    // The comma joins both assignments into one statement under the if, so the
                    // flag is set together with the category.
                    if (category == db::to_text(c)) event.category = c, known_category = true;
                }
                for (auto b : {db::CostBasis::Provider, db::CostBasis::Estimate, db::CostBasis::Subscription,
                               db::CostBasis::Unknown}) {
                    if (basis == db::to_text(b)) event.cost_basis = b, known_basis = true;
                }
                if (!known_category || !known_basis) {
                    responder.reject("unknown category or cost basis: " + category + ", " + basis);
                    return true;
                }
                event.provider = row.value("provider", "");
                // A model that is missing or null leaves the event's own default in place, where
                // value() with a text default would store an empty name. costUsd below is treated
                // the same way.
                if (row.contains("model") && row["model"].is_string()) event.model = row["model"].get<std::string>();
                event.input_tokens = row.value("inputTokens", std::int64_t{0});
                event.output_tokens = row.value("outputTokens", std::int64_t{0});
                event.audio_ms = row.value("audioMs", std::int64_t{0});
                if (row.contains("costUsd") && row["costUsd"].is_number()) event.cost_usd = row["costUsd"].get<double>();
                if (auto stored = db->insert_usage_event(event); !stored.ok()) {
                    responder.reject(stored.error());
                    return true;
                }
            }
            responder.resolve(nullptr);
            return true;
        }
        if (request.command == "proof_dictation_seed") {
            // {"rows": [{id, raw, formatted, style, durationMs, createdAt}]}: past dictations
            // without a microphone or a recogniser.
            auto db = app.services().db;
            if (!db) {
                responder.reject("the database is not open");
                return true;
            }
            auto seeded = db->with_conn([&](db::Connection& conn) -> Status {
                for (const auto& row : args.value("rows", json::Value::array())) {
                    // Fields left out of a row fall back to empty text, the style "clean" and zero
                    // for the duration and the time.
                    TRY(conn.execute("INSERT INTO dictations (id, raw, formatted, style, duration_ms, created_at) "
                                     "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                                     row.value("id", ""), row.value("raw", ""), row.value("formatted", ""),
                                     row.value("style", "clean"), row.value("durationMs", std::int64_t{0}),
                                     row.value("createdAt", std::int64_t{0})));
                }
                return {};
            });
            if (seeded.ok()) responder.resolve(nullptr);
            else responder.reject(seeded.error());
            return true;
        }
        if (request.command == "proof_mouse_hook") {
            // {"refusal": text or null}: the middle-button hook refuses to install with that text
            // from the next try on. Answers {"installs"}.
            auto hook = std::dynamic_pointer_cast<platform::FakeMiddleButtonHook>(app.services().mouse_hook);
            // The cast gives null both when the services hold no hook and when they hold one of
            // another type, so a single check covers the two cases.
            if (!hook) {
                responder.reject("no recording mouse hook");
                return true;
            }
            // Without the key the refusal stays as it is, and the call merely reads the install
            // count. A value that is not a string, such as null, sets it to empty text.
            if (args.contains("refusal")) {
                hook->refusal = args["refusal"].is_string() ? args["refusal"].get<std::string>() : std::string();
            }
            responder.resolve(json::Value{{"installs", hook->installs()}});
            return true;
        }
        if (request.command == "proof_permissions") {
            // {"microphone": "granted" | "denied" | "notAsked", ...}; "grantOnRequest": a request grants.
            for (auto which : {platform::Permission::Microphone, platform::Permission::ScreenRecording,
                               platform::Permission::Accessibility}) {
                // A permission missing from the arguments gives an empty state, which equals no
                // state's name, so it keeps its setting. {"microphone": "denied"} changes the
                // microphone alone. A misspelt state is likewise passed over without an error.
                std::string state = args.value(std::string(platform::to_text(which)), "");
                for (auto s : {platform::PermissionState::Granted, platform::PermissionState::Denied,
                               platform::PermissionState::NotAsked}) {
                    if (state == platform::to_text(s)) permissions->set(which, s);
                }
            }
            if (args.contains("grantOnRequest")) permissions->grant_on_request(args.value("grantOnRequest", false));
            // Built after the changes above, so a call without arguments just reads the log. Both
            // arrays are created up front, so the page finds them even when nothing was requested
            // or opened.
            json::Value calls = {{"requests", json::Value::array()}, {"opened", json::Value::array()}};
            for (auto p : permissions->requests()) calls["requests"].push_back(platform::to_text(p));
            for (auto p : permissions->opened()) calls["opened"].push_back(platform::to_text(p));
            responder.resolve(calls);
            return true;
        }
        if (request.command == "proof_transcript_seed") {
            // {"title", "lines": [text...]}: a listening conversation with one line a second; answers its id.
            auto db = app.services().db;
            if (!db) {
                responder.reject("the database is not open");
                return true;
            }
            // The conversation is stored by a call of its own before the lines, since their rows
            // need its id.
            auto conversation = db->create_conversation(db::ConversationKind::Listen, args.value("title", "Meeting 1"),
                                                        {}, {});
            if (!conversation.ok()) {
                responder.reject(conversation.error());
                return true;
            }
            std::int64_t offset = 0;
            auto seeded = db->with_conn([&](db::Connection& conn) -> Status {
                for (const auto& text : args.value("lines", json::Value::array())) {
                    // Raised before the insert, so the first line is at 1000 ms and the third at
                    // 3000 ms. The same number ends the line's id and keeps the ids within the
                    // conversation apart.
                    offset += 1000;
                    TRY(conn.execute("INSERT INTO transcript_lines (id, conversation_id, source, text, offset_ms, "
                                     "created_at) VALUES (?1, ?2, 'system', ?3, ?4, 0)",
                                     conversation->id + "-" + std::to_string(offset), conversation->id,
                                     text.get<std::string>(), offset));
                }
                return {};
            });
            if (seeded.ok()) responder.resolve(conversation->id);
            else responder.reject(seeded.error());
            return true;
        }
        if (request.command == "proof_meeting_seed") {
            // {"title", "createdAt", "lines": [{source, text, offsetMs, cleanText, fixes, doubtful,
            // speakerN}], "page": {status, contentMd, error, model, generatedAt} | null,
            // "versions": [{contentMd, createdAt}], "answers": [text], "recording": {file,
            // durationMs, uploadedAt} | null}: one listening conversation as a finished meeting
            // leaves it; answers its id.
            auto db = app.services().db;
            if (!db) {
                responder.reject("the database is not open");
                return true;
            }
            auto conversation = db->create_conversation(db::ConversationKind::Listen, args.value("title", "Meeting"),
                                                        {}, {});
            if (!conversation.ok()) {
                responder.reject(conversation.error());
                return true;
            }
            const std::string id = conversation->id;
            // These two helpers turn a key that is missing, null or of the wrong type into
            // nullopt, so that the column is left without a value and does not get an empty text
            // or a zero.
            auto opt_text = [](const json::Value& v, const char* key) -> std::optional<std::string> {
                if (v.contains(key) && v[key].is_string()) return v[key].get<std::string>();
                return std::nullopt;
            };
            auto opt_int = [](const json::Value& v, const char* key) -> std::optional<std::int64_t> {
                if (v.contains(key) && v[key].is_number()) return v[key].get<std::int64_t>();
                return std::nullopt;
            };
            auto seeded = db->with_conn([&](db::Connection& conn) -> Status {
                // The statements below share one transaction, with the commit as the last step, so
                // any early return through TRY or an error leaves them uncommitted. The
                // conversation row itself was created before it began.
                auto tx = TRY(db::Transaction::begin(conn));
                // create_conversation takes no time from the caller, so a given createdAt is
                // written over the row afterwards, for creation and update alike.
                if (auto created = opt_int(args, "createdAt"))
                    TRY(conn.execute("UPDATE conversations SET created_at = ?1, updated_at = ?1 WHERE id = ?2",
                                     *created, id));
                std::int64_t n = 0;
                for (const auto& line : args.value("lines", json::Value::array())) {
                    ++n;
                    // n counts from 1 and supplies both the id and the default offset: a second
                    // line without offsetMs becomes "<id>-line-2" at 2000 ms. The fixes and
                    // doubtful lists are stored as JSON text, "[]" when left out.
                    TRY(conn.execute(
                        "INSERT INTO transcript_lines (id, conversation_id, source, text, offset_ms, created_at, "
                        "clean_text, fixes, doubtful, speaker_n) VALUES (?1, ?2, ?3, ?4, ?5, 0, ?6, ?7, ?8, ?9)",
                        id + "-line-" + std::to_string(n), id, line.value("source", "system"),
                        line.value("text", ""), line.value("offsetMs", n * 1000), opt_text(line, "cleanText"),
                        json::compact(line.value("fixes", json::Value::array())),
                        json::compact(line.value("doubtful", json::Value::array())), opt_int(line, "speakerN")));
                }
                // A page that is null or absent writes no row at all, which is different from a
                // row with empty content.
                if (args.contains("page") && args["page"].is_object()) {
                    const auto& page = args["page"];
                    // The status defaults to "ready". An updatedAt in the page object is honoured
                    // too and falls back to the current time.
                    TRY(conn.execute("INSERT INTO meeting_pages (conversation_id, status, content_md, error, model, "
                                     "generated_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                                     id, page.value("status", "ready"), page.value("contentMd", ""),
                                     opt_text(page, "error"), opt_text(page, "model"), opt_int(page, "generatedAt"),
                                     page.value("updatedAt", db->now_ms())));
                }
                for (const auto& version : args.value("versions", json::Value::array()))
                    TRY(conn.execute("INSERT INTO meeting_page_versions (conversation_id, content_md, created_at) "
                                     "VALUES (?1, ?2, ?3)",
                                     id, version.value("contentMd", ""), version.value("createdAt", db->now_ms())));
                // Starts again at 1 for the answers, whose ids have their own "-answer-" part and
                // so cannot meet those of the lines.
                n = 0;
                for (const auto& answer : args.value("answers", json::Value::array())) {
                    ++n;
                    // Adding n keeps the answers in order by time: three answers written within
                    // the same millisecond still get times 1, 2 and 3 ms after it.
                    TRY(conn.execute("INSERT INTO messages (id, conversation_id, role, content, created_at) VALUES "
                                     "(?1, ?2, 'assistant', ?3, ?4)",
                                     id + "-answer-" + std::to_string(n), id, answer.get<std::string>(),
                                     db->now_ms() + n));
                }
                if (args.contains("recording") && args["recording"].is_object()) {
                    const auto& recording = args["recording"];
                    auto folder = TRY(listen::recordings_folder(app.services().settings.get()));
                    std::error_code ec;
                    // The error code is not looked at here: if the folder could not be made, the
                    // copy below fails and sets it again, so the one check after the copy covers
                    // both steps.
                    std::filesystem::create_directories(folder, ec);
                    const std::filesystem::path source = recording.value("file", "");
                    // The copy is named after the conversation and always ends in .m4a, whatever
                    // the source is called. A file already there under that name is overwritten.
                    std::filesystem::copy_file(source, folder / (id + ".m4a"),
                                               std::filesystem::copy_options::overwrite_existing, ec);
                    // Returning here skips the insert and the commit, so there is no recordings
                    // row for a file that was not copied.
                    if (ec) return AppError::io_message("the recording could not be copied: " + ec.message());
                    // The size is taken from the copied file and not from the arguments, so the
                    // row agrees with what lies on disk.
                    TRY(conn.execute("INSERT INTO recordings (conversation_id, duration_ms, bytes, updated_at, "
                                     "uploaded_at) VALUES (?1, ?2, ?3, ?4, ?5)",
                                     id, recording.value("durationMs", std::int64_t{0}),
                                     static_cast<std::int64_t>(std::filesystem::file_size(folder / (id + ".m4a"))),
                                     db->now_ms(), opt_int(recording, "uploadedAt")));
                }
                return tx.commit();
            });
            if (seeded.ok()) responder.resolve(id);
            else responder.reject(seeded.error());
            return true;
        }
        if (request.command == "proof_conversations_seed") {
            // {"count", "linesPerMeeting"}: `count` conversations, chats and meetings in turn, an
            // hour apart ending now, each with one message or a few lines; one transaction.
            auto db = app.services().db;
            if (!db) {
                responder.reject("the database is not open");
                return true;
            }
            const std::int64_t count = args.value("count", std::int64_t{0});
            const std::int64_t lines = args.value("linesPerMeeting", std::int64_t{3});
            // Read once, so that the times of all the conversations are measured from the same
            // moment.
            const std::int64_t now = db->now_ms();
            auto seeded = db->with_conn([&](db::Connection& conn) -> Status {
                auto tx = TRY(db::Transaction::begin(conn));
                for (std::int64_t i = 0; i < count; ++i) {
                    char id[64];
                    // Builds an id in the shape of a UUID, 36 characters long, with the counter in
                    // hexadecimal at its end: i = 10 gives 00c0ffee-0000-4000-8000-00000000000a.
                    // It depends on i alone, so a second run produces the same ids.
                    std::snprintf(id, sizeof id, "%08llx-0000-4000-8000-%012llx", 0xc0ffeeULL,
                                  static_cast<unsigned long long>(i));
                    const bool meeting = i % 2 == 1;
                    // Index 0 is a chat from now, index 1 a meeting one hour old, and index 3 a
                    // meeting three hours old, 10,800,000 ms back. A higher index is always older.
                    const std::int64_t at = now - i * 3'600'000;
                    TRY(conn.execute("INSERT INTO conversations (id, kind, title, created_at, updated_at) VALUES "
                                     "(?1, ?2, ?3, ?4, ?4)",
                                     std::string(id), std::string(meeting ? "listen" : "ask"),
                                     (meeting ? "Meeting " : "Chat ") + std::to_string(i), at));
                    if (meeting) {
                        // Offsets start at 0 here, unlike in the other transcript seeds: three
                        // lines lie at 0, 1000 and 2000 ms. They share the conversation's creation
                        // time, so offset_ms is what orders them.
                        for (std::int64_t l = 0; l < lines; ++l)
                            TRY(conn.execute("INSERT INTO transcript_lines (id, conversation_id, source, text, "
                                             "offset_ms, created_at) VALUES (?1, ?2, 'system', ?3, ?4, ?5)",
                                             std::string(id) + "-" + std::to_string(l), std::string(id),
                                             "line " + std::to_string(l) + " of meeting " + std::to_string(i),
                                             l * 1000, at));
                    } else {
                        TRY(conn.execute("INSERT INTO messages (id, conversation_id, role, content, created_at) "
                                         "VALUES (?1, ?2, 'user', ?3, ?4)",
                                         std::string(id) + "-m", std::string(id),
                                         "question number " + std::to_string(i), at));
                    }
                }
                return tx.commit();
            });
            // Answers the requested count. For zero or less the loop does not run and an empty
            // transaction is committed.
            if (seeded.ok()) responder.resolve(count);
            else responder.reject(seeded.error());
            return true;
        }
        if (request.command == "proof_desktop") {
            // What the pages asked of the desktop: addresses opened and files shown, in order, and
            // the dashboard window's print requests.
            json::Value out = {{"opened", json::Value::array()}, {"prints", 0}};
            // On a platform that is not the fake one the cast gives null and the list stays empty;
            // the command still answers without an error.
            if (auto* fake = dynamic_cast<FakePlatform*>(&app.platform()))
                for (const auto& item : fake->opened()) out["opened"].push_back(item);
            // No dashboard window, or one of another type, leaves prints at the 0 set above.
            if (auto* window = dynamic_cast<FakeWindow*>(app.window("dashboard").get())) {
                int prints = 0;
                // The comparison adds 1 for a match and 0 otherwise, so the calls "show", "print",
                // "print" would give 2.
                for (const auto& call : window->calls()) prints += call == "print";
                out["prints"] = prints;
            }
            responder.resolve(out);
            return true;
        }
        if (request.command == "proof_shortcuts") {
            // {"refuse": binding or null}: the desktop refuses that combination from the next
            // registration on. Answers the registered combinations.
            auto shortcuts = std::dynamic_pointer_cast<platform::FakeGlobalShortcuts>(
                app.services().global_shortcuts);
            if (!shortcuts) {
                responder.reject("no recording shortcut facility");
                return true;
            }
            // Three cases: without the key the refusal is untouched, null passes an empty optional
            // and so lifts it, and a string must parse as a key combination.
            if (args.contains("refuse")) {
                std::optional<platform::Accelerator> refused;
                if (args["refuse"].is_string()) {
                    auto parsed = platform::parse_accelerator(args["refuse"].get<std::string>());
                    if (!parsed.ok()) {
                        // Rejected before refuse() is reached, so a binding that does not parse
                        // leaves the earlier refusal in force.
                        responder.reject(parsed.error().display());
                        return true;
                    }
                    refused = *parsed;
                }
                shortcuts->refuse(refused);
            }
            json::Value registered = json::Value::array();
            // Each combination is turned back into text, since the page cannot read the parsed
            // form.
            for (const auto& combo : shortcuts->registered()) registered.push_back(platform::describe(combo));
            responder.resolve(registered);
            return true;
        }
        if (request.command == "proof_speech_base") {
            // Before any check or stream runs: the endpoint is read by value when one starts.
            // Both the key check and the realtime address move onto the given origin.
            auto rebased = stt::SpeechServiceEndpoint::rebased(args.value("base", speech->base));
            // Checked before either field is touched, so a base that is refused leaves the
            // endpoint as it was. Without an argument the present base is used again.
            if (!rebased.ok()) {
                responder.reject(rebased.error());
                return true;
            }
            // The fields are written into the shared object and the pointer is not replaced; a new
            // object would be unknown to whoever already holds this one.
            speech->base = rebased->base;
            speech->realtime = rebased->realtime;
            responder.resolve(nullptr);
            return true;
        }
        // Changes the address alone and leaves the other integration options as they are. Without
        // "base" the current address is written back, so the call has no effect.
        if (request.command == "proof_notion_base") {
            // Before any Notion command runs: each one copies the options when it starts.
            notion->notion_base = args.value("base", notion->notion_base);
            responder.resolve(nullptr);
            return true;
        }
        // The earlier handler may be empty, and calling an empty function object would throw.
        // False then reports that the command was not handled.
        return next ? next(invoke) : false;
    });
}

}  // namespace tolvarin::shell::testing
