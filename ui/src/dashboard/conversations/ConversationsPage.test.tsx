import { act } from "react";
import { MemoryRouter, Route, Routes, useLocation } from "react-router";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ConversationSummary, RemoteMeeting } from "../../api/types";
import { mountPerTest, recordingTransport } from "../../test/mount";
import { ChatView, ConversationList } from "./ConversationsPage";
import { rowLine } from "./logic";

const HOUR = 3_600_000;
const now = Date.now();

function row(id: string, over: Partial<ConversationSummary> = {}): ConversationSummary {
  return {
    id,
    kind: "ask",
    title: id,
    providerId: null,
    model: null,
    cliSessionId: null,
    createdAt: now,
    updatedAt: now,
    messageCount: 1,
    preview: "",
    matchLine: null,
    ...over,
  };
}

let listAnswers: Record<string, ConversationSummary[]>;
let held: Map<string, () => void>;
let email: string | null;
let remote: RemoteMeeting[];
let remoteFails: boolean;
let importFails: boolean;

const { calls } = recordingTransport(async (command, args) => {
  const a = (args ?? {}) as Record<string, unknown>;
  if (command === "conversations_list") {
    const key = String(a.query ?? "");
    const hold = held.get(key);
    if (hold) await new Promise<void>((resolve) => held.set(key, resolve));
    return { ok: listAnswers[key] ?? [] };
  }
  if (command === "account_status") return { ok: email };
  if (command === "account_remote_meetings") return remoteFails ? { err: { code: "network", message: "offline" } } : { ok: remote };
  if (command === "account_import_meeting") return importFails ? { err: { code: "server", message: "gone" } } : { ok: "local-9" };
  if (command === "conversation_messages") {
    return {
      ok: [
        { id: "m1", conversationId: "c", role: "user", content: "line one\nline two", attachments: [{ kind: "image", name: "a.png", mime: "image/png" }], createdAt: 0 },
        { id: "m2", conversationId: "c", role: "assistant", content: "**bold**", attachments: [], createdAt: 1 },
      ],
    };
  }
  return undefined;
});

function Where() {
  const location = useLocation();
  return <span data-testid="where">{location.pathname}</span>;
}

const mount = mountPerTest();

async function show(node: React.ReactNode, at = "/conversations") {
  await mount.render(
    <MemoryRouter initialEntries={[at]}>
      <Where />
      <Routes>
        <Route path="*" element={node} />
      </Routes>
    </MemoryRouter>,
  );
}

const $ = (sel: string) => mount.host.querySelector(sel) as HTMLElement | null;
const $$ = (sel: string) => Array.from(mount.host.querySelectorAll(sel)) as HTMLElement[];
const lists = () => calls.filter(([c]) => c === "conversations_list").map(([, a]) => a);

async function settle(ms = 0) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

