// Cost of a three-hour transcript (3,000 lines held): one new `line` event in the store alone and
// drawn, one tick of the automatic-answer loop, and one profile guess over the last 40 lines.
import { flushSync } from "react-dom";
import { createRoot } from "react-dom/client";
import { afterAll, bench, describe } from "vitest";
import type { ListenEvent, Settings, TranscriptLine } from "../api/types";
import { autoAnswerTick, type ListenContext } from "./autoAnswer";
import { createChatStore } from "./chatStore";
import { createListenStore, IDLE_STATUS, listenStore, type ListenState } from "./listenStore";
import { TooltipProvider } from "../components/Tooltip";
import { TranscriptPanel } from "./ListenView";
import { detectProfile } from "./profiles";

const HELD = 3_000;
const SENTENCES = [
  "Could you walk me through the design of the payment service",
  "We split the work into two sprints and kept the budget",
  "The array is sorted first so the complexity stays linear",
  "What was the hardest part of your previous role",
];

function transcript(count: number): TranscriptLine[] {
  return Array.from({ length: count }, (_, i) => ({
    id: `l${i}`,
    conversationId: "c1",
    source: i % 3 ? "system" : "mic",
    speaker: i % 3 ? "Them" : "You",
    text: SENTENCES[i % SENTENCES.length],
    offsetMs: i * 3_600,
    createdAt: 0,
    cleanText: null,
    fixes: [],
    doubtful: i % 10 ? [] : ["design"],
    speakerN: null,
  }));
}

const noop = async () => null;
function store() {
  return createListenStore({
    start: async () => IDLE_STATUS,
    pause: async () => IDLE_STATUS,
    resume: async () => IDLE_STATUS,
    stop: noop,
    status: async () => IDLE_STATUS,
    decideShort: noop,
    lines: async () => [],
    subscribe: () => undefined,
    notify: () => undefined,
    clearNotice: () => undefined,
    conversation: () => undefined,
    now: () => Date.now(),
  });
}

const held = transcript(HELD);
const state = (): Partial<ListenState> => ({
  lines: held,
  status: { phase: "listening", conversationId: "c1", startedAt: 1, elapsedSecs: 0, sources: ["mic", "system"] },
});
let counter = 0;
const nextLine = (): ListenEvent => {
  const { fixes: _f, ...rest } = held[1];
  counter += 1;
  return { type: "line", ...rest, id: `new${counter}`, offsetMs: HELD * 3_600 + counter };
};

describe("listen view with 3,000 lines held", () => {
  const alone = store();
  // Lines keep coming as in a session: each is added to what is held (3,000 and up).
  bench(
    "store only: one line event",
    () => {
      alone.getState().handleEvent(nextLine());
    },
    { setup: () => alone.setState(state()) },
  );

  const host = document.createElement("div");
  document.body.appendChild(host);
  const root = createRoot(host);
  // Unmounted before the environment goes: no timer of the view may run after the window is gone.
  afterAll(() => {
    flushSync(() => root.unmount());
    host.remove();
  });
  bench(
    "drawn: one line event",
    () => {
      flushSync(() => listenStore.getState().handleEvent(nextLine()));
    },
    {
      setup: () => {
        listenStore.setState(state());
        flushSync(() => root.render(<TooltipProvider><TranscriptPanel /></TooltipProvider>));
      },
    },
  );

  const listen = store();
  listen.setState({ ...state(), partials: { mic: "", system: "How would you scale the" }, lastSpeechAt: Date.now() });
  const settings = { ai: { selectedPromptId: null }, listen: { autoResponses: "onQuestions", silenceSecs: 1.5, minIntervalSecs: 15, prepareAhead: true, promptPinned: false, promptId: null, quickActions: [], quickActionsByPrompt: {}, translateTo: null } } as unknown as Settings;
  const ctx: ListenContext = {
    listen,
    chat: createChatStore({ send: noop, cancel: noop, keepDraft: noop, now: () => Date.now(), newId: () => "x", sameRemark: () => false }),
    settings: () => settings,
    uiLanguage: () => "en",
    tab: () => "listen",
    setTab: () => undefined,
    composerText: () => "",
    clearComposer: () => undefined,
    attachments: () => [],
    takeAttachments: () => [],
    sendAsk: () => false,
    screenshot: async () => null,
    askPromptId: () => "builtin-general",
    notify: () => undefined,
    now: () => Date.now(),
  };
  const tick = autoAnswerTick(ctx)!;
  bench("one loop tick", () => {
    tick();
  });

  const last40 = held.slice(-40).map((l) => l.text).join("\n");
  bench("detectProfile over 40 lines", () => {
    detectProfile(last40, "builtin-coding");
  });
});
