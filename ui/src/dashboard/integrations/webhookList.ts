// Changes to the webhook list. The settings patch replaces the whole list, so each change is
// applied to the newest list (the answer of the change before it), one at a time: two quick
// changes both survive.

import type { WebhookConfig } from "../../api/types";
import { newId } from "../../lib/helpers";
import { useSettings } from "../../settings/store";

export type ListChange = (list: WebhookConfig[]) => WebhookConfig[];

let pending: Promise<void> = Promise.resolve();

/** Queues a change; settles once it (and every change before it) was patched. */
export function changeWebhooks(change: ListChange): Promise<void> {
  const run = pending.then(async () => {
    const current = useSettings.getState().settings;
    if (!current) return;
    await useSettings.getState().patch({ integrations: { webhooks: change(current.integrations.webhooks) } });
  });
  // The caller hears this change's failure; the queue goes on with the next one.
  pending = run.catch(() => {});
  return run;
}

export const updateWebhook =
  (id: string, fields: Partial<WebhookConfig>): ListChange =>
  (list) =>
    list.map((w) => (w.id === id ? { ...w, ...fields } : w));

export const removeWebhook =
  (id: string): ListChange =>
  (list) =>
    list.filter((w) => w.id !== id);

export function newWebhook(name: string): WebhookConfig {
  return { id: newId(), name, url: "", enabled: true, auto: true, includeTranscript: false };
}

/** Notion counts as connected with `enabled` and a database. */
export function notionConnected(n: { enabled: boolean; databaseId: string | null }): boolean {
  return n.enabled && !!n.databaseId;
}

/** The example body under "What is sent". */
export const WEBHOOK_SAMPLE = {
  event: "meeting.notes",
  meeting: {
    durationSec: 2280,
    id: "…",
    notesMarkdown: "## Decisions\n\n- …\n\n## Tasks\n\n- [ ] Send the proposal",
    shareUrl: null,
    startedAt: "2026-03-02T10:00:00+01:00",
    tasks: [{ done: false, text: "Send the proposal" }],
    title: "Sales call",
    transcript: [{ atSec: 3, speaker: "Speaker 1", text: "…" }],
  },
  sentAt: "2026-03-02T10:40:12.345+01:00",
};
