// The Dictation page: switching dictation on, its trigger, style, output and language, whether the
// desktop lets it see the mouse button and paste, the last outcome and the past dictations.

import { useConfirm, type ConfirmRequest } from "../../components/confirm";
import { LoadFailure, Loading, useLoad } from "../../components/load";
import { ActionFailure, type ActionFailed } from "../../components/actionFailure";
import { Check, Copy, ShieldCheck, Trash2, TriangleAlert } from "lucide-react";
import { useCallback, useEffect, useState } from "react";
import { api, errorMessage } from "../../api/client";
import { subscribe } from "../../api/events";
import type { DictationEntry, DictationStatus, Settings } from "../../api/types";
import { Button, Card, ChoiceRow, PageHeader, SwitchRow } from "../../components/controls";
import { useLocaleTag, useTranslate, type TranslateFn } from "../../i18n";
import { dayLabel, shortcutLabel, timeLabel } from "../../lib/helpers";
import { useSettings } from "../../settings/store";
import {
  DICTATION_LANGUAGES,
  DICTATION_STYLES,
  durationLabel,
  lastEventText,
  nextLastEvent,
  styleLabel,
  type FinishedDictation,
} from "./logic";
import { ignore, reportFailure } from "../../components/report";
import { useAlive } from "../../components/alive";

export const STATUS_POLL_MS = 2000;
const COPIED_MS = 1200;
const HISTORY_LIMIT = 100;

type DictationSettings = Settings["dictation"];

function PermissionArea({
  status,
  dictation,
  onSetup,
  onCheck,
}: {
  status: DictationStatus | null;
  dictation: DictationSettings;
  onSetup: () => void;
  onCheck: () => void;
}) {
  const t = useTranslate();
  if (!status) return null;
  if (!status.accessibility) {
    return (
      <Card className="mb-4 border-amber-500/40 bg-amber-500/10">
        <div className="flex gap-3" data-testid="dictation-access-card">
          <TriangleAlert className="mt-0.5 size-5 shrink-0 text-amber-500" />
          <div className="min-w-0">
            <h2 className="text-sm font-semibold">{t("Allow Tolvarin in Accessibility")}</h2>
            <p className="mt-1 text-sm text-muted-foreground">
              {t(
                "The app needs an X11 session with the XTest and XInput2 extensions to see the mouse wheel button and to paste text into other apps. Without them the dictated text is left on the clipboard.",
              )}
            </p>
            <div className="mt-3 flex gap-2">
              <Button size="sm" onClick={onSetup} data-testid="dictation-grant">
                {t("Grant access")}
              </Button>
              <Button size="sm" variant="outline" onClick={onCheck} data-testid="dictation-open-privacy">
                {t("Check again")}
              </Button>
            </div>
          </div>
        </div>
      </Card>
    );
  }
  const startable = dictation.enabled && dictation.trigger === "middleMouse" && !status.mouseHook;
  return (
    <div className="mb-4 flex items-center gap-2 text-sm" data-testid="dictation-access-ok">
      <ShieldCheck className="size-4 shrink-0 text-green-600" />
      <span>{t("Accessibility is allowed.")}</span>
      {startable && (
        <button type="button" className="text-primary underline-offset-2 hover:underline" onClick={onSetup} data-testid="dictation-start-mouse">
          {t("Start the mouse trigger")}
        </button>
      )}
    </div>
  );
}

function LastEvent({ event, t }: { event: FinishedDictation | null; t: TranslateFn }) {
  if (!event) return null;
  const { text, fromCore } = lastEventText(event);
  return (
    <p className={`mt-4 text-sm ${event.phase === "error" ? "text-destructive" : "text-muted-foreground"}`} data-testid="dictation-last">
      {fromCore ? t.message(text) : t(text)}
    </p>
  );
}

/** A dictation named in its question: its start, whole words up to a short length. */
function clip(text: string): string {
  const flat = text.replace(/\s+/g, " ").trim();
  return flat.length <= 60 ? flat : `${flat.slice(0, 60).replace(/\s+\S*$/, "")}…`;
}

