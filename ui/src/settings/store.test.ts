import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { handlePush, setTransport, type Envelope } from "../ipc/transport";
import type { Settings } from "../api/types";
import { useSettings, watchSettingsChanges } from "./store";

const base = { appearance: { theme: "system", language: "en" } } as Settings;
let calls: { command: string; args: Record<string, unknown> }[];
let answer: (command: string, args: Record<string, unknown>) => Envelope;
let core: Settings;

beforeEach(() => {
  calls = [];
  core = base;
  let listenId = 0;
  answer = (command, args) => {
    if (command === "settings_get") return { ok: core };
    if (command === "settings_patch") {
      const patch = args.patch as { appearance: Partial<Settings["appearance"]> };
      core = { ...core, appearance: { ...core.appearance, ...patch.appearance } };
      return { ok: core };
    }
    if (command === "plugin:event|listen") return { ok: ++listenId };
    return { ok: null };
  };
  setTransport({
    kind: "loopback",
    windowLabel: "overlay",
    invoke: async (command, args) => {
      calls.push({ command, args: args as Record<string, unknown> });
      return answer(command, args as Record<string, unknown>);
    },
  });
  useSettings.setState({ settings: null });
});
afterEach(() => {
  setTransport(undefined);
  vi.restoreAllMocks();
});

const settle = () => new Promise((r) => setTimeout(r, 0));
const named = (command: string) => calls.filter((c) => c.command === command);

describe("useSettings", () => {
  it("puts the core's answer in place at once, then tells every window", async () => {
    await useSettings.getState().patch({ appearance: { language: "ru" } });
    expect(useSettings.getState().settings?.appearance.language).toBe("ru");
    expect(calls.map((c) => c.command)).toEqual(["settings_patch", "plugin:event|emit"]);
    expect(calls[1].args).toEqual({ event: "settings:changed", payload: null });
  });

  it("keeps its copy and sends no event when the core refuses a patch", async () => {
    await useSettings.getState().load();
    answer = (command) =>
      command === "settings_patch"
        ? { err: { code: "invalid", message: "invalid input: settings patch rejected: bad theme" } }
        : { ok: null };
    await expect(useSettings.getState().patch({ appearance: { theme: "sepia" as "dark" } })).rejects.toMatchObject({
      code: "invalid",
    });
    expect(useSettings.getState().settings).toBe(base);
    expect(named("plugin:event|emit")).toEqual([]);
  });

  it("keeps the copy when a load fails", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    await useSettings.getState().load();
    answer = () => ({ err: "Command settings_get not found" });
    await useSettings.getState().load();
    expect(useSettings.getState().settings).toBe(base);
  });

  it("subscribes once however often it is asked to watch, and reloads once per event", async () => {
    watchSettingsChanges();
    watchSettingsChanges();
    await settle();
    expect(named("plugin:event|listen")).toHaveLength(1);
    core = { ...base, appearance: { ...base.appearance, language: "es" } };
    handlePush({ event: "settings:changed", payload: null });
    await settle();
    expect(named("settings_get")).toHaveLength(1);
    expect(useSettings.getState().settings?.appearance.language).toBe("es");
  });
});
