#pragma once
// The sound devices the capture threads record from. The real backend speaks to PulseAudio
// (PipeWire's pulse server too); the fake stands in for it in tests of the capture logic.
//
//   auto& devices = platform::pulse_audio_devices();
//   auto mic = TRY(devices.default_input());
//   auto config = TRY(devices.default_input_config(mic));
//   auto stream = TRY(devices.build_input_stream(mic, config, true, on_data, on_error));
//   TRY(stream->play());      // dropping the stream stops it
//
// Monitor sources (what an output plays) are never microphones: they are not listed and never
// count as the default input; a server whose default source is a monitor has no microphone.

#include "core/error.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tolvarin::platform {

// How long a sound server may take to answer any one request before it counts as absent.
inline constexpr std::chrono::milliseconds SOUND_SERVER_DEADLINE{3000};

// What went wrong with a running stream, in the order the capture logic knows them.
enum class StreamErrorKind {
    DeviceBusy,
    RouteChanged,        // the stream should now record another device (a new default input)
    DeviceNotAvailable,  // the device went away
    HostUnavailable,
    InvalidInput,
    PermissionDenied,
    RealtimeRefused,
    ResourceLimit,
    ConfigInvalid,
    ConfigNotSupported,
    OperationNotSupported,
    Xrun,
    Backend,
};

struct StreamError {
    StreamErrorKind kind = StreamErrorKind::Backend;
    std::string text;
};

enum class SampleFormat { F32, I16 };
std::string_view to_text(SampleFormat format);  // "F32", "I16"

struct InputDevice {
    std::string id;                   // the server's own name of the source
    std::optional<std::string> name;  // its description (the id when it has none); none: unreadable
};

struct InputConfig {
    std::uint32_t sample_rate = 48'000;
    std::uint16_t channels = 1;
    SampleFormat format = SampleFormat::F32;
};

// One block of interleaved samples, in the format the stream was built with.
using InputData = std::variant<std::span<const float>, std::span<const std::int16_t>>;
// Both run on the server connection's thread: no waiting, no I/O.
using InputCallback = std::function<void(const InputData& data)>;
using ErrorCallback = std::function<void(const StreamError& error)>;

// A running or built stream; destroying it stops it, after which no callback runs.
class InputStream {
public:
    virtual ~InputStream() = default;
    virtual Status play() = 0;
};

struct InputDeviceList {
    std::vector<InputDevice> devices;
    std::optional<InputDevice> default_device;  // none when there is none or it cannot be read
};

class AudioDevices {
public:
    virtual ~AudioDevices() = default;
    // Microphones in the server's order.
    virtual Result<std::vector<InputDevice>> input_devices() = 0;
    // The server's default microphone; an error when there is none (or only monitors).
    virtual Result<InputDevice> default_input() = 0;
    // Both of the above; a backend answers them over one connection where it can.
    virtual Result<InputDeviceList> input_devices_with_default() {
        InputDeviceList list;
        list.devices = TRY(input_devices());
        if (auto device = default_input(); device.ok()) list.default_device = std::move(*device);
        return list;
    }
    // The device's own rate and channel count, and the sample format it is best recorded in.
    virtual Result<InputConfig> default_input_config(const InputDevice& device) = 0;
    // A stream on the device, built but not playing. With `follows_default`, a new default
    // input reports RouteChanged; a device that goes away reports DeviceNotAvailable.
    virtual Result<std::unique_ptr<InputStream>> build_input_stream(const InputDevice& device,
                                                                    const InputConfig& config,
                                                                    bool follows_default, InputCallback on_data,
                                                                    ErrorCallback on_error) = 0;
    // A playing float stream on the monitor of the default output. Returned only once it is
    // recording with `on_data` in place. A new default output reports RouteChanged, the output
    // going away DeviceNotAvailable; the stream never moves to another device by itself.
    virtual Result<std::unique_ptr<InputStream>> open_default_monitor(std::uint32_t sample_rate,
                                                                      std::uint16_t channels,
                                                                      InputCallback on_data,
                                                                      ErrorCallback on_error) = 0;
};

struct PulseAudioOptions {
    std::optional<std::string> server;  // none: PULSE_SERVER or the user's default server
    std::chrono::milliseconds deadline = SOUND_SERVER_DEADLINE;
};

std::unique_ptr<AudioDevices> pulse_audio_devices(PulseAudioOptions options);
// The process's PulseAudio devices on the default server.
AudioDevices& pulse_audio_devices();

// A stream recording from a source, as its client describes itself.
struct RecordingClient {
    bool module_owned = false;               // made by a server module, not by an application
    std::optional<std::int64_t> process_id;  // application.process.id
    std::optional<std::string> binary;       // application.process.binary
    std::optional<std::string> app_id;       // application.id
};
// The streams recording the default source (none without a default; an error without a server),
// asked again and again over one connection kept between calls, since connecting is most of the
// cost. Reconnects after the server went away or a request failed.
class PulseRecordingClients {
public:
    explicit PulseRecordingClients(PulseAudioOptions options = {});
    ~PulseRecordingClients();
    PulseRecordingClients(const PulseRecordingClients&) = delete;
    PulseRecordingClients& operator=(const PulseRecordingClients&) = delete;
    Result<std::vector<RecordingClient>> default_source_clients();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A scripted stand-in: devices, defaults and failures are set by the test, and the streams it
// built can be fed data and errors by hand.
class FakeAudioDevices final : public AudioDevices {
public:
    struct Stream {
        std::string device_id;  // "monitor" for the monitor stream
        InputConfig config;
        bool follows_default = false;
        bool playing = false;
        bool alive = true;
        InputCallback on_data;
        ErrorCallback on_error;
    };

    // Setting up (any thread).
    void set_devices(std::vector<InputDevice> devices);
    void set_default(std::optional<std::string> id);  // none: no default input
    void fail_list(bool fail);
    void set_config(const std::string& id, Result<InputConfig> config);
    void fail_build(std::optional<std::string> text);
    void fail_play(std::optional<std::string> text);
    void fail_monitor(std::optional<std::string> text);

    // Driving the streams built so far (index in build order).
    std::size_t streams_built() const;
    std::size_t monitors_opened() const;
    bool alive(std::size_t index) const;
    const std::string& device_of(std::size_t index) const;
    // False when that stream is gone or not playing.
    bool deliver(std::size_t index, const InputData& data);
    bool report(std::size_t index, StreamError error);

    Result<std::vector<InputDevice>> input_devices() override;
    Result<InputDevice> default_input() override;
    Result<InputConfig> default_input_config(const InputDevice& device) override;
    Result<std::unique_ptr<InputStream>> build_input_stream(const InputDevice& device, const InputConfig& config,
                                                            bool follows_default, InputCallback on_data,
                                                            ErrorCallback on_error) override;
    Result<std::unique_ptr<InputStream>> open_default_monitor(std::uint32_t sample_rate, std::uint16_t channels,
                                                              InputCallback on_data, ErrorCallback on_error) override;

private:
    class FakeStream;
    mutable std::mutex mutex_;
    std::vector<InputDevice> devices_;
    std::optional<std::string> default_;
    bool fail_list_ = false;
    std::vector<std::pair<std::string, Result<InputConfig>>> configs_;
    std::optional<std::string> fail_build_, fail_play_, fail_monitor_;
    std::vector<std::shared_ptr<Stream>> streams_;
    std::size_t monitors_ = 0;
};

}  // namespace tolvarin::platform
