#include "telemetry/telemetry_task.hpp"

#include "core/log.hpp"
#include "db/db.hpp"
#include "net/status.hpp"
#include "runtime/runtime.hpp"
#include "settings/settings_store.hpp"
#include "telemetry/timings.hpp"

#include <mutex>

namespace tolvarin::telemetry {
namespace {

constexpr const char* kTarget = "tolvarin_lib::telemetry";

Status post_timings(const std::string& url, const std::string& body, const TelemetryOptions& options) {
    net::ClientOptions client_options = options.client;
    client_options.timeout = options.post_timeout;
    auto client = net::HttpClient::create(client_options);
    if (!client.ok()) return AppError::provider("http client: " + client.error().display());
    auto request = net::Request::post(url).raw_body(body, "application/json");
    auto response = client.value().send(request, options.cancel);
    if (!response.ok()) return AppError::http(response.error().display());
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
    pass.events = entries.size();
    if (entries.empty() || !settings.server.timings) return pass;

    json::Value events = json::Value::array();
    for (const auto& entry : entries) events.push_back(entry.to_event());
    json::Value body = json::Value::object();
    body["platform"] = kPlatform;
    body["version"] = std::string(version);
    body["events"] = std::move(events);
    std::string text = body.dump();

    pass.posted = true;
    auto sent = post_timings(telemetry_url(settings.server.url), text, options);
    if (!sent.ok()) {
        pass.error = sent.error().display();
        log::info(kTarget, "timings not sent: {}", *pass.error);
    }
    auto logged = db.log_sync("timings", std::nullopt, std::to_string(entries.size()),
                              static_cast<std::int64_t>(text.size()), pass.error);
    if (!logged.ok()) log::warn(kTarget, "sent log: {}", logged.error().display());
    return pass;
}

struct TelemetryTask::State : std::enable_shared_from_this<State> {
    runtime::Runtime* runtime = nullptr;
    std::shared_ptr<settings::SettingsStore> settings;
    std::shared_ptr<db::Db> db;
    std::string version;
    Options options;
    runtime::CancelToken cancel;

    std::mutex mutex;
    bool stopped = false;
    runtime::TimePoint next_tick{};
    runtime::TimerHandle timer;

    // Ticks keep their grid (start + k × interval) however long a pass takes; a pass that
    // overran the interval is followed at once by the next one.
    void schedule_next() {
        std::lock_guard lock(mutex);
        if (stopped) return;
        next_tick += options.interval;
        std::weak_ptr<State> weak = shared_from_this();
        timer = runtime->timers().schedule_at(next_tick, [weak] {
            auto self = weak.lock();
            if (!self) return;
            self->runtime->spawn_blocking([self] { self->pass(); }, [] {});
        });
    }

    void pass() {
        {
            std::lock_guard lock(mutex);
            if (stopped) return;
        }
        TelemetryOptions pass_options = options.pass;
        pass_options.cancel = &cancel;
        auto outcome = run_telemetry_pass(options.buffer ? *options.buffer : timing_buffer(), settings->get(), *db,
                                          version, pass_options);
        if (options.on_pass) options.on_pass(outcome);
        schedule_next();
    }
};

std::shared_ptr<TelemetryTask> TelemetryTask::start(runtime::Runtime& runtime,
                                                    std::shared_ptr<settings::SettingsStore> settings,
                                                    std::shared_ptr<db::Db> db, std::string version,
                                                    Options options) {
    auto state = std::make_shared<State>();
    state->runtime = &runtime;
    state->settings = std::move(settings);
    state->db = std::move(db);
    state->version = std::move(version);
    state->options = std::move(options);
    state->next_tick = runtime.timers().now();
    state->schedule_next();
    return std::shared_ptr<TelemetryTask>(new TelemetryTask(state));
}

TelemetryTask::~TelemetryTask() { stop(); }

void TelemetryTask::stop() {
    runtime::TimerHandle timer;
    {
        std::lock_guard lock(state_->mutex);
        state_->stopped = true;
        timer = std::move(state_->timer);
    }
    state_->cancel.cancel();
    timer.cancel();
}

}  // namespace tolvarin::telemetry
