// The transcript tab: clean or original text with its marks, and the clean-up on request.
// A long transcript draws only the rows near the visible part, block by block, with spacers of
// the blocks' measured heights in place of the rest; printing draws all of it.

import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { Loader2, RefreshCw } from "lucide-react";
import type { TranscriptLine } from "../../api/types";
import { Button, cx } from "../../components/controls";
import { MarkedText } from "../../components/MarkedText";
import { useTranslate } from "../../i18n";
import { formatOffset } from "../../lib/helpers";
import { blockWindow, speakerColumnCh, speakerLabel, stepWindow, transcriptControls } from "./logic";

/** Rows per block: the unit drawn or left out as the reader scrolls, few enough for one frame. */
export const TRANSCRIPT_BLOCK = 10;
/** Blocks drawn when the tab is first shown, before anything is measured. */
const FIRST_BLOCKS = 6;
/** Height of a row never drawn, until drawn rows give their average. */
const ROW_ESTIMATE = 24;
/** Drawn beyond each edge of the visible part. */
const OVERSCAN_PX = 800;
/** New blocks laid out in one frame beyond those the visible part needs: scrolling at 400 px a
 *  frame needs fewer, and a frame that lays out more (new rows coming in together) is a long one. */
const NEW_BLOCKS_PER_FRAME = 2;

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
          <TranscriptRows lines={lines} original={original} shown={shown} all={all} />
        </div>
      )}
    </div>
  );
}

/** The nearest ancestor that scrolls, or null when the page itself does. */
function scrollParent(node: HTMLElement): HTMLElement | null {
  for (let up = node.parentElement; up; up = up.parentElement) {
    const overflow = getComputedStyle(up).overflowY;
    if (overflow === "auto" || overflow === "scroll") return up;
  }
  return null;
}

/** The rows near the visible part, or every row while printing. Nothing is drawn until the tab is
 *  first shown; drawn rows stay as they are across tab switches. */
