// Writes the database of a user with a long history of meetings: by default 1,000 meetings of 3,500
// lines each (a line every 4 s, nearly four hours), 500 chats of 6 messages and a notes page on every
// fifth meeting. The words follow Zipf's law over 30,000 words made of syllables, as real speech
// spreads over a vocabulary: a two-letter start such as "ka" begins hundreds of words.
//
//   tolvarin_make_meetings_db FILE [--meetings N] [--lines N] [--version V]
//
// `--version` stops the schema at an earlier version (the file an older program wrote); the
// benchmarks then time the migrations of the next open. The same arguments write the same file.

#include "db/db.hpp"

#include "bench/support.hpp"
#include "bench/zipf_words.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace tolvarin;
using bench::must;

class Speech : public bench::ZipfWords {
public:
    Speech() : bench::ZipfWords(vocabulary(), std::mt19937(2026)) {}
    std::string sentence(int words) { return bench::ZipfWords::sentence(words, 40); }

private:
    static std::vector<std::string> vocabulary() {
        std::mt19937 shape(5);
        return bench::syllable_vocabulary({"the",  "and",  "to",   "a",     "of",   "we",    "i",     "it",   "that",  "you",
                                "is",   "in",   "so",   "this",  "for",  "on",    "be",    "have", "just",  "like",
                                "yeah", "what", "do",   "can",   "with", "think", "right", "if",   "but",   "they",
                                "are",  "not",  "okay", "there", "was",  "know",  "will",  "one",  "about", "get"},
                                          30'000, shape, true);
    }
};

Status fill(db::Connection& conn, int meetings, int lines_per_meeting) {
    Speech speech;
    auto tx = std::optional<db::Transaction>(TRY(db::Transaction::begin(conn)));
    auto conversation = TRY(db::Statement::prepare(
        conn, "INSERT INTO conversations (id, kind, title, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?4)"));
    auto line = TRY(db::Statement::prepare(
        conn, "INSERT INTO transcript_lines (id, conversation_id, source, text, offset_ms, created_at) "
              "VALUES (?1, ?2, ?3, ?4, ?5, ?6)"));
    auto message = TRY(db::Statement::prepare(
        conn, "INSERT INTO messages (id, conversation_id, role, content, created_at) VALUES (?1, ?2, ?3, ?4, ?5)"));
    auto page = TRY(db::Statement::prepare(
        conn, "INSERT INTO meeting_pages (conversation_id, status, content_md, updated_at) VALUES (?1, 'ready', ?2, ?3)"));
    const std::int64_t day = 86'400'000, t0 = 1'700'000'000'000;
    const int chats = meetings / 2;
    for (int c = 0; c < meetings + chats; ++c) {
        // Meetings and chats interleaved in time, about one conversation a day.
        const bool meeting = c % 3 != 2 || c >= 3 * chats;
        const std::string id = fmt::format("00000000-0000-4000-8000-{:012}", c);
        const std::int64_t at = t0 + c * day;
        conversation.reset();
        TRY(conversation.bind_all(id, meeting ? "listen" : "ask", speech.sentence(3), at));
        TRY(conversation.run());
        if (meeting) {
            for (int l = 0; l < lines_per_meeting; ++l) {
                line.reset();
                TRY(line.bind_all(fmt::format("{}-{}", id, l), id, l % 3 ? "system" : "mic",
                                  speech.sentence(8 + static_cast<int>(speech.next() % 13)), std::int64_t{l} * 4000,
                                  at + std::int64_t{l} * 4000));
                TRY(line.run());
            }
            if (c % 5 == 0) {
                page.reset();
                TRY(page.bind_all(id, "# " + speech.sentence(4) + "\n\n## Summary\n" + speech.sentence(300), at));
                TRY(page.run());
            }
            // A transaction per ten meetings: one for the whole file would rewrite its pages in the log.
            if (c % 10 == 0) {
                TRY(tx->commit());
                tx.emplace(TRY(db::Transaction::begin(conn)));
            }
        } else {
            for (int m = 0; m < 6; ++m) {
                message.reset();
                TRY(message.bind_all(fmt::format("{}-m{}", id, m), id, m % 2 ? "assistant" : "user",
                                     speech.sentence(m % 2 ? 120 : 15), at + m));
                TRY(message.run());
            }
        }
    }
    return tx->commit();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FILE [--meetings N] [--lines N] [--version V]\n", argv[0]);
        return 2;
    }
    const std::filesystem::path file = argv[1];
    int meetings = 1'000, lines = 3'500;
    std::int64_t version = db::kSchemaVersion;
    for (int i = 2; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--meetings")) meetings = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--lines")) lines = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--version")) version = std::atoll(argv[i + 1]);
    }
    if (version < 16 || version > db::kSchemaVersion) {
        std::fprintf(stderr, "--version must be 16 to %lld\n", static_cast<long long>(db::kSchemaVersion));
        return 2;
    }
    std::error_code ec;
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(file.string() + suffix, ec);
    const auto started = std::chrono::steady_clock::now();
    auto conn = must(db::Connection::open(file));
    must(conn.execute_batch("PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON; PRAGMA synchronous = OFF; "
                            "PRAGMA cache_size = -262144;"));
    must(db::run_migrations(conn, db::MIGRATIONS, version));
    must(fill(conn, meetings, lines));
    must(conn.execute_batch("PRAGMA wal_checkpoint(TRUNCATE)"));
    const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    std::printf("%s: %d meetings of %d lines, %d chats, schema v%lld, %lld s\n", file.c_str(), meetings, lines,
                meetings / 2, static_cast<long long>(version), static_cast<long long>(took.count()));
    return 0;
}
