// The overlay's two answer threads (Ask and Listen) and the listen thread's answer prepared ahead
// of time. Every question is one `chat_send`; its channel messages update the turn found by id in
// the current state, so a turn that was reset away is simply not updated.

import { createStore, type StoreApi } from "zustand/vanilla";
import { useStore } from "zustand";
import { api, errorMessage } from "../api/client";
import type { ChatSendInput, ChatStreamEvent, ImageInput, KbHit } from "../api/types";
import { newId } from "../lib/helpers";
import { sameRemark } from "./remarks";
import { ignore, reportFailure } from "../components/report";

export type ThreadKind = "ask" | "listen";

export const NO_ANSWER = "The model returned no answer. Try again or pick another model.";
/** Oldest age at which a prepared answer may still be adopted. */
export const DRAFT_MAX_AGE_MS = 60_000;

export interface ChatTurn {
  id: string;
  userText: string;
  label: string;
  reason: string | null;
  images: ImageInput[];
  context: string | null;
  promptId: string | null;
  answer: string;
  error: string | null;
  streaming: boolean;
  model: string | null;
  createdAt: number;
  durationMs: number | null;
  firstMs?: number;
  sources: KbHit[];
}

export interface ChatThread {
  conversationId: string | null;
  turns: ChatTurn[];
  streaming: boolean;
  requestId: string | null;
}

export interface DraftOpts {
  label?: string | null;
  reason?: string | null;
  promptId?: string | null;
}

export interface PreparedDraft {
  requestId: string;
  remark: string;
  text: string;
  opts: DraftOpts;
  conversationId: string;
  answer: string;
  model: string | null;
  sources: KbHit[];
  done: boolean;
  error: string | null;
  startedAt: number;
  /** Time from the draft's request to its first piece of answer. */
  firstMs?: number;
  turnId: string | null;
}

export interface SendOpts extends DraftOpts {
  images?: ImageInput[];
  context?: string | null;
}

export interface ChatState {
  ask: ChatThread;
  listen: ChatThread;
  draft: PreparedDraft | null;
  send(kind: ThreadKind, text: string, opts?: SendOpts): Promise<void>;
  retry(kind: ThreadKind, turn: ChatTurn): Promise<void>;
  cancel(kind: ThreadKind): void;
  reset(kind: ThreadKind): void;
  setConversation(kind: ThreadKind, conversationId: string): void;
  prepare(text: string, remark: string, opts?: DraftOpts): Promise<void>;
  adopt(remark: string): boolean;
  dropDraft(): void;
}

/** What the store needs from outside; tests pass their own. */
export interface ChatDeps {
  send(input: ChatSendInput, onMessage: (event: ChatStreamEvent) => void): Promise<unknown>;
  cancel(requestId: string): Promise<unknown>;
  keepDraft(conversationId: string, text: string, answer: string): Promise<unknown>;
  now(): number;
  newId(): string;
  sameRemark(a: string, b: string): boolean;
}

export const defaultDeps: ChatDeps = {
  send: (input, onMessage) => api.chat.send(input, onMessage),
  cancel: (requestId) => api.chat.cancel(requestId),
  keepDraft: (conversationId, text, answer) => api.chat.keepDraft(conversationId, text, answer),
  now: () => Date.now(),
  newId,
  sameRemark,
};

export function emptyThread(conversationId: string | null = null): ChatThread {
  return { conversationId, turns: [], streaming: false, requestId: null };
}


