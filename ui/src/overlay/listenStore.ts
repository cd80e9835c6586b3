// The running listening session as the overlay sees it: status, transcript, partial text, audio
// levels, the guessed profile and the short-meeting question, fed by `listen:event` and the
// results of the listen commands.

import { createStore, type StoreApi } from "zustand/vanilla";
import { useStore } from "zustand";
import { useCallback, useSyncExternalStore } from "react";
import { api, errorMessage } from "../api/client";
import { subscribe } from "../api/events";
import type { ListenEvent, ListenStatus, TranscriptLine } from "../api/types";
import { chatStore } from "./chatStore";
import { BACK, RECONNECTING, clearNotice, notify } from "./overlayStore";
import { DETECT_LINES, detectProfile, type ProfileGuess } from "./profiles";
import { isShown, nextFrame, watchShown } from "./shown";
import { reportFailure } from "../components/report";

/** A line as the view holds it: the `line` event carries no fixes. */
export type HeldLine = Omit<TranscriptLine, "fixes"> & { fixes?: TranscriptLine["fixes"] };
export type Source = "mic" | "system";

export const IDLE_STATUS: ListenStatus = { phase: "idle", conversationId: null, startedAt: null, elapsedSecs: 0, sources: [] };
export const LEVEL_COUNT = 72;
const NO_PARTIALS: Record<Source, string> = { mic: "", system: "" };
const NO_ANSWER = { text: null, at: 0 };
export const SCREEN_RECORDING_ACTION = { label: "Allow system audio", route: "permission:screenRecording" };

export interface ListenState {
  status: ListenStatus;
  lines: HeldLine[];
  partials: Record<Source, string>;
  levels: number[];
  lastSpeechAt: number;
  /** Recognition lost its connection and is not back yet, whatever notice shows meanwhile. */
  reconnecting: boolean;
  lastAnswer: { text: string | null; at: number };
  detected: ProfileGuess | null;
  shortMeeting: { conversationId: string; secs: number } | null;
  busy: boolean;
  init(): void;
  applyStatus(status: ListenStatus): void;
  handleEvent(event: ListenEvent): void;
  /** Applies the events from the core that still wait for the next frame. */
  flush(): void;
  start(): Promise<void>;
  pause(): Promise<void>;
  resume(): Promise<void>;
  stop(): Promise<void>;
  toggle(): Promise<void>;
  decideShort(keep: boolean): Promise<void>;
  markAnswered(text: string | null): void;
}

export interface ListenDeps {
  start(): Promise<ListenStatus>;
  pause(): Promise<ListenStatus>;
  resume(): Promise<ListenStatus>;
  stop(): Promise<unknown>;
  status(): Promise<ListenStatus>;
  decideShort(conversationId: string, keep: boolean): Promise<unknown>;
  lines(conversationId: string): Promise<TranscriptLine[]>;
  subscribe(handler: (event: ListenEvent) => void): void;
  notify(message: string, fatal: boolean, action?: { label: string; route: string }): void;
  clearNotice(): void;
  /** A session's conversation became known: the listen thread follows it. */
  conversation(conversationId: string): void;
  now(): number;
  /** Runs the application of the events received meanwhile, once; without it each event is
   *  applied as it arrives. */
  schedule?(run: () => void): void;
}

export function isRunning(status: ListenStatus): boolean {
  return status.phase === "listening" || status.phase === "paused";
}

/** Bar heights of the level meter (share of its height), oldest first, the newest level last. */
export function meterHeights(levels: readonly number[], listening: boolean): number[] {
  const recent = levels.slice(-LEVEL_COUNT);
  const padded = [...Array<number>(LEVEL_COUNT - recent.length).fill(0), ...recent];
  return padded.map((level) => (listening ? Math.max(0.12, Math.min(1, Math.sqrt(Math.max(0, level)) * 2.4)) : 0.12));
}

function guess(lines: readonly HeldLine[], current: string | null): ProfileGuess | null {
  return detectProfile(
    lines
      .slice(-DETECT_LINES)
      .map((l) => l.text)
      .join("\n"),
    current,
  );
}

function sameGuess(a: ProfileGuess | null, b: ProfileGuess | null): boolean {
  return a === b || (!!a && !!b && a.promptId === b.promptId && a.score === b.score);
}

/** Puts a line in `offsetMs` order: after every held line with the same or a smaller offset. */
export function insertLine(lines: HeldLine[], line: HeldLine): void {
  if (!lines.length || lines[lines.length - 1].offsetMs <= line.offsetMs) {
    lines.push(line);
    return;
  }
  let low = 0;
  let high = lines.length;
  while (low < high) {
    const mid = (low + high) >> 1;
    if (lines[mid].offsetMs <= line.offsetMs) low = mid + 1;
    else high = mid;
  }
  lines.splice(low, 0, line);
}

