import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ChatSendInput, ChatStreamEvent, ListenStatus, Settings, TranscriptLine } from "../api/types";
import {
  answerNow,
  decideAutoAnswer,
  liveRemark,
  newestSystemIndex,
  NOTHING_TRANSCRIBED_NOTICE,
  preparableRemark,
  startAutoAnswerLoop,
  TRANSCRIPTION_ONLY_NOTICE,
  type AutoInput,
  type ListenContext,
} from "./autoAnswer";
import type { Attachment } from "./attachments";
import { createChatStore } from "./chatStore";
import { createListenStore, IDLE_STATUS, type HeldLine } from "./listenStore";
import type { Tab } from "./overlayStore";
import { SCREEN_REQUEST } from "./quickActions";

const base: AutoInput = {
  mode: "onQuestions",
  streaming: false,
  last: { source: "system", text: "Could you walk me through the design" },
  micOnly: false,
  silence: 2_000,
  threshold: 1_500,
  translating: false,
  sinceAnswer: 60_000,
  gap: 15_000,
  lastAnswered: null,
};

describe("decideAutoAnswer", () => {
  it.each<[string, Partial<AutoInput>, string | null]>([
    ["a question after the silence", {}, "question"],
    ["off", { mode: "off" }, null],
    ["transcription only", { mode: "transcriptionOnly" }, null],
    ["while streaming", { streaming: true }, null],
    ["no line", { last: null }, null],
    ["their filler", { last: { source: "system", text: "Okay." } }, null],
    ["another filler", { last: { source: "system", text: "Sure thing" } }, null],
    ["unfinished", { last: { source: "system", text: "And then we..." } }, null],
    ["before the silence", { silence: 1_499 }, null],
    ["my own line with a system source", { last: { source: "mic", text: "What is this?" } }, null],
    ["my own line in a mic-only session", { last: { source: "mic", text: "What is this?" }, micOnly: true }, "question"],
    ["not a question in onQuestions", { last: { source: "system", text: "We shipped the release on Monday" } }, null],
    ["any finished remark after a pause", { mode: "afterPause", last: { source: "system", text: "We shipped the release on Monday" } }, "pause"],
    ["within the gap", { sinceAnswer: 14_999 }, null],
    ["translating ignores the gap", { translating: true, sinceAnswer: 100 }, "pause"],
    ["translating still obeys off", { translating: true, mode: "off" }, null],
    ["the remark answered last", { lastAnswered: "could you walk me through" }, null],
    ["a different remark answered last", { lastAnswered: "what about the budget" }, "question"],
  ])("%s", (_name, change, expected) => expect(decideAutoAnswer({ ...base, ...change })).toBe(expected));
});

describe("preparableRemark", () => {
  const input = (change: Partial<AutoInput> & { partial?: string }) => ({ ...base, silence: 200, partial: "", ...change });
  it.each<[string, Partial<AutoInput> & { partial?: string }, string | null]>([
    ["a question partial of four words", { partial: " How would you scale this " }, "How would you scale this"],
    ["a question partial of three words", { partial: "How would you" }, null],
    ["a partial that is no question", { partial: "We shipped it on Monday" }, null],
    ["any partial hides the last line", { partial: "we" }, null],
    ["the last line while the silence runs", {}, "Could you walk me through the design"],
    ["the last line once the silence is reached", { silence: 1_500 }, null],
    ["off still prepares", { mode: "off" }, "Could you walk me through the design"],
    ["transcription only never", { mode: "transcriptionOnly", partial: "How would you scale this" }, null],
    ["translating never", { translating: true }, null],
    ["streaming never", { streaming: true }, null],
    ["within the gap never", { sinceAnswer: 10, partial: "How would you scale this" }, null],
    ["a statement only after a pause", { last: { source: "system", text: "We shipped it" } }, null],
    ["a statement in afterPause", { mode: "afterPause", last: { source: "system", text: "We shipped it on Monday" } }, "We shipped it on Monday"],
    ["a filler line", { mode: "afterPause", last: { source: "system", text: "Okay." } }, null],
    ["my line with a system source", { last: { source: "mic", text: "What now?" } }, null],
    ["the line answered already", { lastAnswered: "Could you walk me through the design" }, null],
  ])("%s", (_name, change, expected) => expect(preparableRemark(input(change))).toBe(expected));
});

