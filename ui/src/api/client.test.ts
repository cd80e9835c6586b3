import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { setTransport, handlePush, CHANNEL_EVENT, type Envelope } from "../ipc/transport";
import { api, errorMessage, isAppError, FALLBACK_ERROR } from "./client";
import type { ChatStreamEvent } from "./types";

type Call = { command: string; args: unknown };
let calls: Call[];
let answer: (command: string, args: Record<string, unknown>) => Promise<Envelope>;

beforeEach(() => {
  calls = [];
  answer = async () => ({ ok: null });
  setTransport({
    kind: "loopback",
    windowLabel: "dashboard",
    invoke: (command, args) => {
      calls.push({ command, args: JSON.parse(JSON.stringify(args)) });
      return answer(command, args as Record<string, unknown>);
    },
  });
});
afterEach(() => setTransport(undefined));

describe("errorMessage", () => {
  class Custom extends Error {}
  it.each([
    ["an error object", { code: "invalid", message: "invalid input: bad" }, "invalid input: bad"],
    ["an error object with extra keys", { code: "db", message: "disk I/O error", detail: 1 }, "disk I/O error"],
    ["the shell's string", "Command nope not found", "Command nope not found"],
    ["an empty string", "", ""],
    ["an exception", new TypeError("Failed to fetch"), "Failed to fetch"],
    ["a subclassed exception", new Custom("boom"), "boom"],
    ["null", null, FALLBACK_ERROR],
    ["undefined", undefined, FALLBACK_ERROR],
    ["a number", 42, FALLBACK_ERROR],
    ["a message without code", { message: "half" }, FALLBACK_ERROR],
    ["a code without message", { code: "io" }, FALLBACK_ERROR],
  ])("%s", (_, value, expected) => expect(errorMessage(value)).toBe(expected));

  it("recognises the core's error object", () => {
    expect(isAppError({ code: "x", message: "y" })).toBe(true);
    expect(isAppError({ message: "y" })).toBe(false);
    expect(isAppError(null)).toBe(false);
  });
});

describe("argument objects", () => {
  it.each([
    ["conversations.list()", () => api.conversations.list(), "conversations_list", {}],
    ["conversations.list({kind})", () => api.conversations.list({ kind: "listen" }), "conversations_list", { kind: "listen" }],
    ["conversations.list({kind, query})", () => api.conversations.list({ kind: "ask", query: "q" }), "conversations_list",
      { kind: "ask", query: "q" }],
    ["listen.start()", () => api.listen.start(), "listen_start", { opts: { conversationId: null } }],
    ["listen.start(id)", () => api.listen.start("c1"), "listen_start", { opts: { conversationId: "c1" } }],
    ["kb.search(query)", () => api.kb.search("price"), "kb_search", { query: "price", promptId: null }],
    ["kb.search(query, prompt)", () => api.kb.search("price", "p1"), "kb_search", { query: "price", promptId: "p1" }],
    ["dictation.history()", () => api.dictation.history(), "dictation_history", { limit: 100 }],
    ["dictation.history(5)", () => api.dictation.history(5), "dictation_history", { limit: 5 }],
    ["stt.checkKey()", () => api.stt.checkKey(), "stt_check_key", { key: null }],
    ["account.requestLink", () => api.account.requestLink("  a@b.c "), "account_request_link", { email: "a@b.c" }],
    ["integrations.notionConnect", () => api.integrations.notionConnect(" tok ", " db "), "notion_connect",
      { token: "tok", database: "db" }],
    ["integrations.notionConnect(null)", () => api.integrations.notionConnect(null, "db"), "notion_connect",
      { token: null, database: "db" }],
    ["windows.overlayResize", () => api.windows.overlayResize(720, 56.2), "overlay_resize", { width: 720, height: 57 }],
    ["share.publish", () => api.share.publish("c", "password", "pw", true), "share_publish",
      { conversationId: "c", access: "password", password: "pw", includeTranscript: true }],
    ["settings.patch", () => api.settings.patch({ appearance: { language: "ru" } }), "settings_patch",
      { patch: { appearance: { language: "ru" } } }],
    ["app.crashPending", () => api.app.crashPending(), "crash_pending", {}],
  ])("%s", async (_, run, command, args) => {
    await run();
    expect(calls).toEqual([{ command, args }]);
  });

  it("has one method per command in the 23 groups", () => {
    expect(Object.keys(api)).toEqual([
      "settings", "secrets", "prompts", "conversations", "chat", "cli", "meeting", "share", "account", "app",
      "integrations", "dictation", "kb", "permissions", "stt", "usage", "cloud", "recording", "llm", "windows",
      "listen", "screenshot", "shortcuts",
    ]);
    const methods = Object.values(api).reduce((n, group) => n + Object.keys(group).length, 0);
    expect(methods).toBe(104);
  });

  it("passes the core's rejection on unchanged", async () => {
    answer = async () => ({ err: { code: "not_found", message: "not found: conversation x" } });
    await expect(api.conversations.get("x")).rejects.toEqual({ code: "not_found", message: "not found: conversation x" });
  });
});

describe("chat.send", () => {
  it("hands channel messages over in their numbered order and settles after the last", async () => {
    const got: ChatStreamEvent[] = [];
    answer = async (_command, args) => {
      const id = Number(String((args.onEvent as { toJSON(): string }).toJSON()).split(":")[1]);
      const push = (index: number, message: ChatStreamEvent) =>
        handlePush({ event: CHANNEL_EVENT, payload: { id, index, message } });
      push(1, { type: "delta", text: "Hel" });
      expect(got).toEqual([]);
      push(0, { type: "started", conversationId: "c" });
      push(3, { type: "done", text: "Hello" });
      push(2, { type: "delta", text: "lo" });
      push(2, { type: "delta", text: "again" });
      return { ok: null, sent: { [String(id)]: 4 } };
    };
    await api.chat.send({ requestId: "r", conversationId: null, text: "hi" }, (m) => got.push(m));
    expect(got.map((m) => m.type)).toEqual(["started", "delta", "delta", "done"]);
    expect(got[2]).toEqual({ type: "delta", text: "lo" });
    expect(calls[0].args).toMatchObject({ input: { requestId: "r", text: "hi" } });
    expect(String((calls[0].args as { onEvent: string }).onEvent)).toMatch(/^__CHANNEL__:\d+$/);
  });

  it("rejects with the core's error when the request fails before streaming", async () => {
    answer = async () => ({ err: { code: "message", message: "nothing to send" } });
    const got: unknown[] = [];
    await expect(api.chat.send({ requestId: "r", conversationId: null, text: "" }, (m) => got.push(m))).rejects.toEqual({
      code: "message",
      message: "nothing to send",
    });
    expect(got).toEqual([]);
  });
});

describe("recording.audio", () => {
  it("resolves with bytes", async () => {
    answer = async () => ({ bin: new Uint8Array([1, 2, 3]).buffer });
    const bytes = await api.recording.audio("c");
    expect(bytes).toBeInstanceOf(Uint8Array);
    expect(Array.from(bytes)).toEqual([1, 2, 3]);
  });
});
