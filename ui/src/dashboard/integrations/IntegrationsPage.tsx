// The Integrations page: one Notion database and any number of webhooks that meeting notes go to.

import { useConfirm } from "../../components/confirm";
import { useState } from "react";
import { Plus, Trash2 } from "lucide-react";
import { api } from "../../api/client";
import { ActionFailure, useActionFailureText, type ActionFailed } from "../../components/actionFailure";
import type { NotionSettings, WebhookConfig } from "../../api/types";
import { Button, Card, PageHeader, SettingRow, Switch, TextInput } from "../../components/controls";
import { useTranslate } from "../../i18n";
import { useSettings } from "../../settings/store";
import { changeWebhooks, newWebhook, notionConnected, removeWebhook, updateWebhook, WEBHOOK_SAMPLE } from "./webhookList";
import { reportFailure } from "../../components/report";
import { useAlive } from "../../components/alive";

const NOTION_INTEGRATIONS = "https://www.notion.so/my-integrations";

function NotionSection({ notion }: { notion: NotionSettings }) {
  const t = useTranslate();
  const [token, setToken] = useState("");
  const [database, setDatabase] = useState("");
  const [error, setError] = useState<ActionFailed | null>(null);
  const [busy, setBusy] = useState(false);
  const [confirmDialog, confirm] = useConfirm();
  const patch = useSettings((s) => s.patch);
  const load = useSettings((s) => s.load);
  const alive = useAlive();

  const connect = async () => {
    const current = alive();
    setError(null);
    setBusy(true);
    try {
      await api.integrations.notionConnect(token.trim() === "" ? null : token, database);
      if (current()) setToken("");
      await load();
    } catch (e) {
      if (current()) setError({ error: e, retry: () => void connect() });
    } finally {
      if (current()) setBusy(false);
    }
  };
  // Retry disconnects again: the question was already answered.
  const cut = async () => {
    const current = alive();
    setError(null);
    try {
      await api.integrations.notionDisconnect();
    } catch (e) {
      if (current()) setError({ error: e, retry: () => void cut() });
    }
    await load();
  };
  const disconnect = async () => {
    const ok = await confirm({
      title: t("Disconnect Notion?"),
      body: t(
        "Meetings are no longer sent to “{name}”, and the integration secret is removed from this computer. To connect again, paste the secret and the database link anew.",
        { name: notion.databaseTitle || "Notion" },
      ),
      confirm: t("Disconnect"),
    });
    if (ok) await cut();
  };

  return (
    <Card>
      <h2 className="mb-3 text-base font-semibold">Notion</h2>
      {notionConnected(notion) ? (
        <div>
          <SettingRow
            title={t("Connected to {name}", { name: notion.databaseTitle || "Notion" })}
            description={t("Each meeting becomes a page of this database.")}
            control={<Button variant="outline" size="sm" data-testid="notion-disconnect" onClick={() => void disconnect()}>{t("Disconnect")}</Button>}
          />
          {confirmDialog}
          <ActionFailure failure={error} testId="notion-error" compact />
          <SettingRow
            title={t("Send after the notes are written")}
            description={t("Otherwise use Send on the meeting page.")}
            control={<Switch aria-label={t("Send after the notes are written")} checked={notion.auto}
              onChange={(v) => void patch({ integrations: { notion: { ...notion, auto: v } } })} />}
          />
          <SettingRow
            title={t("Include the transcript")}
            description={t("Added under the notes in a collapsed block.")}
            control={<Switch aria-label={t("Include the transcript")} checked={notion.includeTranscript}
              onChange={(v) => void patch({ integrations: { notion: { ...notion, includeTranscript: v } } })} />}
          />
        </div>
      ) : (
        <div className="space-y-3">
          <ol className="list-decimal space-y-1 pl-5 text-sm text-muted-foreground">
            <li>
              {t("Create an internal integration at")}{" "}
              <a className="underline" href={NOTION_INTEGRATIONS} target="_blank" rel="noreferrer">
                notion.so/my-integrations
              </a>{" "}
              {t("and copy its secret.")}
            </li>
            <li>{t("Open the database for meetings in Notion, press ••• , Connections, and add the integration.")}</li>
            <li>{t("Paste the secret and the database link here.")}</li>
          </ol>
          <TextInput type="password" aria-label={t("Integration secret")} placeholder="ntn_…" value={token}
            onChange={(e) => setToken(e.target.value)} autoComplete="off" />
          <TextInput aria-label={t("Database link")} placeholder="https://www.notion.so/…" value={database}
            onChange={(e) => setDatabase(e.target.value)} />
          <ActionFailure failure={error} testId="notion-error" />
          <Button disabled={busy || database.trim() === ""} onClick={() => void connect()}>
            {busy ? t("Checking...") : t("Connect")}
          </Button>
        </div>
      )}
    </Card>
  );
}

type SampleLine = { kind: "sending" } | { kind: "ok" } | { kind: "error"; error: unknown };

