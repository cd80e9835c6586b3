// The meeting page's notes versions, notes and clean-up on request, export and Markdown, as
// commands.

#include "commands/meeting_commands.hpp"

#include "core/paths.hpp"
#include "core/unicode.hpp"
#include "db/db.hpp"
#include "meeting/cleanup.hpp"
#include "meeting/markdown.hpp"
#include "meeting/notes.hpp"
#include "runtime/runtime.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace tolvarin::commands {
namespace {

constexpr std::size_t kNameChars = 80;

// The title turned into a file name without its extension, and whether the 80-character cut
// took anything.
std::pair<std::string, bool> name_stem(std::string_view title) {
    std::string replaced;
    std::size_t offset = 0;
    while (offset < title.size()) {
        char32_t c = unicode::decode_next(title, offset);
        bool kept = unicode::is_alphanumeric(c) || c == U' ' || c == U',' || c == U'-' || c == U'.' || c == U'_';
        unicode::append_utf8(replaced, kept ? c : U'-');
    }
    std::string_view rest(replaced);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    while (!rest.empty() && rest.back() == ' ') rest.remove_suffix(1);
    while (!rest.empty() && rest.front() == '.') rest.remove_prefix(1);
    while (!rest.empty() && rest.back() == '.') rest.remove_suffix(1);
    if (rest.empty()) return {"Meeting", false};
    return {unicode::prefix(rest, kNameChars), unicode::length(rest) > kNameChars};
}

// The n-th name to try (n from 1). Past the first, the title gets " (n)", which the rule turns
// into " -n-"; when the cut would take any of that counter, the counter follows the title's
// own name instead, so every candidate differs.
std::string candidate_name(std::string_view title, int n) {
    if (n == 1) return name_stem(title).first + ".md";
    auto [stem, cut] = name_stem(fmt::format("{} ({})", title, n));
    if (cut) return fmt::format("{} -{}-.md", name_stem(title).first, n);
    return stem + ".md";
}

// Writes all of `bytes` to a descriptor.
Status write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return AppError::io_errno(errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

// The path as text; bytes that are not UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& path) {
    const std::string& raw = path.native();
    std::string out;
    std::size_t offset = 0;
    while (offset < raw.size()) unicode::append_utf8(out, unicode::decode_next(raw, offset));
    return out;
}

}  // namespace

std::string export_file_name(std::string_view title) { return candidate_name(title, 1); }

Result<std::filesystem::path> write_export(const std::filesystem::path& dir, std::string_view title,
                                           std::string_view document) {
    for (int n = 1; n <= kExportNameTries; ++n) {
        std::filesystem::path path = dir / candidate_name(title, n);
        // O_EXCL creates the file or fails: nothing in place is truncated, no link followed.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return AppError::io_errno(errno);
        }
        Status written = write_all(fd, document);
        if (::close(fd) != 0 && written.ok()) written = AppError::io_errno(errno);
        if (!written.ok()) {
            ::unlink(path.c_str());
            return std::move(written).error();
        }
        return path;
    }
    return AppError::message(kNoFreeExportNameText);
}

Reply meeting_page_versions(Call& call) {
    auto conversation_id = TRY(call.args.required<std::string>("conversationId"));
    auto db = TRY(call.db());
    return to_reply(db->page_versions(conversation_id));
}

Reply meeting_page_generate(Call& call) {
    auto conversation_id = TRY(call.args.required<std::string>("conversationId"));
    auto runtime = TRY(call.runtime());
    runtime->spawn_blocking([env = meeting::meeting_env(call.services()), conversation_id] {
        meeting::generate_notes(env, conversation_id, true);
    }, [] {});
    return nullptr;
}

Reply meeting_export(Call& call) {
    auto conversation_id = TRY(call.args.required<std::string>("conversationId"));
    auto db = TRY(call.db());
    auto rendered = meeting::render_markdown(*db, conversation_id, true, true);
    if (!rendered.ok()) return std::move(rendered).error();
    auto dir = paths::download_dir();
    if (!dir.ok()) return AppError::message("Downloads folder: " + dir.error().display());
    auto written = write_export(*dir, rendered->title, rendered->document);
    if (!written.ok()) return std::move(written).error();
    return json::Value(path_text(*written));
}

Reply meeting_markdown(Call& call) {
    auto conversation_id = TRY(call.args.required<std::string>("conversationId"));
    auto db = TRY(call.db());
    auto rendered = meeting::render_markdown(*db, conversation_id, true, true);
    if (!rendered.ok()) return std::move(rendered).error();
    return json::Value(std::move(rendered->document));
}

Reply meeting_transcript_clean(Call& call) {
    auto conversation_id = TRY(call.args.required<std::string>("conversationId"));
    auto runtime = TRY(call.runtime());
    runtime->spawn_blocking([env = meeting::meeting_env(call.services()), conversation_id] {
        meeting::cleanup::clean_transcript_on_request(env, conversation_id);
    }, [] {});
    return nullptr;
}

}  // namespace tolvarin::commands