function heldLine(id: string, source: "mic" | "system", text: string, offsetMs = 0): TranscriptLine {
  return { id, conversationId: "c1", source, speaker: source === "mic" ? "You" : "Them", text, offsetMs, createdAt: 0, cleanText: null, fixes: [], doubtful: [], speakerN: null };
}
const status = (phase: ListenStatus["phase"], sources: ListenStatus["sources"] = ["mic", "system"]): ListenStatus => ({
  phase,
  conversationId: "c1",
  startedAt: 1,
  elapsedSecs: 0,
  sources,
});

describe("liveRemark", () => {
  const state = (lines: HeldLine[], mic: string, system: string, sources: ListenStatus["sources"] = ["mic", "system"]) => ({
    status: status("listening", sources),
    lines,
    partials: { mic, system },
  });
  it.each<[string, ReturnType<typeof state>, [string, string] | null]>([
    ["nothing at all", state([], "", ""), null],
    ["their partial", state([heldLine("a", "mic", "mine")], "typing", " their words "), ["system", "their words"]],
    ["my partial while they said nothing yet", state([], "my words", ""), ["mic", "my words"]],
    ["my partial is not theirs once they spoke", state([heldLine("a", "system", "theirs")], "my words", ""), ["system", "theirs"]],
    ["their newest line over my newer one", state([heldLine("a", "system", "theirs"), heldLine("b", "mic", "mine")], "", ""), ["system", "theirs"]],
    ["my line when they never spoke", state([heldLine("b", "mic", "mine")], "", ""), ["mic", "mine"]],
    ["mic only ignores a system partial", state([], "mine", "theirs", ["mic"]), ["mic", "mine"]],
  ])("%s", (_name, s, expected) => {
    const remark = liveRemark(s, 77);
    expect(remark ? [remark.source, remark.text] : null).toEqual(expected);
  });
  it("gives a partial an id of its own", () => expect(liveRemark(state([], "hi", ""), 77)?.id).toBe("live-77"));
});

describe("newestSystemIndex", () => {
  it("finds their newest line in a list that grew, was edited or was replaced", () => {
    const mine = Array.from({ length: 5 }, (_, i) => heldLine(`m${i}`, "mic", "mine"));
    expect(newestSystemIndex(mine)).toBe(-1);
    const theirs = [...mine, heldLine("s1", "system", "theirs")];
    expect(newestSystemIndex(theirs)).toBe(5);
    // Grown by my lines only: their line found before is still the newest.
    const grown = [...theirs, heldLine("m5", "mic", "mine"), heldLine("m6", "mic", "mine")];
    expect(newestSystemIndex(grown)).toBe(5);
    // A late line of theirs placed earlier, and a list of another session.
    expect(newestSystemIndex([...grown.slice(0, 2), heldLine("s0", "system", "late"), ...grown.slice(2)])).toBe(6);
    expect(newestSystemIndex([heldLine("x", "system", "new"), heldLine("y", "mic", "mine")])).toBe(0);
    expect(newestSystemIndex(mine.slice(0, 3))).toBe(-1);
  });
});

