// The meeting page's rules that need no drawing: the meta line, the e-mail address, notices,
// the recording's length, the transcript's control row, the share form and the send targets.

import type { MeetingPage, Settings, ShareAccess, ShareInfo, TranscriptLine } from "../../api/types";
import { countTasks, dayLabel, formatOffset, timeLabel } from "../../lib/helpers";
import type { TranslateFn } from "../../i18n";

export const MAIL_BODY_LIMIT = 1800;
export const NOTICE_MS = 6000;
export const SEND_NOTICE_MS = 8000;
export const SYNC_POLL_MS = 5000;

export type MeetingTab = "notes" | "transcript" | "answers";

export function tabFromQuery(search: string): MeetingTab {
  const tab = new URLSearchParams(search).get("tab");
  return tab === "transcript" || tab === "answers" || tab === "notes" ? tab : "notes";
}

/** The meta line under the title: when, how long, how many lines, tasks and the notes' model. */
export function metaLine(
  t: TranslateFn,
  createdAt: number | null,
  lines: readonly TranscriptLine[],
  page: MeetingPage | null,
): string {
  const when = createdAt === null ? "" : `${dayLabel(createdAt)}, ${timeLabel(createdAt)}`;
  const last = lines.length ? lines[lines.length - 1].offsetMs : 0;
  let text = `${when} · ${formatOffset(last)} · ${t("{n} line|{n} lines", { n: lines.length })}`;
  const tasks = countTasks(page?.contentMd ?? "");
  const total = tasks.open + tasks.done;
  if (total > 0) text += ` · ${t("{done}/{n} tasks done", { done: tasks.done, n: total })}`;
  if (page?.model) text += ` · ${t("notes by {model}", { model: page.model })}`;
  return text;
}

/** A `mailto:` with no recipient; a long body is cut (by code points, never inside a pair). */
export function mailtoUrl(title: string, notes: string, subjectFallback: string): string {
  const chars = Array.from(notes);
  const body = chars.length > MAIL_BODY_LIMIT ? `${chars.slice(0, MAIL_BODY_LIMIT).join("")}\n\n…` : notes;
  const subject = title.trim() ? title : subjectFallback;
  return `mailto:?subject=${encodeURIComponent(subject)}&body=${encodeURIComponent(body)}`;
}

/** "Downloads/Weekly sync.md" of "/home/a/Downloads/Weekly sync.md". */
export function shortPath(path: string): string {
  return path.split("/").filter(Boolean).slice(-2).join("/");
}

export function recordingMinutes(durationMs: number): number {
  return Math.max(1, Math.round(durationMs / 60000));
}

export type TranscriptControls =
  | { kind: "none" }
  | { kind: "switch"; fixes: number; doubtful: boolean }
  | { kind: "clean"; running: boolean };

export function transcriptControls(lines: readonly TranscriptLine[], running: boolean): TranscriptControls {
  if (!lines.length) return { kind: "none" };
  if (lines.some((line) => !!line.cleanText)) {
    return {
      kind: "switch",
      fixes: lines.reduce((n, line) => n + (line.fixes?.length ?? 0), 0),
      doubtful: lines.some((line) => (line.doubtful?.length ?? 0) > 0),
    };
  }
  return { kind: "clean", running };
}

export function speakerLabel(t: TranslateFn, line: TranscriptLine): string {
  if (line.source === "mic") return t("You");
  return line.speakerN != null ? t("Speaker {n}", { n: line.speakerN }) : t("Them");
}

/** The speaker column's width in `ch`: the longest label of the language ("Собеседник") whole. */
export function speakerColumnCh(t: TranslateFn): number {
  const labels = [t("You"), t("Them"), t("Speaker {n}", { n: 9 })];
  return Math.max(4, ...labels.map((l) => Array.from(l).length)) + 1;
}

/** The blocks of transcript rows to draw: those between `top` and `bottom` (list coordinates) given
 *  each block's height, as [from, to); at least one block while there are any. */
export function blockWindow(heights: readonly number[], top: number, bottom: number): [number, number] {
  const n = heights.length;
  if (n === 0) return [0, 0];
  let from = 0;
  let y = 0;
  while (from < n - 1 && y + heights[from] <= top) y += heights[from++];
  let to = from + 1;
  y += heights[from];
  while (to < n && y < bottom) y += heights[to++];
  return [from, to];
}

