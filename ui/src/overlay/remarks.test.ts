import { describe, expect, it } from "vitest";
import type { QuickActionConfig } from "../api/types";
import { activeListenPrompt, detectProfile, targetLanguage } from "./profiles";
import { FALLBACK_SAY_ACTION, primaryAction, quickActionsFor, toListenAction } from "./quickActions";
import { cleanPartial, FILLERS, isFiller, isQuestion, isUnfinished, QUESTION_STARTERS, remarkWords, sameRemark } from "./remarks";

describe("word lists", () => {
  it("hold 67 starters and 33 fillers", () => {
    expect(QUESTION_STARTERS).toHaveLength(67);
    expect(FILLERS.size).toBe(33);
  });
});

describe("isQuestion", () => {
  it.each([
    ["So what do you think?", true],
    ["So what do you think？", true],
    ["Really?  ", true],
    ["Could you walk me through the design", true],
    ["That was fine. How would you scale it", true],
    ["Done! Why", true],
    ["Что вы думаете", true],
    ["Por qué lo hiciste", true],
    ["Porque lo hiciste", true],
    ["Cómo funciona", true],
    ["Como funciona", true],
    ["— what now", true],
    ["«Почему так", true],
    ["Ну что ли", true],
    ["Ну ли", true],
    ["Готов ли ты начать", true],
    ["Готов ли ты начать прямо сейчас или нам стоит подождать ещё немного", true],
    ["Готов ли ты начать прямо сейчас или нам стоит подождать ещё совсем немного", false],
    ["Приходили ли", true],
    ["Голубиный полет", false],
    ["whatever you say", false],
    ["I know what you mean", false],
    ["How. Fine", false],
    ["", false],
    ["   ", false],
  ])("%j -> %s", (text, expected) => expect(isQuestion(text)).toBe(expected));
});

describe("isFiller", () => {
  it.each([
    ["Okay.", true],
    ["ok!!", true],
    ["Got it…", true],
    ["Sure thing", true],
    ["Да, да", true],
    ["Gracias,", true],
    ["", true],
    ["Why?", false],
    ["Really ?", false],
    ["Interesting point there", false],
    ["Absolutely wonderful", false],
  ])("%j -> %s", (text, expected) => expect(isFiller(text)).toBe(expected));
});

describe("isUnfinished", () => {
  it.each([
    ["And then we...", true],
    ["And then we… ", true],
    ["And then we.", false],
    ["Wait..", false],
  ])("%j -> %s", (text, expected) => expect(isUnfinished(text)).toBe(expected));
});

describe("remarkWords", () => {
  it.each([
    ["Hello, World!", ["hello", "world"]],
    ["  Что-то   здесь?? ", ["что", "то", "здесь"]],
    ["v2.0 rocks", ["v2", "0", "rocks"]],
    ["¿Qué tal?", ["qué", "tal"]],
    ["...", []],
  ])("%j", (text, expected) => expect(remarkWords(text)).toEqual(expected));
});

describe("sameRemark", () => {
  it.each([
    ["How would you scale this", "How would you scale this service", true],
    ["How would you scale this", "how, would you scale this service then?", true],
    ["How would you scale this", "How would you scale this service right now", false],
    ["How would you scale this", "How would you scale this", true],
    // Overlap counts words of the earlier remark found in the newer, over the longer length.
    ["one two three four five six seven", "two one three four five six seven", true],
    ["one two three four five six seven", "one two three four five six eight", true],
    ["one two three four five six seven", "one two three four five eight nine", false],
    ["a b c d e f g h i j k l m n o p q r s t", "a b c d e f g h i j k l m n o p q x y z", true],
    ["one two", "", false],
    ["", "one two", false],
    ["the cat", "a cat", false],
  ])("%j vs %j -> %s", (a, b, expected) => expect(sameRemark(a, b)).toBe(expected));
});

describe("cleanPartial", () => {
  it.each([
    ["[laughs] (inaudible)", ""],
    ["  so [music]   what (cough) now ", "so what now"],
    ["plain text", "plain text"],
    ["(both [nested) parts]", "parts]"],
  ])("%j -> %j", (text, expected) => expect(cleanPartial(text)).toBe(expected));
});

