// Importing real files into a real database file.

#include "kb/extract.hpp"

#include "core/clock.hpp"
#include "core/unicode.hpp"
#include "db/columns.hpp"
#include "db/db.hpp"
#include "tests/kb/fixtures.hpp"
#include "tests/support/basics.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace tolvarin::kb::extract {
namespace {

using test_support::make_temp_dir;
using test_support::must;

// Resolves the path against TOLVARIN_SOURCE_DIR, or against the working directory when that is
// unset. A file that cannot be opened comes back as an empty string, not as an error.
std::string source_file(const std::string& relative) {
    const char* root = std::getenv("TOLVARIN_SOURCE_DIR");
    std::ifstream in(std::filesystem::path(root ? root : ".") / relative, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

// Bytes this process has read through read(2) so far.
std::int64_t bytes_read_by_process() {
    // The kernel writes one "name: value" pair per line. Extraction stops at blanks, so the key
    // keeps its colon and has to be compared as "rchar:".
    std::ifstream io("/proc/self/io");
    std::string key;
    std::int64_t value = 0;
    while (io >> key >> value) {
        if (key == "rchar:") return value;
    }
    // Reached when the file cannot be opened or holds no such key.
    return -1;
}

// Gives each test a fresh directory with its own database file. That is why the tests may count
// whole tables and select without a WHERE clause: only rows they imported themselves can be there.
class KbImport : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = make_temp_dir("tolvarin-kb");
        db_ = must(db::Db::open(dir_ / "tolvarin.db", clock_));
    }
    void TearDown() override {
        // Close the database before its directory goes, so that no open connection is left on
        // deleted files.
        db_.reset();
        std::filesystem::remove_all(dir_);
    }

    // The table name is pasted into the SQL because SQLite cannot bind identifiers as parameters;
    // pass only literal names.
    std::int64_t count(const std::string& table) {
        return must(db_->with_conn([&](db::Connection& conn) {
            return conn.query_row("SELECT count(*) FROM " + table, [](const db::Row& row) { return row.int64(0); });
        }));
    }
    // Ordering by ord makes positions meaningful: element 0 is the first chunk of the document.
    std::vector<db::KbChunkView> chunks(const std::string& doc_id) {
        return must(db_->with_conn([&](db::Connection& conn) {
            return conn.query_list("SELECT page, text FROM kb_chunks WHERE doc_id = ?1 ORDER BY ord",
                                   db::Columns<db::KbChunkView>::read, doc_id);
        }));
    }
    std::vector<std::optional<std::int64_t>> pages_of(const KbImportResult& result) {
        std::vector<std::optional<std::int64_t>> out;
        for (const auto& c : chunks(result.document->id)) out.push_back(c.page);
        return out;
    }
    std::filesystem::path write(const std::string& name, const std::string& bytes) {
        auto path = dir_ / name;
        // The stream is a temporary, so it is flushed and closed at the end of this statement and
        // the file is complete before its path is handed out.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    // Makes a file of the given length without writing any data. The hole reads as zeros and takes
    // almost no disk space, which keeps the tests around the size limit cheap.
    std::filesystem::path sparse(const std::string& name, off_t size) {
        auto path = dir_ / name;
        int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        EXPECT_EQ(::ftruncate(fd, size), 0);
        ::close(fd);
        return path;
    }

    std::filesystem::path dir_;
    // PdfDocumentRecord expects this same number as created_at; change both together.
    FakeClock clock_{1'767'225'600'000};
    std::unique_ptr<db::Db> db_;
};

TEST_F(KbImport, PdfDocumentRecord) {
    std::string bytes = fixtures::pdf({"", "Second page words", "", "", "Fifth page words", ""});
    auto result = import_file(*db_, "Report.PDF", bytes);
    ASSERT_FALSE(result.error) << *result.error;
    EXPECT_EQ(result.name, "Report.PDF");
    const auto& doc = *result.document;
    // The id has the form of a lowercase version 4 UUID: the third group starts with 4, the fourth
    // with 8, 9, a or b.
    EXPECT_TRUE(std::regex_match(doc.id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    EXPECT_EQ(doc.name, "Report.PDF");
    EXPECT_EQ(doc.kind, "pdf");
    EXPECT_EQ(doc.size, static_cast<std::int64_t>(bytes.size()));
    // Six pages go in, but the last one with text is the fifth, and that number is recorded.
    EXPECT_EQ(doc.pages, 5);
    EXPECT_EQ(doc.chunk_count, 2);
    // 17 characters of "Second page words" plus 16 of "Fifth page words"; the empty pages add
    // nothing.
    EXPECT_EQ(doc.char_count, 33);
    EXPECT_EQ(doc.created_at, 1'767'225'600'000);
    auto stored = chunks(doc.id);
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].page, 2);
    EXPECT_EQ(stored[0].text, "Second page words");
    EXPECT_EQ(stored[1].page, 5);
    // the row read back is the record answered
    auto row = must(db_->with_conn([&](db::Connection& conn) {
        return conn.query_row(
            "SELECT id, name, kind, size, pages, chunk_count, char_count, created_at FROM kb_documents",
            db::Columns<db::KbDocument>::read);
    }));
    EXPECT_EQ(row.to_json(), doc.to_json());
    // the full-text index finds it
    EXPECT_EQ(must(db_->with_conn([](db::Connection& conn) {
                  // The lowercase query finds "Fifth" because the index folds case. Only the
                  // second chunk holds the word, hence one row.
                  return conn.query_row("SELECT count(*) FROM kb_fts WHERE kb_fts MATCH 'fifth'",
                                        [](const db::Row& r) { return r.int64(0); });
              })),
              1);
}

TEST_F(KbImport, FailureTexts) {
    struct Case {
        std::string name;
        std::string bytes;
        std::string want;
    };
    const std::string supported = "pdf, docx, pptx, txt, md, markdown, csv, json, log, yaml, yml, xml, html, htm";
    // The kind is what follows the last dot: README has none, which gives the bare ". files", and
    // archive.tar.gz is judged as .gz. A PDF without text gets the scan message, while other kinds
    // "contain no text". The bad.docx text has no "invalid input" prefix; its 0xFF byte can never
    // occur in UTF-8.
    const std::vector<Case> cases = {
        {"README", "text", "invalid input: README: . files are not supported yet. Supported: " + supported},
        {"archive.tar.gz", "x", "invalid input: archive.tar.gz: .gz files are not supported yet. Supported: " + supported},
        {"scan.pdf", fixtures::image_only_pdf(),
         "invalid input: scan.pdf has no text layer (a scan?). Text recognition for scans comes later."},
        {"blank.pdf", fixtures::pdf({"", ""}),
         "invalid input: blank.pdf has no text layer (a scan?). Text recognition for scans comes later."},
        {"locked.pdf", source_file("tests/fixtures/kb/locked.pdf"),
         "invalid input: the PDF could not be read: the file is protected by a password"},
        {"broken.pdf", fixtures::damaged_pdf(), "invalid input: the PDF could not be read: the file is damaged or not a PDF"},
        {"plain.docx", "not a zip", "invalid input: not an Office file: Not a zip archive"},
        {"nodoc.docx", fixtures::zip({{"word/other.xml", "<x/>"}}), "invalid input: word/document.xml: No such file"},
        {"plain.pptx", "not a zip", "invalid input: not a pptx: Not a zip archive"},
        {"bad.docx", fixtures::zip({{"word/document.xml", "<w:p><w:t>\xFF</w:t></w:p>"}}),
         "stream did not contain valid UTF-8"},
        {"empty.txt", "", "invalid input: empty.txt contains no text"},
        {"blanks.md", "  \n\t\r\n  ", "invalid input: blanks.md contains no text"},
        {"empty.docx", fixtures::docx("<w:p></w:p>"), "invalid input: empty.docx contains no text"},
        {"noslides.pptx", fixtures::zip({{"ppt/presentation.xml", "<p/>"}}), "invalid input: noslides.pptx contains no text"},
        {"script.html", "<script>only code</script>", "invalid input: script.html contains no text"},
    };
    for (const auto& c : cases) {
        auto result = import_file(*db_, c.name, c.bytes);
        EXPECT_EQ(result.name, c.name);
        EXPECT_FALSE(result.document) << c.name;
        EXPECT_EQ(result.error.value_or("<none>"), c.want) << c.name;
    }
    // Checked once after the loop, so a row left behind by any of the cases fails the test.
    EXPECT_EQ(count("kb_documents"), 0);
    EXPECT_EQ(count("kb_chunks"), 0);
}

TEST_F(KbImport, OfficeAndTextKinds) {
    // The tab element and the space that follows it must come out as one space, the end of a
    // paragraph as a newline, and &amp; decoded.
    std::string body =
        R"(<w:p><w:r><w:t xml:space="preserve">Tab</w:t></w:r><w:r><w:tab/></w:r><w:r><w:t xml:space="preserve"> after</w:t></w:r></w:p>)"
        "<w:p><w:r><w:t>Second &amp; last</w:t></w:r></w:p>";
    auto docx = import_file(*db_, "notes.docx", fixtures::docx(body));
    ASSERT_FALSE(docx.error) << *docx.error;
    EXPECT_EQ(docx.document->pages, std::nullopt);
    EXPECT_EQ(chunks(docx.document->id)[0].text, "Tab after\nSecond & last");

    // Slides are stored out of order and must come back by number, so 10 follows 2 instead of 1.
    // slide02 and slide2 share number 2, and slide02 comes first although it is later in the
    // archive. The layout and the .rels entry are no slides.
    auto pptx = import_file(*db_, "deck.pptx",
                            fixtures::pptx({{"ppt/slides/slide10.xml", "ten"},
                                            {"ppt/slides/slide2.xml", "two"},
                                            {"ppt/slides/slide1.xml", "one"},
                                            {"ppt/slides/slide02.xml", "zero two"},
                                            {"ppt/slides/slideLayout1.xml", "layout"},
                                            {"ppt/slides/_rels/slide1.xml.rels", "<Relationships/>"}}));
    ASSERT_FALSE(pptx.error) << *pptx.error;
    // The highest slide number, not the count of four slides.
    EXPECT_EQ(pptx.document->pages, 10);
    std::vector<std::string> texts;
    for (const auto& c : chunks(pptx.document->id)) texts.push_back(std::to_string(*c.page) + ":" + c.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"1:one", "2:zero two", "2:two", "10:ten"}));

