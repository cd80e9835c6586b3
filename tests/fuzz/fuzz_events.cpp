// The server-sent events reader: any body, cut into any pieces, gives events or the line-limit
// error, holds no more than the limit, and every event's data is valid UTF-8.
#include "core/unicode.hpp"
#include "net/sse.hpp"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tolvarin;
    if (size < 1) return 0;
    const std::size_t piece = 1 + data[0] % 17;  // the first byte chooses how the body is cut
    std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
    net::sse::EventReader reader;
    reader.set_max_line_bytes(256);
    const net::sse::EventHandler handler = [](std::string_view event) -> Result<bool> {
        if (!unicode::is_valid_utf8(event)) std::abort();
        return event != "[DONE]";
    };
    for (std::size_t at = 0; at < body.size(); at += piece) {
        auto more = reader.feed(body.substr(at, piece), handler);
        if (!more.ok() || !more.value()) return 0;
        if (reader.held_bytes() > 2 * 256) std::abort();
    }
    (void)reader.finish(handler);
    return 0;
}