function HistoryEntry({
  entry,
  onDeleted,
  confirm,
}: {
  entry: DictationEntry;
  onDeleted: () => void;
  confirm: (request: ConfirmRequest) => Promise<boolean>;
}) {
  const t = useTranslate();
  const localeTag = useLocaleTag();
  const [showRaw, setShowRaw] = useState(false);
  const [copied, setCopied] = useState(false);
  const differs = entry.raw !== entry.formatted;
  const shown = showRaw && differs ? entry.raw : entry.formatted;
  const style = styleLabel(entry.style);

  useEffect(() => {
    if (!copied) return;
    const timer = setTimeout(() => setCopied(false), COPIED_MS);
    return () => clearTimeout(timer);
  }, [copied]);

  const copy = () => void navigator.clipboard?.writeText(shown).then(() => setCopied(true), ignore("no check mark appears: nothing was copied"));
  const remove = async () => {
    const ok = await confirm({
      title: t("Delete this dictation?"),
      body: t("“{text}” is removed from the history.", { text: clip(entry.formatted) }),
      confirm: t("Delete"),
    });
    if (ok) await deleteEntry();
  };
  // A failed delete (the database busy in another program) stays said on the entry, with Retry,
  // until it is done: the entry is still there.
  const [failure, setFailure] = useState<ActionFailed | null>(null);
  const alive = useAlive();
  const deleteEntry = (): Promise<void> => {
    const current = alive();
    setFailure(null);
    return api.dictation.delete(entry.id).then(onDeleted, (e) => {
      if (current()) setFailure({ error: e, retry: () => void deleteEntry() });
    });
  };

  return (
    <div data-testid="dictation-entry" data-id={entry.id}>
      <Card className="p-4">
        <div className="flex items-center justify-between gap-3 text-xs text-muted-foreground">
          <span data-testid="dictation-entry-meta">
            {`${dayLabel(entry.createdAt)}, ${timeLabel(entry.createdAt)} · ${durationLabel(entry.durationMs, t, localeTag)} · ${
              style.known ? t(style.text) : style.text
            }`}
          </span>
          <span className="flex shrink-0 items-center gap-1">
            {differs && (
              <button type="button" className="text-primary hover:underline" onClick={() => setShowRaw((v) => !v)} data-testid="dictation-toggle">
                {showRaw ? t("Show inserted text") : t("Show recognised text")}
              </button>
            )}
            <Button variant="ghost" size="iconSm" aria-label={t("Copy")} title={t("Copy")} onClick={copy} data-testid="dictation-copy">
              {copied ? <Check data-testid="dictation-copied" /> : <Copy />}
            </Button>
            <Button variant="ghost" size="iconSm" aria-label={t("Delete")} title={t("Delete")} onClick={() => void remove()} data-testid="dictation-delete">
              <Trash2 />
            </Button>
          </span>
        </div>
        <p
          className={`mt-2 text-sm whitespace-pre-wrap wrap-anywhere ${showRaw && differs ? "text-muted-foreground italic" : ""}`}
          data-testid="dictation-entry-text"
          data-raw={showRaw && differs ? "true" : "false"}
        >
          {shown}
        </p>
        <ActionFailure failure={failure} testId="dictation-delete-error" className="mt-2" compact />
      </Card>
    </div>
  );
}

