import { act } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { Settings, ShortcutCheck } from "../api/types";
import { DEFAULT_SHORTCUTS } from "../lib/accelerator";
import { useSettings } from "../settings/store";
import { mountPerTest, recordingTransport } from "../test/mount";
import { ShortcutsPage } from "./ShortcutsPage";

let shortcuts: Settings["shortcuts"];
let refused: string | null;
let invalid: string | null;

const REFUSED = "another program already uses this key combination";
const ROWS = [
  ["toggle_overlay", "toggleOverlay"], ["toggle_dashboard", "toggleDashboard"], ["focus_input", "focusInput"],
  ["screenshot", "screenshot"], ["toggle_listen", "toggleListen"], ["push_to_talk", "pushToTalk"], ["answer_now", "answerNow"],
] as const;

// The rows the core answers, the stored binding refused when it is the one a test picked.
const checks = (): ShortcutCheck[] =>
  ROWS.map(([action, key]) => {
    const binding = shortcuts[key];
    return { action, binding, registered: binding !== refused, error: binding === refused ? REFUSED : null };
  });

const { calls } = recordingTransport((command, args) => {
  const a = args as Record<string, unknown>;
  if (command === "shortcuts_apply") return { ok: checks() };
  if (command === "shortcut_validate") return invalid ? { err: invalid } : { ok: null };
  if (command === "settings_patch") {
    const patch = a.patch as { shortcuts: Partial<Settings["shortcuts"]> };
    shortcuts = { ...shortcuts, ...patch.shortcuts };
    return { ok: { appearance: { language: "en", theme: "system" }, shortcuts } };
  }
  return undefined;
});

beforeEach(() => {
  shortcuts = { ...DEFAULT_SHORTCUTS, toggleDashboard: "CmdOrCtrl+Alt+D", moveOverlayModifier: "Alt" };
  refused = null;
  invalid = null;
  useSettings.setState({ settings: { appearance: { language: "en", theme: "system" }, shortcuts } as unknown as Settings });
});
afterEach(() => useSettings.setState({ settings: null }));
const view = mountPerTest();

const row = (key: string) => view.host.querySelector(`[data-testid=shortcut-${key}]`)!;
const button = (key: string) => row(key).querySelector<HTMLButtonElement>("[data-testid=binding]")!;
// The commands the page called (the settings store's own event aside).
const commands = () => calls.map(([c]) => c).filter((c) => !c.startsWith("plugin:"));
const flush = () => act(async () => new Promise((r) => setTimeout(r, 0)));

async function keydown(init: KeyboardEventInit) {
  await act(async () => {
    window.dispatchEvent(new KeyboardEvent("keydown", { bubbles: true, cancelable: true, ...init }));
  });
  await flush();
}

async function show() {
  await view.render(<ShortcutsPage />);
  await flush();
}

describe("ShortcutsPage", () => {
  it("shows each binding for Linux, the move row, and applies on entry", async () => {
    await show();
    expect(button("toggleOverlay").textContent).toBe("Ctrl+\\");
    expect(button("toggleDashboard").textContent).toBe("Ctrl+Alt+D");
    expect(view.host.querySelector("[data-testid=move-binding]")!.textContent).toBe("Alt + arrow keys");
    expect(commands()).toEqual(["shortcuts_apply"]);
    expect(view.host.querySelector("[data-testid=not-active]")).toBeNull();
  });

  it("records a chord: validate, patch, apply; the label shows it", async () => {
    await show();
    await act(async () => button("toggleDashboard").click());
    expect(button("toggleDashboard").textContent).toBe("Press keys…");
    await keydown({ code: "KeyK", key: "k", metaKey: true });
    expect(commands()).toEqual(["shortcuts_apply", "shortcut_validate", "settings_patch", "shortcuts_apply"]);
    expect(calls[1][1]).toEqual({ binding: "Super+K" });
    expect(shortcuts.toggleDashboard).toBe("Super+K");
    expect(button("toggleDashboard").textContent).toBe("Super+K");
  });

  it("ignores a letter alone and a modifier alone, and Escape keeps the old binding", async () => {
    await show();
    await act(async () => button("screenshot").click());
    await keydown({ code: "KeyA", key: "a" });
    await keydown({ code: "ControlLeft", key: "Control", ctrlKey: true });
    expect(button("screenshot").dataset.recording).toBe("true");
    await keydown({ code: "Escape", key: "Escape" });
    expect(button("screenshot").dataset.recording).toBeUndefined();
    expect(shortcuts.screenshot).toBe("CmdOrCtrl+Shift+S");
    expect(commands()).toEqual(["shortcuts_apply"]);
  });

  it("a refused validation shows its message and keeps recording", async () => {
    invalid = "Couldn't recognize \"X\" as a valid key for hotkey";
    await show();
    await act(async () => button("focusInput").click());
    await keydown({ code: "KeyX", key: "x", ctrlKey: true });
    expect(view.host.querySelector("[data-testid=shortcuts-error]")!.textContent).toBe(invalid);
    expect(button("focusInput").dataset.recording).toBe("true");
    expect(commands()).not.toContain("settings_patch");
    invalid = null;
    await keydown({ code: "KeyY", key: "y", ctrlKey: true });
    expect(shortcuts.focusInput).toBe("CmdOrCtrl+Y");
    expect(view.host.querySelector("[data-testid=shortcuts-error]")).toBeNull();
  });

  it("shows a refused binding as not active, and reset restores all eight values", async () => {
    refused = "CmdOrCtrl+Shift+M";
    await show();
    expect(row("toggleListen").querySelector("[data-testid=not-active]")!.textContent).toBe(
      `Not active: ${REFUSED}`,
    );
    refused = null;
    const reset = () => view.host.querySelector<HTMLButtonElement>("[data-testid=shortcuts-reset]")!.click();
    const answer = (testId: string) => document.querySelector<HTMLButtonElement>(`[data-testid=${testId}]`)!.click();
    // Asked first: a cancelled question changes nothing.
    await act(async () => reset());
    expect(document.querySelector("[data-testid=confirm-dialog]")).not.toBeNull();
    await act(async () => answer("confirm-cancel"));
    await flush();
    expect(document.querySelector("[data-testid=confirm-dialog]")).toBeNull();
    expect(commands()).not.toContain("settings_patch");
    await act(async () => reset());
    await act(async () => answer("confirm-ok"));
    await flush();
    expect(shortcuts).toEqual(DEFAULT_SHORTCUTS);
    expect(calls.find(([c]) => c === "settings_patch")![1]).toEqual({ patch: { shortcuts: DEFAULT_SHORTCUTS } });
    expect(view.host.querySelector("[data-testid=not-active]")).toBeNull();
    expect(view.host.querySelector("[data-testid=move-binding]")!.textContent).toBe("Ctrl + arrow keys");
  });
});
