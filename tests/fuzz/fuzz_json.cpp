// The strict JSON reader: any bytes give a value or a positioned error, never a crash, and the
// error's text can always be written back as JSON.
#include "core/json.hpp"
#include "core/unicode.hpp"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tolvarin;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = json::parse_strict(text);
    if (auto* error = std::get_if<json::ParseError>(&parsed)) {
        if (!unicode::is_valid_utf8(error->text())) std::abort();
        (void)json::Value(error->to_app_error().display()).dump();
    } else {
        // What was read writes back and reads again to an equal value.
        auto again = json::parse(json::compact(std::get<json::Value>(parsed)));
        if (!again.ok() || !json::values_equal(*again, std::get<json::Value>(parsed))) std::abort();
    }
    (void)json::parse_lenient(text);
    return 0;
}
