// The opacity slider against a fake core that saves patches in the order they arrive and holds
// every answer until the test lets it go.
import { act } from "react";
import { beforeEach, describe, expect, it } from "vitest";
import type { Envelope } from "../ipc/transport";
import type { Settings, SettingsPatch } from "../api/types";
import { useSettings } from "../settings/store";
import { mountPerTest, recordingTransport, typeInto } from "../test/mount";
import { OpacityRow } from "./SettingsPage";

let core: Settings;
let refuse: Set<number>;
let held: (() => void)[];
const percent = (s: Settings | null) => Math.round((s?.appearance.opacity ?? NaN) * 100);

const { calls } = recordingTransport((command, args) => {
  if (command === "settings_get") return { ok: core };
  if (command !== "settings_patch") return undefined;
  const opacity = (args as { patch: SettingsPatch }).patch.appearance!.opacity!;
  let envelope: Envelope;
  if (refuse.has(Math.round(opacity * 100))) {
    envelope = { err: { code: "io", message: "settings could not be saved" } };
  } else {
    core = { ...core, appearance: { ...core.appearance, opacity } };
    envelope = { ok: core };
  }
  return new Promise<Envelope>((resolve) => held.push(() => resolve(envelope)));
});

beforeEach(() => {
  core = { appearance: { language: "en", theme: "system", opacity: 0.97 } } as unknown as Settings;
  refuse = new Set();
  held = [];
  useSettings.setState({ settings: core });
});
const view = mountPerTest();

function Bound() {
  const stored = useSettings((s) => s.settings!.appearance.opacity);
  const patch = async (p: SettingsPatch) => {
    try {
      await useSettings.getState().patch(p);
      return true;
    } catch {
      return false;
    }
  };
  return <OpacityRow stored={stored} patch={patch} />;
}

const flush = () => act(async () => new Promise((r) => setTimeout(r, 0)));
const slider = () => view.host.querySelector<HTMLInputElement>("input[type=range]")!;
const description = () => view.host.querySelector("[data-testid=row-opacity]")!.textContent;
const patches = () =>
  calls.filter(([c]) => c === "settings_patch").map(([, a]) => Math.round((a as { patch: SettingsPatch }).patch.appearance!.opacity! * 100));
let released = 0;
beforeEach(() => (released = 0));
/** Lets the held answers go in the order the patches came, each once its patch was sent, until
 *  `count` of them went (all that come, without it). */
const release = async (count = Infinity) => {
  for (let n = 0; n < count && released < held.length; n += 1) {
    await act(async () => held[released++]());
    await flush();
  }
};

describe("opacity drag", () => {
  it("sends every whole percent passed, each once the one before it answered, and stores the last position", async () => {
    await view.render(<Bound />);
    await typeInto(slider(), "60");
    await typeInto(slider(), "58");
    await flush();
    expect(patches()).toEqual([96]);
    expect(description()).toContain("58%");
    await release(1);
    expect(patches()).toEqual([96, 95]);
    await release();
    expect(patches()).toEqual([...Array.from({ length: 37 }, (_, i) => 96 - i), 59, 58]);
    expect(percent(core)).toBe(58);
    expect(percent(useSettings.getState().settings)).toBe(58);
    expect(slider().value).toBe("58");
  });

  it("sends the last position again when the store reads back another value once the steps answered", async () => {
    await view.render(<Bound />);
    await typeInto(slider(), "94");
    await flush();
    await release(2);
    expect(patches()).toEqual([96, 95, 94]);
    // Another writer stored 95 after the last step arrived.
    core = { ...core, appearance: { ...core.appearance, opacity: 0.95 } };
    await release(1);
    expect(patches()).toEqual([96, 95, 94, 94]);
    await release();
    expect(percent(core)).toBe(94);
    expect(slider().value).toBe("94");
  });

  it("sends nothing more after a refusal until the steps out have answered, and shows the store", async () => {
    refuse = new Set([95]);
    await view.render(<Bound />);
    await typeInto(slider(), "93");
    await flush();
    await release(2);
    expect(patches()).toEqual([96, 95, 94]);
    expect(slider().value).toBe("96");
    await typeInto(slider(), "80");
    await flush();
    await release();
    expect(patches()).toEqual([96, 95, 94, 93]);
    expect(slider().value).toBe(String(percent(useSettings.getState().settings)));
    expect(calls.filter(([c]) => c === "settings_get")).toEqual([]);
    await typeInto(slider(), "92");
    await flush();
    expect(patches().slice(4)[0]).toBe(percent(useSettings.getState().settings) - 1);
    await release();
  });
});
