#pragma once
// What the application's parts use, made once where the application is put together (lib's setup,
// the bridge, a test's fixture) and held by the App for its life. Each part has a named, typed
// slot: a missing one shows where the application is built, not when a user first reaches it.
//
// The slots are filled before the parts that read them start; after that they only change in
// tests, on the thread that drives them. The shell knows the types by name only.

#include "core/clock.hpp"
#include "core/json.hpp"

#include <atomic>
#include <memory>
#include <string>

namespace tolvarin {
class TimingRecorder;
class ListeningStatus;
}  // namespace tolvarin
namespace tolvarin::settings {
class SettingsStore;
}
namespace tolvarin::db {
class Db;
}
namespace tolvarin::runtime {
class Runtime;
class PeriodicJob;
}  // namespace tolvarin::runtime
namespace tolvarin::llm {
class ActiveStreams;
}
namespace tolvarin::llm::engine {
class ScreenTextSource;
}
namespace tolvarin::listen {
class ListenManager;
}  // namespace tolvarin::listen
namespace tolvarin::dictation {
class DictationManager;
class MouseTrigger;
}  // namespace tolvarin::dictation
namespace tolvarin::meeting {
struct FinishingSteps;
}
namespace tolvarin::shortcuts {
class DictationHooks;
}
namespace tolvarin::windows {
class PanelFacility;
}
namespace tolvarin::stt {
struct SpeechServiceEndpoint;
}
namespace tolvarin::llm::claude_session {
class Pool;
}
namespace tolvarin::updater {
struct UpdaterConfig;
class UpdateBoard;
}
namespace tolvarin::crash {
struct CrashContext;
}
namespace tolvarin::integrations {
struct Options;
}
namespace tolvarin::platform {
class ProcessControl;
class Notifier;
struct OsInfo;
class Autostart;
class GlobalShortcuts;
class Clipboard;
class Keyboard;
class Permissions;
class AudioDevices;
class AudioConverter;
class ScreenGrabber;
class MiddleButtonHook;
}  // namespace tolvarin::platform
namespace tolvarin::share {
class SyncTask;
}
namespace tolvarin::keychain {
class CredentialStore;
}
namespace tolvarin::screen {
class ContextTask;
}
namespace tolvarin::lib {
class HistoryRetention;
}

namespace tolvarin::shell {

class DatabaseGate;

// Where events for the pages go (the App). Any thread.
class EventSink {
public:
    virtual ~EventSink() = default;
    // To every window.
    virtual void emit(const std::string& event, const json::Value& payload) = 0;
    // To the windows with one label.
    virtual void emit_to(const std::string& label, const std::string& event, const json::Value& payload) = 0;
};

// The desktop's facilities, one slot each; the roots fill every one.
struct DesktopFacilities {
    std::shared_ptr<platform::ProcessControl> process;
    std::shared_ptr<platform::Notifier> notifier;
    std::shared_ptr<platform::OsInfo> os;
    std::shared_ptr<platform::Autostart> autostart;
    std::shared_ptr<platform::GlobalShortcuts> global_shortcuts;
    std::shared_ptr<platform::Clipboard> clipboard;
    std::shared_ptr<platform::Keyboard> keyboard;
    // Asked at start whether the microphone and the screen can be read (the dashboard opens on the
    // check when not), and by the permission commands and dictation's paste.
    std::shared_ptr<platform::Permissions> permissions;
    std::shared_ptr<platform::AudioDevices> audio_devices;
    std::shared_ptr<platform::AudioConverter> audio_converter;
    std::shared_ptr<platform::ScreenGrabber> screen_grabber;
    // The middle mouse button of the dictation trigger.
    std::shared_ptr<platform::MiddleButtonHook> mouse_hook;
    // The user's keyring, where the program's secrets live.
    std::shared_ptr<keychain::CredentialStore> keyring;
};

struct Services : DesktopFacilities {
    // Storage, the runtime every task and blocking job runs on, the clock, the pages' events.
    std::shared_ptr<settings::SettingsStore> settings;
    std::shared_ptr<db::Db> db;
    // Whether `db` can be used yet; null where the application was put together with its
    // database already open (tests).
    std::shared_ptr<DatabaseGate> database_gate;
    std::shared_ptr<runtime::Runtime> runtime;
    // Claude Code's warm and parked processes, on the runtime's timers (dropped before it).
    std::shared_ptr<llm::claude_session::Pool> claude_sessions;
    const Clock* clock = &Clock::system();
    EventSink* events = nullptr;

    // The features' own state.
    std::shared_ptr<llm::ActiveStreams> streams;
    std::shared_ptr<listen::ListenManager> listening;
    std::shared_ptr<ListeningStatus> listening_status;
    std::shared_ptr<dictation::DictationManager> dictation;
    std::shared_ptr<dictation::MouseTrigger> mouse_trigger;
    std::shared_ptr<shortcuts::DictationHooks> dictation_hooks;
    std::shared_ptr<meeting::FinishingSteps> finishing_steps;
    std::shared_ptr<windows::PanelFacility> panels;
    std::shared_ptr<TimingRecorder> timings;
    std::shared_ptr<llm::engine::ScreenTextSource> screen_text;
    std::shared_ptr<crash::CrashContext> crash;
    std::shared_ptr<updater::UpdaterConfig> updater;
    std::shared_ptr<updater::UpdateBoard> update_board;  // set while the update task runs
    // Whether the push-to-talk press now held started a dictation (its release ends that one).
    std::atomic<bool> push_to_talk_dictating{false};

    // Outside services pointed elsewhere (loopback servers in tests); null: the real ones.
    std::shared_ptr<stt::SpeechServiceEndpoint> speech_endpoint;
    std::shared_ptr<integrations::Options> integrations;


    // Background work, alive as long as the application.
    std::shared_ptr<share::SyncTask> sync;
    std::shared_ptr<lib::HistoryRetention> retention;
    std::shared_ptr<screen::ContextTask> screen_context;
    std::shared_ptr<runtime::PeriodicJob> call_detection;
    std::shared_ptr<runtime::PeriodicJob> telemetry;
    std::shared_ptr<runtime::PeriodicJob> update_check;
};

}  // namespace tolvarin::shell
