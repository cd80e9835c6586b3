import { describe, expect, it } from "vitest";
import { acceleratorFromEvent, acceleratorKeyName, type KeyPress } from "./accelerator";

const press = (code: string, key: string, mods: Partial<KeyPress> = {}): KeyPress => ({
  code,
  key,
  metaKey: false,
  ctrlKey: false,
  altKey: false,
  shiftKey: false,
  ...mods,
});

describe("acceleratorFromEvent", () => {
  it.each([
    // Linux: Control is CmdOrCtrl, the Meta key is Super.
    [press("KeyD", "D", { ctrlKey: true, shiftKey: true }), false, "CmdOrCtrl+Shift+D"],
    [press("KeyK", "k", { metaKey: true }), false, "Super+K"],
    [press("Digit1", "!", { altKey: true, shiftKey: true }), false, "Alt+Shift+1"],
    [press("Backslash", "\\", { ctrlKey: true }), false, "CmdOrCtrl+\\"],
    [press("ArrowUp", "ArrowUp", { ctrlKey: true, metaKey: true, altKey: true, shiftKey: true }), false, "CmdOrCtrl+Super+Alt+Shift+Up"],
    [press("F12", "F12", { altKey: true }), false, "Alt+F12"],
    [press("Enter", "Enter", { ctrlKey: true, shiftKey: true }), false, "CmdOrCtrl+Shift+Enter"],
    // The physical key, whatever the layout types.
    [press("KeyQ", "й", { ctrlKey: true }), false, "CmdOrCtrl+Q"],
    // On a Mac, Command is CmdOrCtrl and Control is Ctrl.
    [press("KeyD", "d", { metaKey: true, shiftKey: true }), true, "CmdOrCtrl+Shift+D"],
    [press("KeyK", "k", { metaKey: true, ctrlKey: true }), true, "CmdOrCtrl+Ctrl+K"],
  ] as const)("%j (mac %s) -> %s", (e, mac, expected) => expect(acceleratorFromEvent(e, mac)).toBe(expected));

  it.each([
    ["a letter alone", press("KeyA", "a")],
    ["a modifier alone", press("ControlLeft", "Control", { ctrlKey: true })],
    ["Shift alone", press("ShiftLeft", "Shift", { shiftKey: true })],
    ["a media key", press("MediaPlayPause", "MediaPlayPause", { ctrlKey: true })],
    ["a key without a name", press("NumpadAdd", "+", { ctrlKey: true })],
  ])("%s gives nothing", (_, e) => expect(acceleratorFromEvent(e, false)).toBeNull());
});

describe("acceleratorKeyName", () => {
  it.each([
    ["KeyZ", "Z"], ["Digit0", "0"], ["F1", "F1"], ["F24", "F24"], ["F35", "F35"], ["F36", null], ["F0", null],
    ["Backquote", "`"], ["Quote", "'"], ["PageDown", "PageDown"], ["Escape", null], ["IntlBackslash", null],
  ])("%s -> %s", (code, name) => expect(acceleratorKeyName(code)).toBe(name));
});
