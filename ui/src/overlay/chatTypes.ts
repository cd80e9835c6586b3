// The overlay's answer threads as data: turns, threads, the listen thread's prepared answer, the
// store's actions and what it needs from outside.

import type { StoreApi } from "zustand/vanilla";
import type { ChatSendInput, ChatStreamEvent, ImageInput, KbHit } from "../api/types";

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

export function emptyThread(conversationId: string | null = null): ChatThread {
  return { conversationId, turns: [], streaming: false, requestId: null };
}

/** What the store's parts reach: its state and what it needs from outside. */
export interface ChatAccess {
  set: StoreApi<ChatState>["setState"];
  get: () => ChatState;
  deps: ChatDeps;
}
