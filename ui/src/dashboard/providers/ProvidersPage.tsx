// The AI providers page: the configured providers with their test, the chat and fast choices,
// and the catalogue of the cloud service, hosted services and local command-line tools.

import { useConfirm } from "../../components/confirm";
import { useEffect, useState } from "react";
import { Check, Cloud, FlaskConical, Loader2, Plus, Trash2 } from "lucide-react";
import { api, errorMessage, providerSecretKey } from "../../api/client";
import type { CliToolInfo, ProviderConfig } from "../../api/types";
import { useCloudStatus } from "../../cloud/status";
import { Button, Card, cx, PageHeader, Select } from "../../components/controls";
import { Tooltip } from "../../components/Tooltip";
import { useTranslate } from "../../i18n";
import { newId } from "../../lib/helpers";
import { useSettings } from "../../settings/store";
import { HOSTED_PRESETS, TEST_PROMPT } from "./catalog";
import {
  claudeCodeModelLabel,
  cliProvider,
  cloudModelLabel,
  cloudProvider,
  kindBadge,
  providerFromPreset,
  removePatch,
  TestAnswer,
  upsertPatch,
  type TestOutcome,
} from "./logic";
import { ProviderForm, type FormTarget } from "./ProviderForm";
import { useAlive } from "../../components/alive";
import { reportFailure } from "../../components/report";

async function upsert(provider: ProviderConfig): Promise<void> {
  const { settings, patch } = useSettings.getState();
  if (!settings) return;
  await patch(upsertPatch(settings.ai, provider));
}

export function ProvidersPage() {
  const t = useTranslate();
  const settings = useSettings((s) => s.settings);
  const { status: cloud } = useCloudStatus();
  const [form, setForm] = useState<FormTarget | null>(null);
  const [error, setError] = useState<string | null>(null);

  if (!settings) return null;
  const { providers, chatProviderId, fastProviderId } = settings.ai;
  const patch = useSettings.getState().patch;
  const fail = (e: unknown) => setError(t.message(errorMessage(e)));
  const act = (work: () => Promise<void>) => {
    setError(null);
    work().catch(fail);
  };

  const remove = (provider: ProviderConfig) =>
    act(async () => {
      await api.secrets.delete(providerSecretKey(provider.id));
      const current = useSettings.getState().settings?.ai ?? settings.ai;
      await patch(removePatch(current, provider.id));
      // An open editor of the removed provider would bring it back on Save.
      setForm((open) => (open?.provider.id === provider.id ? null : open));
    });

  const save = async (provider: ProviderConfig, key: string | null) => {
    if (key !== null) await api.secrets.set(providerSecretKey(provider.id), key);
    await upsert(provider);
    setForm(null);
  };

  return (
    <div data-testid="providers-page">
      <PageHeader
        title={t("AI providers")}
        description={t("Bring your own keys or connect the CLIs you already have. Keys are stored in the system keychain.")}
      />
      {providers.length > 0 ? (
        <div className="mb-4 space-y-2" data-testid="provider-list">
          {providers.map((p) => (
            <ProviderCard
              key={p.id}
              provider={p}
              chat={p.id === chatProviderId}
              cloudModels={cloud?.models?.models}
              onUseForChat={() => act(() => patch({ ai: { chatProviderId: p.id } }))}
              onEdit={() => {
                setError(null);
                setForm({ provider: p, keyHint: HOSTED_PRESETS.find((h) => h.baseUrl && h.baseUrl === p.baseUrl)?.keyHint ?? null });
              }}
              onRemove={() => remove(p)}
            />
          ))}
        </div>
      ) : (
        <p className="mb-4 text-sm text-muted-foreground" data-testid="no-providers">
          {t("No provider yet. Pick one below.")}
        </p>
      )}
      {providers.length > 1 && (
        <label className="mb-4 flex items-center justify-between gap-4">
          <span className="text-sm font-medium">{t("Fast model for summaries and chips")}</span>
          <span className="w-64 shrink-0">
            <Select
              data-testid="provider-fast-select"
              value={fastProviderId ?? ""}
              options={[{ value: "", label: t("Same as chat") }, ...providers.map((p) => ({ value: p.id, label: p.name }))]}
              onChange={(id) => act(() => patch({ ai: { fastProviderId: id || null } }))}
            />
          </span>
        </label>
      )}
      {error && (
        <p className="mb-4 text-sm text-destructive" role="alert" data-testid="providers-error">
          {error}
        </p>
      )}
      {form ? (
        <ProviderForm key={form.provider.id} target={form} onCancel={() => setForm(null)} onSave={save} />
      ) : (
        <Catalogue
          providers={providers}
          cloudAvailable={cloud?.available === true}
          onCloud={() => act(() => upsert(cloudProvider(settings.server.url)))}
          onPreset={(provider, keyHint) => {
            setError(null);
            setForm({ provider, keyHint });
          }}
          onCli={(tool) => act(() => upsert(cliProvider(tool)))}
        />
      )}
    </div>
  );
}

