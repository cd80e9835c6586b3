// The settings document: defaults, both readers and the three writers.

#include "settings/json_text.hpp"
#include "settings/settings.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace tolvarin::settings {
namespace {

using json::Value;

// Reads a document through the load path and hands back the settings, for tests that expect it to
// be accepted. A refusal is recorded with EXPECT and not ASSERT, because a gtest ASSERT cannot
// leave a function that returns a value. The caller then goes on with default settings, so a later
// comparison with the defaults may hold although the test has already failed.
Settings read_ok(std::string_view text) {
    auto r = Settings::from_text(text);
    EXPECT_TRUE(r.ok()) << text << "\n -> " << (r.ok() ? "" : r.error().display());
    return r.ok() ? r.value() : Settings{};
}

// The load path's message without its position.
std::string text_error(std::string_view text) {
    // An accepted document comes back as the marker "(accepted)", so a table can expect acceptance
    // and refusal with one comparison.
    auto r = Settings::from_text(text);
    if (r.ok()) return "(accepted)";
    std::string message = r.error().display();
    // Searched from the end, because a message can quote text from the document and that text
    // could hold the same words; the position is the last part.
    auto at = message.rfind(" at line ");
    return at == std::string::npos ? message + " (no position)" : message.substr(0, at);
}

// The patch path's counterpart of text_error. The message is returned whole: a position that
// slipped into it would make the comparison fail.
std::string value_error(const Value& value) {
    auto r = Settings::from_value(value);
    return r.ok() ? "(accepted)" : r.error().display();
}

// Does for the patch path what read_ok does for the load path, with the same fallback to defaults
// after a recorded failure. The value is dumped into the failure message, since there is no source
// text to show.
Settings value_ok(const Value& value) {
    auto r = Settings::from_value(value);
    EXPECT_TRUE(r.ok()) << value.dump() << "\n -> " << (r.ok() ? "" : r.error().display());
    return r.ok() ? r.value() : Settings{};
}

// Takes the text without asking whether writing succeeded, so it is meant for settings whose
// strings are valid UTF-8. A test that expects a writing error has to call to_pretty_text itself,
// as InvalidUtf8CannotBeWritten does.
std::string pretty(const Settings& s) { return s.to_pretty_text().value(); }
std::string compact(const Settings& s) { return s.to_compact_text().value(); }

// ------------------------------------------------------------------ defaults and writers

TEST(SettingsDefaults, DefaultConstructionIsTheDefaultDocument) {
    // Pins the default values one by one, so that changing a default in the code has to be a
    // deliberate change here too. Comparing with Settings{} alone would not notice, as both sides
    // would change together.
    Settings s = Settings::defaults();
    EXPECT_EQ(s, Settings{});
    EXPECT_EQ(s.appearance.theme, Theme::System);
    EXPECT_EQ(s.appearance.opacity, 0.96);
    EXPECT_EQ(s.appearance.overlay_size, OverlaySize::M);
    EXPECT_EQ(s.appearance.language, "system");
    EXPECT_TRUE(s.behavior.always_on_top);
    // An unset optional is a state of its own, distinct from zero days; it is written as null.
    EXPECT_FALSE(s.behavior.history_days.has_value());
    EXPECT_EQ(s.shortcuts.toggle_overlay, "CmdOrCtrl+\\");
    // Ten characters of "CmdOrCtrl+" and one backslash make 11. A doubled backslash, easily left
    // behind by escaping, would make 12.
    EXPECT_EQ(s.shortcuts.toggle_overlay.size(), 11u);
    EXPECT_EQ(s.ai.response_length, ResponseLength::Balanced);
    EXPECT_EQ(s.stt.provider, "elevenlabs");
    EXPECT_TRUE(s.stt.capture_system);
    EXPECT_EQ(s.listen.quick_actions.size(), 4u);
    EXPECT_EQ(s.listen.quick_actions_by_prompt.size(), 3u);
    EXPECT_EQ(s.listen.quick_actions_by_prompt.at("builtin-interview").size(), 5u);
    // The entry joins a prompt's id and an action's id with a slash: "detail" is the second action
    // in the builtin-interview list, checked in the next test. A rename of either id has to reach
    // this entry as well.
    EXPECT_EQ(s.listen.offered_actions, std::vector<std::string>{"builtin-interview/detail"});
    EXPECT_EQ(s.dictation.trigger, DictationTrigger::MiddleMouse);
    EXPECT_EQ(s.dictation.style, DictationStyle::Clean);
    EXPECT_EQ(s.server.url.size(), 28u);
    EXPECT_TRUE(s.server.timings);
    EXPECT_FALSE(s.overlay_position.has_value());
    EXPECT_FALSE(s.onboarding_done);
}

TEST(SettingsDefaults, DefaultQuickActionTexts) {
    auto lists = default_actions_by_prompt();
    const auto& interview = lists.at("builtin-interview");
    EXPECT_EQ(interview[0].id, "say");
    EXPECT_EQ(interview[0].label, "How should I answer?");
    EXPECT_TRUE(interview[0].label_from_remark);
    // The length stands in for the whole wording: an edit that changes the number of bytes shows
    // up here without the text being repeated.
    EXPECT_EQ(interview[0].instruction.size(), 280u);
    EXPECT_EQ(interview[1].id, "detail");
    // The placeholder must stand inside quotation marks in the instruction, so the marks are part
    // of what is searched for.
    EXPECT_NE(interview[1].instruction.find("\"{remark}\""), std::string::npos);
    EXPECT_EQ(lists.at("builtin-translate")[0].instruction,
              "Translate what the other side just said into {target}: \"{remark}\". Keep the tone and meaning. "
              "Output only the translation.");
    // Order matters in these lists, since the checks go by index: a new action put in front would
    // move "factcheck" away from index 2.
    EXPECT_EQ(default_quick_actions()[2].id, "factcheck");
}

TEST(SettingsWriter, PrettyTextOfTheDefaultDocument) {
    const std::string text = pretty(Settings{});
    // rfind with position 0 can match only at the very start, which makes this a starts-with
    // check. It fixes the two-space indentation, the key order and the space after each colon in
    // one go.
    EXPECT_EQ(text.rfind("{\n  \"appearance\": {\n    \"theme\": \"system\",\n    \"opacity\": 0.96,", 0), 0u);
    // The text ends with the closing brace itself, with no newline after it. The truncation check
    // in LoadPathOnly depends on this: cutting one character must leave an incomplete document.
    EXPECT_EQ(text.back(), '}');
    // The shortcut's one backslash is written as two in JSON, and each of those is doubled again
    // in this C++ literal.
    EXPECT_NE(text.find("\"toggleOverlay\": \"CmdOrCtrl+\\\\\""), std::string::npos);
    // Unset optionals are written as null and not left out, so the key is there for whoever reads
    // the file.
    EXPECT_NE(text.find("\"historyDays\": null"), std::string::npos);
    EXPECT_NE(text.find("\"overlayPosition\": null"), std::string::npos);
    // An empty array stays on one line even in the pretty text; a filled one is spread over
    // several, as the overlay position shows in the next test.
    EXPECT_NE(text.find("\"providers\": [],"), std::string::npos);
    // Whole floats keep their ".0", so a float field cannot be mistaken for an integer one in the
    // text.
    EXPECT_NE(text.find("\"minIntervalSecs\": 15.0,"), std::string::npos);
    EXPECT_NE(text.find("\"silenceSecs\": 1.5,"), std::string::npos);
    // The twelve keys in their order, each at the first indentation level.
    const char* keys[] = {"appearance", "behavior", "ai",        "stt",             "listen",         "dictation",
                          "costs",      "server",   "shortcuts", "overlayPosition", "onboardingDone", "integrations"};
    // Each search starts where the previous key was found, so a key that comes too early is not
    // found and the order is tested along with the presence. The pattern of a newline, exactly two
    // spaces and a quote rules out nested keys of the same name, which are indented deeper.
    std::size_t at = 0;
    for (const char* key : keys) {
        auto found = text.find(std::string("\n  \"") + key + "\": ", at);
        // Has to stop the test: with the not-found value carried on as the next start, every key
        // after the missing one would be reported as well.
        ASSERT_NE(found, std::string::npos) << key;
        at = found;
    }
}

TEST(SettingsWriter, CompactTextHasTheSameTokensWithoutWhitespace) {
    Settings s;
    // Set to whole numbers on purpose: 812 and 40 must come out as 812.0 and 40.0. The default
    // position is null and would not show how an array is written.
    s.overlay_position = OverlayPosition{812, 40};
    const std::string c = compact(s);
    EXPECT_EQ(c.rfind("{\"appearance\":{\"theme\":\"system\",\"opacity\":0.96,", 0), 0u);
    EXPECT_NE(c.find("\"overlayPosition\":[812.0,40.0],\"onboardingDone\":false,"), std::string::npos);
    EXPECT_EQ(c.find('\n'), std::string::npos);
    // Same document as the pretty text.
    EXPECT_EQ(Value::parse(c), Value::parse(pretty(s)));
    const std::string p = pretty(s);
    // In pretty text a filled array takes one line per element, indented one level deeper than its
    // key, with the closing bracket back at the key's level.
    EXPECT_NE(p.find("\"overlayPosition\": [\n    812.0,\n    40.0\n  ],"), std::string::npos);
}

TEST(SettingsWriter, FloatForms) {
    struct Case {
        double value;
        const char* text;
    } cases[] = {
        {0.96, "0.96"},   {1.0, "1.0"},         {1.5, "1.5"},       {15.0, "15.0"},  {25, "25.0"},
        {0.0, "0.0"},     {-1.0, "-1.0"},       {1e16, "1e16"},     {1.5e-7, "1.5e-7"},
        {1e-5, "0.00001"}, {1e-6, "1e-6"},      {1e15, "1000000000000000.0"}, {123.456, "123.456"},
        {0.1 + 0.2, "0.30000000000000004"}, {-2.5e20, "-2.5e20"}, {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e308"}, {0.4, "0.4"}, {812.0, "812.0"},
    };
    for (const auto& c : cases) EXPECT_EQ(text::format_float(c.value), c.text) << c.value;
    // JSON has no notation for infinity or NaN, so both turn into null.
    EXPECT_EQ(text::format_float(std::numeric_limits<double>::infinity()), "null");
    EXPECT_EQ(text::format_float(std::nan("")), "null");
}

TEST(SettingsWriter, StringEscapes) {
    Settings s;
    // The length is given in bytes: 14 single-byte characters up to \x7f, one space, then 2 for é,
    // 3 for 中 and 4 for 😀, together 24. Change the text and this number must follow, or the string
    // is cut or read past its end.
    s.appearance.language = std::string("q\"b\\s/\b\f\n\r\t\x01\x1f\x7f é中😀", 24);
    const std::string c = compact(s);
    EXPECT_NE(c.find(R"("language":"q\"b\\s/\b\f\n\r\t\u0001\u001f)" "\x7f" " é中😀\""), std::string::npos) << c;
    // Reading the text back proves that the escapes are undone exactly and that the unescaped
    // bytes are accepted as they are.
    EXPECT_EQ(read_ok(c), s);
}

TEST(SettingsWriter, NonFiniteFloatIsWrittenAsNull) {
    Settings s;
    s.costs.monthly_budget_usd = std::numeric_limits<double>::infinity();
    EXPECT_NE(compact(s).find("\"monthlyBudgetUsd\":null"), std::string::npos);
    // The replacement already happens when the value is built, not just when text is made from it,
    // so users of to_value see null too.
    EXPECT_TRUE(s.to_value()["costs"]["monthlyBudgetUsd"].is_null());
}

TEST(SettingsWriter, InvalidUtf8CannotBeWritten) {
    Settings s;
    // The bytes 0xFF and 0xFE cannot occur anywhere in UTF-8.
    s.appearance.language = "\xff\xfe";
    auto text = s.to_pretty_text();
    // The failure comes back as an error result of kind Json, so a caller has to check it before
    // using the text.
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error().kind(), AppError::Kind::Json);
}

// The kind of each number matters and not just its size: the reader refuses 30.0 for historyDays,
// so a day count turned into a float on the way out could not be read back by from_value.
TEST(SettingsWriter, ToValueKeepsNumberKinds) {
    Settings s;
    s.behavior.history_days = 30;
    s.listen.silence_secs = 2;
    Value v = s.to_value();
    // All twelve top-level keys are present although the overlay position is unset here; its key
    // holds null.
    EXPECT_EQ(v.size(), 12u);
    EXPECT_TRUE(v["behavior"]["historyDays"].is_number_unsigned());
    EXPECT_TRUE(v["listen"]["silenceSecs"].is_number_float());
    EXPECT_EQ(v["ai"]["responseLength"], "balanced");
    EXPECT_TRUE(v["ai"]["chatProviderId"].is_null());
}

TEST(SettingsWriter, SectionValues) {
    // The keys are collected by iterating, which shows that the object keeps the order of
    // insertion. Sorted by name, "answerNow" would come first instead of "toggleOverlay".
    Value shortcuts = ShortcutSettings{}.to_value();
    std::vector<std::string> keys;
    for (auto it = shortcuts.begin(); it != shortcuts.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"toggleOverlay", "toggleDashboard", "focusInput", "screenshot",
                                              "toggleListen", "pushToTalk", "answerNow", "moveOverlayModifier"}));
    Value dictation = DictationSettings{}.to_value();
    EXPECT_EQ(json::compact(dictation),
              R"({"enabled":false,"trigger":"middleMouse","style":"clean","output":"paste","languageCode":null})");
}

