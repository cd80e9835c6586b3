// Answers in the Listen thread: when the other side has asked something (or finished a remark),
// prepared ahead while they still speak, by hand with Answer now, and the follow-up actions.

import type { StoreApi } from "zustand/vanilla";
import type { ImageInput, Settings } from "../api/types";
import { markText } from "../i18n";
import { attachmentsToInput, type Attachment } from "./attachments";
import type { ChatState } from "./chatStore";
import { isRunning, type HeldLine, type ListenState } from "./listenStore";
import type { Tab } from "./overlayStore";
import { activeListenPrompt, targetLanguage, TRANSLATE } from "./profiles";
import { primaryAction, quickActionsFor, SCREEN_REQUEST, toListenAction, type ListenAction } from "./quickActions";
import { isFiller, isQuestion, isUnfinished, MIN_PREPARE_WORDS, remarkWords, sameRemark } from "./remarks";

export type AutoMode = Settings["listen"]["autoResponses"];
export type AutoReason = "question" | "pause";

export const LOOP_PERIOD_MS = 250;
/** A partial must hold still this long before an answer is prepared for it. */
export const PARTIAL_STEADY_MS = 500;
export const PREPARE_GAP_MS = 1_200;
const DEFAULT_SILENCE_SECS = 1.5;
const DEFAULT_GAP_SECS = 15;

export const TRANSCRIPTION_ONLY_NOTICE = markText("Transcription only is on. Switch Auto responses to get answers.");
export const NOTHING_TRANSCRIBED_NOTICE = markText("Nothing transcribed yet. Start listening first.");
export const SCREEN_LABEL = markText("What is on my screen");

export const AUTO_MODES: readonly { mode: AutoMode; label: string; description: string }[] = [
  { mode: "onQuestions", label: markText("On questions"), description: markText("Answers when the other side asks something.") },
  { mode: "afterPause", label: markText("After pause"), description: markText("Answers after every finished remark.") },
  { mode: "off", label: markText("Off"), description: markText("Answers only when you press Answer now.") },
  { mode: "transcriptionOnly", label: markText("Transcription only"), description: markText("Never calls the AI model.") },
];

/** The values one decision reads, taken at one moment. */
export interface AutoInput {
  mode: AutoMode;
  streaming: boolean;
  last: Pick<HeldLine, "source" | "text"> | null;
  micOnly: boolean;
  silence: number;
  threshold: number;
  translating: boolean;
  sinceAnswer: number;
  gap: number;
  /** The remark answered last, or null. */
  lastAnswered: string | null;
}

export function decideAutoAnswer(input: AutoInput): AutoReason | null {
  const { mode, last } = input;
  if (mode === "off" || mode === "transcriptionOnly") return null;
  if (input.streaming || !last) return null;
  if (last.source !== "system" && !input.micOnly) return null;
  if (isFiller(last.text) || isUnfinished(last.text)) return null;
  if (input.silence < input.threshold) return null;
  if (!input.translating && input.sinceAnswer < input.gap) return null;
  if (input.lastAnswered && sameRemark(input.lastAnswered, last.text)) return null;
  if (input.translating) return "pause";
  if (mode === "afterPause") return "pause";
  return isQuestion(last.text) ? "question" : null;
}

/** The remark an answer may be prepared for ahead of the decision, or null. */
export function preparableRemark(input: AutoInput & { partial: string }): string | null {
  if (input.mode === "transcriptionOnly" || input.translating || input.streaming || input.sinceAnswer < input.gap) return null;
  const partial = input.partial.trim();
  if (partial && remarkWords(partial).length >= MIN_PREPARE_WORDS && !isFiller(partial) && isQuestion(partial)) return partial;
  if (partial || !input.last) return null;
  if (input.last.source !== "system" && !input.micOnly) return null;
  if (input.silence >= input.threshold) return null;
  const text = input.last.text.trim();
  if (isFiller(text) || isUnfinished(text)) return null;
  if (input.lastAnswered && sameRemark(input.lastAnswered, text)) return null;
  if (input.mode !== "afterPause" && !isQuestion(text)) return null;
  return text;
}

/** Everything the answers need from the overlay; tests pass their own. */
export interface ListenContext {
  listen: StoreApi<ListenState>;
  chat: StoreApi<ChatState>;
  settings(): Settings | null;
  uiLanguage(): string;
  tab(): Tab;
  setTab(tab: Tab): void;
  composerText(): string;
  clearComposer(): void;
  attachments(): Attachment[];
  /** Hands over the pending attachments and clears the list. */
  takeAttachments(): Attachment[];
  sendAsk(text: string): boolean;
  screenshot(): Promise<ImageInput | null>;
  askPromptId(): string;
  notify(message: string): void;
  now(): number;
}

