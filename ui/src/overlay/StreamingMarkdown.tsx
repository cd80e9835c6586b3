// Markdown for an answer that is still growing: the text is split into blocks at blank lines
// outside code fences and each finished block keeps its rendering, so a new delta re-parses only
// the last block; the shown text changes at most once per animation frame.

import { memo, useEffect, useRef, useState } from "react";
import { MarkdownView } from "../components/MarkdownView";

export function splitBlocks(text: string): string[] {
  const blocks: string[] = [];
  let start = 0;
  let fence: string | null = null;
  let pos = 0;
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
      if (block.trim()) blocks.push(block);
      start = lineEnd + 1;
    }
    if (end < 0) break;
    pos = end + 1;
  }
  const rest = text.slice(start);
  if (rest.trim()) blocks.push(rest);
  return blocks;
}

const Block = memo(function Block({ text, className }: { text: string; className?: string }) {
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
  const blocks = splitBlocks(text);
  return (
    <div className="streaming-markdown flex flex-col gap-2" data-testid="answer-text">
      {blocks.map((block, i) => (
        <Block key={i} text={block} className={className} />
      ))}
    </div>
  );
}