// Fills the document with values at the edge of what the fields take, then sends it through both
// readers. Equal settings show that nothing is lost; equal text shows that a load followed by a
// save leaves the file unchanged.
TEST(SettingsWriter, RoundTripIsByteForByte) {
    Settings s;
    s.appearance.theme = Theme::Dark;
    // The largest value of the unsigned 32-bit field; one more is refused, see
    // RefusalsOnBothPaths.
    s.behavior.history_days = 4294967295u;
    ProviderConfig p;
    p.id = "p1";
    p.name = "Mine";
    p.kind = ProviderKind::Anthropic;
    // Headers are a list of pairs, so their order survives and an empty value is kept as it is.
    p.headers = {{"X-A", "1"}, {"X-B", ""}};
    p.price_input_per_mtok = 3;
    p.price_output_per_mtok = -0.5;
    // The same entry twice: providers with equal ids are neither merged nor refused.
    s.ai.providers = {p, p};
    s.stt.keyterms = {"", "a b", std::string(300, 'k')};
    // A prompt with an empty list must stay in the map; dropping it would turn "no actions for
    // this prompt" into "nothing set for this prompt".
    s.listen.quick_actions_by_prompt["zeta"] = {};
    s.listen.quick_actions_by_prompt["alpha"] = {{"x", "X", "do {remark}", false}};
    s.integrations.webhooks = {{"w", "n", "https://h/", true, false, true}};
    // An empty string is not the same as unset: this optional has to come back as "" and not as
    // null.
    s.integrations.notion.database_id = "";
    s.overlay_position = OverlayPosition{-10.25, 1e20};
    s.onboarding_done = true;
    const std::string first = pretty(s);
    Settings back = read_ok(first);
    EXPECT_EQ(back, s);
    // Writing again catches what the comparison of settings cannot, such as another form of the
    // same number.
    EXPECT_EQ(pretty(back), first);
    EXPECT_EQ(value_ok(s.to_value()), s);
    // Map entries come out in ascending byte order.
    EXPECT_LT(first.find("\"alpha\""), first.find("\"builtin-coding\""));
    EXPECT_LT(first.find("\"builtin-translate\""), first.find("\"zeta\""));
}

