#pragma once
// The update feed: a small JSON document naming the newest release and, per platform, where its
// archive is and the archive's minisign signature.
//
//   {"version": "0.7.19", "notes": "…",
//    "platforms": {"linux-x86_64": {"url": "https://…/tolvarin-0.7.19-linux-x86_64.tar.gz",
//                                   "signature": "<the .minisig file's text>"}}}

#include "core/error.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tolvarin::updater {

struct FeedEntry {
    std::string version;
    std::optional<std::string> notes;
    std::string url;
    std::string signature;
};

// "linux-" and the machine name ("linux-x86_64").
std::string platform_key();

// The feed's release for `platform`; none when the feed offers no build for it. A document that
// is not shaped as above is an error.
Result<std::optional<FeedEntry>> parse_feed(std::string_view text, std::string_view platform);

}  // namespace tolvarin::updater
