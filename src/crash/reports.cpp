// The reports waiting to be offered: collecting one, sending it to the maker's server, marking the
// rest handled.

#include "crash/reports.hpp"

#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/regular_file.hpp"
#include "core/whole_file.hpp"
#include "net/status.hpp"
#include "settings/settings.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>

namespace tolvarin::crash {
namespace {

namespace fs = std::filesystem;
// Decides which crash report to offer next and retires reports once they are dealt with. A pending
// panic comes first; otherwise the newest native report is taken whose modification time lies
// after a mark kept in the crash folder, in whole seconds. Collecting deletes nothing, so a report
// is offered again until clear_pending_report removes the panic file and moves the mark forward.
// Uploading clears only after the server accepts, so a failed send leaves everything in place for
// another try.
constexpr const char* kTarget = "tolvarin_lib::crash";

// Absent and unreadable files both give none without a log line; only a path that is not a regular
// file is worth a warning.
std::optional<std::string> read_text(const fs::path& path) {
    auto text = read_regular_file(path);
    if (!text.ok()) {
        if (is_not_regular_file(text.error())) log::warn(kTarget, "crash report: {}", text.error().display());
        return std::nullopt;
    }
    return std::move(text).value();
}

// A signed decimal with an optional leading sign, surrounded by white space at most.
std::optional<std::int64_t> parse_seconds(std::string_view text) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    // from_chars accepts a minus sign but no plus, so one plus is dropped first: " +12\n" gives
    // 12, while "++12" is refused.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() == '+') return std::nullopt;
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The number must fill the whole text and fit 64 bits, so "12x" and overflowing values give
    // none.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Rounds down to match the whole seconds taken from file times: 1999 ms gives 1. A clock before
// the epoch counts as 0.
std::int64_t now_seconds(const Clock& clock) {
    auto ms = clock.now_ms();
    return ms < 0 ? 0 : ms / 1000;
}

Status write_seen(const CrashContext& context, std::int64_t seconds) {
    return write_file_whole(context.crash_dir / kNativeSeenFile, std::to_string(seconds));
}

// The newest native report modified after `seen`; among equal times the one listed later.
std::optional<std::pair<fs::path, std::int64_t>> newest_native_report(const fs::path& dir, std::int64_t seen) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    // A reports folder that does not exist yet ends up here and simply means there is nothing to
    // offer.
    if (ec) return std::nullopt;
    std::optional<std::pair<fs::path, std::int64_t>> best;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        auto name = it->path().filename().string();
        if (!is_native_report_name(name)) continue;
        struct stat info {};
        // lstat looks at the entry itself, so a symbolic link is judged by its own time, not its
        // target's. An entry that vanished since the listing is skipped.
        if (::lstat(it->path().c_str(), &info) != 0) continue;
        std::int64_t modified = info.st_mtim.tv_sec;
        // Strictly later than the mark: with a mark of 100, a report from second 100 counts as
        // handled and one from 101 is offered.
        if (modified <= seen) continue;
        if (!best || modified >= best->second) best = std::make_pair(it->path(), modified);
    }
    return best;
}

}  // namespace

// The folder is ensured before its path is returned, so callers can write into it straight away.
Result<fs::path> crash_dir(const fs::path& data_dir) {
    auto dir = data_dir / kCrashDirName;
    TRY(paths::ensure_private_dir(dir));
    return dir;
}

fs::path native_reports_dir(const fs::path& crash_dir) { return crash_dir / kNativeReportsDirName; }

Result<CrashContext> CrashContext::for_data_dir(const fs::path& data_dir, std::string version) {
    CrashContext context;
    context.crash_dir = TRY(crash::crash_dir(data_dir));
    context.reports_dir = native_reports_dir(context.crash_dir);
    context.version = std::move(version);
    context.os = os_text();
    return context;
}

