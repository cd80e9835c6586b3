#include "audio/source.hpp"

namespace tolvarin::audio {

const char* log_name(AudioSource source) { return source == AudioSource::Mic ? "Mic" : "System"; }

}  // namespace tolvarin::audio
