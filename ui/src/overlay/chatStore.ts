// The overlay's two answer threads (Ask and Listen) and the listen thread's answer prepared ahead
// of time. Every question is one `chat_send`; its channel messages update the turn found by id in
// the current state, so a turn that was reset away is simply not updated.

import { createStore, type StoreApi } from "zustand/vanilla";
import { useStore } from "zustand";
import { api } from "../api/client";
import type { KbHit } from "../api/types";
import { newId } from "../lib/helpers";
import { draftOps } from "./chatDraft";
import { sender } from "./chatSend";
import { threadOps } from "./chatThreads";
import { emptyThread, type ChatDeps, type ChatState, type ChatThread, type ChatTurn } from "./chatTypes";
import { sameRemark } from "./remarks";

export { DRAFT_MAX_AGE_MS, emptyThread, NO_ANSWER } from "./chatTypes";
export type { ChatDeps, ChatState, ChatThread, ChatTurn, DraftOpts, PreparedDraft, SendOpts, ThreadKind } from "./chatTypes";

export const defaultDeps: ChatDeps = {
  send: (input, onMessage) => api.chat.send(input, onMessage),
  cancel: (requestId) => api.chat.cancel(requestId),
  keepDraft: (conversationId, text, answer) => api.chat.keepDraft(conversationId, text, answer),
  now: () => Date.now(),
  newId,
  sameRemark,
};

export function createChatStore(deps: ChatDeps = defaultDeps): StoreApi<ChatState> {
  return createStore<ChatState>((set, get) => {
    const access = { set, get, deps };
    const threads = threadOps(access);
    const drafts = draftOps(access, threads);
    const send = sender(access, threads, drafts.dropDraft);
    const { cancelRunning, patchThread } = threads;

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
        if (kind === "listen") drafts.dropDraft();
        // A new conversation must not leave the old answer running into nowhere.
        cancelRunning(kind);
        patchThread(kind, () => emptyThread());
      },
      setConversation(kind, conversationId) {
        if (get()[kind].conversationId === conversationId) return;
        if (kind === "listen") drafts.dropDraft();
        cancelRunning(kind);
        patchThread(kind, () => emptyThread(conversationId));
      },
      prepare: drafts.prepare,
      adopt: drafts.adopt,
      dropDraft: drafts.dropDraft,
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