/** The next blocks to draw on the way from `drawn` to `wanted` (both [from, to)): every block of
 *  `visible` at once, drawn blocks outside `wanted` dropped, and at most `budget` other new blocks,
 *  the nearest to the visible part first, so one frame lays out a bounded number of new rows. */
export function stepWindow(drawn: [number, number], visible: [number, number], wanted: [number, number], budget: number): [number, number] {
  const [df, dt] = drawn;
  const [vf, vt] = visible;
  const [wf, wt] = wanted;
  // Kept: the drawn blocks still wanted, when they touch the visible part; else start over from it.
  const keep = Math.max(df, wf) < Math.min(dt, wt) && Math.max(df, wf) <= vt && Math.min(dt, wt) >= vf;
  let from = keep ? Math.min(Math.max(df, wf), vf) : vf;
  let to = keep ? Math.max(Math.min(dt, wt), vt) : vt;
  const forced = keep ? Math.max(0, df - from) + Math.max(0, to - dt) : to - from;
  let left = Math.max(0, budget - forced);
  while (left > 0 && (to < wt || from > wf)) {
    if (to < wt) {
      to++;
      left--;
    }
    if (left > 0 && from > wf) {
      from--;
      left--;
    }
  }
  return [from, to];
}

// ---- share form ----

export type AccessChoice = "off" | ShareAccess;

export interface ShareForm {
  access: AccessChoice;
  includeTranscript: boolean;
  password: string;
}

export function formFor(share: ShareInfo | null): ShareForm {
  return { access: share?.access ?? "off", includeTranscript: share?.includeTranscript ?? false, password: "" };
}

/** Without notes the transcript is what gets published. */
export function effectiveTranscript(form: ShareForm, hasNotes: boolean): boolean {
  return hasNotes ? form.includeTranscript : true;
}

export function shareChanged(share: ShareInfo | null, form: ShareForm, hasNotes: boolean): boolean {
  return (
    form.access !== (share?.access ?? "off") ||
    effectiveTranscript(form, hasNotes) !== (share?.includeTranscript ?? false) ||
    form.password.trim() !== ""
  );
}

export function passwordRequired(share: ShareInfo | null, form: ShareForm): boolean {
  return form.access === "password" && share?.access !== "password" && form.password.trim() === "";
}

export interface ShareButtons {
  stop: boolean;
  publish: "Publish" | "Update" | null;
  publishDisabled: boolean;
  footnote: "stop" | "stored";
}

export function shareButtons(share: ShareInfo | null, form: ShareForm, hasNotes: boolean, busy: boolean): ShareButtons {
  const stop = share !== null && form.access === "off";
  const offer = form.access !== "off" && (share === null || shareChanged(share, form, hasNotes));
  return {
    stop,
    publish: offer ? (share ? "Update" : "Publish") : null,
    publishDisabled: busy || passwordRequired(share, form),
    footnote: stop ? "stop" : "stored",
  };
}

// ---- send targets ----

export interface SendTarget {
  target: string;
  name: string;
}

export function sendTargets(integrations: Settings["integrations"] | undefined, t: TranslateFn): SendTarget[] {
  if (!integrations) return [];
  const out: SendTarget[] = [];
  const notion = integrations.notion;
  if (notion?.enabled && notion.databaseId) {
    out.push({ target: "notion", name: t("Notion: {name}", { name: notion.databaseTitle || "Notion" }) });
  }
  for (const hook of integrations.webhooks ?? []) {
    if (hook.enabled && hook.url.trim() !== "") out.push({ target: `webhook:${hook.id}`, name: hook.name || t("Webhook") });
  }
  return out;
}

/**
 * Answers of one kind of request applied in order: a request's answer counts only while no request
 * made after it has answered, so a slow old answer never replaces a newer one.
 */
export function latestOnly() {
  let issued = 0;
  let applied = 0;
  return {
    /** A ticket for a request about to be sent. */
    next(): number {
      issued += 1;
      return issued;
    },
    /** Whether the answer of `ticket` may be applied now (and mark it applied). */
    take(ticket: number): boolean {
      if (ticket < applied) return false;
      applied = ticket;
      return true;
    },
  };
}
