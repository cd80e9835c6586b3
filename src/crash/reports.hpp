#pragma once
// The reports waiting to be offered: collecting the one to offer, sending it to the maker's
// server, and marking everything up to now as handled.
//
// State between runs is two files in the crash folder: `pending-panic.json` (our own last
// panic) and `native-seen` (native reports modified at or before this second are handled).

#include "core/clock.hpp"
#include "core/error.hpp"
#include "crash/report.hpp"
#include "net/http.hpp"
#include "runtime/cancel.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace tolvarin::settings {
struct Settings;
}

namespace tolvarin::crash {

inline constexpr const char* kPendingPanicFile = "pending-panic.json";
inline constexpr const char* kNativeSeenFile = "native-seen";
inline constexpr const char* kCrashDirName = "crash";
// Our own folder of native reports, standing in for the system's crash-reports folder.
inline constexpr const char* kNativeReportsDirName = "reports";
// A server that accepts the upload and never answers must not hold the report forever.
inline constexpr std::chrono::seconds kUploadTimeout{30};

// The crash folder under the application data directory, created (private) when missing.
Result<std::filesystem::path> crash_dir(const std::filesystem::path& data_dir);
// The folder the native handler writes into (inside the crash folder).
std::filesystem::path native_reports_dir(const std::filesystem::path& crash_dir);

struct CrashContext {
    std::filesystem::path crash_dir;
    std::filesystem::path reports_dir;  // the native reports
    std::string version;
    std::string os;
    const Clock* clock = &Clock::system();

    // The crash folder of `data_dir` with its native reports folder; fails as crash_dir.
    static Result<CrashContext> for_data_dir(const std::filesystem::path& data_dir, std::string version);
};

// The report to offer: the pending panic, else the newest native report after `native-seen`.
// The first call without `native-seen` only creates the mark.
Result<std::optional<CrashReport>> collect_crash_report(const CrashContext& context);

// Removes the pending panic and moves `native-seen` to now.
Status clear_pending_report(const CrashContext& context);

inline net::ClientOptions no_user_agent() {
    net::ClientOptions options;
    options.user_agent.clear();
    return options;
}

struct UploadOptions {
    std::chrono::milliseconds timeout = kUploadTimeout;
    net::ClientOptions client = no_user_agent();  // the upload sets no user agent
    const runtime::CancelToken* cancel = nullptr;
};

// "{server.url without trailing /}/api/v1/crash".
std::string crash_upload_url(std::string_view server_url);

// POSTs the report; a 2xx clears the pending report, anything else leaves it.
Status upload_crash_report(const CrashContext& context, const settings::Settings& settings,
                           const CrashReport& report, const UploadOptions& options = {});

// The one-shot start-up task's body: collect, then upload; failures are logged at Warn.
void send_pending_report(const CrashContext& context, const settings::Settings& settings,
                         const UploadOptions& options = {});

}  // namespace tolvarin::crash