describe("detectProfile", () => {
  it.each<[string, string, string | null, string | null, number | null]>([
    ["interview 3 against coding 2 keeps coding", "salary salary salary array array", "builtin-coding", "builtin-coding", 2],
    ["interview 4 against coding 2 switches", "salary salary salary salary array array", "builtin-coding", "builtin-interview", 4],
    ["one hit detects nothing", "what is your salary", null, null, null],
    ["stems match every ending", "зарплата и зарплатой", null, "builtin-interview", 2],
    ["occurrences do not overlap", "тесттест тест", null, "builtin-coding", 3],
    ["equal scores prefer interview, then coding", "salary strength array recursion", null, "builtin-interview", 2],
    ["equal coding and meeting prefer coding", "array recursion budget agenda", null, "builtin-coding", 2],
    ["a current profile outside the three does not hold", "agenda agenda", "builtin-general", "builtin-meeting", 2],
    ["upper case counts", "DEADLINE Sprint", null, "builtin-meeting", 2],
  ])("%s", (_name, text, current, promptId, score) => {
    const result = detectProfile(text, current);
    expect(result).toEqual(promptId ? { promptId, score } : null);
  });
});

describe("activeListenPrompt", () => {
  const settings = (listen: { promptId: string | null; promptPinned: boolean }, selected: string | null = null) =>
    ({ listen, ai: { selectedPromptId: selected } }) as never;
  it.each<[string, ReturnType<typeof settings> | null, string | null, string]>([
    ["pinned takes the listen prompt", settings({ promptId: "p1", promptPinned: true }), "builtin-coding", "p1"],
    ["pinned without one takes the Ask prompt", settings({ promptId: null, promptPinned: true }, "ask1"), "builtin-coding", "ask1"],
    ["auto takes the guess", settings({ promptId: "p1", promptPinned: false }), "builtin-coding", "builtin-coding"],
    ["auto without a guess takes the listen prompt", settings({ promptId: "p1", promptPinned: false }), null, "p1"],
    ["nothing at all is general", null, null, "builtin-general"],
  ])("%s", (_name, s, detected, expected) => {
    expect(activeListenPrompt(s, detected ? { promptId: detected, score: 2 } : null)).toBe(expected);
  });
});

const action = (id: string, instruction: string, labelFromRemark = false): QuickActionConfig => ({ id, label: `Label ${id}`, instruction, labelFromRemark });

describe("quick actions", () => {
  it.each([
    ["Answer {remark} in {target}", "How?", "Answer How? in German"],
    ["Answer {remark} in {target}", null, "Answer their latest remark in German"],
    ["{remark} / {remark}", "$& and $1", "$& and $1 / $& and $1"],
    ["No placeholders", "x", "No placeholders"],
  ])("toListenAction %j with %j", (template, remark, expected) => {
    expect(toListenAction(action("a", template), "German").instruction(remark)).toBe(expected);
  });

  it("quickActionsFor takes the prompt's own list, an empty one included", () => {
    const global = [action("g", "x")];
    const own = [action("o", "y")];
    expect(quickActionsFor({ quickActions: global, quickActionsByPrompt: { p: own } }, "p")).toEqual(own);
    expect(quickActionsFor({ quickActions: global, quickActionsByPrompt: { p: [] } }, "p")).toEqual([]);
    expect(quickActionsFor({ quickActions: global, quickActionsByPrompt: {} }, "p")).toEqual(global);
    expect(quickActionsFor(null, "p")).toEqual([]);
  });

  it("primaryAction is the prompt's say action, else the fallback", () => {
    const say = primaryAction([action("x", "x"), action("say", "Say to {remark} in {target}", true)], "Spanish");
    expect([say.id, say.label, say.labelFromRemark, say.instruction("Hi")]).toEqual(["say", "Label say", true, "Say to Hi in Spanish"]);
    expect(primaryAction([], "Spanish")).toBe(FALLBACK_SAY_ACTION);
    expect(FALLBACK_SAY_ACTION.instruction("Why?")).toBe(
      'Write what I should say next, in first person, ready to be spoken aloud. Reply to the latest thing the other side said: "Why?". Keep it short and natural; no preamble.',
    );
    expect(FALLBACK_SAY_ACTION.instruction(null)).toBe(
      "Write what I should say next, in first person, ready to be spoken aloud. Reply to the latest remark from the other side. Keep it short and natural; no preamble.",
    );
  });

  it.each([
    ["de", "en", "German"],
    [null, "ru", "Russian"],
    ["", "es", "Spanish"],
    ["xx", "en", "my language"],
  ])("target language of %j with UI %j is %s", (translateTo, ui, expected) => expect(targetLanguage(translateTo, ui)).toBe(expected));
});
