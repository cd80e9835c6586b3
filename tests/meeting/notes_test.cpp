// Meeting notes against the loopback model peer and a real database file.

#include "meeting/cleanup.hpp"
#include "meeting/notes.hpp"
#include "tests/meeting/fixture.hpp"

#include "core/log.hpp"

#include <condition_variable>

namespace tolvarin::meeting::testing {
namespace {

using db::MeetingPageStatus;

// Runs go through generate_notes with the app's own services, so the tests judge a run by what it
// leaves behind: the page row, the events and the requests the model peer recorded.
class Notes : public MeetingTest {
protected:
    void run(const std::string& id, bool force) { generate_notes(meeting_env(app_->services()), id, force); }
    // One line whose transcript text ("[00:01] Them: " and the text) has exactly `bytes` bytes.
    std::string line_of_bytes(std::size_t bytes) {
        // The forty words satisfy the minimum for an unforced run, and the x padding then sets the
        // length. The prefix is 14 bytes, so 60,000 asks for 59,986 bytes of text. `bytes` must
        // cover the prefix and the words, or resize would cut the words off; below 14 the unsigned
        // subtraction would wrap.
        std::string text = words(40) + " ";
        const std::size_t head = std::string("[00:01] Them: ").size();
        text.resize(bytes - head, 'x');
        return text;
    }
};

TEST_F(Notes, SkipRule) {
    struct Case {
        const char* name;
        int words;  // -1: no lines at all
        bool force;
        const char* status;
    };
    // Forty words is the first count that gets notes without force. Force lifts that minimum but
    // does not help a meeting with no lines.
    const Case cases[] = {
        {"no lines, forced", -1, true, "skipped"},
        {"39 words", 39, false, "skipped"},
        {"39 words, forced", 39, true, "ready"},
        {"40 words", 40, false, "ready"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        peer_.clear_log();
        // The words are split over two lines, 29 and 10 for the 39-word cases, so the rule must
        // add up the whole transcript and not look at one line.
        std::string id = c.words < 0 ? listen({}) : listen({words(c.words - 10), words(10)});
        std::size_t before = events().size();
        run(id, c.force);
        auto after = events();
        std::vector<std::string> got(after.begin() + before, after.end());
        if (std::string(c.status) == "skipped") {
            // A skipped run goes straight to its final status: no pending event comes first and
            // the model is not called.
            EXPECT_EQ(got, std::vector<std::string>{page_event(id, "skipped")});
            EXPECT_EQ(requests().size(), 0u);
            EXPECT_EQ(page(id)->status, MeetingPageStatus::Skipped);
        } else {
            EXPECT_EQ(got, (std::vector<std::string>{page_event(id, "pending"), page_event(id, "ready")}));
            EXPECT_EQ(requests().size(), 1u);
        }
    }
}

TEST_F(Notes, ShortTranscriptGoesInOneCallAndIsStoredWithTheModelTitleAndTiming) {
    std::string id = listen({words(30), words(20)});
    // 61,500 ms is 61.5 seconds; the fraction is dropped, which gives [01:01] in the prompt below.
    // The mic source is what makes the speaker You.
    add_line(id, "hello there", 61'500, "mic");
    run(id, false);

    auto sent = requests();
    ASSERT_EQ(sent.size(), 1u);
    json::Value body = sent[0].json_body();
    EXPECT_EQ(body["max_tokens"], 2500);
    EXPECT_EQ(system_text(sent[0]), std::string(NOTES_SYSTEM_PROMPT) + "\n\n<context>\nMeeting transcript:\n[00:01] Them: " +
                                        words(30) + "\n[00:02] Them: " + words(20) +
                                        "\n[01:01] You: hello there\n</context>");
    // The comparison above uses the constant itself, so it would follow any edit to the prompt.
    // The byte counts make a change of length show up here.
    EXPECT_EQ(NOTES_SYSTEM_PROMPT.size(), 932u);
    EXPECT_EQ(PART_SYSTEM_PROMPT.size(), 365u);

    auto stored = page(id);
    EXPECT_EQ(stored->status, MeetingPageStatus::Ready);
    EXPECT_EQ(stored->content_md, "## Summary\nWe talked.");
    EXPECT_EQ(stored->model, kModel);
    EXPECT_EQ(stored->error, std::nullopt);
    EXPECT_EQ(stored->generated_at, clock_.now_ms());
    EXPECT_EQ(must(db_->get_conversation(id)).title, "Weekly sync");

    auto timings = timings_->entries();
    ASSERT_EQ(timings.size(), 1u);
    EXPECT_EQ(timings[0].name, "notes");
    EXPECT_EQ(timings[0].detail, "notes");
    EXPECT_EQ(timings[0].text, kModel);

    auto usage = must(db_->usage_rows_since(0));
    ASSERT_EQ(usage.size(), 1u);
    EXPECT_EQ(usage[0].category, "notes");
}

TEST_F(Notes, SixtyThousandBytesIsOneCallAndOneMoreIsCondensed) {
    // 60,000 bytes, prefix included, is the largest transcript sent whole. One byte more takes the
    // two-stage route: part calls first, then a final call that sees the part notes in place of
    // the transcript.
    std::string single = listen({line_of_bytes(60'000)});
    run(single, false);
    EXPECT_EQ(requests().size(), 1u);
    EXPECT_TRUE(requests_asking("Part ").empty());

    peer_.clear_log();
    std::string parted = listen({line_of_bytes(60'001)});
    run(parted, false);
    auto parts = requests_asking("Part ");
    ASSERT_EQ(parts.size(), 1u) << "one line longer than a part is a part of its own";
    EXPECT_EQ(user_text(parts[0]), "Part 1 of 1.");
    EXPECT_EQ(parts[0].json_body()["max_tokens"], 1500);
    EXPECT_TRUE(system_text(parts[0]).starts_with(std::string(PART_SYSTEM_PROMPT) + "\n\n<context>\n[00:01] Them: "));
    auto final_call = requests_asking("Write the meeting notes.");
    ASSERT_EQ(final_call.size(), 1u);
    EXPECT_EQ(system_text(final_call[0]), std::string(NOTES_SYSTEM_PROMPT) +
                                              "\n\n<context>\nNotes on part 1 of 1:\n- point of part 1\n</context>");
    EXPECT_EQ(page(parted)->status, MeetingPageStatus::Ready);
    EXPECT_EQ(must(db_->usage_rows_since(0))[0].category, "notes");
}

TEST(NotesParts, CutAtLineEndsWithinFortyThousandBytes) {
    const std::string a(19'999, 'a'), b(20'000, 'b');
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::size_t> sizes;
    };
    // The newline between two lines counts towards the limit: 19,999 + 1 + 20,000 just fits. At a
    // cut it belongs to neither part, so the second case gives 20,000 twice. An oversized line
    // stays whole and takes no neighbour with it. In the last case the final line end adds no
    // empty line, which leaves 3 + 1 + 3 bytes.
    const Case cases[] = {
        {"exactly 40,000 bytes with the separator", a + "\n" + b, {40'000}},
        {"one byte more", a + "b\n" + b, {20'000, 20'000}},
        {"a 50,000-byte line alone", "x\n" + std::string(50'000, 'y') + "\nz", {1, 50'000, 1}},
        {"carriage returns dropped", "one\r\ntwo\r\n", {7}},
    };
    for (const auto& c : cases) {
        auto parts = split_parts(c.text);
        std::vector<std::size_t> sizes;
        for (const auto& part : parts) sizes.push_back(part.size());
        EXPECT_EQ(sizes, c.sizes) << c.name;
    }
    EXPECT_EQ(split_parts("one\r\ntwo\r\n"), std::vector<std::string>{"one\ntwo"});
}

TEST_F(Notes, PartsAreInFlightTogetherAndJoinedInOrder) {
    // Three parts: the first answer is held until every part call has arrived.
    std::mutex mutex;
    std::condition_variable arrived;
    int seen = 0;
    part_reply = [&](int index, int count) {
        std::unique_lock lock(mutex);
        ++seen;
        arrived.notify_all();
        // Waiting gives the mutex up, which lets the handlers for the other parts take it, raise
        // seen and wake this one.
        if (index == 1) arrived.wait_for(lock, std::chrono::seconds(30), [&] { return seen == count; });
        return answer("notes " + std::to_string(index));
    };
    std::vector<std::string> texts;
    // Two such lines with their newline come to 78,001 bytes, over the part limit, so three lines
    // make three parts. The total of 117,002 is past the single-call limit.
    for (int i = 0; i < 3; ++i) texts.push_back(line_of_bytes(39'000));
    std::string id = listen(texts);
    run(id, true);

    EXPECT_EQ(seen, 3);
    auto final_call = requests_asking("Write the meeting notes.");
    ASSERT_EQ(final_call.size(), 1u);
    EXPECT_EQ(system_text(final_call[0]),
              std::string(NOTES_SYSTEM_PROMPT) +
                  "\n\n<context>\nNotes on part 1 of 3:\nnotes 1\n\nNotes on part 2 of 3:\nnotes 2\n\n"
                  "Notes on part 3 of 3:\nnotes 3\n</context>");
    EXPECT_EQ(page(id)->status, MeetingPageStatus::Ready);
    auto usage = must(db_->usage_rows_since(0));
    // Three part calls and the final call add up in one row.
    ASSERT_EQ(usage.size(), 1u) << "grouped by category, provider and model";
    EXPECT_EQ(usage[0].category, "notes");
}

TEST_F(Notes, AFailingPartFailsTheRunAndKeepsTheEarlierNotes) {
    auto dir = commands::testing::make_temp_dir("tolvarin-notes-log");
    log::init({dir, false});
    part_reply = [](int index, int) {
        if (index == 2) return oa::error_reply(500, "part down");
        return answer("ok");
    };
    std::string id = listen({line_of_bytes(39'000), line_of_bytes(39'000)});
    must(db_->save_page_content(id, "Earlier notes", false));
    run(id, true);

    auto stored = page(id);
    EXPECT_EQ(stored->status, MeetingPageStatus::Failed);
    EXPECT_EQ(stored->content_md, "Earlier notes");
    ASSERT_TRUE(stored->error);
    EXPECT_TRUE(stored->error->starts_with("provider error: ")) << *stored->error;
    EXPECT_EQ(events(), (std::vector<std::string>{page_event(id, "pending"), page_event(id, "failed")}));
    EXPECT_TRUE(requests_asking("Write the meeting notes.").empty());

    // The logger is shut down before its file is read, and set up again without this directory
    // before the directory is deleted, so later tests do not log into it.
    log::shutdown();
    std::string text = test_support::read_file(dir / log::kFileName);
    EXPECT_NE(text.find("[tolvarin_lib::meeting][WARN] meeting notes for " + id + " failed: " + *stored->error),
              std::string::npos)
        << text;
    log::init({{}, false});
    std::filesystem::remove_all(dir);
}

TEST(NotesReply, TitleLine) {
    struct Case {
        const char* reply;
        std::optional<std::string> title;
        const char* notes;
    };
    // The title is a first non-blank line of # plus text, freed of asterisks, quotes and a
    // carriage return. A # with nothing after it is no title and stays in the notes. A reply
    // without a title loses its trailing spaces, whereas notes below a title keep a final newline,
    // as the first row shows.
    const Case cases[] = {
        {"# Weekly sync\n\n## Summary\nDone.\n", "Weekly sync", "## Summary\nDone.\n"},
        {"  \n# **\"Plan\"** \r\n- a", "Plan", "- a"},
        {"#\n## Summary\nx", std::nullopt, "#\n## Summary\nx"},
        {"#   \n## Summary\nx  ", std::nullopt, "#   \n## Summary\nx"},
        {"## Summary\nx", std::nullopt, "## Summary\nx"},
        {"# Only a title", "Only a title", ""},
    };
    for (const auto& c : cases) {
        auto read = read_notes_reply(c.reply);
        EXPECT_EQ(read.title, c.title) << c.reply;
        EXPECT_EQ(read.notes, c.notes) << c.reply;
    }
}

// Neither the capitalised word Meeting nor a number at the end is enough by itself: Meeting notes
// and Design review 3 both count as chosen titles, which the model's title must not replace.
TEST(NotesTitle, DefaultTitles) {
    EXPECT_TRUE(is_default_title("Meeting Mar 5, 14:03"));
    EXPECT_TRUE(is_default_title("Meeting 2"));
    EXPECT_FALSE(is_default_title("Meeting notes"));
    EXPECT_FALSE(is_default_title("Design review 3"));
    EXPECT_FALSE(is_default_title("meeting 3"));
    EXPECT_FALSE(is_default_title("Meeting"));
}

TEST_F(Notes, TitlesReplaceOnlyTheAutomaticOne) {
    std::string automatic = listen({words(40)});
    std::string named = listen({words(40)}, "Design review");
    run(automatic, false);
    run(named, false);
    EXPECT_EQ(must(db_->get_conversation(automatic)).title, "Weekly sync");
    EXPECT_EQ(must(db_->get_conversation(named)).title, "Design review");
    EXPECT_EQ(page(named)->content_md, "## Summary\nWe talked.");
}

TEST_F(Notes, EmptyNotesFailAndKeepTheContent) {
    for (const char* reply : {"# Only a title\n\n", "  \n "}) {
        SCOPED_TRACE(reply);
        notes_reply = [reply](const peers::RecordedRequest&) { return answer(reply); };
        std::string id = listen({words(40)});
        must(db_->save_page_content(id, "Kept", false));
        run(id, false);
        auto stored = page(id);
        EXPECT_EQ(stored->status, MeetingPageStatus::Failed);
        EXPECT_EQ(stored->error, "provider error: The model returned empty notes.");
        EXPECT_EQ(stored->content_md, "Kept");
        // The first reply does carry a title, so this shows that a title is not applied when the
        // notes below it are empty.
        EXPECT_EQ(must(db_->get_conversation(id)).title, "Meeting Mar 5, 14:03");
    }
}

TEST_F(Notes, ASecondRunKeepsTheEditedNotesAsAVersion) {
    std::string id = listen({words(40)});
    run(id, false);
    must(db_->save_page_content(id, "Edited by the user", false));
    notes_reply = [](const peers::RecordedRequest&) { return answer("# Second\n\nNew notes"); };
    run(id, true);
    EXPECT_EQ(page(id)->content_md, "New notes");
    auto versions = must(db_->page_versions(id));
    ASSERT_FALSE(versions.empty());
    // The text that the second run replaces is kept, so the user's edit can still be found at the
    // front of the versions.
    EXPECT_EQ(versions.front().content_md, "Edited by the user");
}

TEST_F(Notes, WithoutAProviderTheRunFailsWithTheCompletionsSentence) {
    must(store_->patch(json::parse(R"({"ai": {"chatProviderId": null}})").value()));
    std::string id = listen({words(40)});
    run(id, false);
    auto stored = page(id);
    EXPECT_EQ(stored->status, MeetingPageStatus::Failed);
    EXPECT_EQ(stored->error,
              AppError::invalid("No AI provider connected yet. Add one in Dashboard, Providers.").display());
    // The pending event shows that the missing provider is found out after the run has begun, so
    // the page ends as failed and not as skipped.
    EXPECT_EQ(events(), (std::vector<std::string>{page_event(id, "pending"), page_event(id, "failed")}));
}

}  // namespace
}  // namespace tolvarin::meeting::testing
