#pragma once
// The usage row of recognised speech: the cloud service is paid by subscription, ElevenLabs is
// priced by the hour when the user set a price, else its cost is unknown.

#include "db/db.hpp"
#include "settings/settings.hpp"

#include <cstdint>
#include <string_view>

namespace tolvarin::usage {

// Stores the row; a failure is a Warn line under `log_target` ("usage not recorded: {}").
void record_speech_usage(db::Db& db, const settings::Settings& settings, db::UsageCategory category,
                         std::string_view model, bool cloud, std::int64_t audio_ms, const char* log_target);

}  // namespace tolvarin::usage
