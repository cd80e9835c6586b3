import { describe, expect, it } from "vitest";
import { startsDrag } from "./drag";
import { isDark } from "./theme";
import { viewFor } from "./root";

describe("viewFor", () => {
  it.each([
    ["overlay", "", "overlay"],
    ["dictation", "", "dictation"],
    ["dashboard", "", "dashboard"],
    ["intruder", "", "dashboard"],
    ["", "", "dashboard"],
    ["proof", "", "proof"],
    ["overlay", "?proof", "proof"],
    ["dashboard", "?window=dashboard&proof=1", "proof"],
  ])("label %j, query %j -> %s", (label, search, view) => expect(viewFor(label, search)).toBe(view));
});

describe("isDark", () => {
  it.each([
    ["system", true, true],
    ["system", false, false],
    ["light", true, false],
    ["dark", false, true],
  ] as const)("%s with a dark system %s -> %s", (theme, system, dark) => expect(isDark(theme, system)).toBe(dark));
});

describe("startsDrag", () => {
  document.body.innerHTML = `
    <header id="bar" data-tolvarin-drag-region><span id="inner">Tolvarin</span><button id="btn">x</button></header>
    <button id="dragbutton" data-tolvarin-drag-region>b</button>
    <div id="plain"></div>`;
  it.each([
    ["the region itself", "bar", true],
    ["text inside it", "inner", false],
    ["a button inside it", "btn", false],
    ["a button marked as a region", "dragbutton", false],
    ["an element outside", "plain", false],
  ])("%s", (_, id, expected) => expect(startsDrag(document.getElementById(id))).toBe(expected));
});
