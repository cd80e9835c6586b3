// The audio devices of tests: devices, defaults and failures set by the test, audio delivered by
// hand.

#include "platform/audio_devices.hpp"

#include <algorithm>

namespace tolvarin::platform {

// Plays the part of a sound server: tests script devices, defaults and failures, then push audio
// and errors into the streams that were built. Each built stream is a shared record, held both by
// streams_ and by the FakeStream handed to the caller, so deliver and report reach the same
// callbacks the caller supplied. Microphone and monitor streams share one index in build order. A
// single mutex guards all of it, and the fake must outlive its streams because they refer back to
// it.
std::string_view to_text(SampleFormat format) { return format == SampleFormat::F32 ? "F32" : "I16"; }

class FakeAudioDevices::FakeStream final : public InputStream {
public:
    FakeStream(FakeAudioDevices& owner, std::shared_ptr<Stream> stream) : owner_(owner), stream_(std::move(stream)) {}
    ~FakeStream() override {
        // Declared outside the locked block so the callbacks are destroyed after the mutex is
        // released; whatever they capture may run its own destructor code, which must not happen
        // under the lock.
        InputCallback on_data;
        ErrorCallback on_error;
        {
            std::lock_guard lock(owner_.mutex_);
            // The record stays in streams_ after this, so later streams keep their indexes and
            // alive() can still answer for this one.
            stream_->alive = false;
            // What the callbacks hold (a channel's sender) goes with the stream, as on a real one.
            on_data = std::move(stream_->on_data);
            on_error = std::move(stream_->on_error);
        }
    }
    Status play() override {
        std::lock_guard lock(owner_.mutex_);
        // Read at play time, so a failure set after the stream was built still takes effect, and
        // clearing it lets a later play() succeed.
        if (owner_.fail_play_) return AppError::message(*owner_.fail_play_);
        stream_->playing = true;
        return {};
    }

private:
    FakeAudioDevices& owner_;
    std::shared_ptr<Stream> stream_;
};

void FakeAudioDevices::set_devices(std::vector<InputDevice> devices) {
    std::lock_guard lock(mutex_);
    devices_ = std::move(devices);
}
// Only the id is stored; default_input looks it up on each call, so this may come before or after
// set_devices.
void FakeAudioDevices::set_default(std::optional<std::string> id) {
    std::lock_guard lock(mutex_);
    default_ = std::move(id);
}
void FakeAudioDevices::fail_list(bool fail) {
    std::lock_guard lock(mutex_);
    fail_list_ = fail;
}
void FakeAudioDevices::set_config(const std::string& id, Result<InputConfig> config) {
    std::lock_guard lock(mutex_);
    // Removing the old entry first keeps one per id; default_input_config returns the first match
    // and would otherwise go on giving the old answer. The stored result may itself be an error.
    std::erase_if(configs_, [&](const auto& entry) { return entry.first == id; });
    configs_.emplace_back(id, std::move(config));
}
void FakeAudioDevices::fail_build(std::optional<std::string> text) {
    // Any text present means failure, even an empty one; passing none lets builds succeed again.
    std::lock_guard lock(mutex_);
    fail_build_ = std::move(text);
}
void FakeAudioDevices::fail_play(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    fail_play_ = std::move(text);
}
void FakeAudioDevices::fail_monitor(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    fail_monitor_ = std::move(text);
}

std::size_t FakeAudioDevices::streams_built() const {
    std::lock_guard lock(mutex_);
    // Counts monitor streams and streams already dropped as well, so the newest stream has index
    // streams_built() - 1.
    return streams_.size();
}
std::size_t FakeAudioDevices::monitors_opened() const {
    std::lock_guard lock(mutex_);
    return monitors_;
}
bool FakeAudioDevices::alive(std::size_t index) const {
    std::lock_guard lock(mutex_);
    return index < streams_.size() && streams_[index]->alive;
}
const std::string& FakeAudioDevices::device_of(std::size_t index) const {
    std::lock_guard lock(mutex_);
    // An index out of range throws here, whereas alive() answers false. The reference stays valid
    // after unlocking because records are neither removed nor renamed while the fake exists.
    return streams_.at(index)->device_id;
}

bool FakeAudioDevices::deliver(std::size_t index, const InputData& data) {
    // Held across the callback so a stream being dropped waits for it, as the real one does.
    std::lock_guard lock(mutex_);
    // The callback must not call back into the fake or destroy a stream, since the mutex is
    // already held and isn't recursive.
    if (index >= streams_.size() || !streams_[index]->alive || !streams_[index]->playing) return false;
    streams_[index]->on_data(data);
    return true;
}

bool FakeAudioDevices::report(std::size_t index, StreamError error) {
    std::lock_guard lock(mutex_);
    // Unlike deliver, this doesn't ask for playing, so an error can reach a stream that was built
    // but not started.
    if (index >= streams_.size() || !streams_[index]->alive) return false;
    streams_[index]->on_error(error);
    return true;
}

Result<std::vector<InputDevice>> FakeAudioDevices::input_devices() {
    std::lock_guard lock(mutex_);
    // Affects the list alone: default_input still answers, though input_devices_with_default fails
    // because it asks for the list first.
    if (fail_list_) return AppError::message("the device list cannot be read");
    return devices_;
}

Result<InputDevice> FakeAudioDevices::default_input() {
    std::lock_guard lock(mutex_);
    if (default_) {
        // A default id that matches no listed device counts as having no default, which lets a
        // test unplug the default by changing the list.
        for (const auto& device : devices_)
            if (device.id == *default_) return device;
    }
    return AppError::message("no default input device");
}

Result<InputConfig> FakeAudioDevices::default_input_config(const InputDevice& device) {
    std::lock_guard lock(mutex_);
    for (const auto& [id, config] : configs_)
        if (id == device.id) return config;
    // Devices without a scripted config get the struct's defaults: 48,000 Hz, one channel, F32.
    return InputConfig{};
}

Result<std::unique_ptr<InputStream>> FakeAudioDevices::build_input_stream(const InputDevice& device,
                                                                          const InputConfig& config,
                                                                          bool follows_default,
                                                                          InputCallback on_data,
                                                                          ErrorCallback on_error) {
    std::lock_guard lock(mutex_);
    if (fail_build_) return AppError::message(*fail_build_);
    // The two flags are playing, false until play(), and alive, true until the handle is
    // destroyed.
    auto stream = std::make_shared<Stream>(Stream{device.id, config, follows_default, false, true,
                                                  std::move(on_data), std::move(on_error)});
    streams_.push_back(stream);
    return std::unique_ptr<InputStream>(std::make_unique<FakeStream>(*this, stream));
}

Result<std::unique_ptr<InputStream>> FakeAudioDevices::open_default_monitor(std::uint32_t sample_rate,
                                                                            std::uint16_t channels,
                                                                            InputCallback on_data,
                                                                            ErrorCallback on_error) {
    std::lock_guard lock(mutex_);
    if (fail_monitor_) return AppError::message(*fail_monitor_);
    // Comes after the failure check, so refused attempts aren't counted.
    ++monitors_;
    // Playing is true from the start, so deliver works at once and fail_play has no bearing on
    // opening a monitor.
    auto stream = std::make_shared<Stream>(Stream{"monitor", InputConfig{sample_rate, channels, SampleFormat::F32},
                                                  true, true, true, std::move(on_data), std::move(on_error)});
    streams_.push_back(stream);
    return std::unique_ptr<InputStream>(std::make_unique<FakeStream>(*this, stream));
}

}  // namespace tolvarin::platform