function WebhookCard({ hook }: { hook: WebhookConfig }) {
  const t = useTranslate();
  const [name, setName] = useState(hook.name);
  const [url, setUrl] = useState(hook.url);
  const [secret, setSecret] = useState("");
  const [sample, setSample] = useState<SampleLine | null>(null);
  const failureText = useActionFailureText();
  const save = (fields: Partial<WebhookConfig>) => void changeWebhooks(updateWebhook(hook.id, fields)).catch(reportFailure);

  const sendSample = async () => {
    setSample({ kind: "sending" });
    try {
      await api.integrations.webhookTest(hook.id);
      setSample({ kind: "ok" });
    } catch (e) {
      setSample({ kind: "error", error: e });
    }
  };
  const [confirmDialog, confirm] = useConfirm();
  const remove = async () => {
    const ok = await confirm({
      title: t("Delete this webhook?"),
      body: t("“{name}” and its signing secret are deleted. Meetings are no longer sent to it.", { name: hook.name || hook.url }),
      confirm: t("Delete webhook"),
    });
    if (!ok) return;
    await api.integrations.webhookSetSecret(hook.id, "").catch(reportFailure);
    await changeWebhooks(removeWebhook(hook.id)).catch(reportFailure);
  };

  return (
    <div className="space-y-2 rounded-lg border border-border p-3" data-testid="webhook-card">
      <div className="flex items-center gap-2">
        <TextInput aria-label={t("Webhook")} value={name} onChange={(e) => setName(e.target.value)}
          onBlur={() => name.trim() !== hook.name && save({ name: name.trim() })} />
        <Switch aria-label={t("Webhook")} checked={hook.enabled} onChange={(v) => save({ enabled: v })} />
        {confirmDialog}
        <Button variant="ghost" size="icon" aria-label={t("Delete")} onClick={() => void remove()} data-testid="webhook-delete">
          <Trash2 />
        </Button>
      </div>
      <TextInput aria-label="URL" placeholder="https://hooks.zapier.com/…" value={url}
        onChange={(e) => setUrl(e.target.value)}
        onBlur={() => url.trim() !== hook.url && save({ url: url.trim() })} />
      <TextInput type="password" aria-label={t("Signing secret (optional)")} placeholder={t("Signing secret (optional)")}
        value={secret} autoComplete="off" onChange={(e) => setSecret(e.target.value)}
        onBlur={() => {
          if (secret === "") return;
          void api.integrations.webhookSetSecret(hook.id, secret).catch(reportFailure);
          setSecret("");
        }} />
      <SettingRow title={t("Send after the notes are written")}
        control={<Switch aria-label={t("Send after the notes are written")} checked={hook.auto} onChange={(v) => save({ auto: v })} />} />
      <SettingRow title={t("Include the transcript")}
        control={<Switch aria-label={t("Include the transcript")} checked={hook.includeTranscript}
          onChange={(v) => save({ includeTranscript: v })} />} />
      <div className="flex items-center gap-3">
        <Button variant="outline" size="sm" disabled={hook.url.trim() === ""} onClick={() => void sendSample()}>
          {t("Send a sample")}
        </Button>
        {sample && (
          <span className="text-xs" data-testid="sample-line">
            {sample.kind === "sending" ? t("Sending a sample...") : sample.kind === "ok" ? t("The sample was accepted.") : failureText(sample.error)}
          </span>
        )}
      </div>
    </div>
  );
}

function WebhooksSection({ webhooks }: { webhooks: WebhookConfig[] }) {
  const t = useTranslate();
  return (
    <Card>
      <div className="mb-2 flex items-center justify-between">
        <h2 className="text-base font-semibold">{t("Webhooks")}</h2>
        <Button variant="outline" size="sm" onClick={() => void changeWebhooks((list) => [...list, newWebhook(t("Webhook"))]).catch(reportFailure)}>
          <Plus /> {t("Add")}
        </Button>
      </div>
      <p className="mb-3 text-xs text-muted-foreground">
        {t("Each meeting is POSTed as JSON. With a secret, the X-Tolvarin-Signature header holds sha256= and the HMAC-SHA256 of the body.")}
      </p>
      <div className="space-y-3">
        {webhooks.map((hook) => (
          <WebhookCard key={hook.id} hook={hook} />
        ))}
      </div>
      <details className="mt-3">
        <summary className="cursor-pointer text-sm">{t("What is sent")}</summary>
        <pre className="mt-2 overflow-x-auto rounded bg-muted p-3 font-mono text-xs" tabIndex={0}>{JSON.stringify(WEBHOOK_SAMPLE, null, 2)}</pre>
      </details>
    </Card>
  );
}

export function IntegrationsPage() {
  const t = useTranslate();
  const settings = useSettings((s) => s.settings);
  return (
    <div data-testid="integrations-page">
      <PageHeader title={t("Integrations")}
        description={t("Meeting notes go to Notion or any service that takes a webhook: Zapier, Make, n8n, your CRM.")} />
      {settings && (
        <div className="space-y-4">
          <NotionSection notion={settings.integrations.notion} />
          <WebhooksSection webhooks={settings.integrations.webhooks} />
        </div>
      )}
    </div>
  );
}
