// Transcript clean-up against the loopback model peer and a real database file.

#include "meeting/cleanup.hpp"
#include "tests/meeting/fixture.hpp"

namespace tolvarin::meeting::cleanup {
namespace {

namespace oa = peers::openai;
using testing::answer;
using testing::must;

// Drives a clean-up run on a stored conversation, then looks at three results: the requests the
// peer got, the rows in the database and the events announced. The line helpers reload rows on
// each call, so an assertion sees what was stored, not what a reply contained. run uses the entry
// point that stays silent when there is nothing to do; the last test uses the one that announces
// regardless.
class Cleanup : public testing::MeetingTest {
protected:
    void run(const std::string& id) { clean_transcript(meeting_env(app_->services()), id); }
    std::vector<db::TranscriptLine> lines(const std::string& id) { return must(db_->transcript_lines(id)); }
    // A conversation of `count` lines of three words each.
    std::string three_word_lines(int count) {
        std::vector<std::string> texts;
        // Three words a line matter because a run needs 40 uncleaned words: 13 lines (39 words)
        // would send nothing, 14 (42 words) would.
        for (int i = 0; i < count; ++i) texts.push_back("so um line" + std::to_string(i));
        return listen(texts);
    }
    std::size_t cleaned(const std::string& id) {
        std::size_t n = 0;
        for (const auto& line : lines(id)) n += line.clean_text.has_value();
        return n;
    }
};

db::TranscriptLine line(std::string id, std::string text, std::vector<std::string> doubtful = {}) {
    db::TranscriptLine l;
    l.id = std::move(id);
    l.speaker = "Them";
    l.text = std::move(text);
    l.doubtful = std::move(doubtful);
    return l;
}

// 81 lines split into 40, 40 and 1. The last request goes out with only three words, since the
// word minimum applies to the run, not to a batch, and one event covers the three batches.
TEST_F(Cleanup, BatchesOfFortyOneAfterAnotherAndOneEvent) {
    std::string id = three_word_lines(81);
    run(id);

    auto sent = requests();
    ASSERT_EQ(sent.size(), 3u);
    std::vector<std::size_t> sizes;
    for (const auto& request : sent) {
        sizes.push_back(json::parse(user_text(request)).value().size());
        EXPECT_EQ(system_text(request), std::string(CLEANUP_SYSTEM_PROMPT));
        EXPECT_EQ(request.json_body()["max_tokens"], 4000);
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{40, 40, 1}));
    // Pins the prompt's length, so an edit that changes its size must be matched here.
    EXPECT_EQ(CLEANUP_SYSTEM_PROMPT.size(), 920u);

    auto stored = lines(id);
    EXPECT_EQ(stored[0].clean_text, "so um line0.");
    EXPECT_EQ(stored[80].clean_text, "so um line80.");
    EXPECT_EQ(cleaned(id), 81u);
    EXPECT_EQ(events(), std::vector<std::string>{"meeting:transcript \"" + id + "\""});
    EXPECT_EQ(must(db_->usage_rows_since(0)).at(0).category, "notes");

