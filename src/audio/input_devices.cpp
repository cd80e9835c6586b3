// The microphones as the Speech page lists them.

#include "audio/input_devices.hpp"

#include <optional>

namespace tolvarin::audio {

// Turns the platform's microphone list into named entries with a default mark, and those entries
// into JSON for the page.
std::vector<AudioInputDevice> input_devices(platform::AudioDevices& devices) {
    std::vector<AudioInputDevice> out;
    auto list = devices.input_devices_with_default();
    if (!list.ok()) return out;
    // Stays empty when the layer reports no default device; no entry is then marked.
    std::optional<std::string> default_name;
    if (list->default_device) default_name = list->default_device->name;
    for (const auto& device : list->devices) {
        if (!device.name) continue;
        out.push_back({*device.name, default_name && *default_name == *device.name});
    }
    return out;
}

// Starting from an array makes an empty list come out as [] and not as null.
json::Value to_json(const std::vector<AudioInputDevice>& devices) {
    json::Value out = json::Value::array();
    for (const auto& device : devices) {
        json::Value item = json::Value::object();
        item["name"] = device.name;
        item["isDefault"] = device.is_default;
        out.push_back(std::move(item));
    }
    return out;
}

}  // namespace tolvarin::audio