export function createChatStore(deps: ChatDeps = defaultDeps): StoreApi<ChatState> {
  return createStore<ChatState>((set, get) => {
    const patchThread = (kind: ThreadKind, change: (thread: ChatThread) => ChatThread) =>
      set((state) => ({ [kind]: change(state[kind]) }) as Partial<ChatState>);

    const patchTurn = (kind: ThreadKind, id: string | null, change: (turn: ChatTurn) => Partial<ChatTurn>) => {
      if (!id) return;
      patchThread(kind, (thread) => {
        const index = thread.turns.findIndex((t) => t.id === id);
        if (index < 0) return thread;
        const turns = thread.turns.slice();
        turns[index] = { ...turns[index], ...change(turns[index]) };
        return { ...thread, turns };
      });
    };

    const findTurn = (kind: ThreadKind, id: string) => get()[kind].turns.find((t) => t.id === id);

    const endTurn = (kind: ThreadKind, id: string, change: Partial<ChatTurn> = {}) =>
      patchTurn(kind, id, (turn) =>
        turn.streaming ? { ...change, streaming: false, durationMs: deps.now() - turn.createdAt } : {},
      );

    /** Stops the thread's running answer, if any; the core answers the stream with "Stopped.". */
    const cancelRunning = (kind: ThreadKind) => {
      const requestId = get()[kind].requestId;
      if (requestId) deps.cancel(requestId).catch(reportFailure);
    };

    const dropDraft = () => {
      const draft = get().draft;
      if (!draft || draft.turnId) return;
      if (!draft.done) deps.cancel(draft.requestId).catch(ignore("nobody waits for this draft; its late answer is dropped"));
      set({ draft: null });
    };

    const send = async (kind: ThreadKind, text: string, opts: SendOpts = {}) => {
      if (get()[kind].streaming) return;
      if (kind === "listen") dropDraft();
      const turn: ChatTurn = {
        id: deps.newId(),
        userText: text,
        label: opts.label || text,
        reason: opts.reason ?? null,
        images: opts.images ?? [],
        context: opts.context ?? null,
        promptId: opts.promptId ?? null,
        answer: "",
        error: null,
        streaming: true,
        model: null,
        createdAt: deps.now(),
        durationMs: null,
        sources: [],
      };
      const conversationId = get()[kind].conversationId;
      patchThread(kind, (thread) => ({
        ...thread,
        turns: [...thread.turns, turn],
        streaming: true,
        requestId: turn.id,
      }));
      const id = turn.id;
      const input: ChatSendInput = {
        requestId: id,
        conversationId,
        kind,
        text,
        images: turn.images,
        context: turn.context,
        promptId: turn.promptId,
      };
      const onMessage = (event: ChatStreamEvent) => {
        switch (event.type) {
          case "started":
            // A thread that was reset or rebound meanwhile belongs to another conversation now.
            if (event.conversationId && findTurn(kind, id))
              patchThread(kind, (thread) => ({ ...thread, conversationId: event.conversationId }));
            break;
          case "sources":
            patchTurn(kind, id, () => ({ sources: event.items ?? [] }));
            break;
          case "delta":
            patchTurn(kind, id, (t) => ({
              answer: t.answer + event.text,
              firstMs: t.firstMs ?? deps.now() - t.createdAt,
            }));
            break;
          case "meta":
            if (event.model) patchTurn(kind, id, () => ({ model: event.model }));
            break;
          case "done":
            endTurn(kind, id, { answer: event.text ?? "" });
            break;
          case "error":
            endTurn(kind, id, { error: event.message });
            break;
        }
      };
      try {
        await deps.send(input, onMessage);
      } catch (e) {
        // A turn already ended by its own `done` or `error` keeps what it showed.
        endTurn(kind, id, { error: errorMessage(e) });
      }
      const left = findTurn(kind, id);
      if (left?.streaming) endTurn(kind, id, left.answer ? {} : { error: NO_ANSWER });
      // Only the request that still owns the thread may release it.
      if (get()[kind].requestId === id)
        patchThread(kind, (thread) => ({ ...thread, streaming: false, requestId: null }));
    };

    const finishDraft = (draft: PreparedDraft) => {
      const current = get().draft;
      if (current?.requestId !== draft.requestId) return;
      if (!current.turnId) return;
      const turnId = current.turnId;
      const turn = findTurn("listen", turnId);
      patchTurn("listen", turnId, (t) => ({
        streaming: false,
        durationMs: turn ? deps.now() - t.createdAt : null,
        error: current.error,
      }));
      if (get().listen.requestId === current.requestId)
        patchThread("listen", (thread) => ({ ...thread, streaming: false, requestId: null }));
      if (!current.error && current.answer)
        deps.keepDraft(current.conversationId, current.text, current.answer).catch(reportFailure);
      if (get().draft?.requestId === current.requestId) set({ draft: null });
    };

    const prepare = async (text: string, remark: string, opts: DraftOpts = {}) => {
      const existing = get().draft;
      if (existing && !existing.turnId && deps.sameRemark(existing.remark, remark)) return;
      dropDraft();
      const listen = get().listen;
      if (!listen.conversationId || listen.streaming) return;
      const draft: PreparedDraft = {
        requestId: deps.newId(),
        remark,
        text,
        opts,
        conversationId: listen.conversationId,
        answer: "",
        model: null,
        sources: [],
        done: false,
        error: null,
        startedAt: deps.now(),
        turnId: null,
      };
      set({ draft });
      const requestId = draft.requestId;
      const patchDraft = (change: (d: PreparedDraft) => Partial<PreparedDraft>) => {
        const current = get().draft;
        if (current?.requestId === requestId) set({ draft: { ...current, ...change(current) } });
      };
      const turnIdOf = () => (get().draft?.requestId === requestId ? get().draft!.turnId : null);
      const onMessage = (event: ChatStreamEvent) => {
        switch (event.type) {
          case "sources":
            patchDraft(() => ({ sources: event.items ?? [] }));
            patchTurn("listen", turnIdOf(), () => ({ sources: event.items ?? [] }));
            break;
          case "delta":
            patchDraft((d) => ({ answer: d.answer + event.text, firstMs: d.firstMs ?? deps.now() - d.startedAt }));
            patchTurn("listen", turnIdOf(), (t) => ({
              answer: t.answer + event.text,
              firstMs: t.firstMs ?? deps.now() - t.createdAt,
            }));
            break;
          case "meta":
            if (!event.model) break;
            patchDraft(() => ({ model: event.model }));
            patchTurn("listen", turnIdOf(), () => ({ model: event.model }));
            break;
          case "done":
            patchDraft(() => ({ answer: event.text ?? "" }));
            patchTurn("listen", turnIdOf(), () => ({ answer: event.text ?? "" }));
            break;
          case "error":
            patchDraft(() => ({ error: event.message }));
            break;
          default:
            break;
        }
      };
      try {
        await deps.send(
          {
            requestId,
            conversationId: draft.conversationId,
            kind: "listen",
            text,
            images: [],
            context: null,
            promptId: opts.promptId ?? null,
            draft: true,
          },
          onMessage,
        );
      } catch (e) {
        patchDraft((d) => (d.error ? {} : { error: errorMessage(e) }));
      }
      patchDraft((d) => ({ done: true, error: d.error ?? (d.answer ? null : NO_ANSWER) }));
      const settled = get().draft;
      if (settled?.requestId === requestId) finishDraft(settled);
    };

    const adopt = (remark: string): boolean => {
      const draft = get().draft;
      const listen = get().listen;
      if (!draft || draft.turnId || draft.error) return false;
      if (deps.now() - draft.startedAt > DRAFT_MAX_AGE_MS) return false;
      if (listen.streaming || listen.conversationId !== draft.conversationId) return false;
      if (!deps.sameRemark(draft.remark, remark)) return false;
      const turn: ChatTurn = {
        id: deps.newId(),
        userText: draft.text,
        label: draft.opts.label || draft.text,
        reason: draft.opts.reason ?? null,
        images: [],
        context: null,
        promptId: draft.opts.promptId ?? null,
        answer: draft.answer,
        error: null,
        streaming: !draft.done,
        model: draft.model,
        createdAt: deps.now(),
        durationMs: draft.done ? 0 : null,
        sources: draft.sources,
        // The answer began before the turn existed: its time is the draft request's own.
        ...(draft.firstMs !== undefined ? { firstMs: draft.firstMs } : {}),
      };
      set({ draft: { ...draft, turnId: turn.id } });
      patchThread("listen", (thread) => ({
        ...thread,
        turns: [...thread.turns, turn],
        streaming: !draft.done,
        requestId: draft.done ? null : draft.requestId,
      }));
      if (draft.done) {
        deps.keepDraft(draft.conversationId, draft.text, draft.answer).catch(reportFailure);
        set({ draft: null });
      }
      return true;
    };

    return {
      ask: emptyThread(),
      listen: emptyThread(),
      draft: null,
      send,
      retry: (kind, turn) =>
        send(kind, turn.userText, {
          images: turn.images,
          context: turn.context,
          label: turn.label,
          reason: turn.reason,
          promptId: turn.promptId,
        }),
      cancel: cancelRunning,
      reset(kind) {
        if (kind === "listen") dropDraft();
        // A new conversation must not leave the old answer running into nowhere.
        cancelRunning(kind);
        patchThread(kind, () => emptyThread());
      },
      setConversation(kind, conversationId) {
        if (get()[kind].conversationId === conversationId) return;
        if (kind === "listen") dropDraft();
        cancelRunning(kind);
        patchThread(kind, () => emptyThread(conversationId));
      },
      prepare,
      adopt,
      dropDraft,
    };
  });
}

