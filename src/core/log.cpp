// The process log: standard output plus one capped file, in the program's line format.

#include "core/log.hpp"

#include "core/redact.hpp"
#include "core/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <map>
#include <memory>
#include <mutex>

namespace tolvarin::log {
namespace {

// "%*" prints the level in capitals as the log format wants (INFO, WARN, ERROR).
class UpperLevelFlag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        const char* text = "INFO";
        switch (msg.level) {
            case spdlog::level::trace: text = "TRACE"; break;
            case spdlog::level::debug: text = "DEBUG"; break;
            case spdlog::level::info: text = "INFO"; break;
            case spdlog::level::warn: text = "WARN"; break;
            case spdlog::level::err: text = "ERROR"; break;
            case spdlog::level::critical: text = "ERROR"; break;
            default: break;
        }
        dest.append(text, text + std::strlen(text));
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<UpperLevelFlag>(); }
};

std::unique_ptr<spdlog::formatter> make_formatter() {
    auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
    formatter->add_flag<UpperLevelFlag>('*').set_pattern("[%Y-%m-%d][%H:%M:%S][%n][%*] %v");
    return formatter;
}

struct State {
    std::mutex mutex;
    std::vector<spdlog::sink_ptr> sinks;
    std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
    bool initialised = false;
    // The folder of a file that could not be opened yet (a read-only or full data folder): each
    // line tries it again, so the log starts once the folder can be written.
    std::filesystem::path file_wanted;
};

State& state() {
    static State* s = new State();  // lives for the process; log lines may come from late threads
    return *s;
}

// The file's sink in `directory`; none when it cannot be had now. `say` tells why on standard
// error, once per cause rather than at every retry.
spdlog::sink_ptr file_sink(const std::filesystem::path& directory, bool say, bool& worth_retrying) {
    worth_retrying = false;
    std::error_code ec;
    std::filesystem::create_directories(directory, ec);
    // The log is user data: the folder 0700 and the file 0600, whatever the umask.
    ::chmod(directory.c_str(), 0700);
    const auto file = directory / kFileName;
    // A FIFO or device there would block the sink's open or swallow the log: standard output only.
    auto opened = open_regular_file(file, O_WRONLY | O_CREAT | O_APPEND);
    if (!opened.ok()) {
        if (is_not_regular_file(opened.error())) {
            std::fprintf(stderr, "log file unavailable: %s\n", opened.error().display().c_str());
        } else {
            // Nothing there to be wary of: a folder that cannot be written yet.
            worth_retrying = true;
            if (say) std::fprintf(stderr, "log file unavailable for now: %s\n", opened.error().display().c_str());
        }
        return nullptr;
    }
    ::close(*opened);
    ::chmod(file.c_str(), 0600);
    try {
        // No rotated copies: past the cap the file starts again, so only the newest remains.
        auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(file.string(), kMaxFileBytes, 0);
        sink->set_formatter(make_formatter());
        sink->set_level(spdlog::level::info);
        return sink;
    } catch (const spdlog::spdlog_ex& e) {
        std::fprintf(stderr, "log file unavailable: %s\n", e.what());
        return nullptr;
    }
}

void init_locked(State& s, const Options& options) {
    for (auto& [name, logger] : s.loggers) logger->flush();
    s.loggers.clear();
    s.sinks.clear();
    s.file_wanted.clear();
    if (options.to_stdout) {
        auto out = std::make_shared<spdlog::sinks::stdout_sink_mt>();
        out->set_formatter(make_formatter());
        out->set_level(spdlog::level::info);
        s.sinks.push_back(std::move(out));
    }
    if (!options.directory.empty()) {
        bool retry = false;
        if (auto sink = file_sink(options.directory, true, retry)) s.sinks.push_back(std::move(sink));
        else if (retry) s.file_wanted = options.directory;
    }
    s.initialised = true;
}

// Opens the file that could not be opened at start, now that its folder may be writable.
void retry_file_locked(State& s) {
    bool retry = false;
    auto sink = file_sink(s.file_wanted, false, retry);
    if (!sink) {
        if (!retry) s.file_wanted.clear();
        return;
    }
    s.file_wanted.clear();
    s.sinks.push_back(std::move(sink));
    // Loggers keep the sinks they were made with: each is made again with the file.
    for (auto& [name, logger] : s.loggers) logger->flush();
    s.loggers.clear();
}

spdlog::logger* logger_for(State& s, std::string_view target) {
    auto it = s.loggers.find(target);
    if (it != s.loggers.end()) return it->second.get();
    auto logger = std::make_shared<spdlog::logger>(std::string(target), s.sinks.begin(), s.sinks.end());
    logger->set_level(spdlog::level::info);
    logger->flush_on(spdlog::level::info);
    return s.loggers.emplace(std::string(target), std::move(logger)).first->second.get();
}

spdlog::level::level_enum to_spdlog(Level level) {
    switch (level) {
        case Level::Trace: return spdlog::level::trace;
        case Level::Debug: return spdlog::level::debug;
        case Level::Info: return spdlog::level::info;
        case Level::Warn: return spdlog::level::warn;
        case Level::Error: return spdlog::level::err;
    }
    return spdlog::level::info;
}

}  // namespace

void init(const Options& options) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    init_locked(s, options);
}

void shutdown() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    init_locked(s, Options{{}, false});
}

void write(Level level, std::string_view target, std::string_view message) {
    if (level < Level::Info) return;
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (!s.initialised) init_locked(s, Options{});
    if (!s.file_wanted.empty()) retry_file_locked(s);
    // Lines are often built from a peer's answer: no secret may reach the file.
    logger_for(s, target)->log(to_spdlog(level), redact(message));
}

}  // namespace tolvarin::log