// ------------------------------------------------------------------ readers: accepted documents

TEST(SettingsReader, EmptyObjectAndEmptyArrayAreTheDefaults) {
    // With the listen section missing altogether, the offered actions keep their default entry. An
    // empty listen section gives an empty list instead, which AcceptedValues checks, so the two
    // documents must not be treated alike.
    EXPECT_EQ(read_ok("{}").listen.offered_actions, Settings{}.listen.offered_actions);
    EXPECT_EQ(read_ok("{}"), Settings{});
    // Structs may also be written as arrays, with fields by position. Fields past the end of the
    // array take their defaults, so an empty array means the same as an empty object.
    EXPECT_EQ(read_ok("[]"), Settings{});
    EXPECT_EQ(read_ok(" \r\n\t{} \n\n  "), Settings{});
    EXPECT_EQ(value_ok(Value::object()), Settings{});
    EXPECT_EQ(value_ok(Value::array()), Settings{});
}

// Each document runs through both readers and must pass the same check. The table also records how
// little is judged at this stage: an opacity of 5, a negative budget, an unknown language and a
// made-up shortcut are all stored as given, and unknown keys are skipped.
TEST(SettingsReader, AcceptedValues) {
    struct Case {
        const char* text;
        std::function<void(const Settings&)> check;
    } cases[] = {
        {R"({"appearance": {"theme": "dark"}})",
         [](const Settings& s) {
             Settings expected;
             expected.appearance.theme = Theme::Dark;
             EXPECT_EQ(s, expected);
         }},
        {R"({"appearance": ["light", 0.8]})",
         [](const Settings& s) {
             // The two elements fill the first two fields by position, theme and opacity; the
             // fields after them keep their defaults.
             EXPECT_EQ(s.appearance.theme, Theme::Light);
             EXPECT_EQ(s.appearance.opacity, 0.8);
             EXPECT_EQ(s.appearance.overlay_size, OverlaySize::M);
             EXPECT_EQ(s.appearance.language, "system");
             EXPECT_EQ(s.appearance.minimal_text, MinimalText::White);
         }},
        {R"({"appearance": {"theme": {"dark": null}}})", [](const Settings& s) { EXPECT_EQ(s.appearance.theme, Theme::Dark); }},
        {R"({"appearance": {"opacity": 1}})", [](const Settings& s) { EXPECT_EQ(s.appearance.opacity, 1.0); }},
        {R"({"appearance": {"opacity": 5}})", [](const Settings& s) { EXPECT_EQ(s.appearance.opacity, 5.0); }},
        {R"({"appearance": {"opacity": -1, "unknownKey": {"deep": [1, {"x": null}]}}})",
         [](const Settings& s) { EXPECT_EQ(s.appearance.opacity, -1.0); }},
        {R"({"appearance": {"language": "tlh"}})", [](const Settings& s) { EXPECT_EQ(s.appearance.language, "tlh"); }},
        {R"({"behavior": {"historyDays": 30}})", [](const Settings& s) { EXPECT_EQ(s.behavior.history_days, 30u); }},
        {R"({"behavior": {"historyDays": 4294967295}})",
         [](const Settings& s) { EXPECT_EQ(s.behavior.history_days, 4294967295u); }},
        {R"({"behavior": {"historyDays": null}})", [](const Settings& s) { EXPECT_FALSE(s.behavior.history_days); }},
        {R"({"behavior": {"startHidden": true}, "futureKey": 1})",
         [](const Settings& s) { EXPECT_TRUE(s.behavior.start_hidden); }},
        {R"({"shortcuts": {"toggleOverlay": "", "answerNow": "anything at all"}})",
         [](const Settings& s) {
             // An empty shortcut is stored as such and does not fall back to the default; the key
             // that is absent from the document does.
             EXPECT_EQ(s.shortcuts.toggle_overlay, "");
             EXPECT_EQ(s.shortcuts.answer_now, "anything at all");
             EXPECT_EQ(s.shortcuts.focus_input, "CmdOrCtrl+Shift+I");
         }},
        {R"({"ai": {}, "costs": {}})",
         [](const Settings& s) {
             EXPECT_EQ(s.ai, AiSettings{});
             EXPECT_FALSE(s.costs.monthly_budget_usd);
         }},
        {R"({"ai": {"providers": [{"id": "a", "name": "A", "kind": "openAiCompatible"}]}})",
         [](const Settings& s) {
             // ASSERT leaves just this lambda, which is enough to keep the element access below
             // from running on an empty list.
             ASSERT_EQ(s.ai.providers.size(), 1u);
             const auto& p = s.ai.providers[0];
             EXPECT_EQ(p.id, "a");
             EXPECT_EQ(p.kind, ProviderKind::OpenAiCompatible);
             EXPECT_FALSE(p.base_url);
             EXPECT_EQ(p.model, "");
             EXPECT_TRUE(p.supports_images);
             EXPECT_TRUE(p.headers.empty());
             EXPECT_FALSE(p.price_input_per_mtok);
         }},
        {R"({"ai": {"providers": [["c", "C", "cli"]]}})",
         [](const Settings& s) {
             // The array form again: id, name and kind are the three required fields and stand
             // first, so three of the eleven elements are enough.
             ASSERT_EQ(s.ai.providers.size(), 1u);
             EXPECT_EQ(s.ai.providers[0].kind, ProviderKind::Cli);
             EXPECT_TRUE(s.ai.providers[0].supports_images);
         }},
        {R"({"ai": {"providers": [{"id": "c", "name": "C", "kind": {"cli": null}, "headers": [["A", "b"]]}]}})",
         [](const Settings& s) {
             // An enum may be written as a map with its name as the one key and null as the value,
             // so {"cli": null} reads the same as "cli".
             EXPECT_EQ(s.ai.providers[0].kind, ProviderKind::Cli);
             EXPECT_EQ(s.ai.providers[0].headers, (std::vector<std::pair<std::string, std::string>>{{"A", "b"}}));
         }},
        {R"({"ai": {"providers": [{"id":"x","name":"1","kind":"cli"},{"id":"x","name":"2","kind":"tolvarin"}],
              "chatProviderId": "nobody"}})",
         [](const Settings& s) {
             // The readers do not look across entries: two providers share the id "x", and the
             // chat provider names one that does not exist. Code that looks up a provider has to
             // cope with both.
             EXPECT_EQ(s.ai.providers.size(), 2u);
             EXPECT_EQ(s.ai.chat_provider_id, "nobody");
         }},
        {R"({"costs": {"monthlyBudgetUsd": -5}})", [](const Settings& s) { EXPECT_EQ(s.costs.monthly_budget_usd, -5.0); }},
        {R"({"listen": {"silenceSecs": 2}})",
         [](const Settings& s) {
             EXPECT_EQ(s.listen.silence_secs, 2.0);
             EXPECT_TRUE(s.listen.offered_actions.empty());  // absent key inside the section
             // Within the same section an absent list of quick actions does get its default,
             // unlike the offered actions above.
             EXPECT_EQ(s.listen.quick_actions, default_quick_actions());
         }},
        {R"({"listen": {}})", [](const Settings& s) { EXPECT_TRUE(s.listen.offered_actions.empty()); }},
        {R"({"listen": []})", [](const Settings& s) { EXPECT_TRUE(s.listen.offered_actions.empty()); }},
        {R"({"listen": {"autoResponses": {"off": null}, "promptId": ""}})",
         [](const Settings& s) {
             EXPECT_EQ(s.listen.auto_responses, AutoResponses::Off);
             EXPECT_EQ(s.listen.prompt_id, "");
         }},
        {R"({"listen": {"quickActionsByPrompt": {"p": [["a", "b", "c"]], "p": [{"id":"z","label":"","instruction":""}]}}})",
         [](const Settings& s) {
             // Prompt ids are map keys, not fields, so a repeated one replaces the earlier list
             // and is no error. A repeated field name is refused on the load path.
             ASSERT_EQ(s.listen.quick_actions_by_prompt.size(), 1u);
             EXPECT_EQ(s.listen.quick_actions_by_prompt.at("p")[0].id, "z");  // the later list
             EXPECT_FALSE(s.listen.quick_actions_by_prompt.at("p")[0].label_from_remark);
         }},
        {R"({"stt": {"captureMic": true, "provider": "ElevenLabs", "keyterms": []}})",
         [](const Settings& s) {
             EXPECT_TRUE(s.stt.capture_mic);  // the load upgrade, not the reader, turns it off
             // Kept in the spelling of the document; the default is all lower case, and the reader
             // does not bring the two together.
             EXPECT_EQ(s.stt.provider, "ElevenLabs");
         }},
        {R"({"stt": {"pricePerHour": 1}})", [](const Settings& s) { EXPECT_EQ(s.stt.price_per_hour, 1.0); }},
        {R"({"dictation": [true, "shortcut"]})",
         [](const Settings& s) {
             EXPECT_TRUE(s.dictation.enabled);
             EXPECT_EQ(s.dictation.trigger, DictationTrigger::Shortcut);
             EXPECT_EQ(s.dictation.style, DictationStyle::Clean);
         }},
        {R"({"dictation": {"style": {"email": null}}})", [](const Settings& s) { EXPECT_EQ(s.dictation.style, DictationStyle::Email); }},
        {R"({"overlayPosition": [10, 20]})",
         [](const Settings& s) { EXPECT_EQ(s.overlay_position, (OverlayPosition{10.0, 20.0})); }},
        {R"({"overlayPosition": null})", [](const Settings& s) { EXPECT_FALSE(s.overlay_position); }},
        {R"({"server": ["x"]})",
         [](const Settings& s) {
             EXPECT_EQ(s.server.url, "x");
             EXPECT_TRUE(s.server.timings);
         }},
        {R"({"server": {}})", [](const Settings& s) { EXPECT_EQ(s.server, ServerSettings{}); }},
        {R"({"integrations": {"webhooks": [{}]}})",
         [](const Settings& s) {
             // All fields of a webhook have defaults, so an empty object is a full entry. A
             // provider without its id would be refused.
             ASSERT_EQ(s.integrations.webhooks.size(), 1u);
             EXPECT_EQ(s.integrations.webhooks[0], WebhookConfig{});
         }},
        {R"({"integrations": {}})", [](const Settings& s) { EXPECT_EQ(s.integrations, IntegrationSettings{}); }},
        {R"({"onboardingDone": true})", [](const Settings& s) { EXPECT_TRUE(s.onboarding_done); }},
    };
    // The trace adds the document's text to failures raised inside the lambda, where the line
    // number alone is the same for both readers.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        c.check(read_ok(c.text));
        c.check(value_ok(Value::parse(c.text)));  // the patch path reads the same documents alike
    }
}