function TranscriptRows({ lines, original, shown, all }: { lines: TranscriptLine[]; original: boolean; shown: boolean; all: boolean }) {
  const count = Math.ceil(lines.length / TRANSCRIPT_BLOCK);
  const [range, setRange] = useState<[number, number]>([0, FIRST_BLOCKS]);
  const [seen, setSeen] = useState(shown);
  const list = useRef<HTMLDivElement | null>(null);
  // Measured block heights; other text or lines measure again.
  const measured = useMemo(() => new Map<number, number>(), [lines, original]);

  const heights = useCallback((): number[] => {
    let rows = 0;
    let total = 0;
    for (const [block, height] of measured) {
      rows += Math.min(TRANSCRIPT_BLOCK, lines.length - block * TRANSCRIPT_BLOCK);
      total += height;
    }
    const row = rows > 0 ? total / rows : ROW_ESTIMATE;
    return Array.from(
      { length: count },
      (_, i) => measured.get(i) ?? row * Math.min(TRANSCRIPT_BLOCK, lines.length - i * TRANSCRIPT_BLOCK),
    );
  }, [measured, count, lines.length]);

  // The window moves toward the wanted blocks a bounded step per frame, looking again each frame
  // until it is there; scrolling, resizing and new measurements ask for a look.
  const drawn = useRef(range);
  const frame = useRef(0);
  const look = useRef<() => void>(() => {});
  const schedule = useCallback(() => {
    if (!frame.current) frame.current = requestAnimationFrame(() => ((frame.current = 0), look.current()));
  }, []);
  const update = useCallback(() => {
    const node = list.current;
    if (!node) return;
    const scroller = scrollParent(node);
    const view = scroller ? scroller.getBoundingClientRect() : { top: 0, bottom: window.innerHeight };
    const listTop = node.getBoundingClientRect().top;
    const sizes = heights();
    const wanted = blockWindow(sizes, view.top - listTop - OVERSCAN_PX, view.bottom - listTop + OVERSCAN_PX);
    const visible = blockWindow(sizes, view.top - listTop, view.bottom - listTop);
    const next = stepWindow(drawn.current, visible, wanted, NEW_BLOCKS_PER_FRAME);
    if (next[0] !== drawn.current[0] || next[1] !== drawn.current[1]) {
      drawn.current = next;
      setRange(next);
    }
    if (next[0] !== wanted[0] || next[1] !== wanted[1]) schedule();
  }, [heights, schedule]);
  look.current = update;

  // While shown: follow scrolling and resizing, one look per frame.
  useEffect(() => {
    const node = list.current;
    if (!shown || all || !node) return;
    setSeen(true);
    const target: HTMLElement | Window = scrollParent(node) ?? window;
    target.addEventListener("scroll", schedule, { passive: true });
    window.addEventListener("resize", schedule);
    update();
    return () => {
      target.removeEventListener("scroll", schedule);
      window.removeEventListener("resize", schedule);
      cancelAnimationFrame(frame.current);
      frame.current = 0;
    };
  }, [shown, all, update, schedule]);

  // Drawn blocks give their heights; where one differs from what was assumed, the window is
  // worked out again at the next frame (a hidden tab measures nothing).
  useLayoutEffect(() => {
    const node = list.current;
    if (!node || all || !shown) return;
    let changed = false;
    for (const child of Array.from(node.children) as HTMLElement[]) {
      const block = child.dataset.block;
      const height = child.offsetHeight;
      if (block === undefined || height === 0 || measured.get(Number(block)) === height) continue;
      measured.set(Number(block), height);
      changed = true;
    }
    if (changed) schedule();
  });

  const from = all ? 0 : Math.min(range[0], count);
  const to = all ? count : seen || shown ? Math.min(range[1], count) : from;
  const sizes = from > 0 || to < count ? heights() : [];
  const above = sizes.slice(0, from).reduce((a, b) => a + b, 0);
  const below = sizes.slice(to).reduce((a, b) => a + b, 0);
  const blocks: number[] = [];
  for (let b = from; b < to; b++) blocks.push(b);
  return (
    <div ref={list}>
      {above > 0 && <div style={{ height: above }} aria-hidden="true" />}
      {blocks.map((b) => (
        <TranscriptBlock key={b} index={b} lines={lines} original={original} />
      ))}
      {below > 0 && <div style={{ height: below }} aria-hidden="true" />}
    </div>
  );
}

/** One block of rows; it stays as it is while the window moves over others. */
const TranscriptBlock = memo(function TranscriptBlock({ index, lines, original }: { index: number; lines: TranscriptLine[]; original: boolean }) {
  const start = index * TRANSCRIPT_BLOCK;
  return (
    <div data-block={index}>
      {lines.slice(start, start + TRANSCRIPT_BLOCK).map((line) => (
        <TranscriptRow key={line.id} line={line} original={original} />
      ))}
    </div>
  );
});

const TranscriptRow = memo(function TranscriptRow({ line, original }: { line: TranscriptLine; original: boolean }) {
  const t = useTranslate();
  const clean = !original && !!line.cleanText;
  return (
    <div
      data-testid="transcript-line"
      className="grid gap-2 py-0.5"
      style={{ gridTemplateColumns: `52px ${speakerColumnCh(t)}ch minmax(0, 1fr)` }}
    >
      <span className="pt-0.5 font-mono text-[11px] text-muted-foreground">{formatOffset(line.offsetMs)}</span>
      <span className={cx("pt-0.5 text-xs", line.source === "mic" ? "text-speaker-mic" : "text-speaker-system")} data-testid="line-speaker">
        {speakerLabel(t, line)}
      </span>
      <span className="wrap-anywhere" data-testid="line-text">
        {clean ? (
          <MarkedText text={line.cleanText!} fixes={line.fixes} doubtful={line.doubtful} />
        ) : (
          <MarkedText text={line.text} doubtful={line.doubtful} />
        )}
      </span>
    </div>
  );
});
