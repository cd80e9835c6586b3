// The update feed: the newest release and, per platform, its archive and signature.

#include "updater/feed.hpp"

#include "core/json.hpp"
#include "updater/version.hpp"

#include <sys/utsname.h>

namespace tolvarin::updater {

// Names the running machine's build and picks that build out of a feed's text. The key from
// platform_key, such as linux-x86_64, has the form parse_feed looks up under "platforms".
// parse_feed goes through the document step by step and returns the first mismatch as an error, so
// an entry that comes out has a version that parses, a text signature and an http(s) url.
std::string platform_key() {
    utsname name{};
    if (::uname(&name) != 0) return "linux-unknown";
    return std::string("linux-") + name.machine;
}

Result<std::optional<FeedEntry>> parse_feed(std::string_view text, std::string_view platform) {
    // The false turns exceptions off: malformed text gives a discarded value, which the next test
    // turns into an error.
    auto document = json::Value::parse(text, nullptr, false);
    if (document.is_discarded() || !document.is_object()) return AppError::message("the update feed is not JSON");
    auto version = document.find("version");
    if (version == document.end() || !version->is_string() || !Version::parse(version->get<std::string>())) {
        return AppError::message("the update feed has no valid version");
    }
    FeedEntry entry;
    entry.version = version->get<std::string>();
    // Absent and null notes both leave entry.notes empty; other non-text values are errors.
    if (auto notes = document.find("notes"); notes != document.end() && !notes->is_null()) {
        if (!notes->is_string()) return AppError::message("the update feed's notes are not text");
        entry.notes = notes->get<std::string>();
    }
    auto platforms = document.find("platforms");
    if (platforms == document.end() || !platforms->is_object()) {
        return AppError::message("the update feed lists no platforms");
    }
    auto build = platforms->find(std::string(platform));
    // A well-formed feed without this platform is a success that holds no entry, which callers
    // must tell apart from an error.
    if (build == platforms->end()) return std::optional<FeedEntry>();
    if (!build->is_object()) return AppError::message("the update feed's entry for " + std::string(platform) + " is not an object");
    auto url = build->find("url");
    auto signature = build->find("signature");
    if (url == build->end() || !url->is_string() || signature == build->end() || !signature->is_string()) {
        return AppError::message("the update feed's entry for " + std::string(platform) + " lacks its url or signature");
    }
    entry.url = url->get<std::string>();
    entry.signature = signature->get<std::string>();
    if (!entry.url.starts_with("https://") && !entry.url.starts_with("http://")) {
        return AppError::message("the update feed's archive address is not an http(s) address");
    }
    return std::optional<FeedEntry>(std::move(entry));
}

}  // namespace tolvarin::updater