// The overlay around the loop: a chat engine whose requests stay open until settled, a listen
// store fed by the test, settings the test changes.
function overlay(listen: Partial<Settings["listen"]> = {}) {
  const sends: { input: ChatSendInput; emit: (e: ChatStreamEvent) => void; resolve: () => void }[] = [];
  const cancels: string[] = [];
  const notices: string[] = [];
  let ids = 0;
  const chat = createChatStore({
    send: (input, onMessage) => new Promise((resolve) => sends.push({ input, emit: onMessage, resolve: () => resolve(null) })),
    cancel: async (id) => cancels.push(id),
    keepDraft: async () => null,
    now: () => Date.now(),
    newId: () => `id${++ids}`,
    sameRemark: (a, b) => a === b,
  });
  chat.getState().setConversation("listen", "c1");
  const store = createListenStore({
    start: async () => status("listening"),
    pause: async () => status("paused"),
    resume: async () => status("listening"),
    stop: async () => null,
    status: async () => IDLE_STATUS,
    decideShort: async () => null,
    lines: async () => [],
    subscribe: () => undefined,
    notify: () => undefined,
    clearNotice: () => undefined,
    conversation: () => undefined,
    now: () => Date.now(),
  });
  const settings = {
    ai: { selectedPromptId: null },
    listen: {
      autoResponses: "onQuestions",
      silenceSecs: 1.5,
      minIntervalSecs: 15,
      prepareAhead: true,
      promptId: null,
      promptPinned: false,
      quickActions: [],
      quickActionsByPrompt: {},
      translateTo: null,
      ...listen,
    },
  } as unknown as Settings;
  let tab: Tab = "ask";
  let composer = "";
  let attachments: Attachment[] = [];
  const asked: string[] = [];
  let shot: { mime: string; data: string; name: string } | null = { mime: "image/png", data: "AAAA", name: "Screenshot" };
  const ctx: ListenContext = {
    listen: store,
    chat,
    settings: () => settings,
    uiLanguage: () => "en",
    tab: () => tab,
    setTab: (t) => (tab = t),
    composerText: () => composer,
    clearComposer: () => (composer = ""),
    attachments: () => attachments,
    takeAttachments: () => {
      const taken = attachments;
      attachments = [];
      return taken;
    },
    sendAsk: (text) => (asked.push(text), true),
    screenshot: async () => shot,
    askPromptId: () => "ask-prompt",
    notify: (m) => notices.push(m),
    now: () => Date.now(),
  };
  const say = (source: "mic" | "system", text: string, id = `l${Math.random()}`) => {
    const { fixes: _f, ...rest } = heldLine(id, source, text);
    store.getState().handleEvent({ type: "line", ...rest });
  };
  const partial = (source: "mic" | "system", text: string) => store.getState().handleEvent({ type: "partial", source, text });
  store.setState({ status: status("listening") });
  return {
    ctx,
    chat,
    store,
    settings,
    sends,
    cancels,
    notices,
    asked,
    say,
    partial,
    tab: () => tab,
    type: (text: string) => (composer = text),
    attach: (a: Attachment[]) => (attachments = a),
    failScreenshot: () => (shot = null),
  };
}