TEST(SettingsReader, DeepNestingUpToTheLimit) {
    // The object counts as one level and the 126 arrays bring it to 127, the deepest nesting
    // accepted. One more array makes 128 and is refused. The limit holds inside the ignored key
    // "x" too.
    std::string ok = "{\"x\":" + std::string(126, '[') + std::string(126, ']') + "}";
    EXPECT_EQ(read_ok(ok), Settings{});
    std::string deep = "{\"x\":" + std::string(127, '[') + std::string(127, ']') + "}";
    EXPECT_EQ(text_error(deep), "recursion limit exceeded");
    // The brackets are never closed, yet the answer is the depth error and not an unexpected end:
    // reading stops at the limit instead of descending 100,000 levels.
    std::string huge(100000, '[');
    EXPECT_EQ(text_error(huge), "recursion limit exceeded");
}

// ------------------------------------------------------------------ readers: refusals

TEST(SettingsReader, RefusalsOnBothPaths) {
    // The two paths differ where the load path trips over the text itself, while the patch path
    // already has the whole value. For the position [1, 2, 3], the load path reads two numbers,
    // finds a third and reports trailing characters; the patch path knows the array's length and
    // names it, 3. Likewise a theme of 3 is "expected value" in text but a wrong type as a value.
    struct Case {
        const char* text;
        const char* load;   // the load path's message, without the position
        const char* patch;  // the patch path's message; nullptr: the same as the load path
    } cases[] = {
        {"null", "invalid type: null, expected struct Settings", nullptr},
        {"\"x\"", "invalid type: string \"x\", expected struct Settings", nullptr},
        {"5", "invalid type: integer `5`, expected struct Settings", nullptr},
        {"true", "invalid type: boolean `true`, expected struct Settings", nullptr},
        {"[1]", "invalid type: integer `1`, expected struct AppearanceSettings", nullptr},
        {"[{},{},{},{},{},{},{},{},{},null,false,{},1]", "trailing characters",
         "invalid length 13, expected fewer elements in array"},
        {R"({"appearance": null})", "invalid type: null, expected struct AppearanceSettings", nullptr},
        {R"({"appearance": {"theme": "Dark"}})", "unknown variant `Dark`, expected one of `system`, `light`, `dark`", nullptr},
        {R"({"appearance": {"minimalText": "grey"}})", "unknown variant `grey`, expected `white` or `black`", nullptr},
        {R"({"appearance": {"overlaySize": "XL"}})", "unknown variant `XL`, expected one of `s`, `m`, `l`, `xl`, `full`", nullptr},
        {R"({"appearance": {"theme": {"dark": 1}}})", "invalid type: integer `1`, expected unit", nullptr},
        {R"({"appearance": {"theme": {"purple": null}}})", "unknown variant `purple`, expected one of `system`, `light`, `dark`", nullptr},
        {R"({"appearance": {"theme": 3}})", "expected value", "invalid type: integer `3`, expected string or map"},
        {R"({"appearance": {"theme": null}})", "expected value", "invalid type: null, expected string or map"},
        {R"({"appearance": {"theme": ["dark"]}})", "expected value", "invalid type: sequence, expected string or map"},
        {R"({"appearance": {"theme": {}}})", "expected value", "invalid value: map, expected map with a single key"},
        {R"({"appearance": {"theme": {"dark": null, "light": null}}})", "expected value",
         "invalid value: map, expected map with a single key"},
        {R"({"appearance": {"opacity": null}})", "invalid type: null, expected f64", nullptr},
        {R"({"appearance": {"opacity": "1"}})", "invalid type: string \"1\", expected f64", nullptr},
        {R"({"appearance": {"language": null}})", "invalid type: null, expected a string", nullptr},
        {R"({"appearance": [1,2,3,4,5,6,7]})", "expected value", "invalid type: integer `1`, expected string or map"},
        {R"({"appearance": ["dark",1,"m","en",false,"white",7]})", "trailing characters",
         "invalid length 7, expected fewer elements in array"},
        {R"({"behavior": {"historyDays": -1}})", "invalid value: integer `-1`, expected u32", nullptr},
        {R"({"behavior": {"historyDays": 4294967296}})", "invalid value: integer `4294967296`, expected u32", nullptr},
        {R"({"behavior": {"historyDays": 30.0}})", "invalid type: floating point `30.0`, expected u32", nullptr},
        {R"({"behavior": {"historyDays": 3e1}})", "invalid type: floating point `30.0`, expected u32", nullptr},
        {R"({"behavior": {"historyDays": "30"}})", "invalid type: string \"30\", expected u32", nullptr},
        {R"({"behavior": {"alwaysOnTop": null}})", "invalid type: null, expected a boolean", nullptr},
        {R"({"behavior": {"alwaysOnTop": 1}})", "invalid type: integer `1`, expected a boolean", nullptr},
        {R"({"onboardingDone": 1})", "invalid type: integer `1`, expected a boolean", nullptr},
        {R"({"onboardingDone": "yes\n\"q\""})", "invalid type: string \"yes\\n\\\"q\\\"\", expected a boolean", nullptr},
        {R"({"shortcuts": {"pushToTalk": null}})", "invalid type: null, expected a string", nullptr},
        {R"({"shortcuts": 7})", "invalid type: integer `7`, expected struct ShortcutSettings", nullptr},
        {R"({"ai": {"providers": [{"name": "n", "kind": "cli"}]}})", "missing field `id`", nullptr},
        {R"({"ai": {"providers": [{"id": "i", "kind": "cli"}]}})", "missing field `name`", nullptr},
        {R"({"ai": {"providers": [{"name": "n"}]}})", "missing field `id`", nullptr},
        {R"({"ai": {"providers": [{"id": "i", "name": "n"}]}})", "missing field `kind`", nullptr},
        {R"({"ai": {"providers": [{"id":"i","name":"n","kind":"openai"}]}})",
         "unknown variant `openai`, expected one of `openAiCompatible`, `anthropic`, `cli`, `tolvarin`", nullptr},
        {R"({"ai": {"providers": [{"id":"i","name":"n","kind":"CLI"}]}})",
         "unknown variant `CLI`, expected one of `openAiCompatible`, `anthropic`, `cli`, `tolvarin`", nullptr},
        {R"({"ai": {"providers": [["i", "n"]]}})", "invalid length 2, expected struct ProviderConfig with 11 elements", nullptr},
        {R"({"ai": {"providers": [null]}})", "invalid type: null, expected struct ProviderConfig", nullptr},
        {R"({"ai": {"providers": null}})", "invalid type: null, expected a sequence", nullptr},
        {R"({"ai": {"providers": [{"id":"i","name":"n","kind":"cli","model":null}]}})",
         "invalid type: null, expected a string", nullptr},
        {R"({"ai": {"providers": [{"id":"i","name":"n","kind":"cli","headers":[{"name":"a","value":"b"}]}]}})",
         "invalid type: map, expected a tuple of size 2", nullptr},
        {R"({"ai": {"providers": [{"id":"i","name":"n","kind":"cli","headers":["a","b"]}]}})",
         "invalid type: string \"a\", expected a tuple of size 2", nullptr},
        {R"({"ai": {"providers": [{"id":"i","name":"n","kind":"cli","headers":[["a"]]}]}})",
         "invalid length 1, expected a tuple of size 2", nullptr},
        {R"({"ai": {"providers": [{"id":"i","name":"n","kind":"cli","headers":[["a","b","c"]]}]}})",
         "trailing characters", "invalid length 3, expected fewer elements in array"},
        {R"({"ai": {"providers": [{"id":"i","name":"n","kind":"cli","headers":null}]}})",
         "invalid type: null, expected a sequence", nullptr},
        {R"({"ai": {"responseLength": "long"}})", "unknown variant `long`, expected one of `short`, `balanced`, `detailed`", nullptr},
        {R"({"costs": {"monthlyBudgetUsd": "10"}})", "invalid type: string \"10\", expected f64", nullptr},
        {R"({"listen": {"autoResponses": "Off"}})",
         "unknown variant `Off`, expected one of `onQuestions`, `afterPause`, `off`, `transcriptionOnly`", nullptr},
        {R"({"listen": {"quickActions": null}})", "invalid type: null, expected a sequence", nullptr},
        {R"({"listen": {"offeredActions": [1]}})", "invalid type: integer `1`, expected a string", nullptr},
        {R"({"listen": {"quickActionsByPrompt": []}})", "invalid type: sequence, expected a map", nullptr},
        {R"({"listen": {"quickActionsByPrompt": {"p": null}}})", "invalid type: null, expected a sequence", nullptr},
        {R"({"listen": {"quickActions": [{"id": "a", "label": "b"}]}})", "missing field `instruction`", nullptr},
        {R"({"listen": {"quickActions": [["a", "b"]]}})", "invalid length 2, expected struct QuickActionConfig with 4 elements", nullptr},
        {R"({"listen": {"quickActions": [["a", "b", "c", true, 1]]}})", "trailing characters",
         "invalid length 5, expected fewer elements in array"},
        {R"({"listen": {"quickActions": ["a"]}})", "invalid type: string \"a\", expected struct QuickActionConfig", nullptr},
        {R"({"listen": 1})", "invalid type: integer `1`, expected struct ListenSettings", nullptr},
        {R"({"stt": {"provider": null}})", "invalid type: null, expected a string", nullptr},
        {R"({"stt": {"keyterms": null}})", "invalid type: null, expected a sequence", nullptr},
        {R"({"stt": {"pricePerHour": "1"}})", "invalid type: string \"1\", expected f64", nullptr},
        {R"({"stt": false})", "invalid type: boolean `false`, expected struct SttSettings", nullptr},
        {R"({"dictation": {"trigger": "middle"}})", "unknown variant `middle`, expected `middleMouse` or `shortcut`", nullptr},
        {R"({"dictation": {"style": "Clean"}})", "unknown variant `Clean`, expected one of `asIs`, `clean`, `email`, `code`", nullptr},
        {R"({"dictation": {"output": "type"}})", "unknown variant `type`, expected `paste` or `clipboard`", nullptr},
        {R"({"dictation": "on"})", "invalid type: string \"on\", expected struct DictationSettings", nullptr},
        {R"({"overlayPosition": []})", "invalid length 0, expected a tuple of size 2", nullptr},
        {R"({"overlayPosition": [1]})", "invalid length 1, expected a tuple of size 2", nullptr},
        {R"({"overlayPosition": [1, 2, 3]})", "trailing characters", "invalid length 3, expected fewer elements in array"},
        {R"({"overlayPosition": [null, 2]})", "invalid type: null, expected f64", nullptr},
        {R"({"overlayPosition": {"x": 1, "y": 2}})", "invalid type: map, expected a tuple of size 2", nullptr},
        {R"({"overlayPosition": "1,2"})", "invalid type: string \"1,2\", expected a tuple of size 2", nullptr},
        {R"({"server": {"url": null}})", "invalid type: null, expected a string", nullptr},
        {R"({"server": 0.5})", "invalid type: floating point `0.5`, expected struct ServerSettings", nullptr},
        {R"({"integrations": {"webhooks": null}})", "invalid type: null, expected a sequence", nullptr},
        {R"({"integrations": {"notion": null}})", "invalid type: null, expected struct NotionSettings", nullptr},
        {R"({"integrations": {"webhooks": [7]}})", "invalid type: integer `7`, expected struct WebhookConfig", nullptr},
        {R"({"integrations": []})", "(accepted)", nullptr},
        {R"({"integrations": 1})", "invalid type: integer `1`, expected struct IntegrationSettings", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The exact wording is compared, so a changed message in the readers has to be changed
        // here as well.
        EXPECT_EQ(text_error(c.text), c.load);
        // Value::parse has to accept the text first, so this table can hold only well-formed JSON;
        // broken documents belong in LoadPathOnly.
        EXPECT_EQ(value_error(Value::parse(c.text)), c.patch ? c.patch : c.load);
    }
}

