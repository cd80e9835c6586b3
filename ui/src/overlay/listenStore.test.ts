import { describe, expect, it } from "vitest";
import type { ListenEvent, ListenStatus, TranscriptLine } from "../api/types";
import { createListenStore, IDLE_STATUS, LEVEL_COUNT, meterHeights, SCREEN_RECORDING_ACTION, type ListenDeps } from "./listenStore";
import { BACK, RECONNECTING } from "./overlayStore";

function line(id: string, offsetMs: number, text = `line ${id}`, conversationId = "c1"): TranscriptLine {
  return { id, conversationId, source: "system", speaker: "Them", text, offsetMs, createdAt: 0, cleanText: null, fixes: [], doubtful: [], speakerN: null };
}
const lineEvent = (l: TranscriptLine): ListenEvent => {
  const { fixes: _fixes, ...rest } = l;
  return { type: "line", ...rest };
};
const listening = (conversationId: string): ListenStatus => ({ phase: "listening", conversationId, startedAt: 1, elapsedSecs: 0, sources: ["mic", "system"] });

// The core's listen commands as promises the test settles, and what the store told the overlay.
function harness() {
  const loads: { id: string; resolve: (lines: TranscriptLine[]) => void; reject: (e: unknown) => void }[] = [];
  const notices: [string, boolean, unknown][] = [];
  const decided: [string, boolean][] = [];
  let now = 10_000;
  let startResult: () => Promise<ListenStatus> = async () => listening("c1");
  const deps: ListenDeps = {
    start: () => startResult(),
    pause: async () => ({ ...listening("c1"), phase: "paused" }),
    resume: async () => listening("c1"),
    stop: async () => null,
    status: async () => IDLE_STATUS,
    decideShort: async (id, keep) => decided.push([id, keep]),
    lines: (id) => new Promise((resolve, reject) => loads.push({ id, resolve, reject })),
    subscribe: () => undefined,
    notify: (message, fatal, action) => notices.push([message, fatal, action]),
    clearNotice: () => undefined,
    conversation: () => undefined,
    now: () => now,
  };
  const store = createListenStore(deps);
  return {
    store,
    deps,
    loads,
    notices,
    decided,
    advance: (ms: number) => (now += ms),
    failStart: (message: string) => (startResult = async () => Promise.reject(new Error(message))),
    send: (event: ListenEvent) => store.getState().handleEvent(event),
    ids: () => store.getState().lines.map((l) => l.id),
  };
}

describe("ListenStore events", () => {
  it("places an out-of-order line by its offset and ignores a repeated id", () => {
    const h = harness();
    h.send(lineEvent(line("a", 1_000)));
    h.send(lineEvent(line("c", 3_000)));
    h.send(lineEvent(line("b", 2_000)));
    h.send(lineEvent(line("b", 2_000, "changed")));
    expect(h.ids()).toEqual(["a", "b", "c"]);
    expect(h.store.getState().lines[1].text).toBe("line b");
  });

  it("marks doubtful words of a held line and ignores a doubt for an unknown one", () => {
    const h = harness();
    h.send(lineEvent(line("a", 0)));
    const before = h.store.getState().lines;
    h.send({ type: "doubt", lineId: "zzz", words: ["x"] });
    expect(h.store.getState().lines).toBe(before);
    h.send({ type: "doubt", lineId: "a", words: ["line"] });
    expect(h.store.getState().lines[0].doubtful).toEqual(["line"]);
  });

  it("keeps the last 72 levels, earlier ones of an event first, the louder source of each", () => {
    const h = harness();
    const level = (i: number): [number, number] => [i / 1000, i % 2 ? 0.5 : 0];
    for (let i = 0; i < 100; i += 4) {
      const [mic, system] = level(i + 3);
      h.send({ type: "level", mic, system, earlier: [level(i), level(i + 1), level(i + 2)] });
    }
    h.send({ type: "level", mic: 0.2, system: 0 });
    const levels = h.store.getState().levels;
    expect(levels).toHaveLength(LEVEL_COUNT);
    expect(levels.slice(-4)).toEqual([0.5, 0.098, 0.5, 0.2]);
  });

  it("moves the time of speech on text, not on an empty partial", () => {
    const h = harness();
    h.send({ type: "partial", source: "mic", text: "hello" });
    expect(h.store.getState().lastSpeechAt).toBe(10_000);
    h.advance(500);
    h.send({ type: "partial", source: "mic", text: "" });
    expect(h.store.getState()).toMatchObject({ lastSpeechAt: 10_000, partials: { mic: "", system: "" } });
    h.send(lineEvent(line("a", 0)));
    expect(h.store.getState().lastSpeechAt).toBe(10_500);
  });

  it("guesses the profile from the lines and keeps the last guess when the new lines say nothing", () => {
    const h = harness();
    h.send(lineEvent(line("a", 0, "Tell me about yourself and your salary")));
    expect(h.store.getState().detected).toEqual({ promptId: "builtin-interview", score: 2 });
    for (let i = 0; i < 45; i += 1) h.send(lineEvent(line(`n${i}`, 100 + i, "nothing here")));
    expect(h.store.getState().detected?.promptId).toBe("builtin-interview");
  });

  it("raises notices, with the system audio permission when the message is about it", () => {
    const h = harness();
    h.send({ type: "notice", message: "Speech recognition is back.", fatal: false });
    h.send({ type: "notice", message: "Allow the SCREEN RECORDING permission to hear them.", fatal: true });
    expect(h.notices).toEqual([
      ["Speech recognition is back.", false, undefined],
      ["Allow the SCREEN RECORDING permission to hear them.", true, SCREEN_RECORDING_ACTION],
    ]);
  });
});