async function type(value: string) {
  const input = $("[data-testid=conversation-search]") as HTMLInputElement;
  await act(async () => {
    const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
    setter.call(input, value);
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
  listAnswers = { "": [row("a"), row("b", { updatedAt: now - 30 * HOUR })] };
  held = new Map();
  email = null;
  remote = [];
  remoteFails = false;
  importFails = false;
});
afterEach(() => vi.useRealTimers());

describe("row line", () => {
  it.each([
    ["a search hit wins", row("x", { matchLine: "… hit …", preview: "p", kind: "listen" }), "… hit …"],
    ["meeting notes become plain", row("x", { kind: "listen", preview: "# Notes\n- [x] **Ship** [it](http://x)" }), "Ship it"],
    ["a chat's Markdown becomes plain, headings kept", row("x", { preview: "## Plan\n**Freeze** on `Friday`" }), "Plan Freeze on Friday"],
  ])("%s", (_, r, want) => expect(rowLine(r)).toBe(want));
  it("cuts a long meeting preview to 160 characters with the ellipsis", () => {
    const text = rowLine(row("x", { kind: "listen", preview: "word ".repeat(100) }));
    expect(Array.from(text).length).toBeLessThanOrEqual(160);
    expect(text.endsWith("…")).toBe(true);
  });
});

describe("conversation list", () => {
  it("loads at once, searches 150 ms after the last keystroke and reloads at once when cleared", async () => {
    await show(<ConversationList />);
    await settle();
    expect(lists()).toEqual([{}]);
    expect($$("[data-testid=day-group]").length).toBe(2);

    await type("w");
    await settle(100);
    await type("we");
    await settle(149);
    expect(lists().length).toBe(1);
    await settle(1);
    expect(lists()).toEqual([{}, { query: "we" }]);
    expect($("[data-testid=list-empty]")?.textContent).toBe("Nothing matched.");

    await type("");
    await settle();
    expect(lists()).toEqual([{}, { query: "we" }, {}]);

    await act(async () => $("[data-filter=listen]")!.click());
    await settle();
    expect(lists().at(-1)).toEqual({ kind: "listen" });
  });

  it("ignores an older search that answers after a newer one", async () => {
    listAnswers = { "": [], old: [row("old-row")], new: [row("new-row")] };
    held.set("old", () => {});
    await show(<ConversationList />);
    await settle();
    await type("old");
    await settle(150);
    await type("new");
    await settle(150);
    expect($$("[data-testid=conversation-row]").map((r) => r.dataset.id)).toEqual(["new-row"]);
    await act(async () => held.get("old")!());
    await settle();
    expect($$("[data-testid=conversation-row]").map((r) => r.dataset.id)).toEqual(["new-row"]);
  });

  it("opens a row by its percent-encoded id", async () => {
    listAnswers = { "": [row("a/b c", { kind: "listen", messageCount: 2 })] };
    await show(<ConversationList />);
    await settle();
    expect($("[data-testid=conversation-row]")!.textContent).toContain("2 lines");
    await act(async () => $("[data-testid=conversation-row]")!.click());
    expect($("[data-testid=where]")!.textContent).toBe("/conversations/a%2Fb%20c");
  });
});

describe("meetings from other devices", () => {
  const meetings = (): RemoteMeeting[] => [
    { slug: "s1", title: "Here", updatedAt: Math.floor(now / 1000), localId: "l1" },
    { slug: "s2", title: "", updatedAt: Math.floor(now / 1000), localId: null },
  ];
  it.each([
    ["signed out", () => { email = null; remote = meetings(); }],
    ["list fails", () => { email = "a@b"; remoteFails = true; }],
    ["nothing remote", () => { email = "a@b"; remote = []; }],
  ])("renders nothing when %s", async (_, arrange) => {
    arrange();
    await show(<ConversationList />);
    await settle();
    expect($("[data-testid=remote-meetings]")).toBeNull();
  });

  it("counts, downloads, reloads the list and then opens", async () => {
    email = "a@b";
    remote = meetings();
    await show(<ConversationList />);
    await settle();
    expect($("[data-testid=remote-count]")!.textContent).toBe("1 not downloaded");
    await act(async () => $("[data-testid=remote-toggle]")!.click());
    const rows = $$("[data-testid=remote-row]");
    expect(rows[1].textContent).toContain("Untitled");
    expect(rows[1].textContent).toContain("Today");
    const before = lists().length;
    await act(async () => rows[1].querySelector("button")!.click());
    await settle();
    expect(calls.filter(([c]) => c === "account_import_meeting").map(([, a]) => a)).toEqual([{ slug: "s2" }]);
    expect($("[data-testid=remote-count]")!.textContent).toBe("all downloaded");
    expect(lists().length).toBe(before + 1);
    await act(async () => $$("[data-testid=remote-row]")[1].querySelector("button")!.click());
    expect($("[data-testid=where]")!.textContent).toBe("/conversations/local-9");
  });

  it("shows a failed download and keeps the row downloadable", async () => {
    email = "a@b";
    remote = meetings();
    importFails = true;
    await show(<ConversationList />);
    await settle();
    await act(async () => $("[data-testid=remote-toggle]")!.click());
    await act(async () => $$("[data-testid=remote-row]")[1].querySelector("button")!.click());
    await settle();
    expect($("[data-testid=remote-error-text]")!.textContent).toBe("gone");
    expect($("[data-testid=remote-error-retry]")).not.toBeNull();
    expect($$("[data-testid=remote-row]")[1].querySelector("button")!.textContent).toBe("Download");
  });

  it.each([
    ["a search", async () => type("x")],
    ["the chats filter", async () => act(async () => $("[data-filter=ask]")!.click())],
  ])("is hidden with %s", async (_, change) => {
    email = "a@b";
    remote = meetings();
    await show(<ConversationList />);
    await settle();
    expect($("[data-testid=remote-meetings]")).not.toBeNull();
    await change();
    expect($("[data-testid=remote-meetings]")).toBeNull();
  });
});

describe("chat view", () => {
  it("is headed by its title, the untitled one too", async () => {
    await show(<ChatView id="c" title="Release plan" />, "/conversations/c");
    await settle();
    expect($("h1")?.textContent).toBe("Release plan");
    await show(<ChatView id="c" />, "/conversations/c");
    await settle();
    expect($("h1")?.textContent).toBe("Untitled");
  });

  it("shows the messages and deletes only after the question", async () => {
    await show(<ChatView id="c" />, "/conversations/c");
    await settle();
    const bubbles = $$("[data-testid=chat-bubble]");
    expect(bubbles.map((b) => b.dataset.role)).toEqual(["user", "assistant"]);
    expect(bubbles[0].textContent).toContain("line one\nline two");
    expect(bubbles[0].textContent).toContain("a.png");
    expect(bubbles[1].querySelector("strong")?.textContent).toBe("bold");
    const confirmButton = (id: string) => document.querySelector(`[data-testid=${id}]`) as HTMLElement;
    await act(async () => $("[data-testid=chat-delete]")!.click());
    await act(async () => confirmButton("confirm-cancel").click());
    await settle();
    expect(calls.filter(([c]) => c === "conversation_delete")).toEqual([]);
    expect(confirmButton("confirm-dialog")).toBeNull();
    await act(async () => $("[data-testid=chat-delete]")!.click());
    await act(async () => confirmButton("confirm-ok").click());
    await settle();
    expect(calls.filter(([c]) => c === "conversation_delete").map(([, a]) => a)).toEqual([{ id: "c" }]);
    expect($("[data-testid=where]")!.textContent).toBe("/conversations");
  });
});