    // The extension is matched without regard to case and stored in lowercase. The script is
    // dropped with its content, and the non-breaking space becomes a plain one.
    auto html = import_file(*db_, "page.HTM", "<p>A</p><script>1 < 2</script><p>B&amp;C&nbsp;D</p>");
    ASSERT_FALSE(html.error);
    EXPECT_EQ(html.document->kind, "htm");
    EXPECT_EQ(chunks(html.document->id)[0].text, "A\nB&C D");

    // The first three bytes are the single character U+FB01, the "fi" ligature, which is spelled
    // out as two letters. Unlike in a DOCX part, an invalid byte in plain text is replaced instead
    // of refused.
    auto text = import_file(*db_, "lig.txt", "\xEF\xAC\x81nal \xFF draft\r\n");
    ASSERT_FALSE(text.error);
    EXPECT_EQ(chunks(text.document->id)[0].text, "final \uFFFD draft");
    // Characters, not bytes: 5 + 1 + 1 + 1 + 5, with U+FFFD counted once although it takes three
    // bytes. The line end is trimmed.
    EXPECT_EQ(text.document->char_count, 13);
}

TEST_F(KbImport, ZipBombIsRefused) {
    // A part just over the cap: 257 MiB of blanks in well under 1 MB.
    auto bomb = fixtures::docx_bomb(MAX_PART_UNPACKED_BYTES + 1024 * 1024);
    // Shows that the archive itself is small, so the refusal below must come from the unpacked
    // size.
    EXPECT_LT(bomb.size(), 1'000'000u);
    auto result = import_file(*db_, "bomb.docx", bomb);
    EXPECT_EQ(result.error.value_or(""), "invalid input: bomb.docx is too large once unpacked");
    EXPECT_EQ(count("kb_documents"), 0);
}