export function autoMode(settings: Settings | null): AutoMode {
  const mode = settings?.listen.autoResponses;
  return mode === "afterPause" || mode === "off" || mode === "transcriptionOnly" ? mode : "onQuestions";
}

export function activePrompt(ctx: Pick<ListenContext, "settings" | "listen">): string {
  return activeListenPrompt(ctx.settings(), ctx.listen.getState().detected);
}

/** The overlay's follow-up actions for the active prompt. */
export function overlayActions(ctx: Pick<ListenContext, "settings" | "listen" | "uiLanguage">): ListenAction[] {
  const settings = ctx.settings();
  const target = targetLanguage(settings?.listen.translateTo, ctx.uiLanguage());
  return quickActionsFor(settings?.listen, activePrompt(ctx)).map((c) => toListenAction(c, target));
}

export function overlayPrimaryAction(ctx: Pick<ListenContext, "settings" | "listen" | "uiLanguage">): ListenAction {
  const settings = ctx.settings();
  return primaryAction(quickActionsFor(settings?.listen, activePrompt(ctx)), targetLanguage(settings?.listen.translateTo, ctx.uiLanguage()));
}

// The answer for the last list asked about: the loop asks four times a second, and a list that
// only grew since is searched only in its new lines.
let newestSystem: { lines: readonly HeldLine[]; index: number } = { lines: [], index: -1 };

/** The index of the newest line of the other side, or -1. */
export function newestSystemIndex(lines: readonly HeldLine[]): number {
  const known = newestSystem;
  if (known.lines === lines) return known.index;
  const kept = known.lines.length;
  const grew = kept > 0 && lines.length >= kept && lines[kept - 1] === known.lines[kept - 1] && lines[0] === known.lines[0];
  let index = -1;
  for (let i = lines.length - 1; i >= (grew ? kept : 0); i -= 1) {
    if (lines[i].source === "system") {
      index = i;
      break;
    }
  }
  if (index < 0 && grew) index = known.index;
  newestSystem = { lines, index };
  return index;
}

/** The newest line of the other side, else the newest line. */
export function lastRemark(lines: readonly HeldLine[]): HeldLine | null {
  const index = newestSystemIndex(lines);
  return index >= 0 ? lines[index] : (lines.at(-1) ?? null);
}

/** What is being said right now on the side that matters, else the last remark. */
export function liveRemark(state: Pick<ListenState, "status" | "lines" | "partials">, now: number): HeldLine | null {
  const { status, lines, partials } = state;
  const side =
    status.sources.includes("system") && (partials.system.trim() !== "" || newestSystemIndex(lines) >= 0) ? "system" : "mic";
  const last = lastRemark(lines);
  const text = partials[side].trim();
  if (!text) return last;
  const base: HeldLine = last ?? {
    id: "",
    conversationId: status.conversationId ?? "",
    source: side,
    speaker: side === "mic" ? "You" : "Them",
    text: "",
    offsetMs: 0,
    createdAt: now,
    cleanText: null,
    doubtful: [],
    speakerN: null,
  };
  return { ...base, id: `live-${now}`, source: side, text };
}

export function runListenAction(ctx: ListenContext, action: ListenAction, remark: HeldLine | null, reason: string | null, withAttachments: boolean): void {
  const chat = ctx.chat.getState();
  if (chat.listen.streaming) return;
  const text = remark?.text ?? null;
  const listen = ctx.listen.getState();
  if (action.id === overlayPrimaryAction(ctx).id && text && !(withAttachments && ctx.attachments().length) && chat.adopt(text)) {
    listen.markAnswered(text);
    return;
  }
  const { images, context } = withAttachments ? attachmentsToInput(ctx.takeAttachments()) : { images: [], context: null };
  listen.markAnswered(text);
  void chat.send("listen", action.instruction(text), {
    label: action.labelFromRemark && text ? text : action.label,
    reason,
    promptId: activePrompt(ctx),
    images,
    context,
  });
}

export async function answerNow(ctx: ListenContext): Promise<void> {
  // The remark answered is the newest one, also when its event has not been drawn yet.
  ctx.listen.getState().flush();
  const chat = ctx.chat.getState();
  const listen = ctx.listen.getState();
  if (ctx.tab() === "listen" || isRunning(listen.status)) {
    ctx.setTab("listen");
    if (chat.listen.streaming) {
      chat.cancel("listen");
      return;
    }
    if (autoMode(ctx.settings()) === "transcriptionOnly") {
      ctx.notify(TRANSCRIPTION_ONLY_NOTICE);
      return;
    }
    const remark = liveRemark(listen, ctx.now());
    if (!remark) ctx.notify(NOTHING_TRANSCRIBED_NOTICE);
    else runListenAction(ctx, overlayPrimaryAction(ctx), remark, "answerNow", true);
    return;
  }
  if (chat.ask.streaming) {
    chat.cancel("ask");
    return;
  }
  const typed = ctx.composerText();
  if (typed.trim() || ctx.attachments().length) {
    if (ctx.sendAsk(typed)) ctx.clearComposer();
    return;
  }
  const image = await ctx.screenshot();
  if (!image) return;
  void ctx.chat.getState().send("ask", SCREEN_REQUEST, { images: [image], label: SCREEN_LABEL, reason: "screen", promptId: ctx.askPromptId() });
}

