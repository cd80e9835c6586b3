// An IPC body as a page sends it: read strictly, then every argument type decoded under the keys
// commands use. Decoding answers a value or a refusal text that can be written back as JSON.
#include "commands/args.hpp"
#include "core/unicode.hpp"

#include <cstdlib>

namespace {

template <class T>
void decode(const tolvarin::commands::Args& args, std::string_view key) {
    auto check = [](const tolvarin::commands::Refusal& refusal) {
        if (!tolvarin::unicode::is_valid_utf8(refusal.text)) std::abort();
        (void)tolvarin::json::Value(refusal.text).dump();
    };
    if (auto required = args.required<T>(key); !required.ok()) check(required.error());
    if (auto optional = args.optional<T>(key); !optional.ok()) check(optional.error());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tolvarin;
    auto parsed = json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!parsed.ok()) {
        (void)json::Value(parsed.error().display()).dump();
        return 0;
    }
    shell::Request request;
    request.command = "fuzz_command";
    request.args = std::move(parsed).value();
    commands::Args args(request.command, request);
    for (std::string_view key : {"id", "input", "limit", "kind", "patch", "paths"}) {
        decode<std::string>(args, key);
        decode<bool>(args, key);
        decode<double>(args, key);
        decode<std::int64_t>(args, key);
        decode<json::Value>(args, key);
        decode<std::vector<std::string>>(args, key);
    }
    return 0;
}