describe("ListenStore reconnecting", () => {
  // The lost-connection notice times out like any other; the state lasts until recognition is
  // really back, another notice shows meanwhile, or the session ends.
  it.each([
    ["back", { type: "notice", message: BACK, fatal: false }, false],
    ["another notice", { type: "notice", message: "Microphone changed: now recording from Mic.", fatal: false }, true],
    ["a fatal notice", { type: "notice", message: "Speech recognition keeps disconnecting: x", fatal: true }, false],
    ["a line", lineEvent(line("a", 1_000)), true],
    ["the session's end", { type: "status", ...IDLE_STATUS }, false],
  ] as [string, ListenEvent, boolean][])("after %s: %s", (_name, event, still) => {
    const h = harness();
    h.store.getState().applyStatus(listening("c1"));
    h.send({ type: "notice", message: RECONNECTING, fatal: false });
    expect(h.store.getState().reconnecting).toBe(true);
    h.send(event);
    expect(h.store.getState().reconnecting).toBe(still);
  });
});

describe("ListenStore events from the core", () => {
  it("applies the events of one frame together, in order, with the times they arrived", () => {
    const h = harness();
    let receive: (event: ListenEvent) => void = () => undefined;
    const frames: (() => void)[] = [];
    const store = createListenStore({
      ...h.deps,
      subscribe: (handler) => void (receive = handler),
      schedule: (run) => void frames.push(run),
    });
    const updates: number[] = [];
    store.subscribe((s) => updates.push(s.lines.length));
    store.getState().init();
    receive(lineEvent(line("a", 2_000, "Walk me through your salary")));
    h.advance(30);
    receive({ type: "partial", source: "system", text: "and your" });
    receive(lineEvent(line("b", 1_000, "salary again")));
    receive(lineEvent(line("a", 2_000)));
    receive({ type: "doubt", lineId: "b", words: ["again"] });
    receive({ type: "level", mic: 0.2, system: 0.1 });
    // Nothing is applied before the frame, which is asked for once.
    expect([frames.length, store.getState().lines]).toEqual([1, []]);
    frames.shift()!();
    const state = store.getState();
    expect(updates).toEqual([2]);
    expect(state.lines.map((l) => [l.id, l.doubtful])).toEqual([["b", ["again"]], ["a", []]]);
    expect(state).toMatchObject({ partials: { mic: "", system: "and your" }, levels: [0.2], lastSpeechAt: 10_030 });
    expect(state.detected).toEqual({ promptId: "builtin-interview", score: 3 });
    // A status in a batch is applied between the events before and after it.
    receive({ type: "partial", source: "mic", text: "old" });
    receive({ type: "status", ...listening("c9") });
    receive({ type: "partial", source: "mic", text: "new" });
    frames.shift()!();
    expect([store.getState().partials.mic, store.getState().status.conversationId, h.loads.at(-1)?.id]).toEqual(["new", "c9", "c9"]);
  });

  it("keeps the status of an event that came while a command was answered, and an answer with none", async () => {
    const h = harness();
    let receive: (event: ListenEvent) => void = () => undefined;
    const pending: ((status: ListenStatus) => void)[] = [];
    const answer = () => new Promise<ListenStatus>((resolve) => pending.push(resolve));
    const store = createListenStore({ ...h.deps, subscribe: (handler) => void (receive = handler), status: answer, pause: answer });
    const phase = () => store.getState().status.phase;
    // The page's first status query is read while a start from elsewhere is refused.
    store.getState().init();
    receive({ type: "status", ...IDLE_STATUS, phase: "starting" });
    receive({ type: "status", ...IDLE_STATUS });
    pending.shift()!({ ...IDLE_STATUS, phase: "starting" });
    await new Promise((r) => setTimeout(r, 0));
    expect(phase()).toBe("idle");
    // A pause answered after the session ended.
    store.getState().applyStatus(listening("c1"));
    const pausing = store.getState().pause();
    receive({ type: "status", ...IDLE_STATUS, phase: "stopping" });
    receive({ type: "status", ...IDLE_STATUS });
    pending.shift()!({ ...listening("c1"), phase: "paused" });
    await pausing;
    expect(phase()).toBe("idle");
    // With no event meanwhile, the answer is the news.
    const resumed = store.getState().pause();
    pending.shift()!({ ...listening("c1"), phase: "paused" });
    await resumed;
    expect(phase()).toBe("paused");
  });

  it("applies what waits for a frame before a command changes the view", async () => {
    const h = harness();
    let receive: (event: ListenEvent) => void = () => undefined;
    const store = createListenStore({ ...h.deps, subscribe: (handler) => void (receive = handler), schedule: () => undefined });
    store.getState().init();
    receive(lineEvent(line("before-start", 0)));
    await store.getState().start();
    expect(store.getState().lines).toEqual([]);
  });
});

