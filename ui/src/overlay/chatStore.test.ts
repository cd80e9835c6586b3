import { describe, expect, it } from "vitest";
import type { ChatSendInput, ChatStreamEvent } from "../api/types";
import {
  createChatStore,
  distinctSources,
  newerSelection,
  NO_ANSWER,
  olderSelection,
  shownTurn,
  type ChatDeps,
  type ChatThread,
} from "./chatStore";

interface Call {
  input: ChatSendInput;
  emit: (event: ChatStreamEvent) => void;
  resolve: () => void;
  reject: (e: unknown) => void;
}

// A stand-in for the core's chat engine: each send stays open until the test settles it.
function harness() {
  const calls: Call[] = [];
  const cancels: string[] = [];
  const kept: [string, string, string][] = [];
  let now = 1_000;
  let ids = 0;
  const deps: ChatDeps = {
    send: (input, onMessage) =>
      new Promise<unknown>((resolve, reject) => {
        calls.push({ input, emit: onMessage, resolve: () => resolve(null), reject });
      }),
    cancel: async (id) => {
      cancels.push(id);
      return true;
    },
    keepDraft: async (c, t, a) => {
      kept.push([c, t, a]);
      return null;
    },
    now: () => now,
    newId: () => `id-${++ids}`,
    sameRemark: (a, b) => a.trim() === b.trim(),
  };
  const store = createChatStore(deps);
  return {
    store,
    calls,
    cancels,
    kept,
    tick: (ms: number) => (now += ms),
    flush: () => new Promise((r) => setTimeout(r, 0)),
  };
}

describe("ChatStore.send", () => {
  it("sends the request and builds the answer from the stream", async () => {
    const h = harness();
    const done = h.store.getState().send("ask", "What is 2+2?", { promptId: "builtin-general" });
    const call = h.calls[0];
    expect(call.input).toEqual({
      requestId: "id-1",
      conversationId: null,
      kind: "ask",
      text: "What is 2+2?",
      images: [],
      context: null,
      promptId: "builtin-general",
    });
    expect(h.store.getState().ask).toMatchObject({ streaming: true, requestId: "id-1" });
    call.emit({ type: "started", conversationId: "conv-1" });
    call.emit({ type: "sources", items: [{ docId: "d", name: "Doc", page: 2, snippet: "s" }] });
    h.tick(400);
    call.emit({ type: "delta", text: "Fo" });
    h.tick(100);
    call.emit({ type: "delta", text: "ur" });
    call.emit({ type: "meta", model: "m-1" });
    call.emit({ type: "meta", model: "" });
    h.tick(500);
    call.emit({ type: "done", text: "Four." });
    call.resolve();
    await done;
    const { ask } = h.store.getState();
    expect(ask).toMatchObject({ conversationId: "conv-1", streaming: false, requestId: null });
    expect(ask.turns[0]).toMatchObject({
      label: "What is 2+2?",
      answer: "Four.",
      error: null,
      streaming: false,
      model: "m-1",
      firstMs: 400,
      durationMs: 1000,
      sources: [{ docId: "d" }],
    });
  });

  it.each([
    ["empty conversation id keeps the thread's", [{ type: "started", conversationId: "" }], { answer: "" }, null],
    ["done with empty text shows nothing", [{ type: "done", text: "" }], { answer: "", error: null }, null],
    ["a stream without end or text", [], { answer: "", error: NO_ANSWER }, null],
    ["a stream without end keeps its text", [{ type: "delta", text: "part" }], { answer: "part", error: null }, null],
    ["an error message", [{ type: "error", message: "Stopped." }], { error: "Stopped." }, null],
    [
      "a rejection after the error message keeps it",
      [{ type: "error", message: "Stopped." }],
      { error: "Stopped." },
      { code: "Cancelled", message: "The request was cancelled." },
    ],
    [
      "a rejection after done keeps the answer",
      [{ type: "done", text: "ok" }],
      { answer: "ok", error: null },
      { code: "Provider", message: "late" },
    ],
    ["a rejection alone becomes the error", [], { error: "The provider is down." }, { code: "Provider", message: "The provider is down." }],
  ] as const)("%s", async (_name, events, expected, rejection) => {
    const h = harness();
    const done = h.store.getState().send("ask", "q");
    for (const event of events) h.calls[0].emit(event as ChatStreamEvent);
    if (rejection) h.calls[0].reject(rejection);
    else h.calls[0].resolve();
    await done;
    const { ask } = h.store.getState();
    expect(ask.conversationId).toBeNull();
    expect(ask.streaming).toBe(false);
    expect(ask.turns[0]).toMatchObject({ ...expected, streaming: false });
  });

  it("ignores a question while the thread streams", async () => {
    const h = harness();
    void h.store.getState().send("ask", "first");
    await h.store.getState().send("ask", "second");
    expect(h.calls).toHaveLength(1);
    expect(h.store.getState().ask.turns.map((t) => t.userText)).toEqual(["first"]);
  });

  it("retry appends a new turn with the same question and keeps the failed one", async () => {
    const h = harness();
    const first = h.store.getState().send("ask", "q", { images: [{ mime: "image/png", data: "AA", name: "a" }], context: "ctx", label: "L" });
    h.calls[0].emit({ type: "error", message: "boom" });
    h.calls[0].resolve();
    await first;
    const failed = h.store.getState().ask.turns[0];
    void h.store.getState().retry("ask", failed);
    expect(h.calls[1].input).toMatchObject({ text: "q", context: "ctx", images: [{ data: "AA" }] });
    const { ask } = h.store.getState();
    expect(ask.turns.map((t) => [t.label, t.error])).toEqual([["L", "boom"], ["L", null]]);
    expect(shownTurn(ask, null)).toMatchObject({ turn: { id: ask.turns[1].id }, position: 1 });
  });

  it("cancel asks the core to stop the running request", async () => {
    const h = harness();
    void h.store.getState().send("ask", "q");
    h.store.getState().cancel("ask");
    h.store.getState().cancel("listen");
    expect(h.cancels).toEqual(["id-1"]);
  });
});

