// The pure conversions: checklist items, Notion blocks and rich text, transcript lines and
// title, RFC 3339 local times, Notion links and refusals, webhook bodies, URLs and signatures.

#include "integrations/blocks.hpp"
#include "integrations/notion.hpp"
#include "integrations/payload.hpp"
#include "integrations/webhook.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <map>

namespace tolvarin::integrations {
namespace {

std::vector<Task> tasks_of(std::string_view md) { return checklist_items(md); }

TEST(Checklist, ItemsFollowTheMarkRules) {
    struct Case {
        const char* md;
        std::vector<Task> want;
    } cases[] = {
        {"- [ ] Send the updated proposal", {{"Send the updated proposal", false}}},
        {"* [x] Done one\r\n- [X] Done two", {{"Done one", true}, {"Done two", true}}},
        {"   \t- [ ] indented", {{"indented", false}}},
        {"- [done] word mark\n- [] empty mark", {{"word mark", false}, {"empty mark", false}}},
        {"- [ ]", {}},
        {"- [x]    ", {}},
        {"- [ ]   \n", {}},
        {"- x] no bracket\n-[ ] no space\n+ [ ] plus", {}},
        {"", {}},
        {"- [ ] a\n\nplain\n- [x] b ", {{"a", false}, {"b", true}}},
    };
    for (const auto& c : cases) EXPECT_EQ(tasks_of(c.md), c.want) << c.md;
}

// Kinds and texts of blocks, e.g. "heading_2:Decisions", "to_do[x]:Ship".
std::vector<std::string> shape(const std::vector<json::Value>& blocks) {
    std::vector<std::string> out;
    for (const auto& b : blocks) {
        std::string type = b.at("type");
        std::string text;
        if (type != "divider") {
            for (const auto& seg : b.at(type).at("rich_text")) {
                std::string content = seg.at("text").at("content");
                text += seg.contains("annotations") ? "<b>" + content + "</b>" : content;
            }
        }
        if (type == "to_do") type += b.at("to_do").at("checked").get<bool>() ? "[x]" : "[ ]";
        out.push_back(type + ":" + text);
    }
    return out;
}

TEST(Blocks, MarkdownLinesBecomeBlocksInOrder) {
    using V = std::vector<std::string>;
    struct Case {
        const char* md;
        V want;
    } cases[] = {
        {"# One\n## Two\n### Three\n#### Four", {"heading_1:One", "heading_2:Two", "heading_3:Three", "paragraph:#### Four"}},
        {"a\nb\nc\n- d", {"paragraph:a b c", "bulleted_list_item:d"}},
        {"- [ ] open\n  * [x] done", {"to_do[ ]:open", "to_do[x]:done"}},
        {"- [ ]", {"bulleted_list_item:[ ]"}},
        {"1. one\n2024. year\n3.5 pct\na. letter", {"numbered_list_item:one", "numbered_list_item:year", "paragraph:3.5 pct a. letter"}},
        {"> quoted\n---\n***\n----\n___", {"quote:quoted", "divider:", "divider:", "paragraph:---- ___"}},
        {"#no space\n-no space", {"paragraph:#no space -no space"}},
        {"p1\n\np2\r\n", {"paragraph:p1", "paragraph:p2"}},
        {"say **this** now", {"paragraph:say <b>this</b> now"}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(shape(blocks::markdown_to_blocks(c.md)), c.want) << c.md;
}

TEST(Blocks, RichTextSplitsAtBoldMarksAndCutsByCharacters) {
    EXPECT_TRUE(blocks::rich_text("").empty());
    EXPECT_TRUE(blocks::rich_text("****").empty());
    auto open = blocks::rich_text("plain **rest bold");
    ASSERT_EQ(open.size(), 2u);
    EXPECT_EQ(open[1].at("annotations").at("bold"), true);
    EXPECT_FALSE(open[0].contains("annotations"));

    auto long_line = shape(blocks::markdown_to_blocks(std::string(4500, 'a')));
    auto segments = blocks::rich_text(std::string(4500, 'a'));
    ASSERT_EQ(segments.size(), 3u);
    EXPECT_EQ(segments[2].at("text").at("content").get<std::string>().size(), 500u);
    ASSERT_EQ(long_line.size(), 1u);

    // 1999 ASCII then multi-byte characters: the cut falls between whole characters.
    std::string text = std::string(1999, 'x') + "ёж🙂" + "z";
    auto cut = blocks::rich_text(text);
    ASSERT_EQ(cut.size(), 2u);
    EXPECT_EQ(cut[0].at("text").at("content").get<std::string>(), std::string(1999, 'x') + "ё");
    EXPECT_EQ(cut[1].at("text").at("content").get<std::string>(), "ж🙂z");
    std::string emoji;
    for (int i = 0; i < 2001; ++i) emoji += "🙂";
    auto runs = blocks::rich_text(emoji);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].at("text").at("content").get<std::string>().size(), 2000u * 4);
}

TEST(Blocks, TranscriptParagraphsAndToggle) {
    auto paragraphs = blocks::transcript_paragraphs(
        {{3, "Them", "The price feels high for us."}, {6061, "You", "**ok**"}, {0, "Speaker 2", ""}});
    EXPECT_EQ(shape(paragraphs), (std::vector<std::string>{"paragraph:00:03 Them: The price feels high for us.",
                                                           "paragraph:101:01 You: <b>ok</b>",
                                                           "paragraph:00:00 Speaker 2: "}));
    auto toggle = blocks::toggle_block("Transcript", std::move(paragraphs));
    EXPECT_EQ(toggle.at("type"), "toggle");
    EXPECT_EQ(toggle.at("toggle").at("children").size(), 3u);
    EXPECT_EQ(blocks::divider_block().dump(), R"({"object":"block","type":"divider","divider":{}})");
}

TEST(Blocks, TranscriptTitleFollowsTheLanguage) {
    auto env = [](std::map<std::string, std::string> vars) {
        return [vars](const char* name) -> std::optional<std::string> {
            auto it = vars.find(name);
            if (it == vars.end()) return std::nullopt;
            return it->second;
        };
    };
    EXPECT_EQ(transcript_title("es", env({})), "Transcripción");
    EXPECT_EQ(transcript_title("es-MX", env({})), "Transcripción");
    EXPECT_EQ(transcript_title("ru", env({})), "Транскрипт");
    EXPECT_EQ(transcript_title("en", env({})), "Transcript");
    EXPECT_EQ(transcript_title("r", env({})), "Transcript");
    EXPECT_EQ(transcript_title("ruё", env({})), "Транскрипт");
    EXPECT_EQ(transcript_title("eё", env({})), "Transcript");  // the third byte continues "ё"
    EXPECT_EQ(transcript_title("system", env({})), "Transcript");
    EXPECT_EQ(transcript_title("system", env({{"LANG", "ru_RU.UTF-8"}})), "Транскрипт");
    EXPECT_EQ(transcript_title("system", env({{"LANGUAGE", "es:en"}, {"LANG", "ru_RU.UTF-8"}})), "Transcripción");
    EXPECT_EQ(transcript_title("system", env({{"LANGUAGE", ""}, {"LC_ALL", "ru_RU"}, {"LANG", "es_ES"}})), "Транскрипт");
    EXPECT_EQ(transcript_title("system", env({{"LC_MESSAGES", "es_ES"}, {"LANG", "ru_RU"}})), "Transcripción");
}

class ZoneTest : public ::testing::Test {
protected:
    void with_zone(const char* tz) {
        setenv("TZ", tz, 1);
        tzset();
    }
    void TearDown() override {
        if (saved_) setenv("TZ", saved_->c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }
    std::optional<std::string> saved_ = std::getenv("TZ") ? std::optional<std::string>(std::getenv("TZ")) : std::nullopt;
};

TEST_F(ZoneTest, LocalTimesCarryTheirOffset) {
    // 2026-01-01T00:00:00Z and a quarter-second later
    constexpr std::int64_t t = 1'767'225'600'000;
    struct Case {
        const char* tz;
        std::int64_t ms;
        const char* want;
    } cases[] = {
        {"UTC", t, "2026-01-01T00:00:00+00:00"},
        {"UTC", t + 250, "2026-01-01T00:00:00.250+00:00"},
        {"Asia/Kolkata", t + 7, "2026-01-01T05:30:00.007+05:30"},
        {"America/New_York", t, "2025-12-31T19:00:00-05:00"},
        {"America/St_Johns", t, "2025-12-31T20:30:00-03:30"},
        {"UTC", -1, "1969-12-31T23:59:59.999+00:00"},
        {"UTC", 253'402'300'800'000, ""},  // year 10000
    };
    for (const auto& c : cases) {
        with_zone(c.tz);
        EXPECT_EQ(local_rfc3339_ms(c.ms), c.want) << c.tz << " " << c.ms;
    }
    with_zone("Asia/Kolkata");
    EXPECT_EQ(local_rfc3339_ns(1'767'225'600, 0), "2026-01-01T05:30:00+05:30");
    EXPECT_EQ(local_rfc3339_ns(1'767'225'600, 120'000'000), "2026-01-01T05:30:00.120+05:30");
    EXPECT_EQ(local_rfc3339_ns(1'767'225'600, 120'500'000), "2026-01-01T05:30:00.120500+05:30");
    EXPECT_EQ(local_rfc3339_ns(1'767'225'600, 1), "2026-01-01T05:30:00.000000001+05:30");
    with_zone("UTC");
    auto now = local_now_rfc3339();
    EXPECT_TRUE(now.ends_with("+00:00")) << now;
}

TEST(NotionLink, DatabaseIdFromLinksAndBareIds) {
    const std::string want = "0123abcd-4567-89ef-0123-456789abcdef";
    for (const char* link : {
             "0123abcd456789ef0123456789abcdef",
             "0123ABCD-4567-89EF-0123-456789ABCDEF",
             "  https://www.notion.so/team/0123abcd456789ef0123456789abcdef  ",
             "https://www.notion.so/team/Meetings-Cafe-0123abcd456789ef0123456789abcdef?v=ffffffffffffffffffffffffffffffff",
             "https://www.notion.so/deadbeef0123abcd456789ef0123456789abcdef#x",
             "0123abcd456789ef0123456789abcdef--",
         }) {
        auto id = notion_database_id(link);
        ASSERT_TRUE(id.ok()) << link;
        EXPECT_EQ(id.value(), want) << link;
    }
    for (const char* link : {"", "0123abcd456789ef0123456789abcde", "https://www.notion.so/team/x",
                             "0123abcd456789ef0123456789abcdefz", "?0123abcd456789ef0123456789abcdef"}) {
        auto id = notion_database_id(link);
        ASSERT_FALSE(id.ok()) << link;
        EXPECT_EQ(id.error().display(), "invalid input: That does not look like a Notion database link.");
    }
}

TEST(NotionLink, PropertyOfTypeVisitsNamesInByteOrder) {
    json::Value props = {{"When", {{"type", "date"}}},
                         {"Anders", {{"type", "date"}}},
                         {"Name", {{"type", "title"}}},
                         {"Bad", "title"},
                         {"Weird", {{"type", 5}}}};
    EXPECT_EQ(notion_property_of_type(props, "date"), "Anders");
    EXPECT_EQ(notion_property_of_type(props, "title"), "Name");
    EXPECT_EQ(notion_property_of_type(props, "url"), std::nullopt);
    EXPECT_EQ(notion_property_of_type(json::Value::array(), "title"), std::nullopt);
}

TEST(NotionLink, RefusalsBecomeSentences) {
    const std::string cannot_see = std::string(kNotionCannotSeeText);
    struct Case {
        int status;
        const char* body;
        std::string want;
    } cases[] = {
        {401, R"({"code":"object_not_found","message":"x"})", notion_token_rejected_text()},
        {404, "not json", cannot_see},
        {400, R"({"code":"object_not_found","message":"gone"})", cannot_see},
        {429, "{}", std::string(kNotionBusyText)},
        {400, R"({"code":"validation_error","message":"body failed validation"})",
         "Notion answered 400: body failed validation"},
        {502, "<html>Bad gateway</html>", "Notion answered 502: <html>Bad gateway</html>"},
        {500, R"({"message":7})", R"(Notion answered 500: {"message":7})"},
    };
    for (const auto& c : cases) {
        auto error = notion_refusal(c.status, c.body);
        EXPECT_EQ(error.kind(), AppError::Kind::Provider);
        EXPECT_EQ(error.text(), c.want) << c.status << " " << c.body;
    }
    EXPECT_EQ(notion_token_rejected_text(),
              "Notion rejected the token. Copy it again from https://www.notion.so/my-integrations.");
}

TEST(Webhook, BodyKeysAreSortedAtEveryLevel) {
    MeetingPayload p;
    p.id = "c1";
    p.title = "Zoë";
    p.started_at = "2026-01-01T00:00:00+00:00";
    p.duration_sec = 61;
    p.notes_markdown = "- [ ] a";
    p.tasks = {{"a", false}};
    p.transcript = {{1, "You", "hi"}};
    auto body = webhook_body("meeting.notes", "2026-01-01T00:00:01+00:00", p);
    ASSERT_TRUE(body.ok());
    EXPECT_EQ(body.value(),
              R"({"event":"meeting.notes","meeting":{"durationSec":61,"id":"c1","notesMarkdown":"- [ ] a",)"
              R"("shareUrl":null,"startedAt":"2026-01-01T00:00:00+00:00","tasks":[{"done":false,"text":"a"}],)"
              R"("title":"Zoë","transcript":[{"atSec":1,"speaker":"You","text":"hi"}]},)"
              R"("sentAt":"2026-01-01T00:00:01+00:00"})");

    // Escapes, a share link, several tasks and lines: the same text as the library's sorted tree.
    p.title = "Quote \" back\\slash\ttab \x01 ctl \u00e9 \U0001F600";
    p.notes_markdown = "line\r\n- [x] done \"it\"\n- [ ] open";
    p.tasks = {{"done \"it\"", true}, {"open", false}};
    p.transcript = {{0, "Them", "</script> & \u2028"}, {-5, "", ""}, {3600, "You", "\x7f"}};
    p.share_url = "https://example.invalid/m/a?b=c&d";
    body = webhook_body("meeting.notes", "2026-01-01T00:00:01+00:00", p);
    ASSERT_TRUE(body.ok());
    nlohmann::json sorted = nlohmann::json::object();
    sorted["event"] = "meeting.notes";
    sorted["sentAt"] = "2026-01-01T00:00:01+00:00";
    sorted["meeting"] = nlohmann::json::parse(p.to_json().dump());
    EXPECT_EQ(body.value(), sorted.dump());

    p.title = "bad \xff byte";
    auto refused = webhook_body("meeting.notes", "t", p);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind(), AppError::Kind::Json);
}

TEST(Webhook, SampleMeetingAsSpecified) {
    auto sample = sample_meeting();
    EXPECT_EQ(sample.notes_markdown.size(), 94u);
    auto body = webhook_body("meeting.test", "S", sample);
    ASSERT_TRUE(body.ok());
    std::string started = sample.started_at;
    EXPECT_EQ(body.value(),
              R"({"event":"meeting.test","meeting":{"durationSec":600,"id":"sample","notesMarkdown":)"
              R"("## Decisions\n\n- Ten percent off for paying annually\n\n## Tasks\n\n- [ ] Send the updated proposal",)"
              R"("shareUrl":null,"startedAt":")" + started +
                  R"(","tasks":[{"done":false,"text":"Send the updated proposal"}],"title":"Sample meeting",)"
                  R"("transcript":[{"atSec":3,"speaker":"Them","text":"The price feels high for us."}]},"sentAt":"S"})");
}

TEST(Webhook, HmacMatchesRfc4231) {
    struct Case {
        std::string key, data, want;
    } cases[] = {
        {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {std::string(20, '\xaa'), std::string(50, '\xdd'),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    };
    for (const auto& c : cases) EXPECT_EQ(hmac_sha256_hex(c.key, c.data), c.want);
}

TEST(Webhook, UrlCheckNeverQuotesTheAddress) {
    struct Case {
        const char* url;
        const char* want;  // null: accepted
    } cases[] = {
        {"", "invalid input: Not a valid URL: "},
        {"not a url", "invalid input: Not a valid URL: "},
        {"hooks.example.com/abc", "invalid input: Not a valid URL: "},
        {"ftp://example.com/x", "invalid input: The webhook URL must start with https://"},
        {"http://127.0.0.1:9/x", nullptr},
        {"HTTPS://user:pw@example.com/hook/SECRET?token=T0K3N", nullptr},
    };
    for (const auto& c : cases) {
        auto checked = check_webhook_url(c.url);
        if (c.want == nullptr) EXPECT_TRUE(checked.ok()) << c.url;
        else {
            ASSERT_FALSE(checked.ok()) << c.url;
            EXPECT_EQ(checked.error().display(), c.want);
        }
    }
}

TEST(Webhook, MaskHidesPathQueryAndUserInfo) {
    auto parts = check_webhook_url("https://alice:s3cretpw@example.com/hooks/T0K3N%2Fx?sig=QUERYSECRET").value();
    std::string page = "Cannot POST /hooks/T0K3N%2Fx (decoded /hooks/T0K3N/x) ?sig=QUERYSECRET from alice:s3cretpw / ok";
    std::string masked = mask_url_parts(page, parts);
    for (const char* leak : {"T0K3N", "QUERYSECRET", "s3cretpw", "alice"}) {
        EXPECT_EQ(masked.find(leak), std::string::npos) << leak << " in " << masked;
    }
    EXPECT_NE(masked.find("/ ok"), std::string::npos);  // a bare slash is no secret
}

}  // namespace
}  // namespace tolvarin::integrations
