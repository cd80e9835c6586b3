// Semantic versions and their precedence.

#include "updater/version.hpp"

#include <charconv>

namespace tolvarin::updater {
namespace {

// An empty string is not a number, so number() rejects the missing field in "1..2".
bool all_digits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// A numeric field: digits, no leading zero unless it is "0".
std::optional<std::uint64_t> number(std::string_view text) {
    if (!all_digits(text) || (text.size() > 1 && text[0] == '0')) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A value of 2^64 or more makes from_chars report out of range, and the version is refused
    // rather than wrapped.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

bool identifier_ok(std::string_view id) {
    if (id.empty()) return false;
    for (char c : id) {
        bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
        if (!ok) return false;
    }
    return true;
}

// Keeps empty pieces: "a..b" gives "a", "" and "b", and an empty text gives one empty piece, which
// the callers' checks then reject. The pieces are views into `text` and must not outlive it.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        auto at = text.find(separator, start);
        parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) return parts;
        start = at + 1;
    }
}

}  // namespace

// Cuts from the right: "1.0.0-beta.2+build.5" first loses "build.5", which is checked and dropped,
// then "beta.2", leaving "1.0.0". The plus must go first because build metadata may itself contain
// a dash, as in "1.0.0+a-b".
std::optional<Version> Version::parse(std::string_view text) {
    if (auto plus = text.find('+'); plus != std::string_view::npos) {
        for (auto id : split(text.substr(plus + 1), '.')) {
            if (!identifier_ok(id)) return std::nullopt;
        }
        text = text.substr(0, plus);
    }
    std::string_view pre;
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        pre = text.substr(dash + 1);
        // Without this, "1.0.0-" would pass as the release 1.0.0, since an empty `pre` means no
        // pre-release further down.
        if (pre.empty()) return std::nullopt;
        text = text.substr(0, dash);
    }
    auto core = split(text, '.');
    if (core.size() != 3) return std::nullopt;
    Version version;
    auto major = number(core[0]), minor = number(core[1]), patch = number(core[2]);
    if (!major || !minor || !patch) return std::nullopt;
    version.major = *major;
    version.minor = *minor;
    version.patch = *patch;
    if (!pre.empty()) {
        for (auto id : split(pre, '.')) {
            // Refuses "01" but accepts "0" and "0a". Build metadata has no such rule, so "+001" is
            // valid.
            if (!identifier_ok(id) || (all_digits(id) && id.size() > 1 && id[0] == '0')) return std::nullopt;
            version.prerelease.emplace_back(id);
        }
    }
    return version;
}

int Version::compare(const Version& other) const {
    auto three = [](std::uint64_t a, std::uint64_t b) { return a < b ? -1 : a > b ? 1 : 0; };
    if (int c = three(major, other.major)) return c;
    if (int c = three(minor, other.minor)) return c;
    if (int c = three(patch, other.patch)) return c;
    // A release outranks its pre-releases.
    if (prerelease.empty() || other.prerelease.empty()) {
        return prerelease.empty() == other.prerelease.empty() ? 0 : prerelease.empty() ? 1 : -1;
    }
    for (std::size_t i = 0; i < prerelease.size() && i < other.prerelease.size(); ++i) {
        const auto& a = prerelease[i];
        const auto& b = other.prerelease[i];
        bool a_num = all_digits(a), b_num = all_digits(b);
        if (a_num && b_num) {
            // Equal-length digit strings compare as numbers; a longer one is larger.
            if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
            // Comparing as text avoids converting, so numeric identifiers of any length work: "9"
            // is below "10" by length, "10" below "11" by characters. This relies on parse having
            // refused leading zeros.
            if (int c = a.compare(b)) return c < 0 ? -1 : 1;
        } else if (a_num != b_num) {
            // A numeric identifier ranks below one with letters or a dash, so "1" comes before
            // "alpha".
            return a_num ? -1 : 1;
        } else if (int c = a.compare(b)) {
            return c < 0 ? -1 : 1;
        }
    }
    // When the shared identifiers are equal, the longer list ranks higher: "alpha" is below
    // "alpha.1".
    return three(prerelease.size(), other.prerelease.size());
}

bool is_newer(std::string_view offered, std::string_view current) {
    auto a = Version::parse(offered);
    auto b = Version::parse(current);
    // If either version does not parse the answer is false, so a build with an unreadable version
    // is offered nothing.
    return a && b && a->compare(*b) > 0;
}

}  // namespace tolvarin::updater
