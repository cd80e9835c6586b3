// Writes the database of a user with a long history of meetings: by default 1,000 meetings of 3,500
// lines each (a line every 4 s, nearly four hours), 500 chats of 6 messages and a notes page on every
// fifth meeting. The words follow Zipf's law over 30,000 words made of syllables, as real speech
// spreads over a vocabulary: a two-letter start such as "ka" begins hundreds of words.
//
//   tolvarin_make_meetings_db FILE [--meetings N] [--lines N] [--version V] [--vocabulary syllables|mixed|mixed-spellings]
//
// `--version` stops the schema at an earlier version (the file an older program wrote); the
// benchmarks then time the migrations of the next open. The rows are written at version 16 at most
// and the indexes of later versions built by their migrations, as an upgrade builds them.
// `--vocabulary mixed` speaks as a long real history does: English by Zipf's law, words that share
// long beginnings ("internation…", "overcompens…"), Russian, and numbers. The same arguments write
// the same file. `mixed-spellings` is that history with "internation…" spelled both ways ("-ise" and
// "-ize"): 22 frequent words share that beginning.

#include "db/db.hpp"

#include "bench/support.hpp"
#include "bench/zipf_words.hpp"

#include <algorithm>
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

// English, Russian and numbers in one history. Words that share a long beginning sit among the
// English ones at middle ranks: each is said a few times in every meeting.
class MixedSpeech {
public:
    // `both_spellings`: "internation…" is written both ways ("-ise" and "-ize"), so it begins more
    // frequent words than a search names one by one.
    explicit MixedSpeech(bool both_spellings = false)
        : english_(english(both_spellings), std::mt19937(2027)), russian_(russian(), std::mt19937(2028)), rng_(2029) {}

    std::string sentence(int words) {
        // Most lines English, a third Russian; now and then a number in either.
        return rng_() % 3 == 0 ? russian_.sentence(words, 30) : english_.sentence(words, 30);
    }
    std::uint32_t next() { return rng_(); }

private:
    static std::vector<std::string> english(bool both_spellings) {
        std::mt19937 shape(7);
        auto words = bench::syllable_vocabulary(
            {"the",   "i",     "you",  "and",   "to",    "a",     "it",    "that",   "we",    "of",     "is",
             "so",    "this", "they",  "what",  "think", "there", "then",   "just",  "have",   "on",
             "do",    "like",  "yeah", "know",  "for",   "be",    "but",   "was",    "with",  "not",    "okay",
             "right", "can",   "that's", "if", "about", "get",   "one",   "are",    "all",   "will",   "go",
             "things", "thing", "them", "their", "these", "those", "though", "through", "three", "thanks",
             "thinking", "thought", "time", "team", "test", "take", "talk", "tell", "today", "tomorrow",
             "want", "well", "way", "work", "week", "where", "when", "which", "who", "why", "would", "should",
             "could", "some", "see", "say", "said", "still", "start", "stuff", "sure", "sort", "same", "send",
             "in", "into", "idea", "issue", "important", "including", "instead", "interesting", "inside",
             "maybe", "more", "make", "meeting", "mean", "much", "need", "now", "new", "next", "no", "number",
             "people", "point", "probably", "problem", "project", "product", "process", "price", "plan"},
            30'000, shape, true);
        // Long shared beginnings, each word at a middle rank.
        const char* internation = both_spellings ? "al ally als alize alized alizes alizing alization alizations alise "
                                                   "alised alises alising alisation alisations alism alisms alist "
                                                   "alists alistic ale ality"
                                                 : "al ally alize alized alizing alization alism alist alists als ale";
        const char* stems[][2] = {{"internation", internation},
                                  {"overcompens", "ate ated ates ating ation ations atory"},
                                  {"representat", "ive ives ion ions ional"},
                                  {"responsibil", "ity ities"},
                                  {"communicat", "e ed es ing ion ions ive or"},
                                  {"understand", " s ing able ably ings"},
                                  {"characteriz", "e ed es ing ation ations"}};
        std::size_t rank = 150;
        for (const auto& [stem, endings] : stems) {
            std::string ending;
            for (const char* e = endings;; ++e) {
                if (*e == ' ' || *e == 0) {
                    words.insert(words.begin() + static_cast<std::ptrdiff_t>(rank), stem + ending);
                    rank += 37;
                    ending.clear();
                    if (*e == 0) break;
                } else {
                    ending += *e;
                }
            }
        }
        return words;
    }
    static std::vector<std::string> russian() {
        std::vector<std::string> words = {
            "и", "в", "не", "на", "я", "что", "он", "с", "это", "а", "как", "то", "по", "но", "все", "она",
            "так", "его", "к", "у", "же", "вы", "за", "бы", "мы", "от", "из", "о", "мне", "для", "ты", "было",
            "только", "да", "ещё", "нет", "уже", "если", "или", "когда", "здесь", "просто", "надо", "очень",
            "можно", "тоже", "сейчас", "вот", "потом", "проект", "правда", "привет", "работа", "вопрос", "при",
            "про", "пример", "проблема", "программа", "предложение", "процесс", "продукт", "продажи", "президент",
            "приложение", "принцип", "прошлый", "перед", "после", "потому", "поэтому", "давайте", "думаю",
            "значит", "конечно", "команда", "клиент", "задача", "сделать", "сказать", "хорошо", "понятно"};
        // A long tail of made-up words from Russian syllables, two to four each.
        const char* consonants[] = {"б", "в", "г", "д", "ж", "з", "к", "л", "м", "н", "п", "р", "с", "т", "ф", "х", "ч", "ш"};
        const char* vowels[] = {"а", "е", "и", "о", "у", "ы", "я"};
        std::mt19937 shape(11);
        while (words.size() < 20'000) {
            std::string w;
            for (int s = 0, n = 2 + static_cast<int>(shape() % 3); s < n; ++s) {
                w += consonants[shape() % 18];
                w += vowels[shape() % 7];
            }
            words.push_back(std::move(w));
        }
        return words;
    }

    bench::ZipfWords english_, russian_;
    std::mt19937 rng_;
};

template <class Words>
Status fill(db::Connection& conn, int meetings, int lines_per_meeting, Words& speech) {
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
    bool mixed = false, both_spellings = false;
    for (int i = 2; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--vocabulary")) {
            both_spellings = !std::strcmp(argv[i + 1], "mixed-spellings");
            mixed = both_spellings || !std::strcmp(argv[i + 1], "mixed");
        }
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
    // Rows go in before the prefix indexes exist; their migrations then build them in one pass.
    must(db::run_migrations(conn, db::MIGRATIONS, std::min<std::int64_t>(version, 16)));
    if (mixed) {
        MixedSpeech speech(both_spellings);
        must(fill(conn, meetings, lines, speech));
    } else {
        Speech speech;
        must(fill(conn, meetings, lines, speech));
    }
    must(db::run_migrations(conn, db::MIGRATIONS, version));
    must(conn.execute_batch("PRAGMA wal_checkpoint(TRUNCATE)"));
    const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    std::printf("%s: %d meetings of %d lines, %d chats, %s words, schema v%lld, %lld s\n", file.c_str(), meetings,
                lines, meetings / 2, both_spellings ? "mixed-spellings" : mixed ? "mixed" : "syllable", static_cast<long long>(version),
                static_cast<long long>(took.count()));
    return 0;
}
