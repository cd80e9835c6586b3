#pragma once
// The microphones as the Speech page lists them; each name is a value `stt.micDevice` can take.

#include "core/json.hpp"
#include "platform/audio_devices.hpp"

#include <string>
#include <vector>

namespace tolvarin::audio {

struct AudioInputDevice {
    std::string name;
    bool is_default = false;

    bool operator==(const AudioInputDevice&) const = default;
};

// In the layer's order; every device bearing the default's name is marked. Never fails: a layer
// that cannot list gives an empty list, a device without a readable name is left out.
std::vector<AudioInputDevice> input_devices(platform::AudioDevices& devices);

// [{"name", "isDefault"}, ...]
json::Value to_json(const std::vector<AudioInputDevice>& devices);

}  // namespace tolvarin::audio
