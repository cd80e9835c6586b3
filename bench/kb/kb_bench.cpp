// The library import: a 200-page PDF (poppler's extraction and the core's own work apart), a
// DOCX of a million characters, the text rules on 1 MB and 10 MB, and peak memory of a 50 MiB
// import and of an oversize drop.

#include "core/clock.hpp"
#include "db/db.hpp"
#include "kb/extract.hpp"
#include "tests/kb/fixtures.hpp"

#include "bench/support.hpp"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace {

using namespace tolvarin;
using namespace tolvarin::kb;
using bench::must;
using bench::temp_dir;

// A decimal megabyte, so Arg(10) means 10,000,000 bytes. The memory benchmarks further down size
// their text file in binary MiB instead.
constexpr std::size_t kMB = 1'000'000;

// Built on the first call and kept for the rest of the process, so the PDF benchmarks share one
// document and later calls cost only a reference.
const std::string& big_pdf() {
    static const std::string pdf = fixtures::long_pdf(200, 3000);
    return pdf;
}

// A throwaway database in its own temporary directory. The order of the members matters: dir is
// initialised first because the initialiser of db opens a file inside it.
struct Library {
    std::filesystem::path dir = temp_dir("tolvarin-bench-kb");
    std::unique_ptr<db::Db> db = must(db::Db::open(dir / "tolvarin.db"));
    ~Library() {
        // Members are destroyed only after this body has run, so without the reset the database
        // would still be open while its directory is removed.
        db.reset();
        std::filesystem::remove_all(dir);
    }
};

// Takes the input bytes of one iteration and multiplies them by the iterations run, so it belongs
// after the timing loop, when that count is final.
void set_bytes(benchmark::State& state, std::size_t bytes) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// Poppler's part: the text of every page.
void BM_PdfExtract200Pages(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(must(extract::extract_pages("big.pdf", "pdf", big_pdf())));
    set_bytes(state, big_pdf().size());
}
BENCHMARK(BM_PdfExtract200Pages)->Unit(benchmark::kMillisecond);

// The core's part: clean-up, chunking and the transaction (target: at most 100 ms).
void BM_PdfCore200Pages(benchmark::State& state) {
    Library library;
    // Extraction happens once, before the loop, which keeps poppler's time out of the figure.
    auto pages = must(extract::extract_pages("big.pdf", "pdf", big_pdf()));
    std::size_t chars = 0;
    for (const auto& p : pages) chars += p.text.size();
    for (auto _ : state) {
        // store_pages is handed its pages by move, so each iteration needs a fresh copy. The clock
        // stands still while that copy is made.
        state.PauseTiming();
        auto copy = pages;
        state.ResumeTiming();
        benchmark::DoNotOptimize(must(extract::store_pages(*library.db, "big.pdf", "pdf", 1, std::move(copy))));
    }
    state.counters["text_bytes"] = static_cast<double>(chars);
}
BENCHMARK(BM_PdfCore200Pages)->Unit(benchmark::kMillisecond);

// Both parts together, from the file's bytes to the stored document, against one database that
// stays open across the iterations.
void BM_ImportPdf200Pages(benchmark::State& state) {
    Library library;
    for (auto _ : state) benchmark::DoNotOptimize(extract::import_file(*library.db, "big.pdf", big_pdf()));
    set_bytes(state, big_pdf().size());
}
BENCHMARK(BM_ImportPdf200Pages)->Unit(benchmark::kMillisecond);

void BM_ImportDocxMillionChars(benchmark::State& state) {
    std::vector<std::string> paragraphs;
    std::size_t chars = 0;
    // Adds paragraphs until their text reaches a million bytes. Each has its own seed, starting at
    // 1, so the generator is not asked for the same paragraph twice.
    for (unsigned i = 0; chars < 1'000'000; ++i) {
        paragraphs.push_back(fixtures::prose(400, i + 1));
        chars += paragraphs.back().size();
    }
    std::string docx = fixtures::docx_paragraphs(paragraphs);
    Library library;
    for (auto _ : state) benchmark::DoNotOptimize(extract::import_file(*library.db, "big.docx", docx));
    // Throughput counts the bytes of the finished DOCX file, not the million of text put into it.
    set_bytes(state, docx.size());
    state.counters["file_bytes"] = static_cast<double>(docx.size());
}
BENCHMARK(BM_ImportDocxMillionChars)->Unit(benchmark::kMillisecond);

// ---- the text rules at 1 MB and 10 MB ----

std::string prose_lines(std::size_t bytes) {
    std::string out;
    unsigned seed = 1;
    while (out.size() < bytes) {
        out += fixtures::prose(300, seed++);
        // The seed has already moved on here: the piece made with seed 4 leaves it at 5 and gets
        // the blank CRLF line, then those made with 9, 14 and so on. The others end in a plain
        // newline, so the text mixes both line endings.
        out += seed % 5 == 0 ? "\r\n\r\n" : "\n";
    }
    // The loop stops at or past the target, and the cut brings the text to exactly the requested
    // size.
    out.resize(bytes);
    return out;
}