/** One step of the automatic answers, with its own memory; null in the transcription-only mode.
 *  The mode, silence and gap are those of the moment it is made. The step answers whether time
 *  alone could still change what it does (a silence or gap running, a prepare waiting): when it
 *  answers false, only a change of the stores can. */
export function autoAnswerTick(ctx: ListenContext): (() => boolean) | null {
  const settings = ctx.settings();
  const mode = autoMode(settings);
  if (mode === "transcriptionOnly") return null;
  const threshold = (settings?.listen.silenceSecs ?? DEFAULT_SILENCE_SECS) * 1000;
  const gap = (settings?.listen.minIntervalSecs ?? DEFAULT_GAP_SECS) * 1000;
  let kept = { text: "", at: 0 };
  let lastPrepare = 0;

  const tick = (): boolean => {
    const listen = ctx.listen.getState();
    if (listen.status.phase !== "listening") return false;
    const chat = ctx.chat.getState();
    const { lines, partials } = listen;
    const last = lines.at(-1) ?? null;
    const now = ctx.now();
    const noSystem = !listen.status.sources.includes("system");
    const micOnly = noSystem || (!partials.system.trim() && newestSystemIndex(lines) < 0);
    const translating = activePrompt(ctx) === TRANSLATE;
    const primary = overlayPrimaryAction(ctx);
    const base: AutoInput = {
      mode,
      streaming: chat.listen.streaming,
      last,
      micOnly,
      silence: now - listen.lastSpeechAt,
      threshold,
      translating,
      sinceAnswer: now - listen.lastAnswer.at,
      gap,
      lastAnswered: listen.lastAnswer.text,
    };

    let waiting = false;
    if (ctx.settings()?.listen.prepareAhead ?? true) {
      const candidate = preparableRemark({ ...base, partial: micOnly ? partials.mic : partials.system });
      if (!candidate) kept = { text: "", at: 0 };
      else if (candidate !== kept.text) kept = { text: candidate, at: now };
      const draft = chat.draft;
      const prepared = !!draft && !draft.error && !!candidate && sameRemark(draft.remark, candidate);
      waiting = !!candidate && !prepared;
      if (
        candidate &&
        !prepared &&
        (candidate === last?.text.trim() || now - kept.at >= PARTIAL_STEADY_MS) &&
        now - lastPrepare >= PREPARE_GAP_MS
      ) {
        lastPrepare = now;
        void chat.prepare(primary.instruction(candidate), candidate, {
          label: primary.labelFromRemark ? candidate : primary.label,
          reason: "question",
          promptId: activePrompt(ctx),
        });
      }
    }

    const input = { ...base, micOnly: noSystem };
    const reason = decideAutoAnswer(input);
    if (reason && last) {
      listen.markAnswered(last.text);
      if (!ctx.composerText().trim()) ctx.setTab("listen");
      runListenAction(ctx, primary, last, reason, false);
      return true;
    }
    // Would the same stores give an answer once the silence and the gap have run out?
    return waiting || decideAutoAnswer({ ...input, silence: Math.max(input.silence, threshold), sinceAnswer: Math.max(input.sinceAnswer, gap) }) !== null;
  };

  return tick;
}

/** Runs the automatic answers every 250 ms until the returned function is called. The timer
 *  stops while only a change of the listen or chat store could matter (a quiet room, a paused
 *  session, their remark answered), and starts again at the next change. */
export function startAutoAnswerLoop(ctx: ListenContext): () => void {
  const tick = autoAnswerTick(ctx);
  if (!tick) return () => undefined;
  let timer: ReturnType<typeof setInterval> | undefined;
  const step = () => {
    if (tick()) return;
    clearInterval(timer);
    timer = undefined;
  };
  const wake = () => {
    if (timer === undefined) timer = setInterval(step, LOOP_PERIOD_MS);
  };
  const releases = [ctx.listen.subscribe(wake), ctx.chat.subscribe(wake)];
  wake();
  return () => {
    clearInterval(timer);
    for (const release of releases) release();
  };
}
