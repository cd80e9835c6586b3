// The core's own share of an answer's latency: what runs before the first request byte leaves
// (context of a listening call with a 3-hour transcript, library search over 100,000 chunks),
// and the path from a provider's text delta to the page's channel.

#include "chat/chat_send.hpp"
#include "chat/context.hpp"
#include "core/clock.hpp"
#include "db/db.hpp"
#include "kb/query.hpp"
#include "settings/settings.hpp"
#include "shell/ipc.hpp"

#include "bench/support.hpp"
#include "bench/zipf_words.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <typeinfo>
#include <algorithm>

namespace {

using namespace tolvarin;
namespace fs = std::filesystem;

using bench::must;
using bench::temp_dir;

// Text from a fixed vocabulary (common words and a long tail), the same on every run.
class Words {
public:
    Words() : rng_(7) {
        const char* base[] = {"deploy", "cluster", "service", "latency", "budget", "release", "customer", "review",
                              "metrics", "kafka",  "consumer", "offset", "postgres", "index",  "query",    "cache",
                              "team",    "friday", "roadmap",  "design", "server",   "network", "storage", "backup"};
        for (const char* w : base) vocabulary_.push_back(w);
        for (int i = 0; i < 20'000; ++i) vocabulary_.push_back("term" + std::to_string(i));
    }
    std::string sentence(int words) {
        std::string out;
        for (int i = 0; i < words; ++i) {
            if (i) out += ' ';
            std::size_t pick = (rng_() % 3 != 0) ? rng_() % 24 : 24 + rng_() % (vocabulary_.size() - 24);
            out += vocabulary_[pick];
        }
        return out;
    }

private:
    std::mt19937 rng_;
    std::vector<std::string> vocabulary_;
};

// Words drawn by Zipf's law over 50,000 words, as in real text: a few function words make up
// much of it, a question's words sit at the ranks general text gives them, and the long tail is
// made-up words. The same on every run.
class ZipfWords : public bench::ZipfWords {
public:
    ZipfWords() : bench::ZipfWords(vocabulary(), std::mt19937(11)) {}

private:
    static std::vector<std::string> vocabulary() {
        std::vector<std::string> vocabulary;
        const char* top[] = {"the", "of", "and", "to", "a", "in", "is", "it", "you", "that", "he", "was", "for", "on",
                             "are", "with", "as", "his", "they", "be", "at", "one", "have", "this", "from", "or",
                             "had", "by", "not", "word", "but", "what", "some", "we", "can", "out", "other", "were",
                             "all", "there", "when", "up", "use", "your", "how", "said", "an", "each", "she"};
        for (const char* w : top) vocabulary.push_back(w);
        while (vocabulary.size() < 50'000) {
            std::string w = "q";
            for (std::size_t r = vocabulary.size(); w.size() < 5; r /= 26) w += static_cast<char>('a' + r % 26);
            vocabulary.push_back(w);
        }
        const std::pair<const char*, std::size_t> placed[] = {{"its", 45},       {"commit", 1500}, {"consumer", 2500},
                                                              {"offset", 4000},  {"kafka", 6000},  {"postgres", 9000},
                                                              {"answer", 700},   {"should", 120},  {"deploy", 3000},
                                                              {"cluster", 3500}, {"budget", 2000}, {"latency", 7000}};
        for (const auto& [w, rank] : placed) vocabulary[rank - 1] = w;
        return vocabulary;
    }
};

// A database with a 3-hour meeting (a line every 4 s) and a library of 100,000 chunks.
template <class Text>
struct Library {
    // TOLVARIN_BENCH_KEEP=<folder> keeps the generated databases in folders under it for a look with sqlite3.
    const char* keep = std::getenv("TOLVARIN_BENCH_KEEP");
    fs::path dir;
    std::unique_ptr<db::Db> db;
    db::Conversation meeting;
    std::vector<db::ChatMessage> rows;

