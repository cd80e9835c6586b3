// The crash reports' chunked JSON reader: any bytes are read without a crash, and it accepts
// exactly what the JSON reader accepts.
#include "core/json.hpp"
#include "crash/json_stream.hpp"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tolvarin;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    crash::JsonStream in(text);
    in.skip_value();
    bool ours = in.ok() && in.at_end();
    bool theirs = json::parse_lenient(text).has_value();  // equal keys allowed, as a report may have them
    if (ours != theirs) std::abort();
    return 0;
}
