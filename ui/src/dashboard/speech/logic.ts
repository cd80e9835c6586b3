// The Speech page's tables and its pure rules: key terms, the cloud's minutes, the sliders.

import type { CloudStatus, Settings } from "../../api/types";
import { markText } from "../../i18n";

export const SPEECH_LANGUAGES: readonly { code: string; label: string }[] = [
  { code: "", label: markText("Detect automatically") },
  { code: "ru", label: markText("Russian") },
  { code: "en", label: markText("English") },
  { code: "es", label: markText("Spanish") },
];

export const KEYTERM_MAX_COUNT = 50;
export const KEYTERM_MAX_CHARS = 20;
/** What every ElevenLabs key starts with, shown as the empty field's placeholder. */
export const ELEVENLABS_KEY_PREFIX = "sk_";

/** Terms from the field: split at commas, semicolons and line breaks, blanks folded, empties dropped. */
export function splitKeyTerms(text: string): string[] {
  return text
    .split(/[,;\r\n]/)
    .map((piece) => piece.trim().replace(/\s+/g, " "))
    .filter((piece) => piece.length > 0);
}

/** Terms too long to be used (counted in code points), and whether the rest exceed the count. */
export function keyTermsReport(terms: readonly string[]): { skipped: string[]; overCount: boolean } {
  const skipped = terms.filter((term) => Array.from(term).length > KEYTERM_MAX_CHARS);
  return { skipped, overCount: terms.length - skipped.length > KEYTERM_MAX_COUNT };
}

/** The Recognizer select shows when the cloud can be chosen or already is. */
export function recognizerShown(status: CloudStatus | null, provider: Settings["stt"]["provider"]): boolean {
  return Boolean(status?.available) || provider === "tolvarin";
}

/** Whole minutes of recognition left this month, never below 0; null while the usage is unknown. */
export function minutesLeft(status: CloudStatus | null): number | null {
  const usage = status?.usage;
  if (!usage) return null;
  return Math.max(0, Math.floor((usage.sttAllowanceSeconds - usage.sttUsedSeconds) / 60));
}

export const SILENCE_SLIDER = { min: 8, max: 30 } as const;
export const GAP_SLIDER = { min: 5, max: 60 } as const;

/** The silence slider works in tenths of a second; the setting is in seconds. */
export function silenceSliderValue(secs: number): number {
  return Math.round(secs * 10);
}

export function silenceFromSlider(value: number): number {
  return value / 10;
}