    Library() {
        dir = keep ? fs::path(keep) / typeid(Text).name() : temp_dir("tolvarin-chat-bench");
        db = must(db::Db::open(dir / "tolvarin.db"));
        must(db->seed_builtin_prompts());
        Text words;
        meeting = must(db->create_conversation(db::ConversationKind::Listen, "Long meeting", std::nullopt, std::nullopt));
        must(db->with_conn([&](db::Connection& conn) -> Status {
            auto tx = TRY(db::Transaction::begin(conn));
            for (int i = 0; i < 3 * 3600 / 4; ++i)
                TRY(conn.execute("INSERT INTO transcript_lines (id, conversation_id, source, text, offset_ms, "
                                 "created_at) VALUES (?1, ?2, ?3, ?4, ?5, 0)",
                                 "line-" + std::to_string(i), meeting.id, i % 3 ? "system" : "mic",
                                 words.sentence(10 + i % 15), static_cast<std::int64_t>(i) * 4000));
            for (int d = 0; d < 1000; ++d) {
                const std::string doc = "doc-" + std::to_string(d);
                TRY(conn.execute("INSERT INTO kb_documents (id, name, kind, size, pages, chunk_count, char_count, "
                                 "created_at) VALUES (?1, ?2, 'pdf', 1, 100, 100, 1, 0)",
                                 doc, doc + ".pdf"));
                for (int c = 0; c < 100; ++c)
                    TRY(conn.execute("INSERT INTO kb_chunks (doc_id, ord, page, text) VALUES (?1, ?2, ?3, ?4)", doc, c,
                                     c / 3 + 1, words.sentence(150)));
            }
            return tx.commit();
        }));
        for (int i = 0; i < 12; ++i)
            rows.push_back(must(db->insert_message(meeting.id, i % 2 ? db::MessageRole::Assistant : db::MessageRole::User,
                                                   words.sentence(40), {})));
    }
    ~Library() {
        db.reset();
        if (!keep) fs::remove_all(dir);
    }
};

// Every chunk holds most of the fixed vocabulary's common words: every question word matches
// nearly every chunk.
Library<Words>& library() {
    static Library<Words> l;
    return l;
}

// Words spread as in real text.
Library<ZipfWords>& zipf_library() {
    static Library<ZipfWords> l;
    return l;
}

// Everything a listening answer does before the provider is called: conversation, rows,
// system text, transcript tail, library search and excerpts, history.
template <class Text>
void listen_context(benchmark::State& state, Library<Text>& l) {
    settings::Settings settings;
    llm::engine::ChatSendInput input;
    input.text = "What should I answer?";
    for (auto _ : state) {
        auto conversation = must(l.db->get_conversation(l.meeting.id));
        auto rows = must(l.db->messages(conversation.id));
        auto context = must(llm::engine::assemble_context(*l.db, settings, input, input.text, &conversation, rows, nullptr));
        benchmark::DoNotOptimize(context);
    }
}

template <class Text>
void typed_question(benchmark::State& state, Library<Text>& l) {
    for (auto _ : state) {
        auto rows = must(kb::query::search(*l.db, "How does the kafka consumer commit its offset in postgres?", std::nullopt));
        benchmark::DoNotOptimize(rows);
    }
}

void BM_ListenContextBeforeRequest(benchmark::State& state) { listen_context(state, library()); }
BENCHMARK(BM_ListenContextBeforeRequest)->Unit(benchmark::kMillisecond);

void BM_KbSearch100kChunks(benchmark::State& state) { typed_question(state, library()); }
BENCHMARK(BM_KbSearch100kChunks)->Unit(benchmark::kMillisecond);

void BM_ListenContextZipfLibrary(benchmark::State& state) { listen_context(state, zipf_library()); }
BENCHMARK(BM_ListenContextZipfLibrary)->Unit(benchmark::kMillisecond);

void BM_KbSearch100kZipfChunks(benchmark::State& state) { typed_question(state, zipf_library()); }
BENCHMARK(BM_KbSearch100kZipfChunks)->Unit(benchmark::kMillisecond);

// A page's transport that drops what it is given.
class NullSink : public shell::CallSink {
public:
    void channel_message(std::uint64_t, std::uint64_t, json::Value message) override { benchmark::DoNotOptimize(message); }
    void answer(shell::Answer, std::map<std::uint64_t, std::uint64_t>) override {}
};

// One provider delta through the answer's sink into the call's ordered channel.
void BM_DeltaToChannel(benchmark::State& state) {
    auto call = std::make_shared<shell::CallState>(std::make_shared<NullSink>());
    auto channel = std::make_shared<shell::Channel>(call, 1);
    llm::engine::EventSender send = [&](json::Value message) { channel->send(std::move(message)); };
    llm::engine::ChatStreamSink sink("gpt-test", std::nullopt, "ask", Clock::system(), nullptr, send);
    const std::string piece = "a typical streamed piece of text, ";
    for (auto _ : state) sink.on_delta(piece);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DeltaToChannel);

}  // namespace
