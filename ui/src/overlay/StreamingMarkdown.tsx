// Markdown for an answer that is still growing: the text is split into blocks at blank lines
// outside code fences and each finished block keeps its rendering, so a new delta re-parses only
// the last block; the shown text changes at most once per animation frame.

import { memo, useEffect, useMemo, useRef, useState } from "react";
import { useMarkdownView } from "../components/markdown";

export interface Split {
  text: string;
  blocks: string[];
  /** Where each block starts in the text; every block starts outside a code fence. */
  starts: number[];
}

function scanBlocks(text: string, from: number, split: Split): Split {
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
        split.blocks.push(block);
        split.starts.push(start);
      }
      start = lineEnd + 1;
    }
    if (end < 0) break;
    pos = end + 1;
  }
  const rest = text.slice(start);
  if (rest.trim()) {
    split.blocks.push(rest);
    split.starts.push(start);
  }
  return split;
}

export function splitBlocks(text: string): string[] {
  return scanBlocks(text, 0, { text, blocks: [], starts: [] }).blocks;
}

/** The blocks of `text`; when it only extends the previous text, just the last block onwards is
 *  scanned again (the blocks before it are finished), so a streamed answer costs linear time. */
export function splitGrowing(previous: Split | null, text: string): Split {
  if (!previous || previous.blocks.length === 0 || text.length < previous.text.length || !text.startsWith(previous.text)) {
    return scanBlocks(text, 0, { text, blocks: [], starts: [] });
  }
  const last = previous.blocks.length - 1;
  return scanBlocks(text, previous.starts[last], {
    text,
    blocks: previous.blocks.slice(0, last),
    starts: previous.starts.slice(0, last),
  });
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

/** Renders every block; only blocks whose text changed are parsed again. */
export function MarkdownBlocks({ text, className }: { text: string; className?: string }) {
  const previous = useRef<Split | null>(null);
  const blocks = useMemo(() => {
    previous.current = splitGrowing(previous.current, text);
    return previous.current.blocks;
  }, [text]);
  return (
    <div className="streaming-markdown flex flex-col gap-2" data-testid="answer-text">
      {blocks.map((block, i) => (
        <Block key={i} text={block} className={className} />
      ))}
    </div>
  );
}
