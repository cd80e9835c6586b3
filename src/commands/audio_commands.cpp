// audio_input_devices: the microphones for the Speech page, the default one marked.

#include "commands/audio_commands.hpp"

#include "audio/input_devices.hpp"

namespace tolvarin::commands {

Reply audio_input_devices(Call& call) {
    auto managed = call.services().audio_devices;
    platform::AudioDevices& devices = managed ? *managed : platform::pulse_audio_devices();
    return audio::to_json(audio::input_devices(devices));
}

}  // namespace tolvarin::commands
