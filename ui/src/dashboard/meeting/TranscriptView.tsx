// The transcript tab: clean or original text with its marks, and the clean-up on request.
// A long transcript is drawn as the reader scrolls towards its end; printing draws all of it.

import { memo, useEffect, useRef, useState } from "react";
import { Loader2, RefreshCw } from "lucide-react";
import type { TranscriptLine } from "../../api/types";
import { Button, cx } from "../../components/controls";
import { MarkedText } from "../../components/MarkedText";
import { useTranslate } from "../../i18n";
import { formatOffset } from "../../lib/helpers";
import { speakerLabel, transcriptControls } from "./logic";

/** Rows drawn at first. */
export const TRANSCRIPT_BATCH = 150;
/** Rows added each time the reader nears the last drawn one: few enough for one frame. */
const TRANSCRIPT_STEP = 50;

export interface TranscriptViewProps {
  lines: TranscriptLine[];
  /** The tab is on screen (rows beyond the first batch wait until it is). */
  shown: boolean;
  /** Draw every line (printing). */
  all: boolean;
  original: boolean;
  onOriginal(original: boolean): void;
  cleaning: boolean;
  onClean(): void;
}

export function TranscriptView({ lines, shown, all, original, onOriginal, cleaning, onClean }: TranscriptViewProps) {
  const t = useTranslate();
  const [drawn, setDrawn] = useState(TRANSCRIPT_BATCH);
  const sentinel = useRef<HTMLDivElement | null>(null);
  const count = all ? lines.length : Math.min(lines.length, drawn);

  useEffect(() => {
    const target = sentinel.current;
    if (!target || !shown || count >= lines.length || typeof IntersectionObserver === "undefined") return;
    const observer = new IntersectionObserver(
      (entries) => {
        if (entries.some((e) => e.isIntersecting)) setDrawn((n) => n + TRANSCRIPT_STEP);
      },
      { rootMargin: "1200px 0px" },
    );
    observer.observe(target);
    return () => observer.disconnect();
  }, [shown, count, lines.length]);

  const controls = transcriptControls(lines, cleaning);
  return (
    <div data-testid="transcript-view">
      {controls.kind === "switch" && (
        <div className="mb-3 flex items-center gap-3 text-xs print:hidden" data-testid="transcript-controls">
          <div className="flex rounded-md border border-border p-0.5" role="group">
            {[false, true].map((value) => (
              <button
                key={String(value)}
                type="button"
                data-original={value}
                aria-pressed={original === value}
                onClick={() => onOriginal(value)}
                className={cx(
                  "h-6 rounded px-2.5",
                  original === value ? "bg-primary text-primary-foreground" : "text-muted-foreground hover:text-foreground",
                )}
              >
                {value ? t("Original") : t("Clean")}
              </button>
            ))}
          </div>
          <span className="ml-auto text-right text-muted-foreground" data-testid="transcript-description">
            {controls.fixes > 0
              ? t(
                  "{n} misheard word corrected, underlined. Hover to see what was heard.|{n} misheard words corrected, underlined. Hover to see what was heard.",
                  { n: controls.fixes },
                )
              : t("Punctuation and filler words tidied.")}
            {controls.doubtful ? ` ${t("Dashed words were recognised with low confidence.")}` : ""}
          </span>
        </div>
      )}
      {controls.kind === "clean" && (
        <div className="mb-3 flex items-center gap-3 text-xs print:hidden" data-testid="transcript-controls">
          <span className="text-muted-foreground" data-testid="transcript-description">
            {controls.running ? t("Cleaning up the transcript…") : t("Original transcript, as recognised.")}
          </span>
          <Button size="xs" variant="outline" className="ml-auto" disabled={controls.running} data-testid="clean-up" onClick={onClean}>
            {controls.running ? <Loader2 className="animate-spin" /> : <RefreshCw />}
            {t("Clean up")}
          </Button>
        </div>
      )}
      {lines.length === 0 ? (
        <p className="text-sm text-muted-foreground">{t("No speech was recorded.")}</p>
      ) : (
        <div className="text-sm" data-testid="transcript-lines">
          <TranscriptRows lines={lines} count={count} original={original} />
          {count < lines.length && <div ref={sentinel} className="h-px" data-testid="transcript-more" />}
        </div>
      )}
    </div>
  );
}

/** The drawn rows; switching tabs or the clean-up flag leaves them as they are, and rows added while
 *  scrolling leave the drawn ones alone. */
const TranscriptRows = memo(function TranscriptRows({ lines, count, original }: { lines: TranscriptLine[]; count: number; original: boolean }) {
  return (
    <>
      {lines.slice(0, count).map((line) => (
        <TranscriptRow key={line.id} line={line} original={original} />
      ))}
    </>
  );
});

const TranscriptRow = memo(function TranscriptRow({ line, original }: { line: TranscriptLine; original: boolean }) {
  const t = useTranslate();
  const clean = !original && !!line.cleanText;
  return (
    <div
      data-testid="transcript-line"
      className="grid grid-cols-[52px_48px_1fr] gap-2 py-0.5 [content-visibility:auto] [contain-intrinsic-size:auto_24px] print:[content-visibility:visible]"
    >
      <span className="pt-0.5 font-mono text-[11px] text-muted-foreground">{formatOffset(line.offsetMs)}</span>
      <span className={cx("pt-0.5 text-xs", line.source === "mic" ? "text-blue-600" : "text-green-600")} data-testid="line-speaker">
        {speakerLabel(t, line)}
      </span>
      <span data-testid="line-text">
        {clean ? (
          <MarkedText text={line.cleanText!} fixes={line.fixes} doubtful={line.doubtful} />
        ) : (
          <MarkedText text={line.text} doubtful={line.doubtful} />
        )}
      </span>
    </div>
  );
});
