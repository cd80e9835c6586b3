import { describe, expect, it } from "vitest";
import type { CloudStatus } from "../../api/types";
import { keyTermsReport, minutesLeft, recognizerShown, silenceFromSlider, silenceSliderValue, splitKeyTerms } from "./logic";

describe("the speech page's rules", () => {
  it.each([
    ["Argo CD;  Kubernetes,\nGrafana", ["Argo CD", "Kubernetes", "Grafana"]],
    ["  a \t  b ,, ;\r\n c", ["a b", "c"]],
    ["", []],
  ])("splits %j", (text, terms) => {
    expect(splitKeyTerms(text)).toEqual(terms);
  });

  it("counts code points and reports the count beyond the limit", () => {
    const long = "a".repeat(21);
    const emoji = "😀".repeat(20); // 40 UTF-16 units, 20 characters
    expect(keyTermsReport([long, emoji, "b"])).toEqual({ skipped: [long], overCount: false });
    const many = Array.from({ length: 52 }, (_, i) => `t${i}`);
    expect(keyTermsReport(many).overCount).toBe(true);
    expect(keyTermsReport([...many.slice(0, 50), long]).overCount).toBe(false);
  });

  const status = (available: boolean, used?: number): CloudStatus => ({
    signedIn: true,
    available,
    models: null,
    usage: used === undefined ? null : ({ sttUsedSeconds: used, sttAllowanceSeconds: 36_000 } as CloudStatus["usage"]),
  });

  it("shows the recogniser and the minutes left", () => {
    expect(recognizerShown(null, "elevenlabs")).toBe(false);
    expect(recognizerShown(status(false), "tolvarin")).toBe(true);
    expect(recognizerShown(status(true), "elevenlabs")).toBe(true);
    expect(minutesLeft(status(true))).toBeNull();
    expect(minutesLeft(status(true, 3_600))).toBe(540);
    expect(minutesLeft(status(true, 35_941))).toBe(0);
    expect(minutesLeft(status(true, 40_000))).toBe(0);
  });

  it("maps the silence slider to tenths of a second", () => {
    expect(silenceFromSlider(12)).toBe(1.2);
    expect(silenceSliderValue(1.2)).toBe(12);
    expect(silenceSliderValue(0.8)).toBe(8);
    expect(silenceSliderValue(3)).toBe(30);
  });
});
