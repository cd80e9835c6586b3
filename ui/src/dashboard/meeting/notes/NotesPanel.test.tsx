import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { MeetingPage, MeetingPageVersion } from "../../../api/types";
import { TooltipProvider } from "../../../components/Tooltip";
import { setTransport, type Envelope } from "../../../ipc/transport";
import { mountPerTest } from "../../../test/mount";
import type { NotesEditorProps } from "./editorApi";
import { NotesPanel, type NotesPanelProps } from "./NotesPanel";
import { NOTES_SAVE_DELAY } from "./saver";
import { notesPage as page } from "./testing";

// The block editor stands in as a plain document: what it was built from, and typing into it.
const editors: { markdown: string; doc: string; editable: boolean; props: NotesEditorProps }[] = [];
vi.mock("./NotesEditor", async () => {
  const { useEffect, useRef } = await import("react");
  function FakeEditor(props: NotesEditorProps) {
    const self = useRef<(typeof editors)[number] | null>(null);
    if (!self.current) {
      self.current = { markdown: props.markdown, doc: props.markdown.trim(), editable: props.editable, props };
      editors.push(self.current);
    }
    self.current.props = props;
    self.current.editable = props.editable;
    useEffect(() => {
      const me = self.current!;
      const handle = { exportMarkdown: () => me.doc };
      me.props.onReady(handle);
      return () => me.props.onGone(handle);
    }, []);
    return <div data-notes-ready="true">{props.markdown}</div>;
  }
  return { default: FakeEditor };
});
const editor = () => editors.at(-1)!;
const typeInto = (text: string) =>
  act(async () => {
    editor().doc = text;
    editor().props.onChange();
  });

// Commands are held until the test answers them.
let calls: { command: string; args: Record<string, unknown>; answer: (e: Envelope) => void }[];
const sent = (command: string) => calls.filter((c) => c.command === command).map((c) => c.args);
const answerCall = (i: number, envelope: Envelope) => act(async () => calls[i].answer(envelope));

let seen: { saving: boolean[]; pages: string[]; generated: number; restored: string[] };
let props: NotesPanelProps;
const view = mountPerTest();
const show = (change: Partial<NotesPanelProps> = {}) => {
  props = { ...props, ...change };
  return view.render(
    <TooltipProvider>
      <NotesPanel {...props} />
    </TooltipProvider>,
  );
};
const advance = (ms: number) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));
const button = (label: string) =>
  Array.from(view.host.querySelectorAll("button")).find((b) => b.textContent?.trim() === label);
const click = (el: Element | undefined) => act(async () => (el as HTMLElement).click());

beforeEach(() => {
  vi.useFakeTimers();
  editors.length = 0;
  calls = [];
  seen = { saving: [], pages: [], generated: 0, restored: [] };
  setTransport({
    kind: "loopback",
    windowLabel: "dashboard",
    invoke: (command, args) =>
      new Promise((resolve) => calls.push({ command, args: args as Record<string, unknown>, answer: resolve })),
  });
  props = {
    conversationId: "c1",
    page: page("# Notes"),
    revision: 0,
    saving: false,
    onSaving: (on) => seen.saving.push(on),
    onPage: (p) => seen.pages.push(p.contentMd),
    onGenerate: () => seen.generated++,
    onRestored: (p) => seen.restored.push(p.contentMd),
  };
});
afterEach(() => {
  vi.useRealTimers();
  setTransport(undefined);
});

describe("NotesPanel states", () => {
  const cases: { name: string; page: MeetingPage | null; saving?: boolean; text: string; button?: string }[] = [
    { name: "no page", page: null, text: "No notes for this meeting yet.", button: "Write notes" },
    { name: "writing", page: page("", "pending"), text: "Writing the notes…" },
    { name: "failed", page: page("", "failed", "quota"), text: "The notes could not be written: quota", button: "Try again" },
    { name: "failed, no error", page: page(" ", "failed"), text: "The notes could not be written: unknown error", button: "Try again" },
    { name: "skipped", page: page("", "skipped"), text: "This session was too short for notes.", button: "Write notes" },
    { name: "rewriting", page: page("# Old", "pending"), text: "Rewriting the notes…" },
    { name: "rewrite failed", page: page("# Old", "failed", "timeout"), text: "Rewrite failed: timeout" },
    { name: "saving", page: page("# Old"), saving: true, text: "Saving…" },
    {
      name: "ready",
      page: page(""),
      text: "Edit like a document: type / for blocks, drag the handle to reorder, tick tasks off.",
    },
  ];
  it.each(cases)("$name", async ({ page: p, saving = false, text, button: label }) => {
    await show({ page: p, saving });
    expect(view.host.textContent).toContain(text);
    const editorShown = view.host.querySelector("[data-notes-ready]") !== null;
    expect(editorShown).toBe(label === undefined && text !== "Writing the notes…");
    if (label) {
      await click(button(label));
      expect(seen.generated).toBe(1);
    }
    if (editorShown) {
      expect(button("History")).toBeDefined();
      expect(button("Rewrite")!.disabled).toBe(p?.status === "pending");
    }
  });
});

