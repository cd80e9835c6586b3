import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { MeetingPage } from "../../../api/types";
import { NOTES_SAVE_DELAY, NotesSaver } from "./saver";
import { notesPage as page } from "./testing";

// A document the test types into, and a store whose answers the test releases one by one.
let doc: string;
let sent: string[];
let held: { resolve: () => void; reject: (e: unknown) => void }[];
let savingFlags: boolean[];
let pages: string[];
let reads: number;

function saver(baseline = "Notes") {
  return new NotesSaver(
    {
      read: () => {
        reads++;
        return doc;
      },
      save: (text) =>
        new Promise<MeetingPage>((resolve, reject) => {
          sent.push(text);
          held.push({ resolve: () => resolve(page(text)), reject });
        }),
      onSaving: (on) => savingFlags.push(on),
      onPage: (p) => pages.push(p.contentMd),
    },
    baseline,
  );
}

const advance = (ms: number) => vi.advanceTimersByTimeAsync(ms);
const answer = async (i: number, ok = true) => {
  if (ok) held[i].resolve();
  else held[i].reject(new Error("disk full"));
  await advance(0);
};
const type = (s: NotesSaver, text: string) => {
  doc = text;
  s.changed();
};

beforeEach(() => {
  vi.useFakeTimers();
  doc = "Notes";
  sent = [];
  held = [];
  savingFlags = [];
  pages = [];
  reads = 0;
});
afterEach(() => vi.useRealTimers());

describe("NotesSaver", () => {
  it("sends one save for ten seconds of typing, a quiet time after the last key", async () => {
    const s = saver();
    for (let i = 1; i <= 100; i++) {
      type(s, `Notes ${"x".repeat(i)}`);
      await advance(100);
    }
    expect(sent).toEqual([]);
    await advance(NOTES_SAVE_DELAY - 101);
    expect(sent).toEqual([]);
    await advance(1);
    expect(sent).toEqual([`Notes ${"x".repeat(100)}`]);
    await answer(0);
    expect(s.baseline).toBe(`Notes ${"x".repeat(100)}`);
    expect(pages).toEqual([`Notes ${"x".repeat(100)}`]);
    expect(savingFlags).toEqual([true, false]);
  });

  it("sends nothing for a change that was undone or only trims differently", async () => {
    const s = saver("Notes\n");
    type(s, "Notesx");
    await advance(100);
    type(s, "Notes");
    await advance(NOTES_SAVE_DELAY * 3);
    type(s, "  Notes\n\n");
    await advance(NOTES_SAVE_DELAY);
    expect(sent).toEqual([]);
    expect(savingFlags).toEqual([]);
  });

  it("keeps one save in flight and sends the newest export after its answer", async () => {
    const s = saver();
    type(s, "A");
    await advance(NOTES_SAVE_DELAY);
    type(s, "AB");
    await advance(NOTES_SAVE_DELAY);
    type(s, "ABC");
    await advance(NOTES_SAVE_DELAY);
    // Two timers fired while the first save waits: nothing else is on its way.
    expect(sent).toEqual(["A"]);
    await answer(0);
    expect(sent).toEqual(["A", "ABC"]);
    expect(savingFlags).toEqual([true]);
    await answer(1);
    expect(s.baseline).toBe("ABC");
    expect(pages).toEqual(["A", "ABC"]);
    expect(savingFlags).toEqual([true, false]);
  });

  it("leaves the baseline after a failed save, so the next change sends the whole text", async () => {
    const s = saver();
    type(s, "Notes 1");
    await advance(NOTES_SAVE_DELAY);
    await answer(0, false);
    expect(s.baseline).toBe("Notes");
    expect(savingFlags).toEqual([true, false]);
    type(s, "Notes 12");
    await advance(NOTES_SAVE_DELAY);
    expect(sent).toEqual(["Notes 1", "Notes 12"]);
  });

  it("flushes a pending change at once and waits for every save to answer", async () => {
    const s = saver();
    expect(await s.flush()).toBe(false);
    type(s, "Edited");
    let done: boolean | undefined;
    void s.flush().then((v) => (done = v));
    await advance(0);
    expect(sent).toEqual(["Edited"]);
    await advance(NOTES_SAVE_DELAY * 2);
    expect(sent).toEqual(["Edited"]);
    expect(done).toBeUndefined();
    await answer(0);
    expect(done).toBe(true);

    // A flush while a save runs takes the newest text into the same round.
    type(s, "Edited 2");
    await advance(NOTES_SAVE_DELAY);
    doc = "Edited 23";
    done = undefined;
    void s.flush().then((v) => (done = v));
    await answer(1);
    expect(done).toBeUndefined();
    expect(sent).toEqual(["Edited", "Edited 2", "Edited 23"]);
    await answer(2);
    expect(done).toBe(true);
  });

  it("saves on dispose and reads the editor no more afterwards", async () => {
    const s = saver();
    type(s, "Last words");
    void s.dispose();
    await advance(0);
    expect(sent).toEqual(["Last words"]);
    const seen = reads;
    s.changed();
    await advance(NOTES_SAVE_DELAY * 2);
    await answer(0);
    expect(reads).toBe(seen);
    expect(sent).toEqual(["Last words"]);
  });
});
