// The global shortcuts: one row per action with its binding, recorded by pressing the new keys;
// which bindings the desktop refused; the overlay's move modifier; reset to the defaults.

import { useConnection } from "../api/connection";
import { LoadFailure } from "../components/load";
import { useCallback, useEffect, useState } from "react";
import { api, errorMessage } from "../api/client";
import type { ShortcutCheck } from "../api/types";
import { useConfirm } from "../components/confirm";
import { Button, cx, PageHeader } from "../components/controls";
import { useTranslate } from "../i18n";
import { acceleratorFromEvent, DEFAULT_SHORTCUTS, SHORTCUT_ACTIONS, type ShortcutKey } from "../lib/accelerator";
import { shortcutLabel } from "../lib/helpers";
import { useSettings } from "../settings/store";

export function ShortcutsPage() {
  const t = useTranslate();
  const shortcuts = useSettings((s) => s.settings?.shortcuts);
  const patch = useSettings((s) => s.patch);
  const [checks, setChecks] = useState<ShortcutCheck[]>([]);
  const [recording, setRecording] = useState<ShortcutKey | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [loadFailure, setLoadFailure] = useState<unknown>(null);
  const recoveries = useConnection((s) => s.recoveries);

  const apply = useCallback(async () => {
    try {
      setChecks(await api.shortcuts.apply());
      setLoadFailure(null);
    } catch (e) {
      setLoadFailure(e);
    }
  }, []);

  // Again after the core came back.
  useEffect(() => {
    void apply();
  }, [apply, recoveries]);

  // While a row records, every key press goes here first and does nothing else.
  useEffect(() => {
    if (!recording) return;
    let busy = false;
    const onKey = (e: KeyboardEvent) => {
      e.preventDefault();
      e.stopPropagation();
      if (e.key === "Escape") {
        setRecording(null);
        return;
      }
      const accelerator = acceleratorFromEvent(e);
      if (!accelerator || busy) return;
      busy = true;
      void (async () => {
        try {
          await api.shortcuts.validate(accelerator);
          await patch({ shortcuts: { [recording]: accelerator } });
        } catch (err) {
          // The row keeps recording: another combination can be tried.
          setError(errorMessage(err));
          busy = false;
          return;
        }
        setRecording(null);
        setError(null);
        await apply();
      })();
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [recording, patch, apply]);

  const [confirmDialog, confirm] = useConfirm();
  const reset = async () => {
    const ok = await confirm({
      title: t("Reset all shortcuts?"),
      body: t("Every shortcut goes back to its default keys. The keys you chose are lost."),
      confirm: t("Reset to defaults"),
    });
    if (!ok) return;
    try {
      await patch({ shortcuts: DEFAULT_SHORTCUTS });
    } catch (e) {
      setError(errorMessage(e));
      return;
    }
    await apply();
  };

  const checkOf = (action: string) => checks.find((c) => c.action === action);
  const modifier = shortcuts?.moveOverlayModifier ?? "CmdOrCtrl";

  return (
    <div data-testid="shortcuts-page">
      {confirmDialog}
      <PageHeader title={t("Shortcuts")} description={t("Global shortcuts work in every app. Click a binding and press the new keys.")} />
      {error && (
        <p className="mb-3 text-sm text-destructive" data-testid="shortcuts-error">
          {t.message(error)}
        </p>
      )}
      {loadFailure !== null && (
        <LoadFailure
          what={t("Could not check which shortcuts are active.")}
          error={loadFailure}
          onRetry={() => void apply()}
          testId="shortcuts-failure"
        />
      )}
      <div className="divide-y divide-border rounded-lg border border-border">
        {SHORTCUT_ACTIONS.map((row) => {
          const check = checkOf(row.action);
          const isRecording = recording === row.key;
          return (
            <div key={row.key} className="flex items-center justify-between gap-4 px-4 py-3" data-testid={`shortcut-${row.key}`}>
              <div className="min-w-0">
                <div className="text-sm font-medium">{t(row.label)}</div>
                {row.description && <div className="text-xs text-muted-foreground">{t(row.description)}</div>}
                {check && !check.registered && (
                  <div className="mt-0.5 text-xs text-destructive" data-testid="not-active">
                    {t("Not active: {error}", { error: t.message(check.error ?? "") })}
                  </div>
                )}
              </div>
              <Button
                variant="outline"
                size="sm"
                data-testid="binding"
                data-recording={isRecording ? "true" : undefined}
                className={cx("h-8 min-w-28 font-mono", isRecording && "animate-pulse ring-2 ring-[var(--ring)]")}
                onClick={() => setRecording(isRecording ? null : row.key)}
              >
                {isRecording ? t("Press keys…") : shortcutLabel(shortcuts?.[row.key] ?? "")}
              </Button>
            </div>
          );
        })}
        <div className="px-4 py-3" data-testid="shortcut-move">
          <div className="text-sm font-medium">{t("Move overlay")}</div>
          <div className="font-mono text-xs text-muted-foreground" data-testid="move-binding">
            {shortcutLabel(modifier)} {t("+ arrow keys")}
          </div>
        </div>
      </div>
      <Button variant="outline" size="sm" className="mt-4" onClick={() => void reset()} data-testid="shortcuts-reset">
        {t("Reset to defaults")}
      </Button>
    </div>
  );
}
