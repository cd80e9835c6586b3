// Splits a transcript line into plain text, corrected spans and low-confidence words.

import type { Fix } from "../api/types";

export type Segment =
  | { kind: "plain"; text: string }
  | { kind: "fix"; text: string; fix: Fix }
  | { kind: "doubtful"; text: string };

/** Each fix marks the first occurrence of its corrected words that no earlier fix has taken. */
export function markFixes(text: string, fixes: readonly Fix[]): Segment[] {
  const spans: { start: number; end: number; fix: Fix }[] = [];
  for (const fix of fixes) {
    if (!fix.to) continue;
    let from = 0;
    for (;;) {
      const start = text.indexOf(fix.to, from);
      if (start < 0) break;
      const end = start + fix.to.length;
      if (!spans.some((s) => start < s.end && end > s.start)) {
        spans.push({ start, end, fix });
        break;
      }
      from = start + 1;
    }
  }
  spans.sort((a, b) => a.start - b.start);
  const out: Segment[] = [];
  let at = 0;
  for (const span of spans) {
    if (span.start > at) out.push({ kind: "plain", text: text.slice(at, span.start) });
    out.push({ kind: "fix", text: text.slice(span.start, span.end), fix: span.fix });
    at = span.end;
  }
  if (at < text.length) out.push({ kind: "plain", text: text.slice(at) });
  return out;
}

const RUNS = /[\p{L}\p{N}]+|[^\p{L}\p{N}]+/gu;
const WORDISH = /[\p{L}\p{N}]/u;

/** Whole runs of letters and digits whose lower-case form is listed become doubtful segments. */
export function markDoubtful(text: string, words: readonly string[]): Segment[] {
  const listed = new Set(words.map((w) => w.toLowerCase()));
  if (listed.size === 0) return text ? [{ kind: "plain", text }] : [];
  const out: Segment[] = [];
  let plain = "";
  for (const run of text.match(RUNS) ?? []) {
    if (WORDISH.test(run) && listed.has(run.toLowerCase())) {
      if (plain) out.push({ kind: "plain", text: plain });
      plain = "";
      out.push({ kind: "doubtful", text: run });
    } else {
      plain += run;
    }
  }
  if (plain) out.push({ kind: "plain", text: plain });
  return out;
}

export function markSegments(text: string, fixes: readonly Fix[] = [], words: readonly string[] = []): Segment[] {
  return markFixes(text, fixes).flatMap((s) => (s.kind === "plain" ? markDoubtful(s.text, words) : [s]));
}
