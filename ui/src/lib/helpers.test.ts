// Calendar days are local; New York changes to summer time on 8 March 2026 and back on 1 November.
(globalThis as unknown as { process: { env: Record<string, string> } }).process.env.TZ = "America/New_York";

import { afterEach, describe, expect, it } from "vitest";
import { countTasks, dayLabel, formatOffset, plainPreview, shortcutLabel, timeLabel } from "./helpers";
import { useSettings } from "../settings/store";
import type { Settings } from "../api/types";

describe("shortcutLabel", () => {
  it.each([
    ["CmdOrCtrl+Shift+D", true, "⌘⇧D"],
    ["CmdOrCtrl+Shift+D", false, "Ctrl+Shift+D"],
    ["CmdOrCtrl+Shift+S", false, "Ctrl+Shift+S"],
    ["CmdOrCtrl+\\", true, "⌘\\"],
    ["CmdOrCtrl+Shift+Enter", true, "⌘⇧↩"],
    ["cmdorctrl+alt+up", true, "⌘⌥↑"],
    ["cmdorctrl+alt+up", false, "Ctrl+alt+up"],
    ["Ctrl+Option+Space", true, "⌃⌥␣"],
    ["Super+Escape", true, "⌘⎋"],
    ["Shift+F5", true, "⇧F5"],
    ["CmdOrCtrl++Backslash", true, "⌘\\"],
    [" Alt + Return ", true, "⌥↩"],
    ["CmdOrCtrl++K", false, "Ctrl+K"],
  ])("%j on mac=%s -> %s", (binding, mac, expected) => expect(shortcutLabel(binding, mac)).toBe(expected));
});

describe("formatOffset", () => {
  it.each([
    [0, "00:00"],
    [999, "00:00"],
    [61_500, "01:01"],
    [3_599_999, "59:59"],
    [3_600_000, "1:00:00"],
    [36_000_000 + 65_000, "10:01:05"],
  ])("%s ms -> %s", (ms, expected) => expect(formatOffset(ms)).toBe(expected));
});

describe("plainPreview", () => {
  it.each([
    ["# Title\n\n- [ ] **Call** Bob\n- [x] send [the deck](https://x.y)\n1. `npm` ~~old~~", 160,
      "Call Bob send the deck npm old"],
    ["## Heading only", 160, ""],
    ["#hashtag stays", 160, "#hashtag stays"],
    ["  * one\n  + two\n12.  three", 160, "one two three"],
    ["snake_case and a*b", 160, "snake_case and a*b"],
    ["customer_id, __init__ and _em_ or ***both*** in *one* word", 160, "customer_id, init and em or both in one word"],
    ["word   \t spaced\n\nout", 160, "word spaced out"],
    ["abcdefghij", 10, "abcdefghij"],
    ["abcdefghijk", 10, "abcdefghi…"],
    ["abcd efghijk", 6, "abcd…"],
  ])("%j (max %s)", (text, max, expected) => expect(plainPreview(text, max)).toBe(expected));

  it.each([
    ["## Plan\n\nSee **Freeze** at [the page](https://x.y)", "Plan See Freeze at the page"],
    ["> quoted *words*\n\n```python\nprint(1)\n```\n![chart](c.png)", "quoted words print(1) chart"],
  ])("keeps heading text when asked: %j", (text, expected) => expect(plainPreview(text, 160, true)).toBe(expected));

  it("cuts by code points, never inside a surrogate pair", () => {
    const text = "😀".repeat(70);
    const preview = plainPreview(text, 60);
    expect(Array.from(preview)).toHaveLength(60);
    expect(preview).toBe(`${"😀".repeat(59)}…`);
    expect(plainPreview("😀😀😀", 3)).toBe("😀😀😀");
  });
});

describe("countTasks", () => {
  it("counts open and done task lines only", () => {
    expect(countTasks("- [ ] a\n  * [x] b\n+ [X] c\n- [] no\n-[ ] no\n- [ ]no\ntext")).toEqual({ open: 1, done: 2 });
  });
});

describe("dayLabel", () => {
  it("runs in a zone with summer time", () => {
    expect(new Date(2026, 0, 15).getTimezoneOffset()).not.toBe(new Date(2026, 6, 15).getTimezoneOffset());
  });

  const at = (y: number, mo: number, d: number, h = 0, mi = 0) => new Date(y, mo - 1, d, h, mi);

  afterEach(() => useSettings.setState({ settings: null }));

  it.each([
    ["same day", at(2026, 5, 10, 0, 1), at(2026, 5, 10, 23, 59), "Today"],
    ["a minute before midnight", at(2026, 5, 9, 23, 59), at(2026, 5, 10, 0, 0), "Yesterday"],
    // 8 March has 23 hours: 24 hours before 00:30 on the 9th is still the 7th.
    ["across the spring change", at(2026, 3, 8, 0, 10), at(2026, 3, 9, 0, 30), "Yesterday"],
    ["the day before, across spring", at(2026, 3, 7, 23, 50), at(2026, 3, 9, 0, 30), "Mar 7"],
    // 1 November has 25 hours.
    ["across the autumn change", at(2026, 11, 1, 0, 5), at(2026, 11, 2, 23, 0), "Yesterday"],
    ["across the autumn change, late", at(2026, 11, 1, 23, 30), at(2026, 11, 2, 0, 10), "Yesterday"],
    ["last year's 31 December", at(2025, 12, 31, 12), at(2026, 1, 2, 9), "Dec 31, 2025"],
    ["this year", at(2026, 2, 3, 12), at(2026, 6, 1, 9), "Feb 3"],
  ])("%s", (_, time, now, expected) => expect(dayLabel(time.getTime(), now)).toBe(expected));

  it("follows the language of the settings at the moment of the call", () => {
    const now = at(2026, 6, 1, 9);
    useSettings.setState({ settings: { appearance: { language: "ru" } } as Settings });
    expect(dayLabel(at(2026, 5, 31, 10).getTime(), now)).toBe("Вчера");
    expect(dayLabel(at(2026, 2, 3, 12).getTime(), now)).toMatch(/^3 февр\.?$/);
    useSettings.setState({ settings: { appearance: { language: "es" } } as Settings });
    expect(dayLabel(now.getTime(), now)).toBe("Hoy");
  });

  it.each([
    ["en", "today", "yesterday"],
    ["ru", "сегодня", "вчера"],
    ["es", "hoy", "ayer"],
  ] as const)("reads in lower case inside a sentence in %s", (language, today, yesterday) => {
    useSettings.setState({ settings: { appearance: { language } } as Settings });
    const now = at(2026, 6, 1, 9);
    expect(dayLabel(now.getTime(), now, true)).toBe(today);
    expect(dayLabel(at(2026, 5, 31, 10).getTime(), now, true)).toBe(yesterday);
    expect(dayLabel(at(2026, 2, 3, 12).getTime(), now, true)).toBe(dayLabel(at(2026, 2, 3, 12).getTime(), now));
  });
});

describe("timeLabel", () => {
  afterEach(() => useSettings.setState({ settings: null }));

  it.each([
    ["en", "09:05 AM"],
    ["ru", "09:05"],
    ["es", "09:05"],
  ])("in %s", (language, expected) => {
    useSettings.setState({ settings: { appearance: { language } } as Settings });
    expect(timeLabel(new Date(2026, 4, 10, 9, 5).getTime()).replace(/\s/g, " ")).toBe(expected);
  });
});