void BM_NormalizeText(benchmark::State& state) {
    std::string text = prose_lines(static_cast<std::size_t>(state.range(0)) * kMB);
    for (auto _ : state) benchmark::DoNotOptimize(extract::normalize_text(text));
    set_bytes(state, text.size());
}
BENCHMARK(BM_NormalizeText)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);

// Builds runs of bold text, each followed by a run holding only a tab. With paragraph_ends a
// paragraph closes after every such pair; without it the wrapper's single paragraph holds them
// all. The result is somewhat longer than bytes, because the last piece may overshoot and the
// wrapper comes on top.
std::string document_xml(std::size_t bytes, bool paragraph_ends) {
    std::string out;
    unsigned seed = 1;
    while (out.size() < bytes) {
        out += R"(<w:r><w:rPr><w:b/></w:rPr><w:t xml:space="preserve">)" + fixtures::prose(120, seed++) +
               "</w:t></w:r><w:r><w:tab/></w:r>";
        if (paragraph_ends) out += "</w:p><w:p>";
    }
    return "<w:body><w:p>" + out + "</w:p></w:body>";
}

void BM_XmlText(benchmark::State& state) {
    std::string xml = document_xml(static_cast<std::size_t>(state.range(0)) * kMB, true);
    for (auto _ : state) benchmark::DoNotOptimize(extract::xml_text(xml, "w:t", "w:p"));
    set_bytes(state, xml.size());
}
BENCHMARK(BM_XmlText)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);

// One paragraph for the whole document: no paragraph end until the last byte.
void BM_XmlTextNoParagraphEnds(benchmark::State& state) {
    std::string xml = document_xml(static_cast<std::size_t>(state.range(0)) * kMB, false);
    for (auto _ : state) benchmark::DoNotOptimize(extract::xml_text(xml, "w:t", "w:p"));
    set_bytes(state, xml.size());
}
BENCHMARK(BM_XmlTextNoParagraphEnds)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);

void BM_HtmlText(benchmark::State& state) {
    std::string html;
    unsigned seed = 1;
    while (html.size() < static_cast<std::size_t>(state.range(0)) * kMB) {
        html += "<div class=\"row\"><p>" + fixtures::prose(200, seed++) + " &amp; more&nbsp;text</p><br/></div>";
        // The seed first reaches 50 after 49 rows, then every 50 rows. The script holds a bare
        // less-than sign that does not begin a tag.
        if (seed % 50 == 0) html += "<script>if (a < b) { run(); }</script><style>p { margin: 0 }</style>";
    }
    for (auto _ : state) benchmark::DoNotOptimize(extract::html_text(html));
    set_bytes(state, html.size());
}
BENCHMARK(BM_HtmlText)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);

void BM_ChunkPages(benchmark::State& state) {
    // Normalised before the loop, so only chunking is timed. That can change the length, which is
    // why throughput uses the size of the result.
    std::string text = extract::normalize_text(prose_lines(static_cast<std::size_t>(state.range(0)) * kMB));
    // The whole text goes in as one page with no value in its second field.
    std::vector<ExtractedPage> pages{{text, std::nullopt}};
    for (auto _ : state) benchmark::DoNotOptimize(chunk::chunk_pages(pages));
    set_bytes(state, text.size());
}
BENCHMARK(BM_ChunkPages)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);

// ---- peak memory, measured in a child process ----

using bench::peak_growth;

std::filesystem::path write_file(const std::filesystem::path& path, const std::string& bytes) {
    // The stream is a temporary that closes at the end of this statement, so its buffer is flushed
    // before the path is returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

// Target: under 5 times the file.
void BM_PeakMemoryImport50MiBText(benchmark::State& state) {
    Library library;
    // 50 MiB is 52,428,800 bytes. The same number divides the growth for times_file, so a growth
    // of 104,857,600 bytes reads as 2.
    const std::size_t size = 50ull << 20;
    auto file = write_file(library.dir / "big.txt", prose_lines(size));
    double growth = 0;
    // Each pass overwrites growth instead of adding to it. The benchmark is fixed at one
    // iteration, so the counters describe that single import.
    for (auto _ : state) growth = peak_growth([&] { extract::import_path(*library.db, file); });
    state.counters["peak_growth_MiB"] = growth / (1 << 20);
    state.counters["times_file"] = growth / static_cast<double>(size);
}
BENCHMARK(BM_PeakMemoryImport50MiBText)->Iterations(1)->Unit(benchmark::kMillisecond);

// Target: less than 1 MiB.
void BM_PeakMemoryRefuse60MBDrop(benchmark::State& state) {
    Library library;
    auto file = library.dir / "big.pdf";
    int fd = ::open(file.c_str(), O_CREAT | O_WRONLY, 0600);
    // ftruncate sets the length to 60,000,000 bytes without the benchmark building or writing that
    // much data. Aborting on failure keeps a missing or empty file from being measured in its
    // place.
    if (fd < 0 || ::ftruncate(fd, 60'000'000) != 0) std::abort();
    ::close(fd);
    double growth = 0;
    for (auto _ : state) growth = peak_growth([&] { extract::import_path(*library.db, file); });
    // Reported in KiB because the target is small: 1 MiB would show as 1024.
    state.counters["peak_growth_KiB"] = growth / 1024;
}
BENCHMARK(BM_PeakMemoryRefuse60MBDrop)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
