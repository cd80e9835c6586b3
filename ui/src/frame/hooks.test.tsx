import { act } from "react";
import { afterEach, describe, expect, it } from "vitest";
import type { Envelope } from "../ipc/transport";
import type { Settings } from "../api/types";
import { showReportedFailures } from "../components/report";
import { useSettings } from "../settings/store";
import { mountPerTest, recordingTransport } from "../test/mount";
import { useSettingsFromCore } from "./hooks";

const stored = { appearance: { theme: "system", language: "en" } } as Settings;
const locked = "Another program is using Tolvarin's database. Close it (or the other copy of Tolvarin), then try again.";
let settingsAnswer: Envelope = { ok: stored };
const transport = recordingTransport((command) => (command === "settings_get" ? settingsAnswer : { ok: 1 }));
afterEach(() => useSettings.setState({ settings: null, loadFailure: null }));
const view = mountPerTest();

function Frame() {
  useSettingsFromCore();
  return null;
}

describe("useSettingsFromCore", () => {
  it("shows every failed settings load in the window's notice, with a Retry that loads again", async () => {
    const shown: { message: string; retry?: () => void }[] = [];
    const release = showReportedFailures((message, retry) => shown.push({ message, retry }));
    try {
      // A load that failed before the frame was drawn is shown once it is.
      settingsAnswer = { err: { code: "db", message: locked } };
      await useSettings.getState().load();
      await view.render(<Frame />);
      await act(() => new Promise((settled) => setTimeout(settled, 0)));
      const loads = () => transport.calls.filter(([command]) => command === "settings_get").length;
      // The frame's own load failed as well: each failure is said.
      expect(shown.map((s) => s.message)).toEqual([locked, locked]);
      expect(loads()).toBe(2);

      settingsAnswer = { ok: stored };
      await act(async () => shown[0].retry!());
      expect(loads()).toBe(3);
      expect(useSettings.getState().settings).toEqual(stored);
      expect(useSettings.getState().loadFailure).toBeNull();
      expect(shown).toHaveLength(2);
    } finally {
      release();
    }
  });
});