export function DictationPage() {
  const t = useTranslate();
  const dictation = useSettings((s) => s.settings?.dictation);
  const pushToTalk = useSettings((s) => s.settings?.shortcuts.pushToTalk);
  const patch = useSettings((s) => s.patch);
  const [status, setStatus] = useState<DictationStatus | null>(null);
  const history = useLoad(() => api.dictation.history(HISTORY_LIMIT), []);
  const entries: DictationEntry[] = history.data ?? [];
  const [confirmDialog, confirm] = useConfirm();
  const [lastEvent, setLastEvent] = useState<FinishedDictation | null>(null);
  const [setupError, setSetupError] = useState<string | null>(null);
  const alive = useAlive();

  const loadStatus = useCallback(() => {
    const current = alive();
    api.dictation.status().then(
      (s) => current() && setStatus(s),
      ignore("the status is asked again on the next poll"),
    );
  }, [alive]);
  const loadEntries = history.retry;

  useEffect(() => {
    loadStatus();
    loadEntries();
    const poll = setInterval(loadStatus, STATUS_POLL_MS);
    const release = subscribe("dictation:state", (event) => {
      if (event.phase === "recording") return;
      setLastEvent((current) => nextLastEvent(current, event));
      if (event.phase === "done") loadEntries();
    });
    return () => {
      clearInterval(poll);
      release();
    };
  }, [loadStatus, loadEntries]);

  const setup = useCallback(async () => {
    const current = alive();
    try {
      const answered = await api.dictation.setup();
      if (!current()) return;
      setStatus(answered);
      setSetupError(null);
    } catch (e) {
      if (current()) setSetupError(errorMessage(e));
    }
  }, [alive]);

  const checkAgain = useCallback(() => {
    void api.dictation.openPrivacy().catch(reportFailure);
    loadStatus();
  }, [loadStatus]);

  // A failed clear of the history, said under its heading.
  const [clearFailure, setClearFailure] = useState<ActionFailed | null>(null);

  if (!dictation) return null;

  const update = async (partial: Partial<DictationSettings>) => {
    try {
      await patch({ dictation: partial });
      return true;
    } catch {
      return false;
    }
  };
  const style = DICTATION_STYLES.find((s) => s.id === dictation.style);
  const triggerDescription =
    dictation.trigger === "middleMouse"
      ? t("Hold the mouse wheel. A quick click still works as a normal middle click.")
      : t("Hold {key}. Change it on the Shortcuts page.", { key: shortcutLabel(pushToTalk ?? "") });

  const clear = async () => {
    const ok = await confirm({
      title: t("Clear the dictation history?"),
      body: t("Every dictation in the history is deleted. This cannot be undone."),
      confirm: t("Clear history"),
    });
    if (ok) await clearHistory();
  };
  // As a single delete's: said under the heading, with Retry, until it is done.
  const clearHistory = (): Promise<void> => {
    const current = alive();
    setClearFailure(null);
    return api.dictation.clear().then(loadEntries, (e) => {
      if (current()) setClearFailure({ error: e, retry: () => void clearHistory() });
    });
  };

  return (
    <div data-testid="dictation-page">
      <PageHeader
        title={t("Dictation")}
        description={t("Hold the trigger, speak, release. The text is cleaned up and pasted where your cursor is, in any app.")}
      />
      <PermissionArea status={status} dictation={dictation} onSetup={() => void setup()} onCheck={checkAgain} />
      {setupError && (
        <p className="mb-4 text-sm text-destructive" data-testid="dictation-setup-error">
          {t.message(setupError)}
        </p>
      )}
      <Card>
        <SwitchRow
          data-testid="dictation-enabled"
          title={t("Dictation")}
          description={t("Off until you turn it on.")}
          checked={dictation.enabled}
          onChange={async (on) => {
            if (!(await update({ enabled: on }))) return;
            if (on) await setup();
            else {
              loadStatus();
              loadEntries();
            }
          }}
        />
        <ChoiceRow
          data-testid="dictation-trigger"
          title={t("Trigger")}
          description={<span data-testid="dictation-trigger-description">{triggerDescription}</span>}
          value={dictation.trigger}
          options={[
            { value: "middleMouse", label: t("Mouse wheel button") },
            { value: "shortcut", label: t("Keyboard shortcut") },
          ]}
          onChange={async (value) => {
            if (await update({ trigger: value as DictationSettings["trigger"] })) await setup();
          }}
        />
        <ChoiceRow
          data-testid="dictation-style"
          title={t("Style")}
          description={style ? t(style.description) : undefined}
          value={dictation.style}
          options={DICTATION_STYLES.map((s) => ({ value: s.id, label: t(s.label) }))}
          onChange={(value) => void update({ style: value as DictationSettings["style"] })}
        />
        <ChoiceRow
          data-testid="dictation-output"
          title={t("Where the text goes")}
          value={dictation.output}
          options={[
            { value: "paste", label: t("Paste at the cursor") },
            { value: "clipboard", label: t("Copy to the clipboard") },
          ]}
          onChange={(value) => void update({ output: value as DictationSettings["output"] })}
        />
        <ChoiceRow
          data-testid="dictation-language"
          title={t("Language")}
          description={t("Pick one when you always dictate in the same language.")}
          value={dictation.languageCode ?? ""}
          options={DICTATION_LANGUAGES.map((l) => ({ value: l.code, label: t(l.label) }))}
          onChange={(value) => void update({ languageCode: value === "" ? null : value })}
        />
      </Card>
      <LastEvent event={lastEvent} t={t} />
      <div className="mt-8 mb-3 flex items-center justify-between">
        <h2 className="text-base font-semibold">{t("History")}</h2>
        {entries.length > 0 && (
          <Button variant="ghost" size="sm" onClick={() => void clear()} data-testid="dictation-clear">
            <Trash2 />
            {t("Clear")}
          </Button>
        )}
      </div>
      <ActionFailure failure={clearFailure} testId="dictation-clear-error" />
      {confirmDialog}
      {history.status === "failed" && (
        <LoadFailure what={t("The dictation history could not be loaded.")} error={history.error} onRetry={history.retry} testId="dictation-failure" />
      )}
      {entries.length === 0 ? (
        history.status === "loading" ? (
          <Loading />
        ) : (
          history.status === "ready" && (
            <p className="text-sm text-muted-foreground" data-testid="dictation-empty">
              {t("Nothing dictated yet.")}
            </p>
          )
        )
      ) : (
        <div className="space-y-2" data-testid="dictation-history">
          {entries.map((entry) => (
            <HistoryEntry key={entry.id} entry={entry} onDeleted={loadEntries} confirm={confirm} />
          ))}
        </div>
      )}
    </div>
  );
}
