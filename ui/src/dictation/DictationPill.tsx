// The floating pill of a dictation: level meter and time while recording, then the outcome. It
// only reflects `dictation:state`; showing and hiding the window is the core's work.

import { Check, LoaderCircle, Mic, TriangleAlert } from "lucide-react";
import { memo, useEffect, useReducer } from "react";
import type { DictationState } from "../api/types";
import { subscribe } from "../api/events";
import { resolveLanguage, translate } from "../i18n";
import { barHeights, elapsedLabel, EMPTY_PILL, METER_BARS, outcomeHint, outcomeText, pillReducer, type PillState } from "./pill";

// The pill never loads the settings: its texts follow the webview's own language.
function pillText(key: string): string {
  return translate(resolveLanguage(null), key);
}

// Bars are keyed by the level they show: once the meter is full, a message moves the row one bar
// to the left (one bar leaves, one arrives) instead of changing all twenty heights.
const Meter = memo(function Meter({ levels, dropped }: { levels: readonly number[]; dropped: number }) {
  const heights = barHeights(levels);
  const silent = METER_BARS - levels.length;
  return (
    <div className="flex h-4 min-w-0 flex-1 items-center justify-between" data-testid="pill-meter">
      {heights.map((height, i) => (
        <span
          key={i < silent ? `s${i}` : dropped + i - silent}
          className="w-[2px] rounded-full bg-white/80"
          style={{ height: `${height}%` }}
        />
      ))}
    </div>
  );
});

function Truncated({ text, className }: { text: string; className?: string }) {
  return (
    <span className={`min-w-0 truncate ${className ?? ""}`} data-testid="pill-text">
      {text}
    </span>
  );
}

function PillContent({ state, levels, dropped }: { state: DictationState; levels: readonly number[]; dropped: number }) {
  switch (state.phase) {
    case "recording":
      return (
        <>
          <Mic className="size-3.5 shrink-0 text-red-500" />
          <Meter levels={levels} dropped={dropped} />
          <span className="shrink-0 text-white/70 tabular-nums" data-testid="pill-time">
            {elapsedLabel(state.elapsedMs)}
          </span>
        </>
      );
    case "processing":
      return (
        <>
          <LoaderCircle className="size-3.5 shrink-0 animate-spin text-white/80" />
          <Truncated text={pillText("Formatting…")} className="text-white/80" />
        </>
      );
    case "done":
      return (
        <>
          <Check className="size-3.5 shrink-0 text-green-500" />
          <Truncated text={pillText(state.pasted ? "Pasted" : "Copied to clipboard")} />
        </>
      );
    case "cancelled":
    case "error": {
      const hint = outcomeHint(state);
      return (
        <>
          <TriangleAlert className="size-3.5 shrink-0 text-amber-400" />
          {hint ? (
            <span className="flex min-w-0 flex-col leading-tight">
              <Truncated text={pillText(outcomeText(state) ?? "")} />
              <span className="min-w-0 truncate text-[10px] font-normal text-white/75" data-testid="pill-hint">
                {pillText(hint)}
              </span>
            </span>
          ) : (
            <Truncated text={pillText(outcomeText(state) ?? "")} />
          )}
        </>
      );
    }
  }
}

/** The pill for a view state; nothing before the first message. */
export function PillView({ state: { last, levels, dropped } }: { state: PillState }) {
  // An empty fragment: the window stays fully transparent.
  if (!last) return <></>;
  const error = last.phase === "error";
  return (
    <main className="h-full w-full p-1" aria-label={pillText("Dictation")} data-testid="dictation-pill" data-phase={last.phase}>
      <div
        className={`flex h-8 w-full items-center gap-2 overflow-hidden rounded-full border px-3 text-xs font-medium whitespace-nowrap text-white shadow-lg ${
          error ? "border-red-500/40 bg-red-950/90" : "border-white/10 bg-neutral-950/92"
        }`}
        data-testid="pill-body"
      >
        <PillContent state={last} levels={levels} dropped={dropped} />
      </div>
    </main>
  );
}

export function DictationPill() {
  const [state, dispatch] = useReducer(pillReducer, EMPTY_PILL);

  useEffect(() => {
    const release = subscribe("dictation:state", dispatch);
    return release;
  }, []);

  return <PillView state={state} />;
}
