// The Dictation page's tables and the pure parts of what it shows.

import type { DictationState, Settings } from "../../api/types";
import { markText, translate, type Values } from "../../i18n";
import { secondsText } from "../../lib/helpers";

type Style = Settings["dictation"]["style"];

export const DICTATION_STYLES: readonly { id: Style; label: string; description: string }[] = [
  { id: "clean", label: markText("Clean"), description: markText("Punctuation, no filler words, spoken lists become lists.") },
  { id: "email", label: markText("Email"), description: markText("A short professional email body.") },
  { id: "code", label: markText("Code"), description: markText("Commands, file names and identifiers kept exactly, in backticks.") },
  { id: "asIs", label: markText("As is"), description: markText("Exactly what was recognised. No AI model, fastest.") },
];

export const DICTATION_LANGUAGES: readonly { code: string; label: string }[] = [
  { code: "", label: markText("Same as Speech settings") },
  { code: "ru", label: markText("Russian") },
  { code: "en", label: markText("English") },
  { code: "es", label: markText("Spanish") },
];

export type FinishedDictation = Extract<DictationState, { phase: "done" | "error" | "cancelled" }>;

/** The event the "last dictation" line shows: only finished dictations replace it, so the previous
 *  result stays while the next one is recorded and processed. */
export function nextLastEvent(current: FinishedDictation | null, event: DictationState): FinishedDictation | null {
  return event.phase === "done" || event.phase === "error" || event.phase === "cancelled" ? event : current;
}

/** The line's English text; a cancel without a reason (null or absent) has its own sentence. */
export function lastEventText(event: FinishedDictation): { text: string; fromCore: boolean } {
  switch (event.phase) {
    case "done":
      return { text: event.pasted ? markText("Last dictation was pasted.") : markText("Last dictation is on the clipboard."), fromCore: false };
    case "error":
      return { text: event.message, fromCore: true };
    case "cancelled":
      return event.reason ? { text: event.reason, fromCore: true } : { text: markText("Dictation cancelled."), fromCore: false };
  }
}

/** A dictation's length: "2.5" for 2,500 ms, as the language writes numbers ("2,5"). */
export function durationSecs(durationMs: number, localeTag = "en-US"): string {
  return secondsText(durationMs, localeTag);
}

/** A dictation's length as shown: "2.5 s" ("2,5 с"); one too short to round to a tenth of a second
 *  reads "<0.1 s" rather than a length of nothing. */
export function durationLabel(
  durationMs: number,
  t: (key: string, values?: Values) => string = translate.bind(null, "en"),
  localeTag = "en-US",
): string {
  if (durationMs < 50) return t("<{s} s", { s: secondsText(100, localeTag) });
  return t("{s} s", { s: durationSecs(durationMs, localeTag) });
}

/** The label of a style id; an id this build does not know shows as it is. */
export function styleLabel(id: string): { text: string; known: boolean } {
  const style = DICTATION_STYLES.find((s) => s.id === id);
  return style ? { text: style.label, known: true } : { text: id, known: false };
}