TEST(SettingsReader, TheFirstRefusedValueWins) {
    // The fault in "behavior" is reported although "appearance" comes first among the settings:
    // the order of the document decides, not the order of the fields.
    EXPECT_EQ(text_error(R"({"behavior": {"alwaysOnTop": 1}, "appearance": {"theme": "x"}})"),
              "invalid type: integer `1`, expected a boolean");
    // A required key is reported only after the whole entry has been read.
    EXPECT_EQ(text_error(R"({"ai": {"providers": [{"kind": "nope"}]}})"),
              "unknown variant `nope`, expected one of `openAiCompatible`, `anthropic`, `cli`, `tolvarin`");
    // Element errors of a short sequence come before its length.
    EXPECT_EQ(text_error(R"({"overlayPosition": ["a"]})"), "invalid type: string \"a\", expected f64");
}

TEST(SettingsReader, LoadPathOnly) {
    // Faults that a parsed value cannot show: text that is cut short or followed by more, a
    // leading byte order mark, repeated fields, and a number such as 1e400, beyond the largest
    // double of about 1.8e308.
    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        {"", "EOF while parsing a value"},
        {"   \n ", "EOF while parsing a value"},
        {"{} x", "trailing characters"},
        {"{}{}", "trailing characters"},
        {"{\"appearance\": {}", "EOF while parsing an object"},
        {"[", "EOF while parsing a list"},
        {"{\"appea", "EOF while parsing a string"},
        {"\xEF\xBB\xBF{}", "expected value"},
        {R"({"behavior": {"startHidden": true, "startHidden": false}})", "duplicate field `startHidden`"},
        {R"({"behavior": {}, "behavior": {}})", "duplicate field `behavior`"},
        {R"({"ai": {"providers": [{"id":"a","id":"b","name":"n","kind":"cli"}]}})", "duplicate field `id`"},
        {R"({"overlayPosition": [1, 1e400]})", "number out of range"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(text_error(c.text), c.message);
    }
    // Repeated unknown keys, and repeated keys inside an ignored value, are no error.
    EXPECT_EQ(read_ok(R"({"x": 1, "x": {"a": 1, "a": 2}})"), Settings{});
    // Binary garbage and truncated documents are refused, never read.
    EXPECT_FALSE(Settings::from_text(std::string("\x00\x01\x02\xff", 4)).ok());
    // A complete document to cut pieces from; it ends in its closing brace, so any shorter piece
    // is incomplete.
    const std::string full = pretty(Settings{});
    // From the opening brace alone to everything but the closing one. The ul suffix gives the
    // literals the type of size() on 64-bit Linux, since the list needs a single element type.
    for (std::size_t cut : {1ul, 10ul, full.size() / 2, full.size() - 1}) {
        EXPECT_FALSE(Settings::from_text(full.substr(0, cut)).ok()) << cut;
    }
    // The JSON around it is well formed, so the lone 0xFF byte inside the string is the reason for
    // the refusal.
    auto invalid_utf8 = Settings::from_text("{\"appearance\": {\"language\": \"\xff\"}}");
    EXPECT_FALSE(invalid_utf8.ok());
}