describe("NotesPanel saving", () => {
  it("saves an edit after the quiet time and hands the answered page on", async () => {
    await show();
    await typeInto("# Notes\n\nmore");
    await advance(NOTES_SAVE_DELAY);
    expect(sent("meeting_page_save")).toEqual([{ conversationId: "c1", content: "# Notes\n\nmore", force: false }]);
    await answerCall(0, { ok: page("# Notes\n\nmore") });
    expect(seen.pages).toEqual(["# Notes\n\nmore"]);
    expect(seen.saving).toEqual([true, false]);
  });

  it("marks an edit whose save failed as not saved, in the core's sentence, until Retry stores it", async () => {
    const locked = "Another program is using Tolvarin's database. Close it (or the other copy of Tolvarin), then try again.";
    await show();
    await typeInto("# Notes\n\nkept");
    await advance(NOTES_SAVE_DELAY);
    await answerCall(0, { err: { code: "db", message: locked } });
    const mark = () => view.host.querySelector("[data-testid=notes-unsaved]");
    expect(mark()?.textContent).toBe(`Your last edits are not saved: ${locked}`);
    expect(seen.pages).toEqual([]);

    // A retry that fails again keeps the mark; one that stores the text clears it.
    await click(button("Retry"));
    expect(sent("meeting_page_save")[1]).toEqual({ conversationId: "c1", content: "# Notes\n\nkept", force: false });
    await answerCall(1, { err: { code: "db", message: "The disk is full. Free some space, then try again." } });
    expect(mark()?.textContent).toContain("The disk is full.");
    await click(button("Retry"));
    await answerCall(2, { ok: page("# Notes\n\nkept") });
    expect(mark()).toBeNull();
    expect(button("Retry")).toBeUndefined();
    expect(seen.pages).toEqual(["# Notes\n\nkept"]);
  });

  it("saves a pending edit at once when the page is left", async () => {
    await show();
    await typeInto("# Notes\n\nlast");
    await act(async () => view.render(null));
    expect(sent("meeting_page_save")).toEqual([{ conversationId: "c1", content: "# Notes\n\nlast", force: false }]);
  });

  it("stores a pending edit before new notes from the core, then stores those back", async () => {
    await show();
    await typeInto("# Notes\n\nmine");
    await show({ page: page("# Rewritten"), revision: 1 });
    // The old editor is locked and still shown while its edit is stored.
    expect(editors).toHaveLength(1);
    expect(editor().editable).toBe(false);
    expect(sent("meeting_page_save")).toEqual([{ conversationId: "c1", content: "# Notes\n\nmine", force: false }]);
    await answerCall(0, { ok: page("# Notes\n\nmine") });
    expect(sent("meeting_page_save")[1]).toEqual({ conversationId: "c1", content: "# Rewritten", force: true });
    await answerCall(1, { ok: page("# Rewritten") });
    // "Saving…" from the first save to the last, without a gap.
    expect(seen.saving.at(-1)).toBe(false);
    expect(seen.saving.slice(0, -1).every(Boolean)).toBe(true);
    // The old editor's answer never reached the page; the new one shows the new notes.
    expect(seen.pages).toEqual(["# Rewritten"]);
    expect(editors).toHaveLength(2);
    expect(editor().markdown).toBe("# Rewritten");
    expect(editor().editable).toBe(true);
    await advance(NOTES_SAVE_DELAY * 2);
    expect(calls).toHaveLength(2);
  });

  it("says so when new notes come while an edit cannot be stored, or cannot be stored back over one", async () => {
    const full = "The disk is full. Free some space, then try again.";
    const mark = () => view.host.querySelector("[data-testid=notes-unsaved]");

    // The edit's save fails as its editor is replaced: nothing is left to send again.
    await show();
    await typeInto("# Notes\n\nmine");
    await show({ page: page("# Rewritten"), revision: 1 });
    await answerCall(0, { err: { code: "db", message: full } });
    expect(mark()?.textContent).toBe(`Your last edits could not be saved before the new notes replaced them: ${full}`);
    expect(button("Retry")).toBeUndefined();
    expect(editor().markdown).toBe("# Rewritten");
    expect(calls).toHaveLength(1);
    // The next edit that is stored clears it.
    await typeInto("# Rewritten\n\nmore");
    await advance(NOTES_SAVE_DELAY);
    await answerCall(1, { ok: page("# Rewritten\n\nmore") });
    expect(mark()).toBeNull();

    // The edit is stored, the new notes after it are not: Retry stores them again.
    await typeInto("# Rewritten\n\nlast");
    await show({ page: page("# Third"), revision: 2 });
    await answerCall(2, { ok: page("# Rewritten\n\nlast") });
    expect(sent("meeting_page_save")[3]).toEqual({ conversationId: "c1", content: "# Third", force: true });
    await answerCall(3, { err: { code: "db", message: full } });
    expect(mark()?.textContent).toBe(`The new notes are shown but not saved: ${full}`);
    expect(editor().markdown).toBe("# Third");
    await click(button("Retry"));
    expect(sent("meeting_page_save")[4]).toEqual({ conversationId: "c1", content: "# Third", force: true });
    await answerCall(4, { ok: page("# Third") });
    expect(mark()).toBeNull();
    expect(seen.pages.at(-1)).toBe("# Third");
    expect(seen.saving.at(-1)).toBe(false);
  });

  it("builds the new editor at once when nothing was pending", async () => {
    await show();
    await show({ page: page("# From the web"), revision: 1 });
    expect(calls).toHaveLength(0);
    expect(editors.map((e) => e.markdown)).toEqual(["# Notes", "# From the web"]);
  });
});

