// The upgrades applied to every loaded document.

#include "settings/defaults.hpp"
#include "settings/settings.hpp"

#include <gtest/gtest.h>

namespace tolvarin::settings {
namespace {

std::vector<std::string> ids(const std::vector<QuickActionConfig>& list) {
    std::vector<std::string> out;
    for (const auto& a : list) out.push_back(a.id);
    return out;
}

// Parses the text, then runs the upgrades on it. A parse error is recorded but does not stop the
// test: the fallback to default settings keeps value() from being called on a failed result.
Settings loaded(std::string_view text) {
    auto r = Settings::from_text(text);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().display());
    Settings s = r.ok() ? r.value() : Settings{};
    apply_load_upgrades(s);
    return s;
}

TEST(SettingsUpgrades, TheDefaultDocumentIsUnchanged) {
    // The upgrade adds the "builtin-interview/detail" marker where it is missing, so this holds
    // only if default settings already carry it.
    Settings s;
    apply_load_upgrades(s);
    EXPECT_EQ(s, Settings{});
}

TEST(SettingsUpgrades, FormerSayInstructionsGetTheCurrentOne) {
    const std::string current = default_actions_by_prompt().at("builtin-interview")[0].instruction;
    for (const auto& former : superseded_instructions()) {
        Settings s;
        // A reference into s, so the checks after the upgrade see the changed entry. The label and
        // its flag are set too, because only the instruction may be replaced.
        auto& list = s.listen.quick_actions_by_prompt["builtin-interview"];
        list[0].instruction = std::string(former.instruction);
        list[0].label = "My label";
        list[0].label_from_remark = false;
        apply_load_upgrades(s);
        EXPECT_EQ(list[0].instruction, current);
        EXPECT_EQ(list[0].label, "My label");
        EXPECT_FALSE(list[0].label_from_remark);
    }
    // Old texts are recognised by their wording. The loop above reads the same constants and would
    // pass even if one were altered, so their lengths are pinned here.
    EXPECT_EQ(superseded_instructions()[0].instruction.size(), 201u);
    EXPECT_EQ(superseded_instructions()[1].instruction.size(), 245u);
}

TEST(SettingsUpgrades, EditedOrOtherActionsKeepTheirInstruction) {
    Settings s;
    auto& interview = s.listen.quick_actions_by_prompt["builtin-interview"];
    // Replacement needs the right prompt, the id "say" and a former text together. Each of these
    // three edits breaks a different one.
    interview[0].instruction = "my own words";
    interview[2].instruction = std::string(superseded_instructions()[0].instruction);  // id "example", not "say"
    s.listen.quick_actions_by_prompt["builtin-coding"][0].instruction =
        std::string(superseded_instructions()[0].instruction);  // another prompt
    Settings before = s;
    apply_load_upgrades(s);
    EXPECT_EQ(s, before);
}

TEST(SettingsUpgrades, MicrophoneCaptureNeedsTheOptIn) {
    Settings s;
    s.stt.capture_mic = true;
    apply_load_upgrades(s);
    EXPECT_FALSE(s.stt.capture_mic);
    // The first pass switched capture off, so it has to be set again before the opt-in can be seen
    // to protect it.
    s.stt.capture_mic = true;
    s.stt.mic_opt_in = true;
    apply_load_upgrades(s);
    EXPECT_TRUE(s.stt.capture_mic);
}

TEST(SettingsUpgrades, DetailIsInsertedAfterSayOnce) {
    // The file has no offeredActions key. That must be read as "nothing offered yet" and not as
    // the default list, whose marker would block the insertion.
    const char* file = R"({"listen": {"quickActionsByPrompt": {"builtin-interview": [
        {"id": "say", "label": "S", "instruction": "x"}, {"id": "example", "label": "E", "instruction": "y"}]}}})";
    Settings s = loaded(file);
    EXPECT_EQ(ids(s.listen.quick_actions_by_prompt.at("builtin-interview")),
              (std::vector<std::string>{"say", "detail", "example"}));
    EXPECT_EQ(s.listen.quick_actions_by_prompt.at("builtin-interview")[1],
              default_actions_by_prompt().at("builtin-interview")[1]);
    EXPECT_EQ(s.listen.offered_actions, std::vector<std::string>{"builtin-interview/detail"});
    // The same file loaded again gives the same result.
    EXPECT_EQ(loaded(file), s);
    // A user who removed it later does not get it back.
    Settings removed = s;
    auto& list = removed.listen.quick_actions_by_prompt.at("builtin-interview");
    list.erase(list.begin() + 1);
    // Saving and loading carries the marker along. It is the marker that tells a removed action
    // from one never offered.
    Settings again = loaded(removed.to_pretty_text().value());
    EXPECT_EQ(ids(again.listen.quick_actions_by_prompt.at("builtin-interview")),
              (std::vector<std::string>{"say", "example"}));
}

TEST(SettingsUpgrades, DetailPlacement) {
    struct Case {
        const char* list;
        std::vector<std::string> expected;
    } cases[] = {
        {R"([{"id":"a","label":"","instruction":""}])", {"a", "detail"}},  // no "say": at the end
        {R"([])", {"detail"}},
        {R"([["x","",""],["say","",""],["say","",""]])", {"x", "say", "detail", "say"}},  // after the first "say"
        {R"([["detail","mine",""]])", {"detail"}},  // already there: nothing inserted
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.list);
        // An entry may also be an array with the id first. The closing braces end the prompt map,
        // the listen section and the document.
        Settings s = loaded(std::string(R"({"listen": {"quickActionsByPrompt": {"builtin-interview": )") + c.list + "}}}");
        EXPECT_EQ(ids(s.listen.quick_actions_by_prompt.at("builtin-interview")), c.expected);
        // The marker is recorded in each case, also when the action was already there.
        EXPECT_EQ(s.listen.offered_actions, std::vector<std::string>{"builtin-interview/detail"});
    }
}

TEST(SettingsUpgrades, NoInterviewListStillRecordsTheMarker) {
    Settings s = loaded(R"({"listen": {"quickActionsByPrompt": {}, "offeredActions": ["other"]}})");
    // An empty map in the file stays empty, unlike a missing key, which leaves the default lists
    // in place.
    EXPECT_TRUE(s.listen.quick_actions_by_prompt.empty());
    EXPECT_EQ(s.listen.offered_actions, (std::vector<std::string>{"other", "builtin-interview/detail"}));
}

TEST(SettingsUpgrades, AnExistingMarkerStopsTheOffer) {
    // This list lacks "detail" and would get it after "say" if the marker were not there.
    Settings s = loaded(R"({"listen": {"offeredActions": ["builtin-interview/detail"],
        "quickActionsByPrompt": {"builtin-interview": [["say", "", ""]]}}})");
    EXPECT_EQ(ids(s.listen.quick_actions_by_prompt.at("builtin-interview")), std::vector<std::string>{"say"});
}

TEST(SettingsUpgrades, AListenSectionWithoutKeysGetsTheMarker) {
    Settings s = loaded(R"({"listen": {"silenceSecs": 2}})");
    EXPECT_EQ(s.listen.offered_actions, std::vector<std::string>{"builtin-interview/detail"});
    EXPECT_EQ(s.listen.quick_actions_by_prompt, default_actions_by_prompt());  // detail already there
}

}  // namespace
}  // namespace tolvarin::settings
