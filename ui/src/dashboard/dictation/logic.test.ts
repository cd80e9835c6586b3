import { describe, expect, it } from "vitest";
import type { DictationState } from "../../api/types";
import { loadLanguage, translate } from "../../i18n";
import { durationLabel, lastEventText, nextLastEvent, styleLabel, durationSecs, type FinishedDictation } from "./logic";

const rec = (level: number, elapsedMs: number): DictationState => ({ phase: "recording", level, elapsedMs });

describe("the dictation page's last line", () => {
  const done: FinishedDictation = { phase: "done", text: "hi", pasted: true };

  it("keeps the finished result through recording and processing", () => {
    let last = nextLastEvent(null, done);
    last = nextLastEvent(last, rec(0.1, 0));
    last = nextLastEvent(last, { phase: "processing" });
    expect(last).toBe(done);
    const cancelled: DictationState = { phase: "cancelled", reason: null };
    expect(nextLastEvent(last, cancelled)).toBe(cancelled);
  });

  it.each<[FinishedDictation, string, boolean]>([
    [{ phase: "done", text: "", pasted: true }, "Last dictation was pasted.", false],
    [{ phase: "done", text: "", pasted: false }, "Last dictation is on the clipboard.", false],
    [{ phase: "cancelled", reason: null }, "Dictation cancelled.", false],
    [{ phase: "cancelled" }, "Dictation cancelled.", false],
    [{ phase: "cancelled", reason: "Nothing was heard." }, "Nothing was heard.", true],
    [{ phase: "error", message: "Boom" }, "Boom", true],
  ])("%j reads %s", (event, text, fromCore) => {
    expect(lastEventText(event)).toEqual({ text, fromCore });
  });

  it("labels durations and styles", () => {
    expect([durationSecs(1500), durationSecs(0), durationSecs(12_345)]).toEqual(["1.5", "0.0", "12.3"]);
    expect([durationSecs(3200, "ru-RU"), durationSecs(3200, "es-ES"), durationSecs(3200, "en-US")]).toEqual(["3,2", "3,2", "3.2"]);
    expect(styleLabel("asIs")).toEqual({ text: "As is", known: true });
    expect(styleLabel("poem")).toEqual({ text: "poem", known: false });
  });
});

describe("a dictation's length", () => {
  it.each([
    ["en", "en-US", 40, "<0.1 s"],
    ["en", "en-US", 0, "<0.1 s"],
    ["en", "en-US", 50, "0.1 s"],
    ["ru", "ru-RU", 40, "<0,1 с"],
    ["ru", "ru-RU", 2500, "2,5 с"],
    ["es", "es-ES", 49, "<0,1 s"],
  ] as const)("in %s: %d ms reads %s", async (language, tag, ms, label) => {
    await loadLanguage(language);
    expect(durationLabel(ms, (key, values) => translate(language, key, values), tag)).toBe(label);
  });
});
