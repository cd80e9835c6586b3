// Global-shortcut bindings as the Shortcuts page records them: a key press to an accelerator text
// ("CmdOrCtrl+Shift+D"), the page's rows and the default bindings.

import type { Settings, ShortcutAction } from "../api/types";
import { markText } from "../i18n";
import { isMac } from "./helpers";

export type ShortcutKey = keyof Settings["shortcuts"];

export interface ShortcutActionRow {
  key: Exclude<ShortcutKey, "moveOverlayModifier">;
  label: string;
  description: string | null;
  action: ShortcutAction;
}

/** The page's rows, in page order. */
export const SHORTCUT_ACTIONS: readonly ShortcutActionRow[] = [
  { key: "toggleOverlay", label: markText("Show or hide overlay"), description: markText("From anywhere, even inside a full-screen app."), action: "toggle_overlay" },
  { key: "toggleDashboard", label: markText("Open or close dashboard"), description: null, action: "toggle_dashboard" },
  { key: "focusInput", label: markText("Focus the question field"), description: markText("Shows the overlay and puts the cursor in the composer."), action: "focus_input" },
  { key: "answerNow", label: markText("Answer now"), description: markText("Answers from the conversation in Listen, or from your screen in Ask. No typing."), action: "answer_now" },
  { key: "screenshot", label: markText("Capture screenshot"), description: markText("Attaches a screenshot to the next question."), action: "screenshot" },
  { key: "toggleListen", label: markText("Start or stop listening"), description: null, action: "toggle_listen" },
  { key: "pushToTalk", label: markText("Push to talk"), description: markText("Hold to dictate when Dictation uses the keyboard trigger."), action: "push_to_talk" },
];

/** What "Reset to defaults" writes: the settings' own defaults. */
export const DEFAULT_SHORTCUTS: Settings["shortcuts"] = {
  toggleOverlay: "CmdOrCtrl+\\",
  toggleDashboard: "CmdOrCtrl+Shift+D",
  focusInput: "CmdOrCtrl+Shift+I",
  screenshot: "CmdOrCtrl+Shift+S",
  toggleListen: "CmdOrCtrl+Shift+M",
  pushToTalk: "CmdOrCtrl+Shift+A",
  answerNow: "CmdOrCtrl+Shift+Enter",
  moveOverlayModifier: "CmdOrCtrl",
};

/** Key names by physical key code (the same in every layout); letters, digits and F-keys aside. */
export const KEY_NAMES: Readonly<Record<string, string>> = {
  Backslash: "\\",
  Slash: "/",
  Period: ".",
  Comma: ",",
  Semicolon: ";",
  Quote: "'",
  BracketLeft: "[",
  BracketRight: "]",
  Minus: "-",
  Equal: "=",
  Backquote: "`",
  Space: "Space",
  Enter: "Enter",
  Tab: "Tab",
  ArrowUp: "Up",
  ArrowDown: "Down",
  ArrowLeft: "Left",
  ArrowRight: "Right",
  Backspace: "Backspace",
  Delete: "Delete",
  Home: "Home",
  End: "End",
  PageUp: "PageUp",
  PageDown: "PageDown",
};

export interface KeyPress {
  code: string;
  key: string;
  metaKey: boolean;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
}

/** The accelerator's name of the pressed key, or null. F-keys go up to F35, the desktop's last. */
export function acceleratorKeyName(code: string): string | null {
  let m = /^Key([A-Z])$/.exec(code);
  if (m) return m[1];
  m = /^Digit([0-9])$/.exec(code);
  if (m) return m[1];
  m = /^F([1-9][0-9]?)$/.exec(code);
  if (m && Number(m[1]) <= 35) return `F${m[1]}`;
  return KEY_NAMES[code] ?? null;
}

const MODIFIER_KEYS = new Set(["Meta", "Control", "Alt", "Shift", "OS"]);

/** The accelerator of a key press; null for a modifier alone, a press without a modifier, or a
 *  key without a name. */
export function acceleratorFromEvent(e: KeyPress, mac: boolean = isMac): string | null {
  if (MODIFIER_KEYS.has(e.key)) return null;
  const mods: string[] = [];
  if ((mac && e.metaKey) || (!mac && e.ctrlKey)) mods.push("CmdOrCtrl");
  if (mac && e.ctrlKey) mods.push("Ctrl");
  if (!mac && e.metaKey) mods.push("Super");
  if (e.altKey) mods.push("Alt");
  if (e.shiftKey) mods.push("Shift");
  if (mods.length === 0) return null;
  const name = acceleratorKeyName(e.code);
  if (!name) return null;
  return [...mods, name].join("+");
}
