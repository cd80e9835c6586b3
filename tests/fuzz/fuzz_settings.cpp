// The settings decoder: any file content gives settings or an error with a position, never a
// crash; settings that were read write out as text that reads back to the same settings.
#include "settings/settings.hpp"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tolvarin;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto settings = settings::Settings::from_text(text);
    if (!settings.ok()) return 0;
    auto written = settings->to_pretty_text();
    if (!written.ok()) return 0;  // a string that is not valid UTF-8 cannot be written
    auto again = settings::Settings::from_text(*written);
    if (!again.ok() || !(*again == *settings)) std::abort();
    return 0;
}