/** The index of a held line, looked for from the newest (doubts come for recent lines), or -1. */
function findLine(lines: readonly HeldLine[], id: string): number {
  for (let i = lines.length - 1; i >= 0; i -= 1) if (lines[i].id === id) return i;
  return -1;
}

/** Loaded and held lines of one conversation, each id once, in `offsetMs` order. */
export function mergeLines(loaded: readonly HeldLine[], held: readonly HeldLine[], conversationId: string): HeldLine[] {
  const seen = new Set(loaded.map((l) => l.id));
  const extra = held.filter((l) => l.conversationId === conversationId && !seen.has(l.id));
  // A stable sort: equal offsets keep the stored order, held lines after loaded ones.
  return [...loaded, ...extra].sort((a, b) => a.offsetMs - b.offsetMs);
}

export function createListenStore(deps: ListenDeps): StoreApi<ListenState> {
  return createStore<ListenState>((set, get) => {
    let subscribed = false;

    const applyStatus = (next: ListenStatus) => {
      const { type: _type, ...status } = next as ListenStatus & { type?: string };
      const previous = get().status.conversationId;
      set(status.phase === "idle" ? { status, reconnecting: false } : { status });
      const id = status.conversationId;
      if (!id || id === previous) return;
      deps.conversation(id);
      // The partials belonged to the previous conversation.
      set({ partials: NO_PARTIALS });
      void deps.lines(id).then(
        (loaded) => {
          // A newer status moved on meanwhile: this list is for a conversation no longer shown.
          if (get().status.conversationId !== id) return;
          const lines = mergeLines(loaded, get().lines, id);
          set({ lines, detected: guess(lines, null) });
        },
        () => {
          if (get().status.conversationId !== id) return;
          set({ lines: get().lines.filter((l) => l.conversationId === id), detected: null });
        },
      );
    };

    // The held lines' ids, for the array they belong to: a repeated line is found without a scan.
    let known: { lines: readonly HeldLine[]; ids: Set<string> } = { lines: [], ids: new Set() };
    const idsOf = (lines: readonly HeldLine[]) => {
      if (known.lines !== lines) known = { lines, ids: new Set(lines.map((l) => l.id)) };
      return known.ids;
    };

    /** Applies events in arrival order with one store update per run between status changes; each
     *  event comes with the time it arrived. */
    const apply = (events: readonly (readonly [ListenEvent, number])[]) => {
      let draft: Partial<ListenState> = {};
      let ownLines = false;
      const current = <K extends keyof ListenState>(key: K): ListenState[K] => (key in draft ? draft[key] : get()[key]) as ListenState[K];
      const commit = () => {
        if (Object.keys(draft).length) set(draft);
        draft = {};
        ownLines = false;
      };
      /** The lines of the draft, copied once per run before the first change. */
      const editable = (): HeldLine[] => {
        const lines = current("lines");
        if (ownLines) return lines;
        const copy = lines.slice();
        known = { lines: copy, ids: idsOf(lines) };
        draft.lines = copy;
        ownLines = true;
        return copy;
      };
      for (const [event, at] of events) {
        switch (event.type) {
          case "status":
            commit();
            applyStatus(event);
            break;
          case "partial":
            draft.partials = { ...current("partials"), [event.source]: event.text };
            if (event.text) draft.lastSpeechAt = at;
            break;
          case "line": {
            const { type: _type, ...line } = event;
            if (idsOf(current("lines")).has(line.id)) break;
            const lines = editable();
            insertLine(lines, line);
            known.ids.add(line.id);
            const previous = current("detected");
            const guessed = guess(lines, previous?.promptId ?? null) ?? previous;
            // An unchanged guess keeps its object: views that show it are not drawn again.
            draft.detected = sameGuess(guessed, previous) ? previous : guessed;
            draft.lastSpeechAt = at;
            break;
          }
          case "doubt": {
            const held = current("lines");
            const index = findLine(held, event.lineId);
            if (index < 0) break;
            const lines = editable();
            lines[index] = { ...lines[index], doubtful: event.words };
            break;
          }
          case "level": {
            const levels = [...current("levels"), ...(event.earlier ?? []).map(([mic, system]) => Math.max(mic, system)), Math.max(event.mic, event.system)];
            draft.levels = levels.length > LEVEL_COUNT ? levels.slice(-LEVEL_COUNT) : levels;
            break;
          }
          case "shortMeeting":
            draft.shortMeeting = { conversationId: event.conversationId, secs: event.secs };
            break;
          case "notice":
            if (event.message === RECONNECTING) draft.reconnecting = true;
            else if (event.message === BACK || event.fatal) draft.reconnecting = false;
            deps.notify(event.message, event.fatal, /screen recording permission/i.test(event.message) ? SCREEN_RECORDING_ACTION : undefined);
            break;
        }
      }
      commit();
    };

    // The statuses that came as events: an answer to a command sent before one of them is older
    // than what the event says, and every change of phase comes as an event too.
    let statusEvents = 0;
    const arrived = (event: ListenEvent) => {
      if (event.type === "status") statusEvents += 1;
    };
    const applyAnswer = async (request: Promise<ListenStatus>) => {
      const before = statusEvents;
      const status = await request;
      if (statusEvents === before) applyStatus(status);
    };

    const handleEvent = (event: ListenEvent) => {
      arrived(event);
      apply([[event, deps.now()]]);
    };

    // Events from the core wait for the next frame and are applied together.
    let queue: (readonly [ListenEvent, number])[] = [];
    const flush = () => {
      if (!queue.length) return;
      const batch = queue;
      queue = [];
      apply(batch);
    };
    const receive = (event: ListenEvent) => {
      arrived(event);
      queue.push([event, deps.now()]);
      if (queue.length > 1) return;
      if (deps.schedule) deps.schedule(flush);
      else flush();
    };

    /** One listen command at a time from the overlay; a failure is a fatal notice. */
    const busy = async (run: () => Promise<void>) => {
      // Events that came before the command are applied before it changes anything.
      flush();
      set({ busy: true });
      try {
        await run();
      } catch (e) {
        deps.notify(errorMessage(e), true);
      } finally {
        set({ busy: false });
      }
    };

    return {
      status: IDLE_STATUS,
      lines: [],
      partials: NO_PARTIALS,
      levels: [],
      lastSpeechAt: 0,
      reconnecting: false,
      lastAnswer: NO_ANSWER,
      detected: null,
      shortMeeting: null,
      busy: false,
      init() {
        if (subscribed) return;
        subscribed = true;
        deps.subscribe(receive);
        void applyAnswer(deps.status()).catch(reportFailure);
      },
      applyStatus,
      handleEvent,
      flush,
      start: () =>
        busy(async () => {
          deps.clearNotice();
          set({ lines: [], partials: NO_PARTIALS, levels: [], lastAnswer: NO_ANSWER, detected: null, shortMeeting: null });
          await applyAnswer(deps.start());
        }),
      pause: () => busy(() => applyAnswer(deps.pause())),
      resume: () => busy(() => applyAnswer(deps.resume())),
      stop: () =>
        busy(async () => {
          await deps.stop();
          set({ partials: NO_PARTIALS, levels: [] });
        }),
      toggle: () => (isRunning(get().status) ? get().stop() : get().start()),
      decideShort: (keep) =>
        busy(async () => {
          const short = get().shortMeeting;
          if (!short) return;
          set({ shortMeeting: null, ...(keep ? {} : { lines: [], detected: null }) });
          await deps.decideShort(short.conversationId, keep);
        }),
      markAnswered(text) {
        set({ lastAnswer: { text, at: deps.now() } });
      },
    };
  });
}