    // Everything cleaned: nothing is sent again, no event.
    peer_.clear_log();
    run(id);
    EXPECT_TRUE(requests().empty());
    EXPECT_EQ(events().size(), 1u);
}

TEST_F(Cleanup, OnlyUncleanedLinesCountAndAreSent) {
    std::string id = listen({words(30), words(30)});
    add_line(id, words(39), 5000);
    // The 60 words marked done would pass the minimum of 40 by themselves, so the empty request
    // log shows that cleaned lines are left out of the count.
    must(db_->with_conn([&](db::Connection& conn) {
        return conn.execute("UPDATE transcript_lines SET clean_text = 'done' WHERE offset_ms < 5000");
    }));
    run(id);
    EXPECT_TRUE(requests().empty()) << "39 uncleaned words are not enough";
    EXPECT_TRUE(events().empty());

    // One more word makes 40, and the request then holds just the two uncleaned lines.
    add_line(id, "one", 6000);
    run(id);
    ASSERT_EQ(requests().size(), 1u);
    EXPECT_EQ(json::parse(user_text(requests()[0])).value().size(), 2u);
    EXPECT_EQ(lines(id)[0].clean_text, "done");
}

// The unsure key is left out when doubtful is empty; comparing the whole string also fixes the key
// order and the absence of spaces.
TEST(CleanupRequest, CompactWithUnsureOnlyWhenThereAreDoubts) {
    std::vector<db::TranscriptLine> batch = {line("a", "the cubernetes thing", {"cubernetes"}), line("b", "hi")};
    batch[1].speaker = "You";
    EXPECT_EQ(build_request(batch), R"([{"id":"a","speaker":"Them","text":"the cubernetes thing","unsure":["cubernetes"]},)"
                                    R"({"id":"b","speaker":"You","text":"hi"}])");
}

// Two kinds of fault are kept apart. An unknown id or blank text costs just that entry, and its
// neighbour is accepted; a reply that breaks the expected shape is refused whole, even when, as in
// "missing text", another entry is fine. Accepted text is trimmed, and a batch line absent from
// the reply is no fault.
TEST(CleanupReply, OnlyTheArraySpanIsReadAndFaultsSpoilTheWholeReply) {
    std::vector<db::TranscriptLine> batch = {line("a", "hello"), line("b", "world")};
    const std::vector<Cleaned> both = {{"a", "Hello.", {}}, {"b", "World.", {}}};
    struct Case {
        const char* name;
        std::string reply;
        std::vector<Cleaned> accepted;
    };
    const Case cases[] = {
        {"bare", R"([{"id":"a","text":"Hello."},{"id":"b","text":"World."}])", both},
        {"code fence", "```json\n[{\"id\":\"a\",\"text\":\"Hello.\"},{\"id\":\"b\",\"text\":\"World.\"}]\n```", both},
        {"prose around", "Here you go: [{\"id\":\"a\",\"text\":\"Hello.\"},{\"id\":\"b\",\"text\":\"World.\"}] Done.",
         both},
        {"other keys ignored", R"([{"id":"a","text":"Hello.","note":1,"fixes":[]}])", {{"a", "Hello.", {}}}},
        {"id of another batch", R"([{"id":"zz","text":"Hi."},{"id":"b","text":"World."}])", {{"b", "World.", {}}}},
        {"empty text dropped", R"([{"id":"a","text":"  "},{"id":"b","text":" World. "}])", {{"b", "World.", {}}}},
        {"no array", "Sorry, no.", {}},
        {"bracket order", "] then [", {}},
        {"not JSON", "[{id: a}]", {}},
        {"repeated key", R"([{"id":"a","text":"Hello.","text":"Again."}])", {}},
        {"missing text", R"([{"id":"a"},{"id":"b","text":"World."}])", {}},
        {"wrong type", R"([{"id":"a","text":5}])", {}},
        {"fix without to", R"([{"id":"a","text":"Hello.","fixes":[{"from":"x"}]}])", {}},
        {"fixes not a list", R"([{"id":"a","text":"Hello.","fixes":{"from":"x","to":"y"}}])", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(read_reply(c.reply, batch), c.accepted) << c.name;
}

TEST(CleanupReply, ACleanedLineMayGrowToHalfAgainPlusTwenty) {
    std::vector<db::TranscriptLine> batch = {line("a", "hello")};
    // "hello" has 5 characters: 5 * 1.5 + 20 = 27.5, so 27 pass and 28 are refused.
    std::string longest(27, 'h'), too_long(28, 'h');
    EXPECT_EQ(read_reply(R"([{"id":"a","text":")" + longest + "\"}]", batch).size(), 1u);
    EXPECT_TRUE(read_reply(R"([{"id":"a","text":")" + too_long + "\"}]", batch).empty());
    // Characters, not bytes: 27 Cyrillic letters are 54 bytes.
    std::string cyrillic;
    for (int i = 0; i < 27; ++i) cyrillic += "ж";
    EXPECT_EQ(read_reply(R"([{"id":"a","text":")" + cyrillic + "\"}]", batch).size(), 1u);
}

