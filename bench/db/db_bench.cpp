// Database hot paths on real files: the live transcript read while listening, the
// conversation list and its search over a large history, and one long meeting import.

#include "core/clock.hpp"
#include "core/unicode.hpp"
#include "db/db.hpp"

#include "bench/support.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <random>

namespace {

using namespace tolvarin;
using namespace tolvarin::db;
namespace fs = std::filesystem;

using bench::must;
using bench::temp_dir;

// Speech-like text from a fixed vocabulary, the same on every run.
class Words {
public:
    // The engine's seed is fixed, and each instance starts the same sequence over.
    Words() : rng_(42) {
        const char* base[] = {"we",      "should", "ship",    "release", "planning", "budget",  "roadmap", "customer",
                              "team",    "next",   "week",    "meeting", "review",   "design",  "server",  "latency",
                              "metrics", "deploy", "friday",  "launch",  "question", "answer",  "think",   "maybe",
                              "really",  "good",   "problem", "issue",   "fix",      "testing", "quarter", "numbers"};
        // The 32 common words must go in first: sentence() picks them by index 0 to 31 and takes
        // the rest, term0 to term2999, from 32 to 3031.
        for (const char* w : base) vocabulary_.push_back(w);
        // A long tail of rarer words.
        for (int i = 0; i < 3000; ++i) vocabulary_.push_back("term" + std::to_string(i));
    }
    // Three draws in four fall on the common words, so each of those makes up about 1 word in 43
    // and each rare one about 1 in 12,000. Every call advances the shared engine, so adding or
    // reordering calls changes all the text after it.
    std::string sentence(int words) {
        std::string out;
        for (int i = 0; i < words; ++i) {
            if (i) out += ' ';
            // Common words most of the time, a rare one now and then.
            std::size_t pick = (rng_() % 4 != 0) ? rng_() % 32 : 32 + rng_() % (vocabulary_.size() - 32);
            out += vocabulary_[pick];
        }
        return out;
    }

private:
    std::mt19937 rng_;
    std::vector<std::string> vocabulary_;
};

// Writes all the lines in one transaction, which spares SQLite a commit per row. Ids are the
// conversation id plus an index from 0, so a second call for the same conversation would produce
// the same ids again. Lines are 8 to 19 words long and 2.5 seconds apart, every third from the
// microphone.
void insert_lines(Db& db, const std::string& conversation, int count, Words& words) {
    must(db.with_conn([&](Connection& conn) -> Status {
        auto tx = TRY(Transaction::begin(conn));
        for (int i = 0; i < count; ++i) {
            TRY(conn.execute(
                "INSERT INTO transcript_lines (id, conversation_id, source, text, offset_ms, created_at) "
                "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                conversation + "-" + std::to_string(i), conversation, i % 3 == 0 ? "mic" : "system",
                words.sentence(8 + i % 12), static_cast<std::int64_t>(i) * 2'500, static_cast<std::int64_t>(i)));
        }
        return tx.commit();
    }));
}

// ---- one 10,000-line meeting ----

struct Meeting {
    // Must stay declared before db, whose initializer opens a file inside it.
    fs::path dir = temp_dir("tolvarin-db-bench");
    std::unique_ptr<Db> db = must(Db::open(dir / "tolvarin.db"));
    std::string id;
    Meeting() {
        Words words;
        id = must(db->create_conversation(ConversationKind::Listen, "Long meeting", std::nullopt, std::nullopt)).id;
        insert_lines(*db, id, 10'000, words);
    }
    ~Meeting() {
        // Closes the database before its folder goes; left to member destruction, it would close
        // only after the removal.
        db.reset();
        fs::remove_all(dir);
    }
};

// Built on first use and then shared by both transcript benchmarks, so a filtered run without them
// never pays for the import. They must only read from it.
Meeting& meeting() {
    static Meeting m;
    return m;
}

void BM_TranscriptText10k(benchmark::State& state) {
    auto& m = meeting();
    for (auto _ : state) {
        auto text = must(m.db->transcript_text(m.id));
        benchmark::DoNotOptimize(text);
    }
    // Items are transcript lines, so this figure must follow the count that Meeting inserts.
    state.SetItemsProcessed(state.iterations() * 10'000);
}
BENCHMARK(BM_TranscriptText10k)->Unit(benchmark::kMillisecond);

// What the chat engine gives the model while listening: the last 32,000 characters.
void BM_TranscriptTail32k(benchmark::State& state) {
    auto& m = meeting();
    for (auto _ : state) {
        // The whole transcript is read on every pass, so the time covers the full read, the count
        // and the walk to the tail, not just the last part.
        auto text = must(m.db->transcript_text(m.id));
        std::size_t chars = unicode::length(text);
        // The test keeps the unsigned subtraction from wrapping on a short text. With 40,000
        // characters, 8,000 are skipped.
        std::size_t skip = chars > 32'000 ? chars - 32'000 : 0;
        std::size_t offset = 0;
        // Decoding moves offset past whole characters, so the byte cut below cannot split a
        // multibyte one.
        for (std::size_t i = 0; i < skip; ++i) unicode::decode_next(text, offset);
        std::string tail = text.substr(offset);
        benchmark::DoNotOptimize(tail);
    }
}
BENCHMARK(BM_TranscriptTail32k)->Unit(benchmark::kMillisecond);

// ---- a large history: 10,000 conversations, 1,000,000 transcript lines ----

struct History {
    // TOLVARIN_BENCH_KEEP=<folder> keeps the generated history there for a look with sqlite3, and
    // a later run reuses it instead of generating it again (a minute).
    const char* keep = std::getenv("TOLVARIN_BENCH_KEEP");
    fs::path dir = keep ? fs::path(keep) : temp_dir("tolvarin-db-bench");
    // Must be worked out before db is initialized on the next line, because opening creates the
    // file and the test would then be true for a new folder as well.
    bool reused = keep && fs::exists(dir / "tolvarin.db");
    std::unique_ptr<Db> db = must(Db::open(dir / "tolvarin.db"));
    History() {
        if (reused) return;
        Words words;
        // 5,000 meetings of 200 lines and 5,000 chats of 4 messages.
        for (int c = 0; c < 5'000; ++c) {
            // One Words instance runs through the whole history, so the meetings differ from each
            // other. Each meeting's lines are committed in a transaction of their own.
            auto id = must(db->create_conversation(ConversationKind::Listen, "Meeting " + std::to_string(c),
                                                   std::nullopt, std::nullopt))
                          .id;
            insert_lines(*db, id, 200, words);
        }
        for (int c = 0; c < 5'000; ++c) {
            // Chat titles are drawn from the vocabulary too, so a search word can occur in a title
            // as well as in the messages. Turns alternate, starting with the user.
            auto id = must(db->create_conversation(ConversationKind::Ask, words.sentence(4), std::nullopt,
                                                   std::nullopt))
                          .id;
            for (int m = 0; m < 4; ++m) {
                must(db->insert_message(id, m % 2 ? MessageRole::Assistant : MessageRole::User, words.sentence(30),
                                        {}));
            }
        }
    }
    ~History() {
        db.reset();
        // A folder named by the environment variable is left in place for the next run.
        if (!keep) fs::remove_all(dir);
    }
};

// Generated on the first call, so only a run that includes a list benchmark waits for it.
History& history() {
    static History h;
    return h;
}

void BM_ConversationsListPlain(benchmark::State& state) {
    auto& h = history();
    for (auto _ : state) {
        auto list = must(h.db->list_conversations(std::nullopt, std::nullopt, 200));
        benchmark::DoNotOptimize(list);
    }
}
BENCHMARK(BM_ConversationsListPlain)->Unit(benchmark::kMillisecond);

// The kind stays empty unless only meetings are wanted. The rows counter holds the size of the
// last result, to show what a timing was for.
void BM_ConversationsListSearch(benchmark::State& state, const char* query, bool meetings_only) {
    auto& h = history();
    std::size_t found = 0;
    std::optional<ConversationKind> kind;
    if (meetings_only) kind = ConversationKind::Listen;
    for (auto _ : state) {
        auto list = must(h.db->list_conversations(kind, std::string_view(query), 200));
        found = list.size();
        benchmark::DoNotOptimize(list);
    }
    state.counters["rows"] = static_cast<double>(found);
}
// A common word, expected about 63 times in an average meeting of some 2,700 words. The next case
// repeats it with the kind filter, so the two differ in that alone.
BENCHMARK_CAPTURE(BM_ConversationsListSearch, common_word, "roadmap", false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ConversationsListSearch, common_word_meetings, "roadmap", true)->Unit(benchmark::kMillisecond);
// The last vocabulary entry, expected roughly 1,100 times in the 13.4 million words of the
// transcripts.
BENCHMARK_CAPTURE(BM_ConversationsListSearch, rare_word, "term2999", false)->Unit(benchmark::kMillisecond);
// The second term is only the beginning of friday; no vocabulary entry equals it.
BENCHMARK_CAPTURE(BM_ConversationsListSearch, two_words, "budget fri", false)->Unit(benchmark::kMillisecond);
// No vocabulary word or generated title contains this.
BENCHMARK_CAPTURE(BM_ConversationsListSearch, no_match, "zzzz", false)->Unit(benchmark::kMillisecond);

// ---- one 10,000-line import ----

void BM_Import10k(benchmark::State& state) {
    // The database and the lines are prepared outside the timed loop, and every import gets the
    // same lines.
    fs::path dir = temp_dir("tolvarin-db-bench");
    auto db = must(Db::open(dir / "tolvarin.db"));
    Words words;
    std::vector<ImportLine> lines;
    for (int i = 0; i < 10'000; ++i) {
        ImportLine line;
        line.source = i % 3 == 0 ? "mic" : "system";
        line.text = words.sentence(8 + i % 12);
        line.offset_ms = i * 2'500;
        // Fixes fall on every fourth line and doubtful words on every fifth, so 2,500 lines have
        // the first, 2,000 the second, and 500 of those have both.
        if (i % 4 == 0) line.fixes = {{"teh", "the"}};
        if (i % 5 == 0) line.doubtful = {"term1"};
        lines.push_back(std::move(line));
    }
    int n = 0;
    for (auto _ : state) {
        // The counter gives each import its own slug, so every pass brings in a new meeting and
        // the database grows as the loop runs.
        auto id = must(db->import_meeting("slug-" + std::to_string(n++), "Imported", 1, "# Notes\n\ntext", lines));
        benchmark::DoNotOptimize(id);
    }
    state.SetItemsProcessed(state.iterations() * 10'000);
    db.reset();
    fs::remove_all(dir);
}
BENCHMARK(BM_Import10k)->Unit(benchmark::kMillisecond);

}  // namespace
