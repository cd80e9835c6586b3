#pragma once
// What every feature's env takes of the application's services (storage, the runtime, the timings,
// the pages' events, the keyring), copied out of the slots by one function when the env is built. A feature's
// env derives from it and adds its own parts.

#include "shell/services.hpp"

#include <memory>

namespace tolvarin::shell {

struct FeatureParts {
    std::shared_ptr<settings::SettingsStore> settings;
    std::shared_ptr<db::Db> db;
    runtime::Runtime* runtime = nullptr;
    std::shared_ptr<TimingRecorder> timings;  // none: nothing is timed
    EventSink* events = nullptr;
    // The user's keyring: the feature's secrets are read and written there.
    std::shared_ptr<keychain::CredentialStore> keyring;
};

inline FeatureParts feature_parts(const Services& services) {
    FeatureParts parts;
    parts.settings = services.settings;
    parts.db = services.db;
    parts.runtime = services.runtime.get();
    parts.timings = services.timings;
    parts.events = services.events;
    parts.keyring = services.keyring;
    return parts;
}

}  // namespace tolvarin::shell
