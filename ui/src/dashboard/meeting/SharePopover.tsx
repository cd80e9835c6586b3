// Publishing the notes as a web page: who may open it, the link with its views, and stopping it.

import { useEffect, useRef, useState } from "react";
import { Check, Copy, ExternalLink, Globe, Loader2, Lock, User } from "lucide-react";
import { api, openUrl } from "../../api/client";
import { ActionFailure, type ActionFailed } from "../../components/actionFailure";
import type { ShareInfo } from "../../api/types";
import { Button, cx, TextInput } from "../../components/controls";
import { Tooltip } from "../../components/Tooltip";
import { useFocusTrap } from "../../components/focusTrap";
import { useTranslate } from "../../i18n";
import { effectiveTranscript, formFor, shareButtons, type AccessChoice, type ShareForm } from "./logic";
import { shortDateTime } from "./SyncStateLine";
import { ignore, reportFailure } from "../../components/report";
import { useAlive } from "../../components/alive";

const CHOICES: { value: AccessChoice; label: string; icon?: typeof User }[] = [
  { value: "off", label: "Off" },
  { value: "private", label: "Only me", icon: User },
  { value: "link", label: "Anyone with the link", icon: Globe },
  { value: "password", label: "Link and password", icon: Lock },
];

export function SharePopover({ conversationId, hasNotes, hasTranscript }: { conversationId: string; hasNotes: boolean; hasTranscript: boolean }) {
  const t = useTranslate();
  const [open, setOpen] = useState(false);
  const [share, setShare] = useState<ShareInfo | null>(null);
  const [form, setForm] = useState<ShareForm>(formFor(null));
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<ActionFailed | null>(null);
  const [copied, setCopied] = useState(false);
  const root = useRef<HTMLDivElement | null>(null);
  const panel = useRef<HTMLDivElement | null>(null);
  useFocusTrap(panel, () => setOpen(false), open);

  const take = (found: ShareInfo | null) => {
    setShare(found);
    setForm(formFor(found));
  };

  const alive = useAlive([conversationId]);
  useEffect(() => {
    const current = alive();
    api.share.get(conversationId).then((found) => current() && take(found), reportFailure);
  }, [alive, conversationId]);

  const aliveOpen = useAlive([open, conversationId]);
  useEffect(() => {
    if (!open) return;
    const current = aliveOpen();
    api.share.refresh().then(
      (all) => current() && take(all.find((s) => s.conversationId === conversationId) ?? null),
      ignore("the stored share stays shown; the refresh only brings the server's newer state"),
    );
    const press = (e: MouseEvent) => {
      if (root.current && !root.current.contains(e.target as Node)) setOpen(false);
    };
    const key = (e: KeyboardEvent) => {
      if (e.key === "Escape") setOpen(false);
    };
    document.addEventListener("mousedown", press);
    document.addEventListener("keydown", key);
    return () => {
      document.removeEventListener("mousedown", press);
      document.removeEventListener("keydown", key);
    };
  }, [open, conversationId, aliveOpen]);

  useEffect(() => {
    if (!copied) return;
    const timer = setTimeout(() => setCopied(false), 1500);
    return () => clearTimeout(timer);
  }, [copied]);

  const empty = !hasNotes && !hasTranscript;
  const buttons = shareButtons(share, form, hasNotes, busy);

  const publish = async () => {
    setBusy(true);
    setError(null);
    try {
      const password = form.password.trim();
      take(await api.share.publish(conversationId, form.access as ShareInfo["access"], password || null, effectiveTranscript(form, hasNotes)));
    } catch (e) {
      setError({ error: e, retry: () => void publish() });
    } finally {
      setBusy(false);
    }
  };
  const stop = async () => {
    setBusy(true);
    setError(null);
    try {
      await api.share.revoke(conversationId);
      take(null);
    } catch (e) {
      setError({ error: e, retry: () => void stop() });
    } finally {
      setBusy(false);
    }
  };

  const shared = share !== null && share.access !== "private";
  return (
    <div className="relative" ref={root}>
      <Tooltip label={empty ? t("Nothing to publish yet: this meeting has no notes and no transcript.") : t("Publish the notes as a web page")}>
        <span>
          <Button
            variant="ghost"
            size="sm"
            data-testid="share-button"
            aria-haspopup="dialog"
            aria-expanded={open}
            disabled={empty && share === null}
            onClick={() => {
              setError(null);
              setOpen((o) => !o);
            }}
          >
            {share?.access === "private" ? <User /> : <Globe className={cx(shared && "text-green-600")} />}
            {shared ? t("Shared") : t("Share")}
          </Button>
        </span>
      </Tooltip>
      {open && (
        <div
          ref={panel}
          role="dialog"
          aria-label={t("Share this page")}
          className="absolute top-full right-0 z-40 mt-1 w-[min(420px,calc(100vw-2rem))] rounded-lg border border-border bg-card p-4 text-sm shadow-lg"
          data-testid="share-panel"
        >
          <h3 className="mb-3 font-medium">{t("Share this page")}</h3>
          <div className="mb-3 grid grid-cols-4 rounded-md border border-border p-0.5" role="group">
            {CHOICES.map((c) => {
              const Icon = c.icon;
              return (
                <button
                  key={c.value}
                  type="button"
                  data-access={c.value}
                  aria-pressed={form.access === c.value}
                  onClick={() => setForm((f) => ({ ...f, access: c.value }))}
                  className={cx(
                    "flex items-center justify-center gap-1 rounded px-1 py-1 text-xs",
                    form.access === c.value ? "bg-primary text-primary-foreground" : "text-muted-foreground hover:text-foreground",
                  )}
                >
                  {Icon && <Icon className="size-3.5" />}
                  {t(c.label)}
                </button>
              );
            })}
          </div>
          {form.access === "password" && (
            <TextInput
              type="password"
              data-testid="share-password"
              className="mb-3"
              value={form.password}
              placeholder={share?.access === "password" ? t("New password, or leave empty to keep it") : t("Password, at least 4 characters")}
              onChange={(e) => setForm((f) => ({ ...f, password: e.target.value }))}
            />
          )}
          {form.access !== "off" && (
            <label className="mb-3 flex items-center gap-2 text-xs">
              <input
                type="checkbox"
                data-testid="share-transcript"
                checked={effectiveTranscript(form, hasNotes)}
                disabled={!hasNotes}
                onChange={(e) => setForm((f) => ({ ...f, includeTranscript: e.target.checked }))}
              />
              {hasNotes ? t("Include the transcript") : t("The transcript is published: this meeting has no notes yet")}
            </label>
          )}
          {share && (
            <div className="mb-3 rounded-md border border-border p-2" data-testid="share-link">
              <div className="flex items-center gap-1">
                <span className="min-w-0 flex-1 truncate font-mono text-xs select-text">{share.url}</span>
                <Tooltip label={t("Copy link")}>
                  <Button
                    variant="ghost"
                    size="iconSm"
                    aria-label={t("Copy link")}
                    onClick={() => void navigator.clipboard.writeText(share.url).then(() => setCopied(true), ignore("no check mark appears: nothing was copied"))}
                  >
                    {copied ? <Check /> : <Copy />}
                  </Button>
                </Tooltip>
                <Tooltip label={t("Open in the browser")}>
                  <Button variant="ghost" size="iconSm" aria-label={t("Open in the browser")} onClick={() => void openUrl(share.url).catch(reportFailure)}>
                    <ExternalLink />
                  </Button>
                </Tooltip>
              </div>
              <p className="mt-1 text-xs text-muted-foreground">
                {t("Opened {n} time|Opened {n} times", { n: share.views })} · {t("updated {date}", { date: shortDateTime(share.updatedAt) })}
              </p>
              <p className="mt-1 text-xs text-muted-foreground">
                {share.access === "private"
                  ? t("Only you can open it, signed in to the web cabinet.")
                  : t("Edits to the notes are published automatically.")}
              </p>
            </div>
          )}
          <ActionFailure failure={error} testId="share-error" className="mb-3" compact />
          <div className="flex justify-end gap-2">
            {buttons.stop && (
              <Button variant="destructive" size="sm" disabled={busy} data-testid="share-stop" onClick={() => void stop()}>
                {busy && <Loader2 className="animate-spin" />}
                {t("Stop sharing")}
              </Button>
            )}
            {buttons.publish && (
              <Button size="sm" disabled={buttons.publishDisabled} data-testid="share-publish" onClick={() => void publish()}>
                {t(buttons.publish)}
              </Button>
            )}
          </div>
          <p className="mt-3 text-[11px] text-muted-foreground" data-testid="share-footnote">
            {buttons.footnote === "stop"
              ? t("The link will stop working and the copy on the server is deleted.")
              : t(
                  "The page is stored encrypted on the Tolvarin server and is hidden from search engines. The meeting's recording goes with it when you record meetings.",
                )}
          </p>
        </div>
      )}
    </div>
  );
}
