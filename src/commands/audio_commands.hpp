#pragma once
// audio_input_devices: the microphones for the Speech page, the default one marked. The
// application may manage a platform::AudioDevices (tests do); otherwise PulseAudio's default
// server is asked, each request bounded by the sound-server deadline.

#include "commands/command.hpp"

namespace tolvarin::commands {

Reply audio_input_devices(Call& call);

}  // namespace tolvarin::commands