function ProviderCard({
  provider,
  chat,
  cloudModels,
  onUseForChat,
  onEdit,
  onRemove,
}: {
  provider: ProviderConfig;
  chat: boolean;
  cloudModels: { id: string; label: string; available: boolean }[] | undefined;
  onUseForChat: () => void;
  onEdit: () => void;
  onRemove: () => void;
}) {
  const t = useTranslate();
  const [confirmDialog, confirm] = useConfirm();
  const askRemove = async () => {
    const ok = await confirm({
      title: t("Remove {name}?", { name: provider.name }),
      body: t("The provider's settings and its stored key are deleted. Answers already written stay."),
      confirm: t("Remove"),
    });
    if (ok) onRemove();
  };
  let detail: string;
  if (provider.kind === "tolvarin") {
    detail = cloudModelLabel(provider.model, cloudModels) ?? t("Automatic: Haiku for Listen, Sonnet for Ask");
  } else {
    const model = provider.kind === "cli" ? claudeCodeModelLabel(provider) : provider.model;
    const parts = [model || t("default model")];
    if (provider.baseUrl) parts.push(`· ${provider.baseUrl}`);
    if (provider.supportsImages) parts.push(`· ${t("vision")}`);
    detail = parts.join(" ");
  }
  return (
    <div data-testid="provider-card" data-provider-id={provider.id} data-chat={chat ? "true" : "false"}>
      {/* When the name and the actions do not fit side by side, the actions move under the name. */}
      <Card className={cx("flex flex-wrap items-center justify-between gap-x-4 gap-y-2 py-3", chat && "ring-2 ring-ring/60")}>
        <div className="min-w-60 flex-1">
          <div className="flex flex-wrap items-center gap-x-2 gap-y-0.5">
            <span className="max-w-full truncate text-sm font-semibold" data-testid="provider-card-name">{provider.name}</span>
            <span className="shrink-0 rounded-full bg-muted px-2 py-0.5 text-[11px] text-muted-foreground">{t(kindBadge(provider.kind))}</span>
          </div>
          <div className="mt-0.5 truncate text-xs text-muted-foreground" data-testid="provider-card-detail">{detail}</div>
        </div>
        <div className="ml-auto flex max-w-full shrink-0 flex-wrap items-center justify-end gap-1" data-provider-actions={provider.id}>
          <ProviderTestButton providerId={provider.id} />
          {chat ? (
            <span className="flex items-center gap-1 px-2 text-xs font-medium text-primary" data-testid="provider-chat">
              <Check className="size-4" />
              {t("Chat")}
            </span>
          ) : (
            <Button variant="ghost" size="sm" data-testid="provider-use-for-chat" onClick={onUseForChat}>
              {t("Use for chat")}
            </Button>
          )}
          <Button variant="ghost" size="sm" data-testid="provider-edit" onClick={onEdit}>
            {t("Edit")}
          </Button>
          {confirmDialog}
          <Button variant="ghost" size="icon" data-testid="provider-remove" aria-label={t("Remove")} title={t("Remove")} onClick={() => void askRemove()}>
            <Trash2 />
          </Button>
        </div>
      </Card>
    </div>
  );
}

export function ProviderTestButton({ providerId }: { providerId: string }) {
  const t = useTranslate();
  const [running, setRunning] = useState(false);
  const [outcome, setOutcome] = useState<TestOutcome | null>(null);
  // Counts finished tests, so a caller can tell a new result from the last one.
  const [runs, setRuns] = useState(0);
  const alive = useAlive();

  const run = async () => {
    const current = alive();
    setRunning(true);
    setOutcome(null);
    const answer = new TestAnswer();
    let rejected: string | null = null;
    try {
      await api.chat.send(
        { requestId: newId(), conversationId: null, text: TEST_PROMPT, providerId, ephemeral: true },
        (event) => answer.take(event),
      );
    } catch (e) {
      rejected = errorMessage(e);
    }
    if (!current()) return;
    setOutcome(answer.outcome(rejected));
    setRuns((n) => n + 1);
    setRunning(false);
  };

  return (
    <span className="flex min-w-0 items-center gap-1">
      {outcome && (
        outcome.ok ? (
          <span className="max-w-48 truncate text-xs text-green-700 dark:text-green-400" data-testid="provider-test-result" data-state="ok" data-runs={runs}>
            {outcome.text || t("(empty reply)")}
          </span>
        ) : (
          <span
            className="max-w-48 truncate text-xs text-destructive"
            title={t.message(outcome.error)}
            data-testid="provider-test-result"
            data-state="error"
            data-runs={runs}
          >
            {t.message(outcome.error)}
          </span>
        )
      )}
      <Tooltip label={t("Send a one-word test")}>
        <Button
          variant="ghost"
          size="icon"
          data-testid="provider-test"
          aria-label={t("Test provider")}
          aria-busy={running}
          disabled={running}
          onClick={() => void run()}
        >
          {running ? <Loader2 className="animate-spin" /> : <FlaskConical />}
        </Button>
      </Tooltip>
    </span>
  );
}