describe("resetting a thread while it answers", () => {
  it.each([
    ["reset", (h: ReturnType<typeof harness>) => h.store.getState().reset("ask")],
    ["setConversation", (h: ReturnType<typeof harness>) => h.store.getState().setConversation("ask", "conv-9")],
  ])("%s cancels the answer and the old request cannot release the new one", async (_name, act) => {
    const h = harness();
    const old = h.store.getState().send("ask", "old");
    h.calls[0].emit({ type: "delta", text: "x" });
    act(h);
    expect(h.cancels).toEqual(["id-1"]);
    expect(h.store.getState().ask.turns).toEqual([]);
    void h.store.getState().send("ask", "new");
    expect(h.store.getState().ask.requestId).toBe("id-2");
    // The old request ends late: its messages and its settling must not touch the new turn.
    h.calls[0].emit({ type: "started", conversationId: "stale" });
    h.calls[0].emit({ type: "error", message: "Stopped." });
    h.calls[0].resolve();
    await old;
    const { ask } = h.store.getState();
    expect(ask).toMatchObject({ streaming: true, requestId: "id-2" });
    expect(ask.conversationId).not.toBe("stale");
    expect(ask.turns).toHaveLength(1);
    expect(ask.turns[0]).toMatchObject({ userText: "new", streaming: true, error: null });
    h.store.getState().cancel("ask");
    expect(h.cancels).toEqual(["id-1", "id-2"]);
    // And a second question is still refused while the new one runs.
    await h.store.getState().send("ask", "third");
    expect(h.calls).toHaveLength(2);
  });

  it("setConversation with the same id keeps the thread", async () => {
    const h = harness();
    h.store.getState().setConversation("listen", "c");
    void h.store.getState().send("listen", "q");
    h.store.getState().setConversation("listen", "c");
    expect(h.cancels).toEqual([]);
    expect(h.store.getState().listen.turns).toHaveLength(1);
  });
});

