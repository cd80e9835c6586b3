// A 60-second dictation as the pill receives it: 750 recording messages (one every 80 ms) and the
// final states, drawn after every message. The cost per message must stay flat over the run: the
// meter holds 20 levels however long the dictation. The shipped page runs React's production
// build; `NODE_ENV=production npx vitest bench --run src/dictation` measures that one.
import { flushSync } from "react-dom";
import { createRoot } from "react-dom/client";
import { bench, describe } from "vitest";
import { reactSettled } from "../test/reactSettled";
import type { DictationState } from "../api/types";
import { pillReducer, EMPTY_PILL, type PillState } from "./pill";
import { PillView } from "./DictationPill";

const MESSAGES = 750;

function dictation(): DictationState[] {
  const out: DictationState[] = [{ phase: "recording", level: 0, elapsedMs: 0 }];
  for (let i = 1; i < MESSAGES; i++) out.push({ phase: "recording", level: Math.abs(Math.sin(i / 7)) * 0.2, elapsedMs: i * 80 });
  out.push({ phase: "processing" }, { phase: "done", text: "Hello there.", pasted: true });
  return out;
}

const run = dictation();
const early = run.slice(0, 100);
const late = run.slice(650, 750);

describe("dictation pill, one 60 s dictation", () => {
  const host = document.createElement("div");
  document.body.appendChild(host);
  const root = createRoot(host);
  const draw = (state: PillState) => flushSync(() => root.render(<PillView state={state} />));

  bench("every message, state only", () => {
    let state = EMPTY_PILL;
    for (const message of run) state = pillReducer(state, message);
  });

  bench("every message of the dictation, drawn", async () => {
    let state = EMPTY_PILL;
    for (const message of run) {
      state = pillReducer(state, message);
      draw(state);
    }
    await reactSettled();
  });

  // The same 100 messages' cost at the start and at the end of the minute: flat when equal.
  let before = EMPTY_PILL;
  for (const message of run.slice(0, 650)) before = pillReducer(before, message);
  bench("100 messages at the start, drawn", async () => {
    let state = EMPTY_PILL;
    for (const message of early) draw((state = pillReducer(state, message)));
    await reactSettled();
  });
  bench("100 messages at the end, drawn", async () => {
    let state = before;
    for (const message of late) draw((state = pillReducer(state, message)));
    await reactSettled();
  });
});
