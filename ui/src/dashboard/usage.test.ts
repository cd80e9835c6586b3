import { describe, expect, it } from "vitest";
import { fieldNumber, formatCount, formatMinutes, formatUsd, sumByCategory } from "./UsagePage";
import type { UsageRow } from "../api/types";

describe("usage formats", () => {
  it.each([
    [0, "$0"], [0.004, "<$0.01"], [0.01, "$0.01"], [17, "$17.00"], [1.005, "$1.00"],
  ])("usd %s -> %s", (n, text) => expect(formatUsd(n)).toBe(text));
  it.each([
    [1_250_000, "1.3M"], [1_000_000, "1.0M"], [1_499, "1k"], [999, "999"], [0, "0"],
  ])("count %s -> %s", (n, text) => expect(formatCount(n)).toBe(text));
  it.each([
    [125_000, "2.1 min"], [900_000, "15 min"], [600_000, "10 min"], [0, "0.0 min"],
  ])("minutes %s -> %s", (ms, text) => expect(formatMinutes(ms)).toBe(text));
  it.each([
    ["12.5", true, 12.5], ["0", true, null], ["-3", true, null], ["", true, null], ["abc", false, null],
    ["0", false, 0], ["1e400", false, null],
  ] as const)("field %j (positive %s) -> %s", (text, positive, value) => expect(fieldNumber(text, positive)).toBe(value));
});

describe("sumByCategory", () => {
  it("adds every number of a category's rows", () => {
    const row = (category: UsageRow["category"], billedUsd: number, inputTokens: number): UsageRow => ({
      category, provider: "p", model: "m", requests: 1, inputTokens, outputTokens: 1, audioMs: 0, billedUsd,
      estimatedUsd: 0, subscriptionUsd: 0, unpriced: 0,
    });
    const sums = sumByCategory([row("answers", 1, 10), row("answers", 2, 5), row("notes", 0.5, 1)]);
    expect(sums.answers).toMatchObject({ rows: 2, requests: 2, inputTokens: 15, outputTokens: 2, billedUsd: 3 });
    expect(sums.notes.rows).toBe(1);
    expect(sums.recognition).toBeUndefined();
  });
});