TEST(SettingsReader, LoadPathMessagesCarryTheFaultsPosition) {
    // Lines and columns count from 1. On the second line two spaces, the quoted key of 12
    // characters, the colon and a space take 16 columns, so null begins at column 17.
    auto r = Settings::from_text("{\n  \"appearance\": null\n}");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), AppError::Kind::Json);
    EXPECT_EQ(r.error().display(), "invalid type: null, expected struct AppearanceSettings at line 2 column 17");
    // The position is that of the repeated key's opening quote, after one space on the second
    // line, and not that of its value.
    auto dup = Settings::from_text("{\"behavior\": {\"startHidden\": true,\n \"startHidden\": false}}");
    EXPECT_EQ(dup.error().display(), "duplicate field `startHidden` at line 2 column 2");
    auto trailing = Settings::from_text("{}\n\n  x");
    EXPECT_EQ(trailing.error().display(), "trailing characters at line 3 column 3");
    // Column 28 is the 3 itself: the surplus element is blamed, not the comma before it.
    auto seq = Settings::from_text(R"({"overlayPosition": [1, 2, 3]})");
    EXPECT_EQ(seq.error().display(), "trailing characters at line 1 column 28");
    // Columns count characters and not bytes. The 1 is the 43rd character, but as é takes two
    // bytes it is the 44th byte.
    auto unicode = Settings::from_text("{\"appearance\": {\"language\": \"é\", \"theme\": 1}}");
    EXPECT_EQ(unicode.error().display(), "expected value at line 1 column 43");
    // The patch path never carries a position.
    auto v = Settings::from_value(Value::parse(R"({"appearance": null})"));
    EXPECT_EQ(v.error().display(), "invalid type: null, expected struct AppearanceSettings");
}

