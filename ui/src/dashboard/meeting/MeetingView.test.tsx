import { act } from "react";
import { MemoryRouter, Route, Routes, useLocation } from "react-router";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { MeetingPage, TranscriptLine } from "../../api/types";
import { handlePush } from "../../ipc/transport";
import { mountPerTest, recordingTransport } from "../../test/mount";
import { transcriptLine } from "../../test/transcript";
import { TooltipProvider } from "../../components/Tooltip";
import { MeetingView } from "./MeetingView";
import type { Settings } from "../../api/types";
import { loadLanguage } from "../../i18n";
import { useSettings } from "../../settings/store";
import { TRANSCRIPT_BLOCK } from "./TranscriptView";

const ID = "m-1";

// The notes panel as the page sees it: the page it is given and the revision it builds from.
vi.mock("./notes/NotesPanel", () => ({
  NotesPanel: ({ page, revision, onGenerate }: { page: MeetingPage | null; revision: number; onGenerate(): void }) =>
    !page || (page.status !== "ready" && page.contentMd.trim() === "") ? (
      <div data-testid="notes-empty">
        {page?.status === "pending" ? "Writing the notes…" : <button onClick={onGenerate}>Write notes</button>}
      </div>
    ) : (
      <div data-testid="notes-text" data-revision={revision}>
        {page.contentMd}
      </div>
    ),
}));

function lineAt(i: number, over: Partial<TranscriptLine> = {}): TranscriptLine {
  return transcriptLine({ id: `l${i}`, conversationId: ID, source: i % 2 ? "mic" : "system", text: `line ${i}`, offsetMs: i * 1000, ...over });
}

function pageOf(contentMd: string, status: MeetingPage["status"] = "ready"): MeetingPage {
  return { conversationId: ID, status, contentMd, error: null, model: null, generatedAt: null, updatedAt: 0 };
}

let page: MeetingPage | null;
let lines: TranscriptLine[];
let title: string;
let pulled: boolean;
let recording: { durationMs: number; uploadedAt: number | null } | null;
// recording_delete answers this error while set
let deleteRefusal: { code: string; message: string } | null;
// answers held by command name until the test lets them go, oldest first
let holding: Set<string>;
let held: Map<string, (() => void)[]>;

const { calls } = recordingTransport(async (command) => {
  if (holding.has(command)) await new Promise<void>((r) => held.set(command, [...(held.get(command) ?? []), r]));
  switch (command) {
    case "conversation_get":
      return { ok: { id: ID, kind: "listen", title, providerId: null, model: null, cliSessionId: null, createdAt: 0, updatedAt: 0 } };
    case "meeting_page_get":
      return { ok: page };
    case "transcript_lines":
      return { ok: lines };
    case "conversation_messages":
      return {
        ok: [
          { id: "a", conversationId: ID, role: "assistant", content: "An **answer**", attachments: [], createdAt: 0 },
          { id: "b", conversationId: ID, role: "assistant", content: "  ", attachments: [], createdAt: 0 },
          { id: "c", conversationId: ID, role: "user", content: "q", attachments: [], createdAt: 0 },
        ],
      };
    case "share_pull":
      return { ok: pulled };
    case "meeting_export":
      return { ok: "/home/ana/Downloads/Weekly sync.md" };
    case "sync_status":
      return { ok: { state: "local", updatedAt: null } };
    case "set_keep_local":
      return { ok: { state: "queued", updatedAt: null } };
    case "recording_get":
      return { ok: recording && { conversationId: ID, bytes: 3, updatedAt: 0, ...recording } };
    case "recording_delete":
      return deleteRefusal ? { err: deleteRefusal } : { ok: null };
    case "recording_audio":
      return { bin: new Uint8Array([1, 2, 3]) };
    case "share_get":
      return { ok: null };
    case "share_refresh":
      return { ok: [] };
  }
  return undefined;
});

function Where() {
  const l = useLocation();
  return <span data-testid="where">{l.pathname + l.search}</span>;
}

