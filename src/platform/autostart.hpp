#pragma once
// Launch at login: an XDG autostart entry that starts the program with fixed arguments.

#include "core/error.hpp"

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace tolvarin::platform {

class Autostart {
public:
    virtual ~Autostart() = default;
    virtual Status enable() = 0;
    virtual Status disable() = 0;
    virtual Result<bool> is_enabled() = 0;
};

struct AutostartEntry {
    std::string name = "Tolvarin";
    std::string comment;
    std::filesystem::path executable;
    std::vector<std::string> args;  // the login launch gets exactly these
};

// The Exec value of a desktop entry for a program and its arguments: each quoted as the desktop
// entry format wants, so no path or argument can add words or field codes.
// Invalid when a word holds a control character (a line break would end the entry).
Result<std::string> desktop_exec_line(const std::filesystem::path& executable, const std::vector<std::string>& args);

// The whole desktop entry text.
Result<std::string> desktop_entry_text(const AutostartEntry& entry);

// $XDG_CONFIG_HOME/autostart (or HOME/.config/autostart).
Result<std::filesystem::path> autostart_dir();

// The XDG backend: <dir>/<file_name>, written whole through a temporary file.
class XdgAutostart final : public Autostart {
public:
    XdgAutostart(std::filesystem::path dir, std::string file_name, AutostartEntry entry);
    Status enable() override;
    Status disable() override;
    Result<bool> is_enabled() override;
    std::filesystem::path file() const { return dir_ / file_name_; }

private:
    std::filesystem::path dir_;
    std::string file_name_;
    AutostartEntry entry_;
};

// The application's entry: "com.wendrak.tolvarin.desktop" starting this executable with "--hidden".
Result<std::unique_ptr<Autostart>> make_app_autostart();

class FakeAutostart final : public Autostart {
public:
    Status enable() override;
    Status disable() override;
    Result<bool> is_enabled() override;

private:
    std::mutex mutex_;
    bool enabled_ = false;
};

}  // namespace tolvarin::platform