TEST(CleanupReply, FixesNameRealChangesTheCleanedTextShows) {
    std::vector<db::TranscriptLine> batch = {line("a", "the cubernetes sink is gonna run")};
    // Unusable fixes are dropped one by one without spoiling the line. The first and last pairs
    // differ only in letter case, "go" occurs in the cleaned text only inside "going", "sync" does
    // not occur at all, and one target is blank. The remaining pair is trimmed and kept, as
    // Kubernetes stands there as a word.
    std::string reply = R"([{"id":"a","text":"The Kubernetes sink is going to run.","fixes":[)"
                        R"({"from":"The","to":"the"},{"from":"gonna","to":"go"},)"
                        R"({"from":" cubernetes ","to":" Kubernetes "},{"from":"sink","to":"sync"},)"
                        R"({"from":"x","to":"  "},{"from":"ÉTÉ","to":"été"}]}])";
    auto accepted = read_reply(reply, batch);
    ASSERT_EQ(accepted.size(), 1u);
    EXPECT_EQ(accepted[0].fixes, (std::vector<db::Fix>{{"cubernetes", "Kubernetes"}}));
}

TEST_F(Cleanup, AFailedBatchLeavesItsLinesForTheNextRun) {
    clean_reply = [default_reply = clean_reply](const json::Value& lines) {
        if (lines.front()["text"] == "so um line40") return oa::error_reply(500, "down");
        return default_reply(lines);
    };
    std::string id = three_word_lines(81);
    run(id);
    auto stored = lines(id);
    EXPECT_EQ(stored[39].clean_text, "so um line39.");
    EXPECT_EQ(stored[40].clean_text, std::nullopt);
    EXPECT_EQ(stored[79].clean_text, std::nullopt);
    // The third batch is still sent after the second has failed.
    EXPECT_EQ(stored[80].clean_text, "so um line80.");
    EXPECT_EQ(events().size(), 1u);
}

TEST_F(Cleanup, FixesAreStoredAsCompactJson) {
    std::string id = listen({words(40)});
    clean_reply = [](const json::Value& lines) {
        json::Value out = json::Value::array();
        // The cleaned text has to contain "sync", or the fix would be dropped while the reply is
        // read, before it could be stored.
        out.push_back({{"id", lines[0]["id"]}, {"text", "W1 sync."}});
        out[0]["fixes"] = json::Value::parse(R"([{"from":"sink","to":"sync"}])");
        return answer(json::compact(out));
    };
    run(id);
    std::string fixes = must(db_->with_conn([&](db::Connection& conn) {
        return conn.query_row("SELECT fixes FROM transcript_lines", [](const db::Row& row) { return row.text(0); });
    }));
    EXPECT_EQ(fixes, R"([{"from":"sink","to":"sync"}])");
}

TEST_F(Cleanup, AFailedWriteStoresNothingAndStillAnnounces) {
    std::string id = three_word_lines(45);
    exec("CREATE TRIGGER refuse BEFORE UPDATE ON transcript_lines WHEN NEW.text = 'so um line44' "
         "BEGIN SELECT RAISE(ABORT, 'disk says no'); END;");
    run(id);
    EXPECT_EQ(requests().size(), 2u);
    EXPECT_EQ(cleaned(id), 0u);
    EXPECT_EQ(events(), std::vector<std::string>{"meeting:transcript \"" + id + "\""});
}

TEST_F(Cleanup, ARequestedRunAnnouncesOnceHoweverItEnds) {
    // The page shows "Cleaning up" until the event: a run that stops early must still end it.
    struct Case {
        const char* name;
        std::function<std::string()> make;
        std::size_t sent;
    };
    const Case cases[] = {
        {"too few words", [this] { return listen({words(39)}); }, 0},
        {"everything already cleaned", [this] {
             std::string id = listen({words(40)});
             // 40 words would be enough if uncleaned, so what stops this run is the done mark, not
             // the length.
             exec("UPDATE transcript_lines SET clean_text = 'done'");
             return id;
         }, 0},
        {"no such conversation", [] { return std::string("missing"); }, 0},
        {"a full run", [this] { return three_word_lines(45); }, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string id = c.make();
        peer_.clear_log();
        // Clearing the peer's log leaves earlier events in place, so this run's events are those
        // past the count taken here. Taking it after make keeps out anything announced while the
        // conversation was set up.
        const auto before = events().size();
        clean_transcript_on_request(meeting_env(app_->services()), id);
        EXPECT_EQ(requests().size(), c.sent);
        auto after = events();
        EXPECT_EQ(std::vector<std::string>(after.begin() + static_cast<std::ptrdiff_t>(before), after.end()),
                  std::vector<std::string>{"meeting:transcript \"" + id + "\""});
    }
}

}  // namespace
}  // namespace tolvarin::meeting::cleanup