TEST_F(KbImport, FailingChunkInsertStoresNothing) {
    // ord starts at 0, so the trigger lets the first chunk in and fails on the second.
    // RAISE(ABORT) undoes only the failing statement; the rows written before it disappear only if
    // the import rolls back its whole transaction.
    must(db_->with_conn([](db::Connection& conn) {
        return conn.execute_batch(
            "CREATE TRIGGER refuse_second BEFORE INSERT ON kb_chunks WHEN new.ord = 1 "
            "BEGIN SELECT RAISE(ABORT, 'chunk refused'); END;");
    }));
    auto result = import_file(*db_, "two.pdf", fixtures::pdf({"page one", "page two"}));
    EXPECT_EQ(result.error.value_or(""), "chunk refused");
    EXPECT_EQ(count("kb_documents"), 0);
    EXPECT_EQ(count("kb_chunks"), 0);
    // the connection is usable again afterwards
    EXPECT_FALSE(import_file(*db_, "one.txt", "fine").error);
}

TEST_F(KbImport, TwoPdfImportsAtOnce) {
    std::string a = fixtures::long_pdf(12, 2000), b = fixtures::long_pdf(9, 2500);
    KbImportResult ra, rb;
    // Both threads share one Db, but each writes only its own result, which is read after the
    // joins; the results therefore need no lock.
    std::thread ta([&] { ra = import_file(*db_, "a.pdf", a); });
    std::thread tb([&] { rb = import_file(*db_, "b.pdf", b); });
    ta.join();
    tb.join();
    ASSERT_FALSE(ra.error) << *ra.error;
    ASSERT_FALSE(rb.error) << *rb.error;
    EXPECT_EQ(ra.document->pages, 12);
    EXPECT_EQ(rb.document->pages, 9);
    // Importing the same bytes again with nothing else running gives the reference: the parallel
    // run must have cut the text into as many chunks.
    EXPECT_EQ(ra.document->chunk_count, import_file(*db_, "a2.pdf", a).document->chunk_count);
}