export const chatStore = createChatStore();

export function useChat<T>(selector: (state: ChatState) => T): T {
  return useStore(chatStore, selector);
}

/** The pager's shown turn: the selected one while it is still in the thread, else the newest. */
export function shownTurn(thread: ChatThread, selected: string | null): { turn: ChatTurn | null; position: number } {
  const turns = thread.turns;
  if (!turns.length) return { turn: null, position: 0 };
  let index = selected ? turns.findIndex((t) => t.id === selected) : -1;
  if (index < 0) index = turns.length - 1;
  return { turn: turns[index], position: turns.length - index };
}

/** Older: the turn just before the shown one. */
export function olderSelection(thread: ChatThread, selected: string | null): string | null {
  const { position } = shownTurn(thread, selected);
  const index = thread.turns.length - position;
  return index > 0 ? thread.turns[index - 1].id : selected;
}

/** Newer: back to following the newest when the next turn is the newest. */
export function newerSelection(thread: ChatThread, selected: string | null): string | null {
  const { position } = shownTurn(thread, selected);
  const index = thread.turns.length - position;
  if (index + 1 >= thread.turns.length - 1) return null;
  return thread.turns[index + 1].id;
}

/** One chip per (document, page), in order of first appearance. */
export function distinctSources(sources: KbHit[]): KbHit[] {
  const seen = new Set<string>();
  return sources.filter((s) => {
    const key = `${s.docId}\u0000${s.page ?? ""}`;
    if (seen.has(key)) return false;
    seen.add(key);
    return true;
  });
}