Result<std::optional<CrashReport>> collect_crash_report(const CrashContext& context) {
    TRY(paths::ensure_private_dir(context.crash_dir));

    if (auto text = read_text(context.crash_dir / kPendingPanicFile)) {
        // The last argument turns off exceptions, so bad JSON comes back as a discarded value.
        // Damaged or incomplete panic files then fall through to the native reports.
        auto parsed = json::Value::parse(*text, nullptr, false);
        if (!parsed.is_discarded()) {
            if (auto report = CrashReport::from_json(parsed)) return std::optional<CrashReport>(std::move(*report));
        }
    }

    std::optional<std::int64_t> seen;
    // A missing mark and one that does not parse are treated alike: the mark is set to the present
    // and this call offers nothing.
    if (auto text = read_text(context.crash_dir / kNativeSeenFile)) seen = parse_seconds(*text);
    if (!seen) {
        // Reports from before the first run are never offered.
        TRY(write_seen(context, now_seconds(*context.clock)));
        return std::optional<CrashReport>();
    }

    auto newest = newest_native_report(context.reports_dir, *seen);
    if (!newest) return std::optional<CrashReport>();
    bool unreadable = false;
    auto report = report_from_ips_file(newest->first, context.version, context.os, newest->second, unreadable);
    // A read failure is an error for the caller to show, whereas a file that was read but is not a
    // usable report gives an empty result.
    if (unreadable) return AppError::io_message("cannot read " + newest->first.filename().string());
    return report;
}

Status clear_pending_report(const CrashContext& context) {
    TRY(paths::ensure_private_dir(context.crash_dir));
    std::error_code ignored;
    // Usually there is no panic file when a native report was offered, so a failed removal does
    // not stop the clearing.
    fs::remove(context.crash_dir / kPendingPanicFile, ignored);
    // Read once and used for both the mark and the deletion, so the two agree. With 500, files
    // from second 500 or before are deleted, while one from 501 stays and can still be offered.
    std::int64_t now = now_seconds(*context.clock);
    // Written before any native file is deleted; if it fails, the function returns with those
    // files untouched.
    TRY(write_seen(context, now));
    // Native reports the new mark covers are handled: they go, so the folder stays small.
    std::error_code ec;
    for (fs::directory_iterator it(context.reports_dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        if (!is_native_report_name(it->path().filename().string())) continue;
        struct stat info {};
        if (::lstat(it->path().c_str(), &info) == 0 && info.st_mtim.tv_sec <= now) fs::remove(it->path(), ignored);
    }
    return {};
}

std::string crash_upload_url(std::string_view server_url) { return net::trim_base_url(server_url) + "/api/v1/crash"; }

Status upload_crash_report(const CrashContext& context, const settings::Settings& settings,
                           const CrashReport& report, const UploadOptions& options) {
    net::ClientOptions client_options = options.client;
    // The upload's own timeout replaces the one in the copied client options.
    client_options.timeout = options.timeout;
    auto client = TRY(net::HttpClient::create(client_options));
    auto request = net::Request::post(crash_upload_url(settings.server.url)).json_body(report.to_json());
    auto response = client.send(request, options.cancel);
    // No answer at all and an answer without success are separate errors, and both return before
    // anything is cleared.
    if (!response.ok()) return std::move(response).error();
    if (!response.value().is_success()) {
        return AppError::message("crash report rejected: " + net::status_text(response.value().status));
    }
    // The clearing's result becomes the upload's result, so an error here does not mean that the
    // server refused the report.
    return clear_pending_report(context);
}

// Nothing is returned to the caller: failures end in the log, and having no report to send is
// silent.
void send_pending_report(const CrashContext& context, const settings::Settings& settings,
                         const UploadOptions& options) {
    auto collected = collect_crash_report(context);
    if (!collected.ok()) {
        log::warn(kTarget, "crash report: {}", collected.error().display());
        return;
    }
    if (!collected.value()) return;
    if (auto sent = upload_crash_report(context, settings, *collected.value(), options); !sent.ok()) {
        log::warn(kTarget, "crash report not sent: {}", sent.error().display());
    }
}

}  // namespace tolvarin::crash