describe("prepared drafts", () => {
  async function prepared() {
    const h = harness();
    h.store.getState().setConversation("listen", "conv");
    const settled = h.store.getState().prepare("Answer: how much?", "how much?", { label: "Auto", reason: "question" });
    return { h, settled, call: h.calls[0] };
  }

  it("sends a draft request and adopts it while it runs", async () => {
    const { h, settled, call } = await prepared();
    expect(call.input).toMatchObject({ requestId: "id-1", conversationId: "conv", kind: "listen", draft: true, images: [] });
    h.tick(700);
    call.emit({ type: "delta", text: "Ten" });
    h.tick(1500);
    expect(h.store.getState().adopt("how much?")).toBe(true);
    const { listen } = h.store.getState();
    expect(listen).toMatchObject({ streaming: true, requestId: "id-1" });
    expect(listen.turns[0]).toMatchObject({ answer: "Ten", label: "Auto", reason: "question", firstMs: 700, streaming: true });
    call.emit({ type: "delta", text: " euros" });
    call.emit({ type: "done", text: "Ten euros." });
    call.resolve();
    await settled;
    expect(h.store.getState().listen.turns[0]).toMatchObject({ answer: "Ten euros.", streaming: false, error: null });
    expect(h.store.getState().listen.streaming).toBe(false);
    expect(h.store.getState().draft).toBeNull();
    expect(h.kept).toEqual([["conv", "Answer: how much?", "Ten euros."]]);
  });

  it("a finished draft appears at once as a finished turn and is kept", async () => {
    const { h, settled, call } = await prepared();
    call.emit({ type: "done", text: "Ten." });
    call.resolve();
    await settled;
    expect(h.store.getState().draft).toMatchObject({ done: true, turnId: null });
    expect(h.kept).toEqual([]);
    expect(h.store.getState().adopt("how much?")).toBe(true);
    expect(h.store.getState().listen.turns[0]).toMatchObject({ answer: "Ten.", durationMs: 0, streaming: false });
    expect(h.store.getState().listen.streaming).toBe(false);
    expect(h.kept).toEqual([["conv", "Answer: how much?", "Ten."]]);
    expect(h.store.getState().draft).toBeNull();
  });

  it.each([
    ["too old", (h: ReturnType<typeof harness>) => h.tick(61_000), "how much?"],
    ["another remark", () => undefined, "what time?"],
  ])("adoption fails when %s", async (_name, before, remark) => {
    const { h } = await prepared();
    before(h);
    expect(h.store.getState().adopt(remark)).toBe(false);
    expect(h.store.getState().listen.turns).toEqual([]);
  });

  it("a new session empties the listen thread and cancels the unadopted draft", async () => {
    const { h } = await prepared();
    h.store.getState().setConversation("listen", "conv-2");
    expect(h.cancels).toEqual(["id-1"]);
    expect(h.store.getState().draft).toBeNull();
    expect(h.store.getState().listen.conversationId).toBe("conv-2");
  });

  it("a failed draft cannot be adopted and is not kept", async () => {
    const { h, settled, call } = await prepared();
    call.reject({ code: "Provider", message: "down" });
    await settled;
    expect(h.store.getState().draft).toMatchObject({ done: true, error: "down" });
    expect(h.store.getState().adopt("how much?")).toBe(false);
    expect(h.kept).toEqual([]);
  });
});

describe("pager and sources", () => {
  const thread = (n: number): ChatThread => ({
    conversationId: null,
    streaming: false,
    requestId: null,
    turns: Array.from({ length: n }, (_, i) => ({ id: `t${i}` }) as ChatThread["turns"][number]),
  });

  it("walks older and newer, back to following the newest", () => {
    const t = thread(3);
    let selected: string | null = null;
    expect(shownTurn(t, selected).position).toBe(1);
    selected = olderSelection(t, selected);
    expect([selected, shownTurn(t, selected).position]).toEqual(["t1", 2]);
    selected = olderSelection(t, selected);
    expect([selected, shownTurn(t, selected).position]).toEqual(["t0", 3]);
    expect(olderSelection(t, selected)).toBe("t0");
    selected = newerSelection(t, selected);
    expect(selected).toBe("t1");
    selected = newerSelection(t, selected);
    expect(selected).toBeNull();
    // A new turn does not move a selected older one.
    expect(shownTurn(thread(4), "t1")).toMatchObject({ position: 3 });
    // A selection that left the thread falls back to the newest.
    expect(shownTurn(thread(2), "gone")).toMatchObject({ position: 1, turn: { id: "t1" } });
  });

  it("shows one chip per document and page", () => {
    const hit = (docId: string, page: number | null) => ({ docId, name: docId, page, snippet: "" });
    expect(distinctSources([hit("a", 1), hit("a", 1), hit("a", 2), hit("b", null), hit("b", null)]).map((s) => [s.docId, s.page])).toEqual([
      ["a", 1],
      ["a", 2],
      ["b", null],
    ]);
  });
});
