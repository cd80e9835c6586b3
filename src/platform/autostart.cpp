// Launch at login: the XDG autostart entry.

#include "platform/autostart.hpp"

#include "core/paths.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tolvarin::platform {
namespace {

// Writes, removes and inspects a desktop entry that starts a program at login. The text is built
// from the inside out: quote_word protects each word, desktop_exec_line joins the words, and
// desktop_entry_text adds the other keys. XdgAutostart puts that text on disk, and its is_enabled
// reads the file afresh on each call, so edits made by other programs count. make_app_autostart
// wires this up for the running executable, while FakeAutostart keeps just a flag in memory.
constexpr const char* kLoginArgument = "--hidden";

// One word of an Exec value, double-quoted; inside quotes `"`, `` ` ``, `$` and `\` take a
// backslash, and the whole value is then escaped once more as a desktop-entry string.
Result<std::string> quote_word(std::string_view word) {
    std::string quoted = "\"";
    for (char c : word) {
        // The cast matters where char is signed: UTF-8 bytes from 0x80 up would compare as
        // negative and be refused as control characters.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            return AppError::invalid("control character in launch command");
        }
        // With the second pass below, a dollar sign becomes \$ and then \\$, and a single
        // backslash ends up as four.
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        if (c == '%') quoted += '%';  // a literal percent, not a field code
        quoted += c;
    }
    quoted += '"';
    std::string escaped;
    // Doubles the backslashes added above too, because a reader first undoes the string escapes
    // and only then the quoting.
    for (char c : quoted) {
        if (c == '\\') escaped += '\\';
        escaped += c;
    }
    return escaped;
}

// A string value of a desktop entry: no line breaks.
std::string one_line(std::string_view text) {
    // Keeps a name or comment from starting a key of its own; a CR LF pair turns into two spaces.
    std::string out;
    for (char c : text) out += (c == '\n' || c == '\r') ? ' ' : c;
    return out;
}

}  // namespace

Result<std::string> desktop_exec_line(const std::filesystem::path& executable, const std::vector<std::string>& args) {
    // The login session has no useful working directory to resolve a relative path against, so one
    // is refused.
    if (executable.empty() || !executable.is_absolute()) {
        return AppError::invalid("launch command needs an absolute program path");
    }
    std::string line = TRY(quote_word(executable.string()));
    // Spaces between words stay outside the quotes: /opt/app with --hidden gives "/opt/app"
    // "--hidden".
    for (const auto& arg : args) {
        line += ' ';
        line += TRY(quote_word(arg));
    }
    return line;
}

Result<std::string> desktop_entry_text(const AutostartEntry& entry) {
    std::ostringstream out;
    out << "[Desktop Entry]\n"
        << "Type=Application\n"
        << "Version=1.0\n"
        << "Name=" << one_line(entry.name) << "\n";
    if (!entry.comment.empty()) out << "Comment=" << one_line(entry.comment) << "\n";
    // Exec skips one_line because quote_word has already refused line breaks; such a refusal fails
    // the whole entry.
    out << "Exec=" << TRY(desktop_exec_line(entry.executable, entry.args)) << "\n"
        << "Terminal=false\n"
        << "X-GNOME-Autostart-enabled=true\n";
    return out.str();
}

Result<std::filesystem::path> autostart_dir() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // An unset, empty or relative value is ignored, and the folder under the home directory is
    // used instead.
    if (config && *config && std::filesystem::path(config).is_absolute()) {
        return std::filesystem::path(config) / "autostart";
    }
    auto home = paths::home_dir();
    if (!home) return AppError::shell("unknown path");
    return *home / ".config" / "autostart";
}

XdgAutostart::XdgAutostart(std::filesystem::path dir, std::string file_name, AutostartEntry entry)
    : dir_(std::move(dir)), file_name_(std::move(file_name)), entry_(std::move(entry)) {}

Status XdgAutostart::enable() {
    // The text is made before the disk is touched, so a refused command leaves an existing entry
    // as it was.
    std::string text = TRY(desktop_entry_text(entry_));
    std::error_code ec;
    std::filesystem::create_directories(dir_, ec);
    if (ec) return AppError::io_message("autostart folder " + dir_.string() + ": " + ec.message());
    const auto target = file();
    // The temporary file sits beside the target, so the rename stays within one folder and
    // replaces the old entry in one step.
    auto temp = target;
    temp += ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << text;
        // Flushing first brings buffered write errors out before the check, which also catches a
        // failed open. The enclosing block closes the file before it is renamed.
        out.flush();
        if (!out) return AppError::io_message("autostart entry " + temp.string() + ": write failed");
    }
    std::filesystem::permissions(temp, std::filesystem::perms(0644), ec);
    std::filesystem::rename(temp, target, ec);
    if (ec) {
        std::filesystem::remove(temp, ec);
        return AppError::io_message("autostart entry " + target.string() + ": " + ec.message());
    }
    return {};
}

Status XdgAutostart::disable() {
    std::error_code ec;
    // A missing file is no error for remove, so disabling twice succeeds.
    std::filesystem::remove(file(), ec);
    if (ec) return AppError::io_message("autostart entry " + file().string() + ": " + ec.message());
    return {};
}

Result<bool> XdgAutostart::is_enabled() {
    std::ifstream in(file());
    if (!in) return false;
    std::string line;
    // One switched-off line is enough, wherever it stands. enable() rewrites the whole file, which
    // drops such a line and turns the entry on again.
    while (std::getline(in, line)) {
        // An entry the user switched off in the session's settings stays but is not started.
        if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return false;
    }
    return true;
}

Result<std::unique_ptr<Autostart>> make_app_autostart() {
    std::error_code ec;
    // On Linux this link holds the absolute path of the running program, which desktop_exec_line
    // requires. Nothing is written until enable() is called.
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return AppError::io_message("own executable: " + ec.message());
    AutostartEntry entry;
    entry.comment = "Tolvarin assistant";
    entry.executable = exe;
    entry.args = {kLoginArgument};
    auto dir = TRY(autostart_dir());
    return std::unique_ptr<Autostart>(
        std::make_unique<XdgAutostart>(dir, std::string(paths::kAppIdentifier) + ".desktop", std::move(entry)));
}

Status FakeAutostart::enable() {
    std::lock_guard lock(mutex_);
    enabled_ = true;
    return {};
}

Status FakeAutostart::disable() {
    std::lock_guard lock(mutex_);
    enabled_ = false;
    return {};
}

Result<bool> FakeAutostart::is_enabled() {
    std::lock_guard lock(mutex_);
    return enabled_;
}

}  // namespace tolvarin::platform
