// What the dictation pill draws, as pure functions of the `dictation:state` messages: the level
// meter, the elapsed time and the short texts of an outcome.

import type { DictationState } from "../api/types";
import { markText } from "../i18n";

export const METER_BARS = 20;
export const PILL_TEXT_MAX = 28;

export interface PillState {
  /** The last message; null before the first. */
  last: DictationState | null;
  /** Recent recording levels, oldest first, at most METER_BARS. */
  levels: readonly number[];
  /** How many levels of this dictation were dropped from the front: levels[0] is number `dropped`. */
  dropped: number;
}

export const EMPTY_PILL: PillState = { last: null, levels: [], dropped: 0 };

/** The next view state after a message. A recording at 0 ms starts a new dictation: its level is
 *  not kept, so the meter starts empty. */
export function pillReducer(state: PillState, message: DictationState): PillState {
  if (message.phase !== "recording") return { ...state, last: message };
  if (message.elapsedMs === 0) return { last: message, levels: [], dropped: 0 };
  if (state.levels.length < METER_BARS) return { last: message, levels: [...state.levels, message.level], dropped: state.dropped };
  return { last: message, levels: [...state.levels.slice(1), message.level], dropped: state.dropped + 1 };
}

/** Bar heights in percent of the meter, newest rightmost; missing older values count as silence. */
export function barHeights(levels: readonly number[]): number[] {
  const heights = new Array<number>(METER_BARS);
  const offset = METER_BARS - levels.length;
  for (let i = 0; i < METER_BARS; i++) {
    const level = i >= offset ? levels[i - offset] : 0;
    heights[i] = barHeight(level);
  }
  return heights;
}

export function barHeight(level: number): number {
  const scaled = Math.sqrt(Math.max(0, level)) * 260;
  return Math.max(12, Math.min(100, Number.isFinite(scaled) ? scaled : 0));
}

/** "0:07", "1:05", "75:00": whole seconds, minutes unpadded and never rolled into hours. */
export function elapsedLabel(elapsedMs: number): string {
  const secs = Math.max(0, Math.floor(elapsedMs / 1000));
  return `${Math.floor(secs / 60)}:${String(secs % 60).padStart(2, "0")}`;
}

const SHORT_RULES: { all: string[]; text: string }[] = [
  { all: ["accessibility"], text: markText("Copied, pasting not allowed") },
  { all: ["elevenlabs", "key"], text: markText("ElevenLabs key missing") },
  { all: ["tolvarin cloud", "used up"], text: markText("Cloud minutes used up") },
  { all: ["sign in", "tolvarin cloud"], text: markText("Sign in for the cloud") },
  { all: ["microphone"], text: markText("Microphone unavailable") },
  { all: ["nothing was heard"], text: markText("Nothing was heard") },
];

/** The few words the pill has room for; the known ones are translation keys. */
export function shortDictationText(text: string): string {
  const lower = text.toLowerCase();
  for (const rule of SHORT_RULES) {
    if (rule.all.every((word) => lower.includes(word))) return rule.text;
  }
  const chars = Array.from(text);
  if (chars.length > PILL_TEXT_MAX) return chars.slice(0, PILL_TEXT_MAX - 1).join("").trimEnd() + "…";
  return text;
}

/** Where a failure that the user can mend is mended, said under its short text: the pill has no
 *  room for the core's whole sentence. */
const HINT_RULES: { all: string[]; text: string }[] = [
  { all: ["add your elevenlabs api key"], text: markText("Add it on the Speech page") },
];

/** The English key of the line under a failed dictation's text, or null when there is none. */
export function outcomeHint(message: DictationState): string | null {
  if (message.phase !== "error") return null;
  const lower = message.message.toLowerCase();
  return HINT_RULES.find((rule) => rule.all.every((words) => lower.includes(words)))?.text ?? null;
}

/** The English key the pill shows for a cancelled or failed dictation. */
export function outcomeText(message: DictationState): string | null {
  if (message.phase === "cancelled") return shortDictationText(message.reason ? message.reason : markText("Cancelled"));
  if (message.phase === "error") return shortDictationText(message.message);
  return null;
}
