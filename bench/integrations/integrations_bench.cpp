// The pure work of a delivery for a long meeting.
//
//   NotionContent/N: N transcript lines of about 120 characters and 300 note lines turned into
//     Notion blocks, transcript paragraphs and the JSON bodies of every batch of 100. Goal: under
//     25 ms for 3,600 lines (3 hours), linear in N (twice the lines at most 2.2x the time).
//   WebhookBodyAndSignature: the sorted JSON body and its HMAC-SHA256 for the same 3-hour meeting.
//     Goal: under 10 ms.

#include "core/json.hpp"
#include "integrations/blocks.hpp"
#include "integrations/payload.hpp"
#include "integrations/webhook.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

namespace {

using namespace tolvarin;
using namespace tolvarin::integrations;

MeetingPayload meeting(int lines) {
    MeetingPayload p;
    p.id = "3f1d0c52-6a4e-4d8e-9a51-0b6c2f7e9d10";
    p.title = "Quarterly planning";
    p.started_at = "2026-01-01T09:00:00+01:00";
    for (int i = 0; i < 300; ++i) {
        switch (i % 5) {
            case 0: p.notes_markdown += fmt::format("## Topic {}\n", i); break;
            case 1: p.notes_markdown += fmt::format("- [ ] Follow up on item **{}** with the team\n", i); break;
            case 2: p.notes_markdown += fmt::format("- Decision {}: ship the smaller plan first\n", i); break;
            default: p.notes_markdown += fmt::format("Discussion of point {} went on for a while and ended well.\n", i);
        }
    }
    p.tasks = checklist_items(p.notes_markdown);
    std::string text(110, 'w');
    for (int i = 0; i < lines; ++i) {
        p.transcript.push_back({i * 3, i % 2 ? "You" : "Speaker 1", fmt::format("{} {}", text, i)});
    }
    p.duration_sec = lines * 3;
    return p;
}

// The bodies Notion receives: the page with 100 note blocks, the rest of the notes, the toggle
// with 100 lines, the rest of the lines; 100 per request.
std::size_t notion_bodies(const MeetingPayload& p) {
    auto notes = blocks::markdown_to_blocks(p.notes_markdown);
    auto lines = blocks::transcript_paragraphs(p.transcript);
    std::size_t bytes = 0;
    auto batch = [&](std::vector<json::Value>& all, std::size_t from) {
        json::Value children = json::Value::array();
        for (std::size_t i = from; i < all.size() && i < from + 100; ++i) children.push_back(std::move(all[i]));
        return children;
    };
    for (std::size_t at = 0; at < notes.size(); at += 100) {
        bytes += json::compact({{"children", batch(notes, at)}}).size();
    }
    auto first = batch(lines, 0);
    std::vector<json::Value> first_lines(first.begin(), first.end());
    bytes += json::compact({{"children", {blocks::toggle_block("Transcript", std::move(first_lines))}}}).size();
    for (std::size_t at = 100; at < lines.size(); at += 100) {
        bytes += json::compact({{"children", batch(lines, at)}}).size();
    }
    return bytes;
}

void NotionContent(benchmark::State& state) {
    auto p = meeting(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(notion_bodies(p));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(NotionContent)->Arg(1800)->Arg(3600)->Arg(7200)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

void WebhookBodyAndSignature(benchmark::State& state) {
    auto p = meeting(3600);
    for (auto _ : state) {
        auto body = webhook_body("meeting.notes", "2026-01-01T12:00:00.123+01:00", p);
        benchmark::DoNotOptimize(hmac_sha256_hex("whsec_0123456789", body.value()));
    }
}
BENCHMARK(WebhookBodyAndSignature)->Unit(benchmark::kMillisecond);

}  // namespace
