// The telemetry task: the timing buffer drained every ten minutes and sent when the user allows it.

#include "telemetry/telemetry_task.hpp"

#include "core/log.hpp"
#include "db/db.hpp"
#include "net/status.hpp"
#include "runtime/periodic.hpp"
#include "runtime/runtime.hpp"
#include "settings/settings_store.hpp"
#include "telemetry/timings.hpp"


namespace tolvarin::telemetry {
namespace {

// Turns drained timings into one JSON post and one sync-log row per pass. telemetry_task starts a
// periodic job whose callback hands the pass its options and cancel token; run_telemetry_pass
// drains the buffer, builds the body and gives it to post_timings. Entries leave the buffer before
// the post and are not put back when it fails.
constexpr const char* kTarget = "tolvarin_lib::telemetry";

Status post_timings(const std::string& url, const std::string& body, const TelemetryOptions& options) {
    net::ClientOptions client_options = options.client;
    // Replaces whatever timeout the client options carry, so post_timeout is the one that counts
    // here.
    client_options.timeout = options.post_timeout;
    auto client = net::HttpClient::create(client_options);
    if (!client.ok()) return AppError::provider("http client: " + client.error().display());
    auto request = net::Request::post(url).raw_body(body, "application/json");
    auto response = client.value().send(request, options.cancel);
    if (!response.ok()) return AppError::http(response.error().display());
    // An error status still arrives as a response, so it needs its own test after the transport's.
    if (!response.value().is_success()) {
        return AppError::message("server answered " + net::status_text(response.value().status));
    }
    return {};
}

}  // namespace

std::string telemetry_url(std::string_view server_url) { return net::trim_base_url(server_url) + "/api/v1/telemetry"; }

TelemetryPass run_telemetry_pass(TimingBuffer& buffer, const settings::Settings& settings, db::Db& db,
                                 std::string_view version, const TelemetryOptions& options) {
    TelemetryPass pass;
    // Drained whether or not sending is allowed: timings never pile up while they are off.
    auto entries = buffer.drain();
    // Counted before the early return, so a pass with sending off still reports how many entries
    // it let go.
    pass.events = entries.size();
    if (entries.empty() || !settings.server.timings) return pass;

    json::Value events = json::Value::array();
    for (const auto& entry : entries) events.push_back(entry.to_event());
    json::Value body = json::Value::object();
    body["platform"] = kPlatform;
    body["version"] = std::string(version);
    body["events"] = std::move(events);
    std::string text = body.dump();

    // Set before the attempt: posted with an error means tried and failed, posted without one
    // means the server accepted it.
    pass.posted = true;
    auto sent = post_timings(telemetry_url(settings.server.url), text, options);
    if (!sent.ok()) {
        pass.error = sent.error().display();
        log::info(kTarget, "timings not sent: {}", *pass.error);
    }
    // Reached after a failed post as well: the row holds the entry count, the body's length in
    // bytes and the error, if there was one. A row that cannot be written only warns, so
    // pass.error keeps speaking of the post alone.
    auto logged = db.log_sync("timings", std::nullopt, std::to_string(entries.size()),
                              static_cast<std::int64_t>(text.size()), pass.error);
    if (!logged.ok()) log::warn(kTarget, "sent log: {}", logged.error().display());
    return pass;
}

std::shared_ptr<runtime::PeriodicJob> telemetry_task(runtime::Runtime& runtime,
                                                     std::shared_ptr<settings::SettingsStore> settings,
                                                     std::shared_ptr<db::Db> db, std::string version,
                                                     TelemetryTaskOptions options) {
    auto interval = std::chrono::duration_cast<runtime::Duration>(options.interval);
    // The ticks keep their grid, as a periodic timer's would.
    return runtime::PeriodicJob::start(
        runtime, interval, interval, runtime::PeriodicJob::Spacing::FromStart,
        [settings = std::move(settings), db = std::move(db), version = std::move(version),
         options = std::move(options)](const runtime::CancelToken& cancel) {
            // The captured options are const in this lambda and the token is lent per call, so
            // each pass fills in a copy of its own.
            TelemetryOptions pass_options = options.pass;
            pass_options.cancel = &cancel;
            // Settings are asked for anew on each pass. A buffer given in the options is held by
            // plain pointer and has to outlive the job.
            auto outcome = run_telemetry_pass(options.buffer ? *options.buffer : timing_buffer(), settings->get(), *db,
                                              version, pass_options);
            if (options.on_pass) options.on_pass(outcome);
        });
}

}  // namespace tolvarin::telemetry
