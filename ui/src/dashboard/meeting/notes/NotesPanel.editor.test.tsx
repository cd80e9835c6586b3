// The panel over the real block editor (in jsdom): what counts as an edit is the editor's own
// export, so formatting it changes on load, and an edit taken back, send nothing.
import { act } from "react";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { TooltipProvider } from "../../../components/Tooltip";
import { setTransport } from "../../../ipc/transport";
import { mountPerTest } from "../../../test/mount";
import { NotesPanel } from "./NotesPanel";
import { NOTES_SAVE_DELAY } from "./saver";
import { notesPage as page } from "./testing";

interface TiptapLike {
  state: { selection: { from: number } };
  commands: { insertContent(text: string): boolean; deleteRange(range: { from: number; to: number }): boolean };
}

let saves: Record<string, unknown>[];
const view = mountPerTest();

async function open(markdown: string): Promise<TiptapLike> {
  await view.render(
    <TooltipProvider>
      <NotesPanel
        conversationId="c1"
        page={page(markdown)}
        revision={0}
        saving={false}
        onSaving={() => {}}
        onPage={() => {}}
        onGenerate={() => {}}
        onRestored={() => {}}
      />
    </TooltipProvider>,
  );
  await vi.waitFor(() => expect(view.host.querySelector("[data-notes-ready=true]")).not.toBeNull(), { timeout: 20_000 });
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
  // tiptap hangs its editor on the editable element.
  return (view.host.querySelector(".ProseMirror") as unknown as { editor: TiptapLike }).editor;
}
const advance = (ms: number) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));

// Loaded ahead (slow on a busy machine), so the panel's on-demand import settles inside the render's act.
beforeAll(() => import("./NotesEditor"), 60_000);

beforeEach(() => {
  saves = [];
  setTransport({
    kind: "loopback",
    windowLabel: "dashboard",
    invoke: async (command, args) => {
      if (command !== "meeting_page_save") return { err: { code: "message", message: `unexpected ${command}` } };
      saves.push(args as Record<string, unknown>);
      return { ok: page((args as { content: string }).content) };
    },
  });
});
afterEach(() => {
  vi.useRealTimers();
  setTransport(undefined);
});

describe("NotesPanel over the block editor", { timeout: 30_000 }, () => {
  const loose = "* one\n* two\n\n\n# Title\ntext   \n";

  it("sends nothing for notes the editor formats its own way, nor for an edit taken back", async () => {
    const editor = await open(loose);
    await advance(NOTES_SAVE_DELAY * 5);
    await act(async () => void editor.commands.insertContent("x"));
    await advance(100);
    const at = editor.state.selection.from;
    await act(async () => void editor.commands.deleteRange({ from: at - 1, to: at }));
    await advance(NOTES_SAVE_DELAY * 2);
    expect(saves).toEqual([]);
  });

  it("saves the editor's export once after the quiet time", async () => {
    const editor = await open(loose);
    for (const letter of "abc") {
      await act(async () => void editor.commands.insertContent(letter));
      await advance(300);
    }
    expect(saves).toEqual([]);
    await advance(NOTES_SAVE_DELAY);
    expect(saves).toHaveLength(1);
    expect(saves[0].force).toBe(false);
    expect(saves[0].content).toMatch(/abc/);
    expect(saves[0].content).toBe((saves[0].content as string).trim());
  });
});
