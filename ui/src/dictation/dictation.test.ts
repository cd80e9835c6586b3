import { describe, expect, it } from "vitest";
import type { DictationState } from "../api/types";
import { barHeight, barHeights, elapsedLabel, EMPTY_PILL, METER_BARS, outcomeHint, outcomeText, pillReducer, shortDictationText } from "./pill";

const rec = (level: number, elapsedMs: number): DictationState => ({ phase: "recording", level, elapsedMs });

describe("the pill's meter", () => {
  it("starts empty at 0 ms, keeps the newest 20 on the right, and leaves other phases alone", () => {
    let state = pillReducer(EMPTY_PILL, rec(0.9, 0));
    expect(state.levels).toEqual([]); // the 0 ms level is not kept
    expect(barHeights(state.levels)).toEqual(new Array(METER_BARS).fill(12));
    for (let i = 1; i <= 25; i++) state = pillReducer(state, rec(i / 100, i * 80));
    expect(state.levels).toHaveLength(20);
    expect(state.levels[0]).toBe(0.06);
    expect(state.levels.at(-1)).toBe(0.25);
    expect(barHeights(state.levels).at(-1)).toBe(100);
    state = pillReducer(state, { phase: "processing" });
    expect(state.levels).toHaveLength(20);
    expect(pillReducer(state, rec(0.5, 0)).levels).toEqual([]);
  });

  it("aligns a short list to the right with silence before it", () => {
    const heights = barHeights([0.25]);
    expect(heights.slice(0, 19)).toEqual(new Array(19).fill(12));
    expect(heights[19]).toBe(100);
  });

  it.each([
    [0.25, 100],
    [0.0001, 12],
    [0, 12],
    [0.01, 26],
    [1, 100],
    [-1, 12],
    [Number.NaN, 12],
  ])("level %s is a bar of %s %%", (level, height) => {
    expect(barHeight(level)).toBeCloseTo(height, 6);
  });

  it.each([
    [0, "0:00"],
    [7999, "0:07"],
    [65_000, "1:05"],
    [3_599_999, "59:59"],
    [4_500_000, "75:00"],
  ])("%s ms reads %s", (ms, label) => {
    expect(elapsedLabel(ms)).toBe(label);
  });
});

describe("shortDictationText", () => {
  it.each([
    ["Pasting needs Accessibility permission.", "Copied, pasting not allowed"],
    ["Add your ElevenLabs API KEY in Dashboard, Speech.", "ElevenLabs key missing"],
    ["This month's Tolvarin Cloud recognition minutes are used up.", "Cloud minutes used up"],
    ["Sign in to your Tolvarin account in Settings to use Tolvarin Cloud.", "Sign in for the cloud"],
    ["The microphone could not be opened", "Microphone unavailable"],
    ["Nothing was heard.", "Nothing was heard"],
    // the first rule that applies wins: accessibility before microphone
    ["Accessibility and the microphone", "Copied, pasting not allowed"],
    ["a".repeat(28), "a".repeat(28)],
    ["x".repeat(40), "x".repeat(27) + "…"],
    ["The connection dropped     and then again", "The connection dropped…"],
    ["Cancelled", "Cancelled"],
  ])("%s → %s", (text, short) => {
    expect(shortDictationText(text)).toBe(short);
  });

  it("reads a cancel with a null or absent reason as Cancelled", () => {
    expect(outcomeText({ phase: "cancelled", reason: null })).toBe("Cancelled");
    expect(outcomeText({ phase: "cancelled" })).toBe("Cancelled");
    expect(outcomeText({ phase: "cancelled", reason: "Nothing was heard." })).toBe("Nothing was heard");
    expect(outcomeText({ phase: "error", message: "Microphone busy" })).toBe("Microphone unavailable");
  });
});

describe("outcomeHint", () => {
  it.each([
    // A press without a speech key says where to add one, whatever the core put before it.
    [{ phase: "error", message: "invalid input: Add your ElevenLabs API key in Dashboard, Speech." }, "Add it on the Speech page"],
    [{ phase: "error", message: "Microphone busy" }, null],
    [{ phase: "cancelled", reason: "Add your ElevenLabs API key in Dashboard, Speech." }, null],
    [{ phase: "done", text: "x", pasted: true }, null],
  ] as const)("%j → %s", (state, hint) => {
    expect(outcomeHint(state)).toBe(hint);
  });
});