describe("VersionsDialog", () => {
  const versions: MeetingPageVersion[] = [
    { id: 2, contentMd: `# Title\n${"a".repeat(70)}`, createdAt: 2_000 },
    { id: 1, contentMd: "Short one", createdAt: 1_000 },
  ];
  const openHistory = async (list: MeetingPageVersion[]) => {
    await click(button("History"));
    expect(sent("meeting_page_versions").at(-1)).toEqual({ conversationId: "c1" });
    await answerCall(calls.length - 1, { ok: list });
  };

  it("lists versions with a 60-character preview and closes on the backdrop only", async () => {
    await show();
    await openHistory(versions);
    const rows = Array.from(view.host.querySelectorAll("[data-version]"));
    expect(rows.map((r) => r.querySelector("span:last-child")!.textContent)).toEqual([`${"a".repeat(59)}…`, "Short one"]);
    expect(view.host.textContent).toContain("Pick a version to preview it.");
    await click(rows[1]);
    expect(rows[1].getAttribute("aria-pressed")).toBe("true");
    expect(view.host.querySelector("[role=dialog] .markdown")!.textContent).toContain("Short one");
    await click(view.host.querySelector("[role=dialog]")!);
    expect(view.host.querySelector("[role=dialog]")).not.toBeNull();
    await click(view.host.querySelector("[data-testid=versions-backdrop]")!);
    expect(view.host.querySelector("[role=dialog]")).toBeNull();

    await openHistory([]);
    expect(view.host.textContent).toContain("No earlier versions yet.");
  });

  it("stores a pending edit first, then restores with force; a failure leaves the dialog open", async () => {
    await show();
    await typeInto("# Notes\n\nfresh edit");
    await openHistory(versions);
    await click(view.host.querySelector("[data-version='1']")!);
    await click(button("Restore this version"));
    expect(sent("meeting_page_save")).toEqual([{ conversationId: "c1", content: "# Notes\n\nfresh edit", force: false }]);
    await answerCall(1, { ok: page("# Notes\n\nfresh edit") });
    expect(sent("meeting_page_save")[1]).toEqual({ conversationId: "c1", content: "Short one", force: true });
    await answerCall(2, { err: { code: "message", message: "database is locked" } });
    expect(view.host.querySelector("[role=dialog]")).not.toBeNull();
    expect(seen.restored).toEqual([]);

    await click(button("Restore this version"));
    expect(sent("meeting_page_save")[2]).toEqual({ conversationId: "c1", content: "Short one", force: true });
    await answerCall(3, { ok: page("Short one") });
    expect(seen.restored).toEqual(["Short one"]);
    expect(view.host.querySelector("[role=dialog]")).toBeNull();
    // The caller raises the revision with the restored page: nothing is pending, nothing is sent.
    await show({ page: page("Short one"), revision: 1 });
    expect(calls).toHaveLength(4);
    expect(editor().markdown).toBe("Short one");
  });
});
