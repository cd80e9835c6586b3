#pragma once
// Semantic versions ("0.7.19", "1.0.0-beta.2+build.5") and their precedence.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvarin::updater {

struct Version {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> prerelease;  // dot-separated identifiers; empty: a release

    static std::optional<Version> parse(std::string_view text);
    // Precedence as semantic versioning orders it (build metadata ignored): <0, 0 or >0.
    int compare(const Version& other) const;
};

// True when `offered` is a valid version of higher precedence than `current`.
bool is_newer(std::string_view offered, std::string_view current);

}  // namespace tolvarin::updater
