// Finding the library chunks that match a question, as the model's excerpts block and the sources
// the user sees.

#include "kb/query.hpp"

#include "core/json_record.hpp"
#include "core/unicode.hpp"
#include "db/fts_rank.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <map>
#include <utility>

namespace tolvarin::kb {
namespace {

// Words too common in English, Russian and Spanish questions to say anything about a document.
constexpr std::array<std::string_view, 126> kStopWords = {
    "the",   "and",     "for",    "are",    "but",     "not",     "you",    "your",  "with",   "this",   "that",
    "what",  "which",   "have",   "has",    "was",     "were",    "will",   "would", "can",    "could",  "should",
    "about", "from",    "they",   "them",   "their",   "there",   "then",   "than",  "into",   "our",    "out",
    "all",   "any",     "how",    "why",    "when",    "where",   "who",    "does",  "did",    "just",   "say",
    "said",  "next",    "write",  "reply",  "latest",  "thing",   "side",   "other", "person", "short",  "natural",
    "что",   "как",     "это",    "так",    "его",     "для",     "уже",    "или",   "при",    "они",    "она",
    "оно",   "мне",     "нас",    "вас",    "вам",     "нам",     "был",    "была",  "были",   "быть",   "есть",
    "если",  "тоже",    "только", "когда",  "где",     "чем",     "того",   "этот",  "эта",    "эти",    "там",
    "тут",   "вот",     "еще",    "ещё",    "очень",   "можно",   "нужно",  "надо",  "давайте", "честно", "говоря",
    "значит", "ну",     "que",    "los",    "las",     "una",     "uno",    "por",   "con",    "para",   "como",
    "pero",  "más",     "mas",    "este",   "esta",    "esto",    "eso",    "son",   "fue",    "ser",    "hay",
    "muy",   "del",     "sus",    "les",    "nos",
};

// Russian spellings of technical names and their Latin forms, searched both ways.
constexpr std::array<std::pair<std::string_view, std::string_view>, 44> kSynonyms = {{
    {"кафк", "kafka"},         {"кубер", "kubernetes"},  {"кубер", "k8s"},         {"терраф", "terraform"},
    {"терраг", "terragrunt"},  {"ансибл", "ansible"},    {"докер", "docker"},      {"хелм", "helm"},
    {"арго", "argo"},          {"истио", "istio"},       {"карпентер", "karpenter"}, {"гитлаб", "gitlab"},
    {"гитхаб", "github"},      {"дженкинс", "jenkins"},  {"постгр", "postgres"},   {"мускул", "mysql"},
    {"майскл", "mysql"},       {"монго", "mongo"},       {"редис", "redis"},       {"валки", "valkey"},
    {"кликхаус", "clickhouse"}, {"кокроч", "cockroach"}, {"кокроуч", "cockroach"}, {"эластик", "elastic"},
    {"опенсерч", "opensearch"}, {"кибан", "kibana"},     {"графан", "grafana"},    {"прометей", "prometheus"},
    {"прометеу", "prometheus"}, {"рэббит", "rabbitmq"},  {"реббит", "rabbitmq"},   {"нгинкс", "nginx"},
    {"энджинкс", "nginx"},     {"волт", "vault"},        {"консул", "consul"},     {"клаудфлер", "cloudflare"},
    {"амазон", "aws"},         {"авс", "aws"},           {"ажур", "azure"},        {"линукс", "linux"},
    {"питон", "python"},       {"голанг", "golang"},     {"джава", "java"},        {"котлин", "kotlin"},
}};

bool is_stop_word(std::string_view token) {
    return std::find(kStopWords.begin(), kStopWords.end(), token) != kStopWords.end();
}

std::string stem_of(const std::string& token, std::size_t chars) {
    if (chars <= 3) return token;
    if (chars <= 5) return unicode::prefix(token, chars - 1);
    return unicode::prefix(token, chars - 2);
}

// Maximal runs of letters and digits, lower-cased; `visit` returns false to stop the walk.
template <class Visit>
void for_each_token(std::string_view text, Visit&& visit) {
    std::size_t at = 0;
    std::size_t start = std::string_view::npos;
    while (at < text.size()) {
        std::size_t here = at;
        char32_t c = unicode::decode_next(text, at);
        if (unicode::is_alphanumeric(c)) {
            if (start == std::string_view::npos) start = here;
            continue;
        }
        if (start != std::string_view::npos) {
            if (!visit(unicode::to_lower(text.substr(start, here - start)))) return;
            start = std::string_view::npos;
        }
    }
    if (start != std::string_view::npos) visit(unicode::to_lower(text.substr(start)));
}

}  // namespace

template <class F>
void fields(const KbHit& r, F&& f) {
    f("docId", r.doc_id);
    f("name", r.name);
    f("page", r.page);
    f("snippet", r.snippet);
}

json::Value KbHit::to_json() const { return json::record_object(*this); }

json::Value KbHit::serialize_list(const std::vector<KbHit>& hits) {
    json::Value list = json::Value::array();
    for (const auto& hit : hits) list.push_back(hit.to_json());
    return list;
}

std::vector<KbHit> hits_with_snippets(const std::vector<db::KbSearchRow>& rows) {
    std::vector<KbHit> hits;
    hits.reserve(rows.size());
    for (const auto& row : rows) hits.push_back({row.doc_id, row.doc_name, row.page, unicode::prefix(row.text, kSnippetChars)});
    return hits;
}

namespace query {

std::vector<std::string> search_terms(std::string_view query) {
    std::vector<std::string> terms;
    auto add = [&](std::string term) {
        if (std::find(terms.begin(), terms.end(), term) == terms.end()) terms.push_back(std::move(term));
        return terms.size() < kMaxTerms;
    };
    for_each_token(query, [&](std::string token) {
        const std::size_t chars = unicode::length(token);
        if (chars < 3 || is_stop_word(token)) return true;
        if (!add(stem_of(token, chars))) return false;
        for (const auto& [russian, latin] : kSynonyms) {
            std::string_view t(token);
            if (t.starts_with(russian)) {
                if (!add(std::string(latin))) return false;
            } else if (t.starts_with(latin)) {
                if (!add(std::string(russian))) return false;
            }
        }
        return true;
    });
    return terms;
}

std::string match_expression(const std::vector<std::string>& terms) {
    std::string out;
    for (const auto& term : terms) {
        if (!out.empty()) out += " OR ";
        out += '"';
        for (char c : term)
            if (c != '"') out += c;
        out += "\"*";
    }
    return out;
}

std::vector<db::KbSearchRow> select_rows(std::vector<db::KbSearchRow> ranked) {
    std::vector<db::KbSearchRow> kept;
    std::map<std::string, std::size_t> per_document;
    std::size_t total = 0;
    for (auto& row : ranked) {
        if (kept.size() >= kMaxKept) break;
        if (per_document[row.doc_id] >= kMaxPerDocument) continue;
        const std::size_t chars = unicode::length(row.text);
        if (!kept.empty() && total + chars > kMaxKeptChars) continue;
        ++per_document[row.doc_id];
        total += chars;
        kept.push_back(std::move(row));
    }
    return kept;
}

namespace {

using RankedRow = db::KbRankedHit;

// The best kStatementRows rows of `match`, scored from phrase `first` with the statistics of the
// whole question.
Result<std::vector<RankedRow>> ranked_rows(db::Db::KbSnapshot& snapshot, const std::string& match,
                                           const std::optional<std::string>& filter, const std::string& stats,
                                           std::int64_t first) {
    return snapshot.ranked_hits(match, filter, kStatementRows, stats, first);
}

// The phrases found in fewest rows, as many as fit in an eighth of the table; none when that
// would be every phrase or would find nothing.
std::vector<std::size_t> rare_phrases(const db::Bm25Stats& stats) {
    std::vector<std::size_t> order(stats.hits.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](auto l, auto r) { return stats.hits[l] < stats.hits[r]; });
    std::vector<std::size_t> rare;
    std::int64_t rows = 0;
    for (std::size_t i : order) {
        const std::int64_t hits = stats.hits[i];
        if (hits == 0) continue;
        if (2 * hits >= stats.rows || rows + hits > stats.rows / 8) break;
        rows += hits;
        rare.push_back(i);
    }
    if (rare.size() == order.size()) rare.clear();
    std::sort(rare.begin(), rare.end());
    return rare;
}

// `rare` with the next rarest phrases of `others` added until the rest could not reach `score`;
// none when that would take every phrase or more than half the table's rows.
std::vector<std::size_t> more_phrases(const db::Bm25Stats& stats, std::vector<std::size_t> rare,
                                      std::vector<bool> others, double score) {
    std::int64_t rows = 0;
    for (std::size_t i : rare) rows += stats.hits[i];
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < others.size(); ++i)
        if (others[i]) order.push_back(i);
    std::stable_sort(order.begin(), order.end(), [&](auto l, auto r) { return stats.hits[l] < stats.hits[r]; });
    for (std::size_t i : order) {
        if (stats.max_score(others) < score) break;
        rows += stats.hits[i];
        others[i] = false;
        rare.push_back(i);
    }
    if (stats.max_score(others) >= score || 2 * rows > stats.rows || rare.size() == stats.hits.size()) return {};
    std::sort(rare.begin(), rare.end());
    return rare;
}

// The phrases that some row holds and that `scored` leaves out.
std::vector<bool> phrases_left(const db::Bm25Stats& stats, const std::vector<std::size_t>& scored) {
    std::vector<bool> left(stats.hits.size());
    for (std::size_t i = 0; i < left.size(); ++i) left[i] = stats.hits[i] > 0;
    for (std::size_t i : scored) left[i] = false;
    return left;
}

// "((some phrases) NOT (phrases ranked before)) AND (whole question)": the rows holding one of
// `phrases` and none of `ranked_before`; scoring starts after the two groups.
std::string narrowed_expression(const std::vector<std::string>& terms, const std::vector<std::size_t>& phrases,
                                const std::vector<std::size_t>& ranked_before, const std::string& match) {
    auto group = [&](const std::vector<std::size_t>& which) {
        std::vector<std::string> picked;
        for (std::size_t i : which) picked.push_back(terms[i]);
        return "(" + match_expression(picked) + ")";
    };
    std::string out = "(" + group(phrases);
    if (!ranked_before.empty()) out += " NOT " + group(ranked_before);
    return out + ") AND (" + match + ")";
}

// The best of two rankings of different rows, in the order one statement over both would give:
// by score, equal scores in row order.
std::vector<RankedRow> merged(std::vector<RankedRow> a, std::vector<RankedRow> b) {
    std::vector<RankedRow> out;
    out.reserve(a.size() + b.size());
    std::merge(std::make_move_iterator(a.begin()), std::make_move_iterator(a.end()), std::make_move_iterator(b.begin()),
               std::make_move_iterator(b.end()), std::back_inserter(out), [](const RankedRow& l, const RankedRow& r) {
                   return l.score != r.score ? l.score < r.score : l.row.chunk_id < r.row.chunk_id;
               });
    if (out.size() > static_cast<std::size_t>(kStatementRows)) out.resize(static_cast<std::size_t>(kStatementRows));
    return out;
}

std::vector<db::KbSearchRow> rows_of(std::vector<RankedRow> ranked) {
    std::vector<db::KbSearchRow> rows;
    rows.reserve(ranked.size());
    for (auto& r : ranked) rows.push_back(std::move(r.row));
    return rows;
}

}  // namespace