describe("the automatic-answer loop", () => {
  beforeEach(() => vi.useFakeTimers({ now: 1_000_000 }));
  afterEach(() => vi.useRealTimers());

  it("answers their question once after the silence, with the say instruction and the active prompt", () => {
    const o = overlay({ prepareAhead: false });
    const stop = startAutoAnswerLoop(o.ctx);
    o.say("system", "Could you walk me through the design");
    vi.advanceTimersByTime(1_250);
    expect(o.sends).toHaveLength(0);
    vi.advanceTimersByTime(500);
    expect(o.sends.map((s) => [s.input.text, s.input.promptId, s.input.draft ?? false])).toEqual([
      [
        'Write what I should say next, in first person, ready to be spoken aloud. Reply to the latest thing the other side said: "Could you walk me through the design". Keep it short and natural; no preamble.',
        "builtin-general",
        false,
      ],
    ]);
    expect(o.chat.getState().listen.turns[0]).toMatchObject({ reason: "question", label: "Could you walk me through the design" });
    expect(o.tab()).toBe("listen");
    o.sends[0].emit({ type: "done", text: "Sure." });
    o.sends[0].resolve();
    vi.advanceTimersByTime(60_000);
    expect(o.sends).toHaveLength(1);
    stop();
  });

  it("never answers a filler, and leaves the tab alone while the Composer holds text", () => {
    const o = overlay({ prepareAhead: false, autoResponses: "afterPause" });
    const stop = startAutoAnswerLoop(o.ctx);
    o.say("system", "Okay.");
    vi.advanceTimersByTime(5_000);
    expect(o.sends).toHaveLength(0);
    o.type("half a question");
    o.say("system", "We shipped the release on Monday");
    vi.advanceTimersByTime(2_000);
    expect(o.sends).toHaveLength(1);
    expect(o.tab()).toBe("ask");
    stop();
  });

  it("prepares a partial that held still for 500 ms, and the committed line adopts it", async () => {
    const o = overlay();
    const stop = startAutoAnswerLoop(o.ctx);
    o.partial("system", "How would you scale this service");
    vi.advanceTimersByTime(250);
    expect(o.sends).toHaveLength(0);
    vi.advanceTimersByTime(500);
    expect(o.sends.map((s) => s.input.draft)).toEqual([true]);
    o.sends[0].emit({ type: "delta", text: "Shard it." });
    o.partial("system", "");
    o.say("system", "How would you scale this service");
    vi.advanceTimersByTime(2_000);
    expect(o.sends).toHaveLength(1);
    expect(o.chat.getState().listen.turns.map((t) => [t.answer, t.reason])).toEqual([["Shard it.", "question"]]);
    stop();
  });

  it("starts at most one prepare per 1,200 ms and restarts a changed partial's wait", () => {
    const o = overlay();
    const stop = startAutoAnswerLoop(o.ctx);
    o.partial("system", "How would you scale this");
    vi.advanceTimersByTime(750);
    expect(o.sends).toHaveLength(1);
    o.partial("system", "What is the plan for the launch");
    // Steady for 500 ms at 1,500, but the last prepare started at 750.
    vi.advanceTimersByTime(1_000);
    expect(o.sends).toHaveLength(1);
    vi.advanceTimersByTime(250);
    expect(o.sends).toHaveLength(2);
    expect(o.sends[1].input.text).toContain("What is the plan for the launch");
    stop();
  });

  it("translates every finished remark within the gap", () => {
    const o = overlay({ promptId: "builtin-translate", promptPinned: true });
    const stop = startAutoAnswerLoop(o.ctx);
    o.say("system", "We shipped the release on Monday");
    vi.advanceTimersByTime(2_000);
    o.sends[0].emit({ type: "done", text: "ok" });
    o.sends[0].resolve();
    return Promise.resolve().then(() => {
      o.say("system", "Then we fixed the remaining bugs");
      vi.advanceTimersByTime(2_000);
      expect(o.sends.map((s) => [s.input.promptId, s.input.draft ?? false])).toEqual([
        ["builtin-translate", false],
        ["builtin-translate", false],
      ]);
      expect(o.chat.getState().listen.turns.map((t) => t.reason)).toEqual(["pause", "pause"]);
      stop();
    });
  });

  it("skips ticks while paused and does not run at all in transcription only", () => {
    const o = overlay({ prepareAhead: false });
    o.store.setState({ status: status("paused") });
    const stop = startAutoAnswerLoop(o.ctx);
    o.say("system", "What is the plan?");
    vi.advanceTimersByTime(5_000);
    expect(o.sends).toHaveLength(0);
    stop();
    const t = overlay({ autoResponses: "transcriptionOnly" });
    expect(vi.getTimerCount()).toBe(0);
    startAutoAnswerLoop(t.ctx);
    expect(vi.getTimerCount()).toBe(0);
  });

  it("keeps no timer while only a change could matter, and wakes at the next change", async () => {
    const o = overlay({ prepareAhead: false });
    const stop = startAutoAnswerLoop(o.ctx);
    vi.advanceTimersByTime(250);
    expect(vi.getTimerCount()).toBe(0);
    o.say("system", "Could you walk me through the design");
    expect(vi.getTimerCount()).toBe(1);
    vi.advanceTimersByTime(1_750);
    expect(o.sends).toHaveLength(1);
    o.sends[0].emit({ type: "done", text: "Sure." });
    o.sends[0].resolve();
    await Promise.resolve();
    // Answered: the gap runs out with nothing left to answer.
    vi.advanceTimersByTime(20_000);
    expect(vi.getTimerCount()).toBe(0);
    // A statement in the question mode: never answered, so nothing waits on its silence.
    o.say("system", "We shipped the release on Monday");
    vi.advanceTimersByTime(2_000);
    expect([o.sends.length, vi.getTimerCount()]).toEqual([1, 0]);
    o.say("system", "What would you change first?");
    vi.advanceTimersByTime(2_000);
    expect(o.sends).toHaveLength(2);
    stop();
    expect(vi.getTimerCount()).toBe(0);
  });

  it("waits for a line of theirs before answering, while their side has said nothing it prepares on mine", () => {
    const o = overlay();
    const stop = startAutoAnswerLoop(o.ctx);
    o.partial("mic", "How should I explain this part");
    vi.advanceTimersByTime(750);
    expect(o.sends.map((s) => s.input.draft)).toEqual([true]);
    o.partial("mic", "");
    o.say("mic", "How should I explain this part");
    vi.advanceTimersByTime(3_000);
    expect(o.chat.getState().listen.turns).toHaveLength(0);
    stop();
  });
});

