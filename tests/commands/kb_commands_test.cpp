// The library commands through the dispatcher, against a real database file.

#include "tests/commands/fixture.hpp"
#include "tests/kb/fixtures.hpp"

#include <gmock/gmock.h>

#include <fstream>

namespace tolvarin::commands::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

using kb::fixtures::base64;

// Sends the library commands by name through the fixture and checks the JSON they answer, with
// documents kept in a database file that is new for each test. Imports go through `add`, which
// encodes the bytes and hands back the stored record, whose id the later list, chunk, search,
// delete and link calls use. Because a failed import is still a successful call, the tests read
// the result's own `error` field as well as the kind of answer. `ids` reduces lists to ids where
// only membership and order matter.
class KbCommands : public CommandsTest {
protected:
    // Adds a file through kb_add and answers the stored document.
    json::Value add(const std::string& name, const std::string& bytes) {
        // `ok` proves only that the call was answered. An import failure would sit in the result's
        // `error` field, so that is checked before the document is used.
        auto result = ok("kb_add", {{"name", name}, {"data", base64(bytes)}});
        EXPECT_TRUE(result["error"].is_null()) << result.dump();
        return result["document"];
    }
    std::vector<std::string> ids(const json::Value& list) {
        std::vector<std::string> out;
        // Takes plain id strings as well as objects with an `id`, so one helper serves both
        // document lists and link lists.
        for (const auto& item : list) out.push_back(item.is_string() ? item.get<std::string>() : item["id"].get<std::string>());
        return out;
    }
};

TEST_F(KbCommands, AddDecodesStrictBase64) {
    auto document = add("ten.txt", "0123456789");
    EXPECT_EQ(document["size"], 10);
    EXPECT_EQ(document["kind"], "txt");
    std::vector<std::string> keys;
    // The expected names are not in alphabetical order, so this pins the order in which the fields
    // are written as well as the set of them.
    for (auto it = document.begin(); it != document.end(); ++it) keys.push_back(it.key());
    EXPECT_THAT(keys, ElementsAre("id", "name", "kind", "size", "pages", "chunkCount", "charCount", "createdAt"));

    std::string good = base64("0123456789");
    // Four ways to break strict base64: a data URL prefix, a line break after eight characters, a
    // space inside, and a text of three characters without its padding ("01" would be "MDE=").
    for (const std::string& data : {"data:text/plain;base64," + good, good.substr(0, 8) + "\n" + good.substr(8),
                                    std::string("MDEy MzQ1"), std::string("MDE")}) {
        auto e = error("kb_add", {{"name", "x.txt"}, {"data", data}});
        EXPECT_EQ(e["code"], "invalid") << data;
        EXPECT_THAT(e["message"].get<std::string>(), ::testing::StartsWith("invalid input: bad file data: ")) << data;
    }
    // import failures are results, not errors
    auto refused = ok("kb_add", {{"name", "a.exe"}, {"data", base64("MZ")}});
    EXPECT_EQ(refused["name"], "a.exe");
    EXPECT_TRUE(refused["document"].is_null());
    EXPECT_THAT(refused["error"].get<std::string>(), ::testing::StartsWith("invalid input: a.exe: .exe files"));
    // Only ten.txt is stored; neither the four bad encodings nor the refused .exe left a row
    // behind.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM kb_documents"), 1);
}

TEST_F(KbCommands, AddPaths) {
    EXPECT_EQ(ok("kb_add_paths", {{"paths", json::Value::array()}}), json::Value::array());
    auto good = dir_ / "good.md";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the command reads it.
    std::ofstream(good) << "# Pricing\n\nThe plan includes SSO.";
    // The missing file comes first on purpose: its failure must not stop the import of the one
    // after it, and the results keep the order of the paths.
    auto results = ok("kb_add_paths", {{"paths", {(dir_ / "missing.pdf").string(), good.string()}}});
    ASSERT_EQ(results.size(), 2u);
    // The name is the last part of the path, without the folder.
    EXPECT_EQ(results[0], (json::Value{{"name", "missing.pdf"},
                                       {"document", nullptr},
                                       {"error", "No such file or directory (os error 2)"}}));
    EXPECT_EQ(results[1]["name"], "good.md");
    EXPECT_EQ(results[1]["document"]["chunkCount"], 1);
    EXPECT_TRUE(results[1]["error"].is_null());
}