Result<std::vector<db::KbSearchRow>> search(db::Db& db, std::string_view query,
                                            const std::optional<std::string>& prompt_id) {
    const auto terms = search_terms(query);
    if (terms.empty()) return std::vector<db::KbSearchRow>{};
    const std::string match = match_expression(terms);

    std::optional<std::string> filter;
    if (prompt_id) {
        auto linked = TRY(db.prompt_document_ids(*prompt_id));
        if (!linked.empty()) filter = *prompt_id;
    }

    auto ranked = TRY(db.kb_search([&](db::Db::KbSnapshot& snapshot) -> Result<std::vector<db::KbSearchRow>> {
        auto stats_text = TRY(snapshot.match_stats(match));
        if (!stats_text) return std::vector<db::KbSearchRow>{};
        const auto stats = TRY(db::Bm25Stats::from_text(*stats_text));

        // Ranking every matching row costs about the same per row, and the common words of a
        // question can match nearly all of them. Rows that match none of the rare phrases can
        // score at most what the other phrases allow; when the candidates' last kept row scores
        // above that, no other row could have taken its place, and the order is the whole
        // question's.
        // A second try moves the next rarest phrases over until what the others allow falls below
        // the score the first try's last kept row already reached. It ranks only the rows the
        // first try did not, and the two lists are merged.
        auto whole_question = [&]() -> Result<std::vector<db::KbSearchRow>> {
            return rows_of(TRY(ranked_rows(snapshot, match, filter, *stats_text, 0)));
        };
        const auto rare = stats.idf.size() == terms.size() ? rare_phrases(stats) : std::vector<std::size_t>{};
        if (rare.empty()) return whole_question();
        auto others = phrases_left(stats, rare);
        auto candidates = TRY(ranked_rows(snapshot, narrowed_expression(terms, rare, {}, match), filter, *stats_text,
                                          static_cast<std::int64_t>(rare.size())));
        if (candidates.size() < static_cast<std::size_t>(kStatementRows)) return whole_question();
        const double reached = -candidates.back().score;
        if (reached > stats.max_score(others)) return rows_of(std::move(candidates));

        const auto wider = more_phrases(stats, rare, others, reached);
        if (wider.empty()) return whole_question();
        std::vector<std::size_t> added;
        std::set_difference(wider.begin(), wider.end(), rare.begin(), rare.end(), std::back_inserter(added));
        auto more = TRY(ranked_rows(snapshot, narrowed_expression(terms, added, rare, match), filter, *stats_text,
                                    static_cast<std::int64_t>(added.size() + rare.size())));
        candidates = merged(std::move(candidates), std::move(more));
        others = phrases_left(stats, wider);
        if (-candidates.back().score > stats.max_score(others)) return rows_of(std::move(candidates));
        return whole_question();
    }));
    return select_rows(std::move(ranked));
}

std::string excerpts_block(const std::vector<db::KbSearchRow>& rows) {
    std::string out =
        "Excerpts from the user's documents. Use them only when they are relevant; when you rely on one, mention the "
        "document name.\n";
    std::size_t number = 0;
    for (const auto& row : rows) {
        out += "\n[" + std::to_string(++number) + "] " + row.doc_name;
        if (row.page) out += ", page " + std::to_string(*row.page);
        out += ":\n" + unicode::trim(row.text) + "\n";
    }
    return out;
}

}  // namespace query
}  // namespace tolvarin::kb
