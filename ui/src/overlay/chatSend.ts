// One question of a thread: its turn, the channel messages that fill it, and the end that frees
// the thread for the next one.

import { errorMessage } from "../api/client";
import type { ChatSendInput, ChatStreamEvent } from "../api/types";
import type { ThreadOps } from "./chatThreads";
import { NO_ANSWER, type ChatAccess, type ChatTurn, type SendOpts, type ThreadKind } from "./chatTypes";

function newTurn(id: string, text: string, opts: SendOpts, now: number): ChatTurn {
  return {
    id,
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
    createdAt: now,
    durationMs: null,
    sources: [],
  };
}

/** What each channel message of the question `id` does to its turn. */
function turnListener({ deps }: ChatAccess, ops: ThreadOps, kind: ThreadKind, id: string) {
  const { patchThread, patchTurn, findTurn, endTurn } = ops;
  return (event: ChatStreamEvent) => {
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
}

/** The store's `send`; `beforeListen` runs before a question of the listen thread. */
export function sender(access: ChatAccess, ops: ThreadOps, beforeListen: () => void) {
  const { get, deps } = access;
  const { patchThread, findTurn, endTurn, release } = ops;
  return async (kind: ThreadKind, text: string, opts: SendOpts = {}) => {
    if (get()[kind].streaming) return;
    if (kind === "listen") beforeListen();
    const turn = newTurn(deps.newId(), text, opts, deps.now());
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
    try {
      await deps.send(input, turnListener(access, ops, kind, id));
    } catch (e) {
      // A turn already ended by its own `done` or `error` keeps what it showed.
      endTurn(kind, id, { error: errorMessage(e) });
    }
    const left = findTurn(kind, id);
    if (left?.streaming) endTurn(kind, id, left.answer ? {} : { error: NO_ANSWER });
    release(kind, id);
  };
}