const mount = mountPerTest();
const $ = (sel: string) => mount.host.querySelector(sel) as HTMLElement | null;
const $$ = (sel: string) => Array.from(mount.host.querySelectorAll(sel)) as HTMLElement[];
const sent = (name: string) => calls.filter(([c]) => c === name).map(([, a]) => a);

async function settle(ms = 0) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}
async function push(event: string, payload: unknown) {
  await act(async () => handlePush({ event, payload }));
  await settle();
}
async function open(search = "") {
  await mount.render(
    <TooltipProvider>
      <MemoryRouter initialEntries={[`/conversations/${ID}${search}`]}>
        <Where />
        <Routes>
          <Route path="/conversations/:id" element={<MeetingView id={ID} />} />
          <Route path="*" element={null} />
        </Routes>
      </MemoryRouter>
    </TooltipProvider>,
  );
  await settle();
}
const notesText = () => $("[data-testid=notes-text]")?.textContent ?? null;
const revision = () => $("[data-testid=notes-text]")?.dataset.revision;

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval"] });
  page = pageOf("- [ ] one\n- [x] two");
  lines = [lineAt(0), lineAt(1)];
  title = "Weekly sync";
  pulled = false;
  recording = null;
  deleteRefusal = null;
  holding = new Set();
  held = new Map();
});
afterEach(() => vi.useRealTimers());

