import { describe, expect, it } from "vitest";
import { fieldNumber, formatCount, formatMinutes, formatMonth, formatUsd, sumByCategory } from "./UsagePage";
import type { UsageRow } from "../api/types";

describe("usage formats", () => {
  // Intl puts a narrow or normal no-break space in some of these; compared with plain spaces.
  const plain = (text: string) => text.replace(/[\u00a0\u202f]/g, " ");
  it.each([
    [0, "$0", "0 $", "0 US$"],
    [0.004, "<$0.01", "<0,01 $", "<0,01 US$"],
    [0.01, "$0.01", "0,01 $", "0,01 US$"],
    [17, "$17.00", "17,00 $", "17,00 US$"],
    [1.005, "$1.01", "1,01 $", "1,01 US$"],
    [1234.5, "$1,234.50", "1 234,50 $", "1234,50 US$"],
  ])("usd %s -> en %s, ru %s, es %s", (n, en, ru, es) =>
    expect([formatUsd(n), formatUsd(n, "ru"), formatUsd(n, "es")].map(plain)).toEqual([en, ru, es]));
  it.each([
    [1_250_000, "1.3M", "1,3 млн", "1,3 M"],
    [1_000_000, "1.0M", "1,0 млн", "1,0 M"],
    [1_499, "1K", "1 тыс.", "1 mil"],
    [999, "999", "999", "999"],
    [0, "0", "0", "0"],
  ])("count %s -> en %s, ru %s, es %s", (n, en, ru, es) =>
    expect([formatCount(n), formatCount(n, "ru"), formatCount(n, "es")].map(plain)).toEqual([en, ru, es]));
  it.each([
    [125_000, "2.1 min", "2,1 мин", "2,1 min"],
    [900_000, "15 min", "15 мин", "15 min"],
    [600_000, "10 min", "10 мин", "10 min"],
    [0, "0.0 min", "0,0 мин", "0,0 min"],
  ])("minutes %s -> en %s, ru %s, es %s", (ms, en, ru, es) =>
    expect([formatMinutes(ms), formatMinutes(ms, "ru"), formatMinutes(ms, "es")].map(plain)).toEqual([en, ru, es]));
  it.each([
    ["en", "December 2026"],
    ["ru", "декабрь 2026"],
    ["es", "diciembre de 2026"],
  ])("month in %s -> %s (no trailing period)", (locale, text) => expect(formatMonth(new Date(2026, 11, 5), locale)).toBe(text));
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