TEST(SettingsReader, HugeValuesAreQuotedShort) {
    // About a million characters, in a place where the message quotes the refused value; the quote
    // has to be shortened, or the whole value would end up in the error text.
    const std::string huge(1 << 20, 'A');
    Value v = {{"appearance", {{"theme", huge}}}};
    const std::string message = value_error(v);
    EXPECT_LT(message.size(), 400u);
    // The start of the value is still quoted, so the message shows what was refused.
    EXPECT_EQ(message.rfind("unknown variant `AAAA", 0), 0u);
    // A huge free-text value is simply stored.
    Value language = {{"appearance", {{"language", huge}}}};
    EXPECT_EQ(value_ok(language).appearance.language.size(), huge.size());
}

TEST(SettingsReader, PatchPathTreatsANonFiniteNumberAsNull) {
    // A value built in memory can hold an infinity, which no JSON text can. The budget is
    // optional, so being taken for null leaves it unset.
    Value v = {{"costs", {{"monthlyBudgetUsd", std::numeric_limits<double>::infinity()}}}};
    EXPECT_FALSE(value_ok(v).costs.monthly_budget_usd);
    // The opacity is not optional, so the same treatment ends in a refusal, with the message that
    // a written null would get.
    Value w = {{"appearance", {{"opacity", std::nan("")}}}};
    EXPECT_EQ(value_error(w), "invalid type: null, expected f64");
}