function Catalogue({
  providers,
  cloudAvailable,
  onCloud,
  onPreset,
  onCli,
}: {
  providers: ProviderConfig[];
  cloudAvailable: boolean;
  onCloud: () => void;
  onPreset: (provider: ProviderConfig, keyHint: string) => void;
  onCli: (tool: CliToolInfo) => void;
}) {
  const t = useTranslate();
  return (
    <div className="space-y-6">
      {cloudAvailable && !providers.some((p) => p.kind === "tolvarin") && (
        <button
          type="button"
          data-testid="add-cloud-provider"
          onClick={onCloud}
          className="flex w-full items-center gap-3 rounded-xl border border-primary/40 bg-primary/5 p-4 text-left hover:bg-primary/10"
        >
          <Cloud className="size-5 shrink-0 text-primary" />
          <span className="min-w-0 flex-1">
            <span className="block text-sm font-semibold">{t("Tolvarin Cloud")}</span>
            <span className="block text-xs text-muted-foreground">
              {t("Claude without your own key, on your account's monthly allowance.")}
            </span>
          </span>
          <Plus className="size-4 shrink-0" />
        </button>
      )}
      <section>
        <h2 className="mb-2 text-sm font-semibold">{t("Add a hosted provider")}</h2>
        <div className="grid grid-cols-2 gap-2">
          {HOSTED_PRESETS.map((preset) => (
            <button
              key={preset.id}
              type="button"
              data-testid={`add-provider-${preset.id}`}
              onClick={() => onPreset(providerFromPreset(preset, t(preset.name)), preset.keyHint)}
              className="flex items-center gap-2 rounded-lg border border-border p-3 text-left hover:bg-muted"
            >
              <span className="min-w-0 flex-1">
                <span className="block truncate text-sm font-medium">{t(preset.name)}</span>
                <span className="block truncate text-xs text-muted-foreground">{preset.model || t("your endpoint")}</span>
              </span>
              <Plus className="size-4 shrink-0 text-muted-foreground" />
            </button>
          ))}
        </div>
      </section>
      <CliToolsSection providers={providers} onConnect={onCli} />
    </div>
  );
}

function CliToolsSection({ providers, onConnect }: { providers: ProviderConfig[]; onConnect: (tool: CliToolInfo) => void }) {
  const t = useTranslate();
  const [tools, setTools] = useState<CliToolInfo[] | null>(null);

  const alive = useAlive();
  useEffect(() => {
    const current = alive();
    api.cli.detect().then((list) => {
      if (current()) setTools(list);
    }, reportFailure);
  }, [alive]);

  return (
    <section data-testid="cli-tools">
      <h2 className="text-sm font-semibold">{t("Connect a local CLI")}</h2>
      <p className="mb-2 text-xs text-muted-foreground">
        {t("Uses the subscription you already pay for. Nothing leaves your machine except the CLI's own traffic.")}
      </p>
      {tools === null ? (
        <p className="text-sm text-muted-foreground">{t("Looking for installed CLIs…")}</p>
      ) : (
        <div className="divide-y divide-border rounded-lg border border-border">
          {tools.map((tool) => {
            const connected = providers.some((p) => p.kind === "cli" && p.cliTool === tool.id);
            return (
              <div key={tool.id} className="flex items-center justify-between gap-4 p-3" data-cli-tool={tool.id}>
                <div className="min-w-0">
                  <div className="text-sm font-medium">{tool.name}</div>
                  <div className="truncate font-mono text-xs text-muted-foreground">
                    {tool.path ?? t("Not installed, or not on your shell PATH")}
                  </div>
                </div>
                {connected ? (
                  <span className="flex items-center gap-1 text-xs font-medium text-primary">
                    <Check className="size-4" />
                    {t("Connected")}
                  </span>
                ) : (
                  <Button
                    variant="outline"
                    size="sm"
                    data-testid={`cli-connect-${tool.id}`}
                    disabled={!tool.path}
                    onClick={() => onConnect(tool)}
                  >
                    {t("Connect")}
                  </Button>
                )}
              </div>
            );
          })}
        </div>
      )}
    </section>
  );
}
