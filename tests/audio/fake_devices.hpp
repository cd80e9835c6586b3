/*
 * Bundles a hand-moved clock, its timers, scripted input devices and the receiving end of a chunk
 * channel, so a test can step a capture loop without sound hardware. Loops reach the devices and
 * timers through the pointers in env(), so this object must outlive them. Notices collect under a
 * mutex because a loop may run on its own thread.
 */
#pragma once
// The capture loops on the fake device layer and a fake clock: time moves only when a test says.

#include "audio/capture_thread.hpp"
#include "core/clock.hpp"
#include "platform/audio_devices.hpp"
#include "runtime/cancel.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace tolvarin::audio::testing {

using platform::FakeAudioDevices;
using platform::InputDevice;
using platform::StreamError;
using platform::StreamErrorKind;

struct FakeCapture {
    FakeClock clock;
    // Built from clock, so it must stay declared after it.
    runtime::TimerService timers{clock};
    FakeAudioDevices devices;
    CaptureSender capture;
    runtime::Receiver<AudioChunk> chunks;
    std::mutex mutex;
    std::vector<std::string> notices;

    FakeCapture() {
        auto [tx, rx] = runtime::channel<AudioChunk>(LISTEN_CAPTURE_CAPACITY);
        capture = std::move(tx);
        chunks = std::move(rx);
        devices.set_devices({{"alsa_input.builtin", "Built-in Microphone"}, {"alsa_input.usb", "USB Microphone"}});
        devices.set_default("alsa_input.builtin");
    }

    CaptureEnv env() { return CaptureEnv{&devices, &timers}; }
    NoticeFn notice_fn() {
        return [this](const std::string& text) {
            std::lock_guard lock(mutex);
            notices.push_back(text);
        };
    }
    std::vector<std::string> taken_notices() {
        std::lock_guard lock(mutex);
        // Empties the list, so each call returns only the notices since the last one.
        return std::exchange(notices, {});
    }
    void pass(std::chrono::milliseconds by) {
        clock.advance(by);
        timers.clock_changed();
    }
    // One 10 ms block of 48 kHz mono to stream `index`.
    bool feed(std::size_t index) {
        static const std::vector<float> block(480, 0.25f);
        return devices.deliver(index, platform::InputData(std::span<const float>(block)));
    }
    // Needs at least one built stream: with none, the unsigned 0 - 1 wraps round.
    std::size_t latest() const { return devices.streams_built() - 1; }
};

}  // namespace tolvarin::audio::testing