TEST_F(KbImport, PathsSizeLimitAndReadFailures) {
    // exactly the limit passes the size check (and goes on to the kind check); one byte more fails
    auto at_limit = import_path(*db_, sparse("at-limit.bin", MAX_FILE_BYTES));
    // rfind from position 0 is a starts-with test; the list of supported kinds that follows is
    // left out. Failing with the kind message proves that the size check was passed.
    EXPECT_EQ(at_limit.error.value_or("").rfind("invalid input: at-limit.bin: .bin files are not supported yet.", 0), 0u)
        << at_limit.error.value_or("");
    auto over = import_path(*db_, sparse("over.pdf", MAX_FILE_BYTES + 1));
    EXPECT_EQ(over.error.value_or(""), "invalid input: over.pdf is larger than 50 MB");

    // an oversize drop is refused without reading it
    auto big = sparse("big.pdf", 60'000'000);
    std::int64_t before = bytes_read_by_process();
    auto refused = import_path(*db_, big);
    // Reading the file would add 60,000,000 to the counter, holes included. The margin leaves room
    // for other reads, such as those of the counter file itself.
    EXPECT_LT(bytes_read_by_process() - before, 1'000'000);
    EXPECT_EQ(refused.name, "big.pdf");
    EXPECT_EQ(refused.error.value_or(""), "invalid input: big.pdf is larger than 50 MB");

    auto missing = import_path(*db_, dir_ / "missing.txt");
    EXPECT_EQ(missing.error.value_or(""), "No such file or directory (os error 2)");
    // The .txt name gets the folder past the kind check, so the error comes from reading it.
    std::filesystem::create_directory(dir_ / "folder.txt");
    EXPECT_EQ(import_path(*db_, dir_ / "folder.txt").error.value_or(""), "Is a directory (os error 21)");

    // a named pipe without a writer does not hold the job
    ASSERT_EQ(::mkfifo((dir_ / "pipe.txt").c_str(), 0600), 0);
    // A plain blocking open of a pipe waits until a writer appears, which would hang this test.
    // Here the pipe must read as an empty file.
    EXPECT_EQ(import_path(*db_, dir_ / "pipe.txt").error.value_or(""), "invalid input: pipe.txt contains no text");

    auto good = import_path(*db_, write("good.md", "# Title\n\nBody"));
    EXPECT_EQ(good.name, "good.md");
    ASSERT_TRUE(good.document);
    EXPECT_EQ(good.document->kind, "md");
}

// The name is the last component, with a trailing slash ignored. A path that ends in ".." or is
// only the root has no such component and is returned whole. Bytes that are not UTF-8 become
// U+FFFD, so the name is always valid text.
TEST(KbImportNames, NameOfPath) {
    EXPECT_EQ(name_of_path("/home/u/Docs/Plan.pdf"), "Plan.pdf");
    EXPECT_EQ(name_of_path("/home/u/\xFF.txt"), "\uFFFD.txt");
    EXPECT_EQ(name_of_path("/home/u/.."), "/home/u/..");
    EXPECT_EQ(name_of_path("/"), "/");
    EXPECT_EQ(name_of_path("/home/u/Docs/"), "Docs");
    EXPECT_EQ(name_of_path("notes.txt"), "notes.txt");
}

}  // namespace
}  // namespace tolvarin::kb::extract