describe("ListenStore status and transcript load", () => {
  it("keeps lines that arrive while the transcript loads, each once and in order", async () => {
    const h = harness();
    h.store.getState().applyStatus(listening("c1"));
    expect(h.loads.map((l) => l.id)).toEqual(["c1"]);
    h.send(lineEvent(line("live1", 5_000)));
    h.send(lineEvent(line("stored2", 2_000)));
    h.loads[0].resolve([line("stored1", 1_000), line("stored2", 2_000)]);
    await Promise.resolve();
    await Promise.resolve();
    expect(h.ids()).toEqual(["stored1", "stored2", "live1"]);
    // The same status again loads nothing.
    h.store.getState().applyStatus(listening("c1"));
    expect(h.loads).toHaveLength(1);
  });

  it("drops a load whose conversation is no longer the status's, and a failed load shows only live lines", async () => {
    const h = harness();
    h.store.getState().applyStatus(listening("c1"));
    h.store.getState().applyStatus(listening("c2"));
    h.send(lineEvent(line("x", 0, "new one", "c2")));
    h.loads[0].resolve([line("old", 0)]);
    h.loads[1].reject(new Error("gone"));
    await new Promise((r) => setTimeout(r, 0));
    expect(h.ids()).toEqual(["x"]);
  });

  it("start clears the view, and a failing start is a fatal notice that frees the controls", async () => {
    const h = harness();
    h.send(lineEvent(line("a", 0)));
    h.store.getState().markAnswered("old");
    h.failStart("Add your ElevenLabs API key in Dashboard, Speech.");
    const running = h.store.getState().start();
    expect(h.store.getState().busy).toBe(true);
    await running;
    expect(h.store.getState()).toMatchObject({ busy: false, lines: [], lastAnswer: { text: null, at: 0 } });
    expect(h.notices).toEqual([["Add your ElevenLabs API key in Dashboard, Speech.", true, undefined]]);
  });

  it("pause and resume apply the answered status; stop clears partials and levels", async () => {
    const h = harness();
    await h.store.getState().pause();
    expect(h.store.getState().status.phase).toBe("paused");
    await h.store.getState().resume();
    expect(h.store.getState().status.phase).toBe("listening");
    h.send({ type: "partial", source: "system", text: "so" });
    h.send({ type: "level", mic: 0.1, system: 0 });
    await h.store.getState().toggle();
    expect(h.store.getState()).toMatchObject({ partials: { mic: "", system: "" }, levels: [] });
  });

  it("a short meeting is kept, or deleted with the transcript", async () => {
    const h = harness();
    h.send(lineEvent(line("a", 0)));
    await h.store.getState().decideShort(true);
    expect(h.decided).toEqual([]);
    h.send({ type: "shortMeeting", conversationId: "c1", secs: 42 });
    expect(h.store.getState().shortMeeting).toEqual({ conversationId: "c1", secs: 42 });
    await h.store.getState().decideShort(true);
    expect(h.ids()).toEqual(["a"]);
    h.send({ type: "shortMeeting", conversationId: "c1", secs: 42 });
    await h.store.getState().decideShort(false);
    expect(h.decided).toEqual([
      ["c1", true],
      ["c1", false],
    ]);
    expect(h.store.getState()).toMatchObject({ shortMeeting: null, lines: [], detected: null });
  });
});

describe("meterHeights", () => {
  it("draws 72 bars, the newest last, missing ones at the floor", () => {
    const heights = meterHeights([0.04, 0, 0.9], true);
    expect(heights).toHaveLength(LEVEL_COUNT);
    expect(heights.slice(-3).map((h) => Math.round(h * 100))).toEqual([48, 12, 100]);
    expect(heights.slice(0, 69).every((h) => h === 0.12)).toBe(true);
  });
  it("mutes every bar outside listening", () => {
    expect(new Set(meterHeights(Array(100).fill(1), false))).toEqual(new Set([0.12]));
  });
});
