// Cost of showing a streamed answer: 2,000 deltas building 20,000 characters, each delta drawn
// (the worst case, one frame per delta), against half of that. A linear cost doubles; a cost that
// grows with the square of the length would quadruple.
import { flushSync } from "react-dom";
import { createRoot } from "react-dom/client";
import { bench, describe } from "vitest";
import { reactSettled } from "../test/reactSettled";
import { createChatStore, type ChatDeps } from "./chatStore";
import { MarkdownBlocks } from "./StreamingMarkdown";

function deltas(chars: number, count: number): string[] {
  const size = chars / count;
  const out: string[] = [];
  for (let i = 0; i < count; i += 1) {
    const piece = `word${i % 10} `.repeat(Math.ceil(size / 6)).slice(0, size - 2);
    out.push(i % 20 === 19 ? `${piece}\n\n` : `${piece}  `);
  }
  return out;
}

async function streamThroughStore(parts: string[], draw: boolean) {
  let emit: (e: { type: "delta"; text: string }) => void = () => undefined;
  let finish = () => undefined as void;
  const deps: ChatDeps = {
    send: (_input, onMessage) => {
      emit = onMessage as typeof emit;
      return new Promise((resolve) => (finish = () => resolve(null)));
    },
    cancel: async () => true,
    keepDraft: async () => null,
    now: () => 0,
    newId: () => "id",
    sameRemark: (a, b) => a === b,
  };
  const store = createChatStore(deps);
  const done = store.getState().send("ask", "q");
  const host = document.createElement("div");
  const root = draw ? createRoot(host) : null;
  for (const text of parts) {
    emit({ type: "delta", text });
    if (root) flushSync(() => root.render(<MarkdownBlocks text={store.getState().ask.turns[0].answer} />));
  }
  finish();
  await done;
  if (root) {
    flushSync(() => root.unmount());
    await reactSettled();
  }
}

describe("streamed answer", () => {
  const half = deltas(10_000, 1_000);
  const full = deltas(20_000, 2_000);
  bench("store only: 10,000 chars in 1,000 deltas", () => streamThroughStore(half, false));
  bench("store only: 20,000 chars in 2,000 deltas", () => streamThroughStore(full, false));
  // Drawn runs take seconds each: a fixed few, after one warm-up so the first does not pay for the JIT.
  const drawn = { iterations: 3, warmupIterations: 1, time: 0, warmupTime: 0 };
  bench("drawn every delta: 10,000 chars in 1,000 deltas", () => streamThroughStore(half, true), drawn);
  bench("drawn every delta: 20,000 chars in 2,000 deltas", () => streamThroughStore(full, true), drawn);
});
