// The conversation list's rules that need no drawing.

import type { ConversationSummary, RemoteMeeting } from "../../api/types";
import { dayLabel, plainPreview } from "../../lib/helpers";

export type KindFilter = "all" | "ask" | "listen";

/** The search waits for a pause in typing; an emptied field reloads at once. */
export function searchDelay(query: string): number {
  return query === "" ? 0 : 150;
}

/** The line under a row's title: the search hit, else as plain text the notes (meetings, without
 *  their headings) or the last message. */
export function rowLine(row: ConversationSummary): string {
  if (row.matchLine) return row.matchLine;
  return plainPreview(row.preview, 160, row.kind !== "listen");
}

/** Rows grouped by day in the order received (a day seen again later starts a new group). */
export function dayGroups(rows: readonly ConversationSummary[], now: Date = new Date()) {
  const groups: { label: string; rows: ConversationSummary[] }[] = [];
  for (const row of rows) {
    const label = dayLabel(row.updatedAt, now);
    const last = groups[groups.length - 1];
    if (last && last.label === label) last.rows.push(row);
    else groups.push({ label, rows: [row] });
  }
  return groups;
}

export function notDownloaded(meetings: readonly RemoteMeeting[]): number {
  return meetings.filter((m) => !m.localId).length;
}

/** The route of a conversation; ids from a server go in percent-encoded. */
export function conversationRoute(id: string): string {
  return `/conversations/${encodeURIComponent(id)}`;
}