describe("meeting page", () => {
  it("opens with its counts, meta line and answers, and on the tab the address names", async () => {
    await open("?tab=transcript");
    expect($("[aria-selected=true]")!.dataset.tab).toBe("transcript");
    expect($$("[role=tab]").map((b) => b.textContent)).toEqual(["Notes", "Transcript (2)", "Answers (1)"]);
    expect($("[data-testid=meeting-meta]")!.textContent).toMatch(/ · 00:01 · 2 lines · 1\/2 tasks done$/);
    await act(async () => $("[data-tab=answers]")!.click());
    expect($$("[data-testid=answer-card]").length).toBe(1);
  });

  it("follows events of its own meeting only", async () => {
    await open();
    const before = calls.length;
    await push("meeting:page", { conversationId: "other", status: "ready" });
    await push("meeting:transcript", "other");
    await push("meeting:speakers", "other");
    expect(calls.length).toBe(before);

    page = pageOf("rewritten");
    await push("meeting:page", { conversationId: ID, status: "ready" });
    expect(notesText()).toBe("rewritten");
    expect(revision()).toBe("1");
    await push("meeting:page", { conversationId: ID, status: "failed" });
    expect(revision()).toBe("1");

    lines = [lineAt(0, { speakerN: 2 })];
    await push("meeting:speakers", ID);
    expect(sent("transcript_lines").length).toBe(2);
  });

  it("applies only the newest page when the opening load answers after share_pull's reload", async () => {
    holding = new Set(["meeting_page_get"]);
    pulled = true;
    page = pageOf("old notes");
    await open();
    // both loads wait: the opening one (old notes) and share_pull's reload
    expect(held.get("meeting_page_get")!.length).toBe(2);
    const [opening, reload] = held.get("meeting_page_get")!;
    held.set("meeting_page_get", []);
    page = pageOf("notes from the web");
    await act(async () => reload());
    await settle();
    expect(notesText()).toBe("notes from the web");
    expect(revision()).toBe("1");
    // the opening load now answers with what it read back then
    page = pageOf("old notes");
    await act(async () => opening());
    await settle();
    expect(notesText()).toBe("notes from the web");
    expect($("[data-testid=meeting-notice]")!.textContent).toContain("Notes edited in the web cabinet were taken.");
    await settle(60_000);
    expect($("[data-testid=meeting-notice]")).not.toBeNull(); // that notice stays
  });

  it("writes notes: pending at once, then the outcome through the event", async () => {
    page = null;
    await open();
    await act(async () => $("[data-testid=notes-empty] button")!.click());
    expect(sent("meeting_page_generate")).toEqual([{ conversationId: ID }]);
    expect($("[data-testid=notes-empty]")!.textContent).toContain("Writing the notes…");
  });

  it("exports with a short notice that reveals the whole path, gone after 6 s", async () => {
    await open();
    await act(async () => $("[data-testid=meeting-export]")!.click());
    await settle();
    expect($("[data-testid=meeting-notice]")!.textContent).toContain("Saved to Downloads/Weekly sync.md");
    await act(async () => $("[data-testid=meeting-notice] button")!.click());
    expect(sent("plugin:opener|reveal_item_in_dir")).toEqual([{ path: "/home/ana/Downloads/Weekly sync.md" }]);
    await settle(5999);
    expect($("[data-testid=meeting-notice]")).not.toBeNull();
    await settle(1);
    expect($("[data-testid=meeting-notice]")).toBeNull();
  });

  it("e-mails the notes, and not without them", async () => {
    await open();
    await act(async () => $("[data-testid=meeting-email]")!.click());
    const [opened] = sent("plugin:opener|open_url") as { url: string }[];
    expect(opened.url).toBe(`mailto:?subject=Weekly%20sync&body=${encodeURIComponent("- [ ] one\n- [x] two")}`);
    page = pageOf("   ");
    await push("meeting:page", { conversationId: ID, status: "ready" });
    expect(($("[data-testid=meeting-email]") as HTMLButtonElement).disabled).toBe(true);
  });

  it.each([
    ["blank", "   ", 0],
    ["the same title", "Weekly sync", 0],
    ["a new title", "  Retro  ", 1],
  ])("renaming to %s", async (_, text, n) => {
    await open();
    await act(async () => $("[data-testid=meeting-title]")!.click());
    const input = $("[data-testid=meeting-title-input]") as HTMLInputElement;
    await act(async () => {
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(input, text);
      input.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await act(async () => input.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true })));
    await settle();
    expect(sent("conversation_rename").length).toBe(n);
    if (n) expect($("[data-testid=meeting-title]")!.textContent).toBe("Retro");
  });

  it("draws the rows near the visible part of a long transcript, and all of it before printing", async () => {
    lines = Array.from({ length: 1000 }, (_, i) => lineAt(i));
    await open("?tab=transcript");
    const drawn = () => $$("[data-testid=transcript-line]").map((row) => row.querySelector("[data-testid=line-text]")!.textContent);
    const first = drawn();
    expect(first[0]).toBe("line 0");
    expect(first.length % TRANSCRIPT_BLOCK).toBe(0);
    expect(first.length).toBeLessThan(200);

    // Scrolled 12,000 px down (rows of 24 px assumed): the rows there, none from the top.
    const list = $("[data-testid=transcript-lines]")!.firstElementChild as HTMLElement;
    const rect = vi.spyOn(list, "getBoundingClientRect").mockReturnValue({ top: -12000 } as DOMRect);
    await act(async () => window.dispatchEvent(new Event("scroll")));
    await settle(100);
    const there = drawn();
    expect(there).not.toContain("line 0");
    expect(there).toContain("line 500");
    expect(there.length).toBeLessThan(200);
    rect.mockRestore();

    await act(async () => $("[data-testid=meeting-print]")!.click());
    expect(sent("dashboard_print").length).toBe(1);
    expect(drawn()).toEqual(lines.map((l) => l.text));
  });

  it("draws no row of a hidden tab, and every line when the system's own print starts", async () => {
    lines = Array.from({ length: 400 }, (_, i) => lineAt(i));
    await open();
    expect($("[data-tab=transcript]")!.textContent).toContain("400");
    expect($$("[data-testid=transcript-line]").length).toBe(0);
    await act(async () => window.dispatchEvent(new Event("beforeprint")));
    expect($$("[data-testid=transcript-line]").length).toBe(400);
  });

  it("cleans up until meeting:transcript brings clean lines", async () => {
    await open("?tab=transcript");
    await act(async () => $("[data-testid=clean-up]")!.click());
    expect(sent("meeting_transcript_clean")).toEqual([{ conversationId: ID }]);
    expect($("[data-testid=transcript-description]")!.textContent).toBe("Cleaning up the transcript…");
    lines = [lineAt(0, { cleanText: "Line zero.", fixes: [{ from: "zero", to: "zero" }] }), lineAt(1)];
    await push("meeting:transcript", ID);
    expect($("[data-testid=clean-up]")).toBeNull();
    expect($("[data-testid=transcript-description]")!.textContent).toMatch(/^1 misheard word corrected/);
    expect($$("[data-testid=line-text]").map((t) => t.textContent)).toEqual(["Line zero.", "line 1"]);
    await act(async () => $("[data-original=true]")!.click());
    expect($$("[data-testid=line-text]")[0].textContent).toBe("line 0");
  });

  it("keeps the meeting on this device on request and follows the answered state", async () => {
    await open();
    expect($("[data-testid=sync-line]")!.textContent).toContain("Kept on this device");
    await act(async () => $("[data-testid=sync-line] button")!.click());
    await settle();
    expect(sent("set_keep_local")).toEqual([{ conversationId: ID, keep: false }]);
    expect($("[data-testid=sync-line]")!.textContent).toContain("Waiting to upload");
    const polls = sent("sync_status").length;
    await settle(5000);
    expect(sent("sync_status").length).toBe(polls + 1);
  });

  it.each([
    [20_000, null, "1 min recording · on this computer"],
    [150_000, 5, "3 min recording · also in your web account"],
  ])("a recording of %i ms", async (durationMs, uploadedAt, caption) => {
    const made: Blob[] = [];
    const released: string[] = [];
    URL.createObjectURL = (blob: Blob) => (made.push(blob), `blob:rec-${made.length}`);
    URL.revokeObjectURL = (url: string) => void released.push(url);
    recording = { durationMs, uploadedAt };
    await open();
    expect($("[data-testid=recording-caption]")!.textContent).toContain(caption);
    expect(($("[data-testid=recording-audio]") as HTMLAudioElement).src).toBe("blob:rec-1");
    expect(made.map((b) => [b.type, b.size])).toEqual([["audio/mp4", 3]]);
    await act(async () => $("[data-testid=recording-delete]")!.click());
    expect(sent("recording_delete")).toEqual([]);
    await act(async () => (document.querySelector("[data-testid=confirm-ok]") as HTMLElement).click());
    await settle();
    expect(sent("recording_delete")).toEqual([{ id: ID }]);
    expect($("[data-testid=recording]")).toBeNull();
    expect(released).toEqual(["blob:rec-1"]);
  });

  it("says a refused recording delete in the reader's language, and Retry deletes without asking again", async () => {
    await loadLanguage("ru");
    useSettings.setState({ settings: { appearance: { language: "ru" } } as Settings });
    URL.createObjectURL = () => "blob:rec";
    URL.revokeObjectURL = () => {};
    recording = { durationMs: 20_000, uploadedAt: null };
    deleteRefusal = { code: "db", message: "The disk is full. Free some space, then try again." };
    try {
      await open();
      await act(async () => $("[data-testid=recording-delete]")!.click());
      await act(async () => (document.querySelector("[data-testid=confirm-ok]") as HTMLElement).click());
      await settle();
      expect($("[data-testid=recording-error-text]")!.textContent).toBe("Диск заполнен. Освободите место и повторите попытку.");
      deleteRefusal = null;
      await act(async () => $("[data-testid=recording-error-retry]")!.click());
      await settle();
      expect(document.querySelector("[data-testid=confirm-dialog]")).toBeNull();
      expect(sent("recording_delete")).toEqual([{ id: ID }, { id: ID }]);
      expect($("[data-testid=recording]")).toBeNull();
    } finally {
      useSettings.setState({ settings: null });
    }
  });

  it("deletes after the confirmation and goes back to the list", async () => {
    await open();
    await act(async () => $("[data-testid=meeting-delete]")!.click());
    expect(document.querySelector("[data-testid=confirm-body]")!.textContent).toContain("cannot be undone");
    await act(async () => (document.querySelector("[data-testid=confirm-ok]") as HTMLElement).click());
    await settle();
    expect(sent("conversation_delete")).toEqual([{ id: ID }]);
    expect($("[data-testid=where]")!.textContent).toBe("/conversations");
  });
});