describe("answerNow", () => {
  it("stops a streaming listen answer, and refuses in transcription only or with nothing said", async () => {
    const o = overlay();
    await answerNow(o.ctx);
    expect(o.notices).toEqual([NOTHING_TRANSCRIBED_NOTICE]);
    expect(o.tab()).toBe("listen");
    o.say("system", "Why?");
    await answerNow(o.ctx);
    expect(o.sends.map((s) => s.input.text)).toHaveLength(1);
    await answerNow(o.ctx);
    expect(o.cancels).toEqual([o.sends[0].input.requestId]);
    const t = overlay({ autoResponses: "transcriptionOnly" });
    await answerNow(t.ctx);
    expect(t.notices).toEqual([TRANSCRIPTION_ONLY_NOTICE]);
  });

  it("answers the partial being spoken with the pending attachments", async () => {
    const o = overlay();
    o.attach([{ id: "a", kind: "text", name: "notes.txt", content: "context text" }]);
    o.partial("system", "What do you think about it");
    await answerNow(o.ctx);
    expect(o.sends[0].input).toMatchObject({ context: expect.stringContaining("context text"), promptId: "builtin-general" });
    expect(o.chat.getState().listen.turns[0]).toMatchObject({ reason: "answerNow", label: "What do you think about it" });
    expect(o.store.getState().lastAnswer.text).toBe("What do you think about it");
  });

  it("in the Ask tab without a session sends the Composer, else a screenshot", async () => {
    const o = overlay();
    o.store.setState({ status: IDLE_STATUS });
    o.type("typed question");
    await answerNow(o.ctx);
    expect(o.asked).toEqual(["typed question"]);
    await answerNow(o.ctx);
    expect(o.sends.map((s) => [s.input.kind, s.input.text, s.input.images?.length, s.input.promptId])).toEqual([["ask", SCREEN_REQUEST, 1, "ask-prompt"]]);
    expect(o.chat.getState().ask.turns[0]).toMatchObject({ label: "What is on my screen", reason: "screen" });
    await answerNow(o.ctx);
    expect(o.cancels).toEqual([o.sends[0].input.requestId]);
    const f = overlay();
    f.store.setState({ status: IDLE_STATUS });
    f.failScreenshot();
    await answerNow(f.ctx);
    expect(f.sends).toHaveLength(0);
  });
});
