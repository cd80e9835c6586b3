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
  useSettings.setState({ settings: null, loadFailure: null });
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

  it("holds why a load failed until a load succeeds", async () => {
    const refused = { code: "db", message: "Tolvarin's database is not open yet." };
    answer = () => ({ err: refused });
    await useSettings.getState().load();
    const failed = useSettings.getState().loadFailure;
    expect(failed?.error).toEqual(refused);
    // Each failed load is a failure of its own, even with the same words.
    await useSettings.getState().load();
    expect(useSettings.getState().loadFailure).not.toBe(failed);
    expect(useSettings.getState().settings).toBeNull();
    answer = () => ({ ok: base });
    await useSettings.getState().load();
    expect(useSettings.getState().loadFailure).toBeNull();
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

/** The fake core with the answers to `holding` kept back until the test lets each go, in any order. */
function holdAnswers(holding: string[]): { command: string; settings: Settings; release: () => void }[] {
  const held: { command: string; settings: Settings; release: () => void }[] = [];
  setTransport({
    kind: "loopback",
    windowLabel: "overlay",
    invoke: (command, args) => {
      calls.push({ command, args: args as Record<string, unknown> });
      const envelope = answer(command, args as Record<string, unknown>);
      if (!holding.includes(command)) return Promise.resolve(envelope);
      return new Promise((resolve) =>
        held.push({ command, settings: (envelope as { ok: Settings }).ok, release: () => resolve(envelope) }),
      );
    },
  });
  return held;
}

describe("useSettings with answers out of step", () => {
  let held: ReturnType<typeof holdAnswers>;
  beforeEach(() => {
    held = holdAnswers(["settings_get", "settings_patch"]);
  });
  // The window's patches wait for each other across tests: none is left unanswered.
  afterEach(() => held.forEach((h) => h.release()));
  const language = () => useSettings.getState().settings?.appearance.language;
  const release = async (i: number) => {
    held[i].release();
    await settle();
  };

  it("sends a patch only once the one before it was answered, so the last one made is stored", async () => {
    const patches = (["ru", "es", "en"] as const).map((l) => useSettings.getState().patch({ appearance: { language: l } }));
    await settle();
    expect(named("settings_patch")).toHaveLength(1);
    await release(0);
    expect(named("settings_patch")).toHaveLength(2);
    await release(1);
    await release(2);
    await Promise.all(patches);
    expect(held.map((h) => h.settings.appearance.language)).toEqual(["ru", "es", "en"]);
    expect(core.appearance.language).toBe("en");
    expect(language()).toBe("en");
  });

  it("lets the next patch go at once when the core refuses one", async () => {
    answer = (command, args) =>
      command === "settings_patch" && (args.patch as { appearance: { theme?: string } }).appearance.theme === "sepia"
        ? { err: { code: "invalid", message: "invalid input: settings patch rejected: bad theme" } }
        : { ok: { ...core, appearance: { ...core.appearance, ...(args.patch as Settings).appearance } } };
    held = holdAnswers([]);
    const refused = useSettings.getState().patch({ appearance: { theme: "sepia" as "dark" } });
    const next = useSettings.getState().patch({ appearance: { language: "es" } });
    await expect(refused).rejects.toMatchObject({ code: "invalid" });
    await settle();
    expect(named("settings_patch")).toHaveLength(2);
    await next;
    expect(language()).toBe("es");
  });

  it("holds the next patch for as long as the one before it is out, so they are stored in the order made", async () => {
    vi.useFakeTimers();
    try {
      const slow = useSettings.getState().patch({ appearance: { language: "ru" } });
      const next = useSettings.getState().patch({ appearance: { language: "es" } });
      // A minute on a busy machine: the next one still waits, or the store could take it first.
      await vi.advanceTimersByTimeAsync(60_000);
      expect(named("settings_patch")).toHaveLength(1);
      held[0].release();
      await slow;
      await vi.advanceTimersByTimeAsync(0);
      expect(named("settings_patch")).toHaveLength(2);
      held[1].release();
      await next;
      expect(core.appearance.language).toBe("es");
      expect(language()).toBe("es");
    } finally {
      vi.useRealTimers();
    }
  });

  it("sends a reload asked for while a patch is out once the patch was answered, and a patch after a reload once that answered", async () => {
    // The reload would otherwise be read before the patch and, sent later, outrank its answer.
    const patch = useSettings.getState().patch({ appearance: { language: "ru" } });
    const load = useSettings.getState().load();
    await settle();
    expect(named("settings_get")).toHaveLength(0);
    await release(0);
    expect(named("settings_get")).toHaveLength(1);
    await release(1);
    await Promise.all([load, patch]);
    expect(held[1].settings.appearance.language).toBe("ru");
    expect(language()).toBe("ru");

    const reload = useSettings.getState().load();
    const next = useSettings.getState().patch({ appearance: { language: "es" } });
    await settle();
    expect(named("settings_patch")).toHaveLength(1);
    await release(2);
    expect(named("settings_patch")).toHaveLength(2);
    await release(3);
    await Promise.all([reload, next]);
    expect(held[2].settings.appearance.language).toBe("ru");
    expect(language()).toBe("es");
  });

  it("turns reloads asked for while one is out into one more, sent after it answered", async () => {
    const first = useSettings.getState().load();
    await settle();
    core = { ...base, appearance: { ...base.appearance, language: "es" } };
    const later = [useSettings.getState().load(), useSettings.getState().load(), useSettings.getState().load()];
    await settle();
    expect(named("settings_get")).toHaveLength(1);
    await release(0);
    expect(named("settings_get")).toHaveLength(2);
    expect(language()).toBe("en");
    await release(1);
    await Promise.all([first, ...later]);
    expect(named("settings_get")).toHaveLength(2);
    expect(language()).toBe("es");
  });

  it("tells the windows once more after the event out, however many patches answered meanwhile", async () => {
    const events = holdAnswers(["plugin:event|emit"]);
    const first = useSettings.getState().patch({ appearance: { language: "ru" } });
    await settle();
    const later = (["es", "en", "ru"] as const).map((l) => useSettings.getState().patch({ appearance: { language: l } }));
    await settle();
    expect(named("plugin:event|emit")).toHaveLength(1);
    events[0].release();
    await settle();
    expect(named("plugin:event|emit")).toHaveLength(2);
    events[1].release();
    await Promise.all([first, ...later]);
    expect(named("plugin:event|emit")).toHaveLength(2);
    expect(named("settings_patch")).toHaveLength(4);
  });
});