TEST_F(KbCommands, ListChunksAndDelete) {
    EXPECT_EQ(ok("kb_list"), json::Value::array());
    // same millisecond: newest insertion first
    auto text = add("notes.txt", "alpha beta\n\ngamma");
    auto pdf = add("deck.pdf", kb::fixtures::pdf({"page one words", "page two words"}));
    EXPECT_THAT(ids(ok("kb_list")), ElementsAre(pdf["id"], text["id"]));

    // A chunk is answered as a pair of page and text. A text file has no pages, hence null, and
    // its two short paragraphs share one chunk, while the PDF below gives one chunk for each page,
    // counted from 1.
    EXPECT_EQ(ok("kb_chunks", {{"docId", text["id"]}}), (json::Value{{nullptr, "alpha beta\n\ngamma"}}));
    EXPECT_EQ(ok("kb_chunks", {{"docId", pdf["id"]}}), (json::Value{{1, "page one words"}, {2, "page two words"}}));
    EXPECT_EQ(ok("kb_chunks", {{"docId", "unknown"}}), json::Value::array());

    std::string prompt = ok("prompt_create", {{"input", {{"name", "P"}, {"content", "c"}}}})["id"];
    // Both documents are linked so that the deletion below can be seen to take its link along.
    EXPECT_EQ(ok("prompt_documents_set", {{"promptId", prompt}, {"docIds", {pdf["id"], text["id"]}}}), nullptr);
    // One hit before the deletion gives the empty result after it a meaning.
    EXPECT_EQ(ok("kb_search", {{"query", "gamma"}}).size(), 1u);

    EXPECT_EQ(ok("kb_delete", {{"id", text["id"]}}), nullptr);
    // Deleting an unknown id succeeds and changes nothing.
    EXPECT_EQ(ok("kb_delete", {{"id", "unknown"}}), nullptr);
    EXPECT_EQ(ok("kb_search", {{"query", "gamma"}}), json::Value::array());
    EXPECT_THAT(ids(ok("prompt_documents_get", {{"promptId", prompt}})), ElementsAre(pdf["id"]));
    // The two chunks left are the PDF's pages; the text file's single chunk went with its
    // document.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM kb_chunks"), 2);
    EXPECT_THAT(ids(ok("kb_list")), ElementsAre(pdf["id"]));
}

TEST_F(KbCommands, PromptDocumentLinks) {
    auto a = add("a.txt", "apple orchard pricing");
    auto b = add("b.txt", "banana orchard pricing");
    std::string prompt = ok("prompt_create", {{"input", {{"name", "P"}, {"content", "c"}}}})["id"];
    EXPECT_EQ(ok("prompt_documents_get", {{"promptId", prompt}}), json::Value::array());

    // The same id given twice makes one link, not an error.
    ok("prompt_documents_set", {{"promptId", prompt}, {"docIds", {a["id"], a["id"]}}});
    EXPECT_THAT(ids(ok("prompt_documents_get", {{"promptId", prompt}})), ElementsAre(a["id"]));

    // an unknown document fails on the foreign key and keeps the former links
    auto e = error("prompt_documents_set", {{"promptId", prompt}, {"docIds", {b["id"], "no-such-doc"}}});
    // The valid document b stood before the unknown one in the list, so the answer below also
    // shows that its link was not kept from the failed call.
    EXPECT_EQ(e["code"], "db");
    EXPECT_THAT(ids(ok("prompt_documents_get", {{"promptId", prompt}})), ElementsAre(a["id"]));
    EXPECT_EQ(error("prompt_documents_set", {{"promptId", "no-prompt"}, {"docIds", {a["id"]}}})["code"], "db");

    // the prompt's filter limits the search; null, absent or a prompt without links search all
    auto names = [&](json::Value args) {
        // Hits are collected in the order of the answer. Where two documents match, the checks
        // below leave that order open.
        std::vector<std::string> out;
        for (const auto& hit : ok("kb_search", std::move(args))) out.push_back(hit["name"]);
        return out;
    };
    // Both texts contain "orchard", so only the link to a.txt can keep b.txt out.
    EXPECT_THAT(names({{"query", "orchard"}, {"promptId", prompt}}), ElementsAre("a.txt"));
    EXPECT_THAT(names({{"query", "orchard"}, {"promptId", nullptr}}), UnorderedElementsAre("a.txt", "b.txt"));
    EXPECT_THAT(names({{"query", "orchard"}}), UnorderedElementsAre("a.txt", "b.txt"));
    EXPECT_THAT(names({{"query", "orchard"}, {"promptId", "builtin-general"}}), UnorderedElementsAre("a.txt", "b.txt"));
    auto hit = ok("kb_search", {{"query", "banana"}})[0];
    // The whole hit is compared: the page is null for a text file, and this short text comes back
    // complete as the snippet, with no marks around the match.
    EXPECT_EQ(hit, (json::Value{{"docId", b["id"]}, {"name", "b.txt"}, {"page", nullptr}, {"snippet", "banana orchard pricing"}}));

    // an empty list removes every link
    ok("prompt_documents_set", {{"promptId", prompt}, {"docIds", json::Value::array()}});
    EXPECT_EQ(ok("prompt_documents_get", {{"promptId", prompt}}), json::Value::array());
}

}  // namespace
}  // namespace tolvarin::commands::testing
