#pragma once
// Where integrations send and how long they wait. The application uses the defaults; tests and
// tolvarin-bridge manage their own copy in the app state (a loopback Notion, short limits, a test CA).

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace tolvarin::integrations {

inline constexpr const char* kLogTarget = "tolvarin_lib::integrations";
inline constexpr const char* kNotionApiBase = "https://api.notion.com/v1";

struct Options {
    std::string notion_base = kNotionApiBase;
    std::chrono::milliseconds connect_timeout{15'000};
    // A Notion that accepts the connection and never answers must not hold a delivery forever.
    std::chrono::milliseconds notion_timeout{60'000};
    std::chrono::milliseconds webhook_timeout{20'000};  // one attempt
    // A whole delivery, its attempts and the waits between them: a receiver that drips its
    // answer must not hold a delivery for the sum of every attempt's limit.
    std::chrono::milliseconds webhook_delivery_timeout{30'000};
    std::optional<std::filesystem::path> ca_file;       // trust exactly this CA (tests)
};

}  // namespace tolvarin::integrations
