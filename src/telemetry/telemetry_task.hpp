#pragma once
// The telemetry task: every ten minutes it drains the timing buffer and, when the user allows
// timings (server.timings), posts them to the maker's server and writes one sync-log row.

#include "core/error.hpp"
#include "net/http.hpp"
#include "runtime/cancel.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tolvarin::settings {
class SettingsStore;
struct Settings;
}
namespace tolvarin::db {
class Db;
}
namespace tolvarin::runtime {
class Runtime;
class PeriodicJob;
}

namespace tolvarin::telemetry {

class TimingBuffer;

inline constexpr std::chrono::seconds kTelemetryInterval{600};
// A post that the server accepts and never answers must not hold every later pass.
inline constexpr std::chrono::seconds kTelemetryPostTimeout{30};
inline constexpr const char* kPlatform = "linux";

// What one pass did.
struct TelemetryPass {
    std::size_t events = 0;             // entries drained
    bool posted = false;                // a request was attempted (timings on, entries present)
    std::optional<std::string> error;   // the post's failure, display text
};

struct TelemetryOptions {
    std::chrono::milliseconds post_timeout = kTelemetryPostTimeout;
    net::ClientOptions client;  // user agent and connect time-out as every server request
    const runtime::CancelToken* cancel = nullptr;
};

// "{base without trailing /}/api/v1/telemetry".
std::string telemetry_url(std::string_view server_url);

// One pass over `buffer` with a copy of the settings: drain, then (timings on, entries present)
// post and log the outcome in the sync log.
TelemetryPass run_telemetry_pass(TimingBuffer& buffer, const settings::Settings& settings, db::Db& db,
                                 std::string_view version, const TelemetryOptions& options = {});

struct TelemetryTaskOptions {
    std::chrono::milliseconds interval = kTelemetryInterval;
    TelemetryOptions pass;
    TimingBuffer* buffer = nullptr;  // null: the process-wide buffer
    std::function<void(const TelemetryPass&)> on_pass;  // after every pass (tests wait on it)
};

// The endless task on `runtime`: the first pass one interval after start, then one every interval
// on the runtime's timer clock; each pass runs on the blocking pool. Stopping the job cancels a
// post in flight.
std::shared_ptr<runtime::PeriodicJob> telemetry_task(runtime::Runtime& runtime,
                                                     std::shared_ptr<settings::SettingsStore> settings,
                                                     std::shared_ptr<db::Db> db, std::string version,
                                                     TelemetryTaskOptions options);

}  // namespace tolvarin::telemetry