// ------------------------------------------------------------------ merge and equality

TEST(SettingsMerge, ObjectsMergeKeyByKeyAndAnythingElseReplaces) {
    // Two objects are merged key by key at every depth; in all other pairings the patch takes the
    // target's place. Arrays are replaced whole, so [1,2] patched with [3] gives [3]. A null is
    // stored as the new value and does not remove the key. The outer parentheses belong to the raw
    // string literals, not to the JSON.
    struct Case {
        const char* target;
        const char* patch;
        const char* result;
    } cases[] = {
        {R"({"a":{"b":1,"c":2}})", R"({"a":{"b":3}})", R"({"a":{"b":3,"c":2}})"},
        {R"({"a":{"b":[1,2]}})", R"({"a":{"b":[3]}})", R"({"a":{"b":[3]}})"},
        {R"({"a":1})", R"({"a":null})", R"({"a":null})"},
        {R"({"a":1})", R"({"b":{"c":1}})", R"({"a":1,"b":{"c":1}})"},
        {R"({"a":{"b":1}})", R"({"a":5})", R"({"a":5})"},
        {R"({"a":5})", R"({"a":{"b":1}})", R"({"a":{"b":1}})"},
        {R"({"a":1})", R"("text")", R"("text")"},
        {R"({"a":1})", R"([])", R"([])"},
        {R"({"a":1})", R"(null)", R"(null)"},
        {R"([1,2])", R"({"a":1})", R"({"a":1})"},
        {R"({"a":{"b":{"c":{"d":1,"e":2}}}})", R"({"a":{"b":{"c":{"e":3}}}})", R"({"a":{"b":{"c":{"d":1,"e":3}}}})"},
    };
    for (const auto& c : cases) {
        // Parsed anew for each case, because merge_json changes its target in place.
        Value target = Value::parse(c.target);
        merge_json(target, Value::parse(c.patch));
        EXPECT_TRUE(json::values_equal(target, Value::parse(c.result))) << c.target << " + " << c.patch;
    }
}

}  // namespace
}  // namespace tolvarin::settings
