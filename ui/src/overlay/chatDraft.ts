// The listen thread's answer prepared ahead of time: asked for while the remark is still being
// said, adopted as a turn when the same remark is then asked, kept in the conversation once done.

import { errorMessage } from "../api/client";
import type { ChatStreamEvent } from "../api/types";
import { ignore, reportFailure } from "../components/report";
import type { ThreadOps } from "./chatThreads";
import { DRAFT_MAX_AGE_MS, NO_ANSWER, type ChatAccess, type ChatTurn, type DraftOpts, type PreparedDraft } from "./chatTypes";

/** The turn a finished or running draft becomes. */
function adoptedTurn(draft: PreparedDraft, id: string, now: number): ChatTurn {
  return {
    id,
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
    createdAt: now,
    durationMs: draft.done ? 0 : null,
    sources: draft.sources,
    // The answer began before the turn existed: its time is the draft request's own.
    ...(draft.firstMs !== undefined ? { firstMs: draft.firstMs } : {}),
  };
}

export function draftOps({ set, get, deps }: ChatAccess, ops: ThreadOps) {
  const { patchThread, patchTurn, findTurn, release } = ops;

  const dropDraft = () => {
    const draft = get().draft;
    if (!draft || draft.turnId) return;
    if (!draft.done) deps.cancel(draft.requestId).catch(ignore("nobody waits for this draft; its late answer is dropped"));
    set({ draft: null });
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
    release("listen", current.requestId);
    if (!current.error && current.answer)
      deps.keepDraft(current.conversationId, current.text, current.answer).catch(reportFailure);
    if (get().draft?.requestId === current.requestId) set({ draft: null });
  };

  /** What each channel message of the draft does to it and, once adopted, to its turn. */
  const draftListener = (requestId: string) => {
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
    return { patchDraft, onMessage };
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
    const { patchDraft, onMessage } = draftListener(requestId);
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
    const turn = adoptedTurn(draft, deps.newId(), deps.now());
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

  return { dropDraft, prepare, adopt };
}
