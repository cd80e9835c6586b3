// Changes to a thread and its turns. A turn is found by id in the current state, so a turn that
// was reset away is simply not updated.

import { reportFailure } from "../components/report";
import type { ChatAccess, ChatState, ChatThread, ChatTurn, ThreadKind } from "./chatTypes";

export function threadOps({ set, get, deps }: ChatAccess) {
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

  /** Only the request that still owns the thread may release it. */
  const release = (kind: ThreadKind, requestId: string) => {
    if (get()[kind].requestId === requestId)
      patchThread(kind, (thread) => ({ ...thread, streaming: false, requestId: null }));
  };

  /** Stops the thread's running answer, if any; the core answers the stream with "Stopped.". */
  const cancelRunning = (kind: ThreadKind) => {
    const requestId = get()[kind].requestId;
    if (requestId) deps.cancel(requestId).catch(reportFailure);
  };

  return { patchThread, patchTurn, findTurn, endTurn, release, cancelRunning };
}

export type ThreadOps = ReturnType<typeof threadOps>;
