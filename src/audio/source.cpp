// The one audio format inside the program, and the side of the call each sample came from.

#include "audio/source.hpp"

namespace tolvarin::audio {

const char* log_name(AudioSource source) { return source == AudioSource::Mic ? "Mic" : "System"; }

}  // namespace tolvarin::audio
