// Small functions every view shares, so a shortcut, a day or a time reads the same everywhere.

import { currentLocaleTag, tr } from "../i18n";

export function newId(): string {
  return crypto.randomUUID();
}

export const isMac: boolean =
  typeof navigator !== "undefined" && /mac/i.test(navigator.platform || navigator.userAgent || "");

const MAC_KEYS: Record<string, string> = {
  cmdorctrl: "⌘",
  command: "⌘",
  super: "⌘",
  ctrl: "⌃",
  control: "⌃",
  alt: "⌥",
  option: "⌥",
  shift: "⇧",
  up: "↑",
  down: "↓",
  left: "←",
  right: "→",
  backslash: "\\",
  enter: "↩",
  return: "↩",
  space: "␣",
  escape: "⎋",
};

/** The display form of an accelerator such as "CmdOrCtrl+Shift+D". */
export function shortcutLabel(binding: string, mac: boolean = isMac): string {
  const parts = binding
    .split("+")
    .map((p) => p.trim())
    .filter((p) => p.length > 0);
  if (mac) return parts.map((p) => MAC_KEYS[p.toLowerCase()] ?? p.toUpperCase()).join("");
  return parts.map((p) => (p.toLowerCase() === "cmdorctrl" ? "Ctrl" : p)).join("+");
}

function sameDay(a: Date, b: Date): boolean {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}

/** Seconds with one decimal, written the way the language writes numbers ("3.2", "3,2"). */
export function secondsText(ms: number, localeTag: string = currentLocaleTag()): string {
  return new Intl.NumberFormat(localeTag, { minimumFractionDigits: 1, maximumFractionDigits: 1 }).format(ms / 1000);
}

/** "Today", "Yesterday" or a short date; calendar days in local time, so a 23- or 25-hour day counts once.
 *  `inSentence`: "today" and "yesterday" as they read after other words ("added today"). */
export function dayLabel(ms: number, now: Date = new Date(), inSentence = false): string {
  const date = new Date(ms);
  if (sameDay(date, now)) return inSentence ? tr("today") : tr("Today");
  const yesterday = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1);
  if (sameDay(date, yesterday)) return inSentence ? tr("yesterday") : tr("Yesterday");
  const options: Intl.DateTimeFormatOptions = { month: "short", day: "numeric" };
  if (date.getFullYear() !== now.getFullYear()) options.year = "numeric";
  return new Intl.DateTimeFormat(currentLocaleTag(), options).format(date);
}

export function timeLabel(ms: number): string {
  return new Intl.DateTimeFormat(currentLocaleTag(), { hour: "2-digit", minute: "2-digit" }).format(new Date(ms));
}

/** A Markdown task line: its mark character is at group 1 (a blank when open). */
export const TASK_LINE = /^\s*[-*+]\s+\[([ xX])\] /;

const HEADING = /^\s*#{1,6} /;
const FENCE = /^\s*(```|~~~)/;
/** A pair of emphasis or strike marks around text, opening after a non-word character: the
 *  underscores of `customer_id` and the star of `a*b` are the text's own and stay. */
const EMPHASIS = /(^|[^\p{L}\p{N}_*~])(\*{1,3}|_{1,3}|~~)(?=\S)(.*?\S)\2(?![\p{L}\p{N}_*~])/gu;

/** A one-line plain preview of a Markdown text, cut to `max` characters (code points). */
/** Markdown as one line of plain text, cut to `max` code points. Headings are dropped (a notes
 *  document's title says nothing new) unless `keepHeadings`, when their text stays. */
export function plainPreview(markdown: string, max = 160, keepHeadings = false): string {
  const lines = markdown
    .split(/\r?\n/)
    .filter((line) => keepHeadings || !HEADING.test(line))
    .filter((line) => !FENCE.test(line))
    .map((line) =>
      line
        .replace(HEADING, "")
        .replace(/^\s*>\s?/, "")
        .replace(TASK_LINE, "")
        .replace(/^\s*[-*+]\s+/, "")
        .replace(/^\s*\d+\.\s+/, "")
        .replace(/!?\[([^\]]*)\]\([^)]*\)/g, "$1")
        .replace(EMPHASIS, "$1$3")
        .replace(/`+/g, ""),
    );
  const text = lines.join(" ").replace(/\s+/g, " ").trim();
  const chars = Array.from(text);
  if (chars.length <= max) return text;
  return `${chars.slice(0, Math.max(0, max - 1)).join("").trimEnd()}…`;
}

export function countTasks(markdown: string): { open: number; done: number } {
  let open = 0;
  let done = 0;
  for (const line of markdown.split(/\r?\n/)) {
    const match = TASK_LINE.exec(line);
    if (!match) continue;
    if (match[1] === " ") open += 1;
    else done += 1;
  }
  return { open, done };
}

const two = (n: number) => String(n).padStart(2, "0");

/** m:ss-style offset with two digits each, hours in front when there are any. */
export function formatOffset(ms: number): string {
  const s = Math.floor(ms / 1000);
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const sec = s % 60;
  return h > 0 ? `${h}:${two(m)}:${two(sec)}` : `${two(m)}:${two(sec)}`;
}
