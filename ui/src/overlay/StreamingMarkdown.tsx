// Markdown for an answer that is still growing: the text is split into blocks at blank lines
// outside code fences and each finished block keeps its rendering, so a new delta re-parses only
// the last block; the shown text changes at most once per animation frame.

import { memo, useEffect, useMemo, useRef, useState } from "react";
import { useMarkdownView } from "../components/markdown";

export interface Split {
  text: string;
  /** Every block before the last; the same array as before while no further block finished. */
  finished: readonly string[];
  /** The last block, which a longer text may still extend; null when there is no block. */
  last: string | null;
  /** Where the last block starts; always outside a code fence. */
  lastStart: number;
}

function scanBlocks(text: string, from: number): { blocks: string[]; starts: number[] } {
  const blocks: string[] = [];
  const starts: number[] = [];
  let start = from;
  let fence: string | null = null;
  let pos = from;
  while (pos <= text.length) {
    const end = text.indexOf("\n", pos);
    const lineEnd = end < 0 ? text.length : end;
    const line = text.slice(pos, lineEnd);
    const marker = /^\s{0,3}(`{3,}|~{3,})/.exec(line);
    if (marker) {
      if (!fence) fence = marker[1][0];
      else if (marker[1][0] === fence) fence = null;
    } else if (!fence && line.trim() === "" && lineEnd > start) {
      const block = text.slice(start, pos);
      if (block.trim()) {
        blocks.push(block);
        starts.push(start);
      }
      start = lineEnd + 1;
    }
    if (end < 0) break;
    pos = end + 1;
  }
  const rest = text.slice(start);
  if (rest.trim()) {
    blocks.push(rest);
    starts.push(start);
  }
  return { blocks, starts };
}

/** Scans `text` from `from` and puts the blocks found after `before`. */
function scanFrom(text: string, before: readonly string[], from: number): Split {
  const { blocks, starts } = scanBlocks(text, from);
  if (blocks.length === 0) return { text, finished: before, last: null, lastStart: from };
  const finished = blocks.length === 1 ? before : [...before, ...blocks.slice(0, -1)];
  return { text, finished, last: blocks[blocks.length - 1], lastStart: starts[starts.length - 1] };
}

export function blocksOf(split: Split): string[] {
  return split.last === null ? [...split.finished] : [...split.finished, split.last];
}

export function splitBlocks(text: string): string[] {
  return blocksOf(scanFrom(text, [], 0));
}

/** The blocks of `text`; when it only extends the previous text, just the last block onwards is
 *  scanned again (the blocks before it are finished), so a streamed answer costs linear time. */
export function splitGrowing(previous: Split | null, text: string): Split {
  // Not startsWith: on a text grown by concatenation V8 compares it piece by piece, which grows
  // faster than the text; slice flattens it once and compares memory.
  if (!previous || previous.last === null || text.length < previous.text.length || text.slice(0, previous.text.length) !== previous.text) {
    return scanFrom(text, [], 0);
  }
  return scanFrom(text, previous.finished, previous.lastStart);
}

const Block = memo(function Block({ text, className }: { text: string; className?: string }) {
  const MarkdownView = useMarkdownView();
  // Until the renderer has loaded (a moment after the window opens) the block shows as plain text.
  if (!MarkdownView) return <div className={`markdown selectable select-text whitespace-pre-wrap ${className ?? ""}`}>{text}</div>;
  return <MarkdownView text={text} className={className} />;
});

/** The latest value, taken over at most once per frame. */
export function useFrameValue<T>(value: T): T {
  const [shown, setShown] = useState(value);
  const latest = useRef(value);
  latest.current = value;
  const pending = useRef<number | null>(null);
  useEffect(() => {
    if (pending.current !== null) return;
    pending.current = requestAnimationFrame(() => {
      pending.current = null;
      setShown(latest.current);
    });
  }, [value]);
  useEffect(
    () => () => {
      if (pending.current !== null) cancelAnimationFrame(pending.current);
    },
    [],
  );
  return shown;
}

/** While `streaming`, the text follows at most once per frame; a finished answer shows whole at once. */
export function StreamingMarkdown({ text, streaming, className }: { text: string; streaming: boolean; className?: string }) {
  const framed = useFrameValue(text);
  return <MarkdownBlocks text={streaming ? framed : text} className={className} />;
}

/** The finished blocks: drawn again only when one more has finished, so a delta costs the same
 *  however many blocks came before it. */
const FinishedBlocks = memo(function FinishedBlocks({ blocks, className }: { blocks: readonly string[]; className?: string }) {
  return blocks.map((block, i) => <Block key={i} text={block} className={className} />);
});

/** Renders every block; only blocks whose text changed are parsed again. */
export function MarkdownBlocks({ text, className }: { text: string; className?: string }) {
  const previous = useRef<Split | null>(null);
  const split = useMemo(() => (previous.current = splitGrowing(previous.current, text)), [text]);
  return (
    <div className="streaming-markdown flex flex-col gap-2" data-testid="answer-text">
      <FinishedBlocks blocks={split.finished} className={className} />
      {split.last !== null && <Block text={split.last} className={className} />}
    </div>
  );
}
