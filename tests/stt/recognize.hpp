#pragma once
// The probe's `recognize` subcommand: a WAV file streamed through a real recognition session.
//
//   recognize --wav FILE [--label L] [--language CODE] [--endpoint URL] [--ca PEM] [--pace realtime|fast]
//
// Credentials come from the HOME's settings and keyring as listen start resolves them (with
// stt.provider "tolvarin": a token per connection from server.url with the keyring's device
// token; --endpoint then has no effect, the token names the address); the file
// is resampled to 16 kHz mono and streamed in 32 ms blocks (at its own pace, or as fast as the
// stream takes it) from the service's first message on; every event is one JSON line on `out`
// ({"event":"partial","source":"mic","text":…}), then {"event":"end","result":…,"audioMs":N}.
// Exit status: 0 when the stream ended without a fatal condition, 1 otherwise, 2 for bad
// arguments.

#include <cstdint>
#include <functional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvarin::stt::probe {

// Interleaved float frames at `rate` Hz with `channels` channels → 16 kHz mono (the capture
// module's resampler; the probe passes it in).
using Resample = std::function<std::vector<float>(std::span<const float> interleaved, std::uint32_t rate,
                                                  std::uint16_t channels)>;

int recognize(const std::vector<std::string_view>& args, const Resample& resample, std::ostream& out, std::ostream& err);

}  // namespace tolvarin::stt::probe