export const listenStore = createListenStore({
  start: () => api.listen.start(null),
  pause: () => api.listen.pause(),
  resume: () => api.listen.resume(),
  stop: () => api.listen.stop(),
  status: () => api.listen.status(),
  decideShort: (conversationId, keep) => api.listen.decideShort(conversationId, keep),
  lines: (conversationId) => api.listen.lines(conversationId),
  subscribe: (handler) => void subscribe("listen:event", handler),
  notify: (message, fatal, action) => void notify(message, fatal, action),
  clearNotice,
  conversation: (id) => chatStore.getState().setConversation("listen", id),
  now: () => Date.now(),
  schedule: nextFrame,
});

export function useListen<T>(selector: (state: ListenState) => T): T {
  return useStore(listenStore, selector);
}

/** Like useListen, for what changes many times a second (lines, partials, levels): while the
 *  overlay cannot be seen the view keeps what it shows and catches up once it can. */
export function useListenShown<T>(selector: (state: ListenState) => T): T {
  const subscribeShown = useCallback((changed: () => void) => {
    let stale = false;
    const releaseStore = listenStore.subscribe(() => {
      if (isShown()) changed();
      else stale = true;
    });
    const releaseShown = watchShown(() => {
      if (stale && isShown()) {
        stale = false;
        changed();
      }
    });
    return () => {
      releaseStore();
      releaseShown();
    };
  }, []);
  return useSyncExternalStore(subscribeShown, () => selector(listenStore.getState()));
}
