// The general settings, the account, the version and its updates, the consent to reports and the
// log of what was sent to the server. Every control writes its one key through the settings store.

import { useConfirm } from "../components/confirm";
import { useEffect, useRef, useState, type FormEvent, type ReactNode } from "react";
import { api, appVersion, errorMessage, openUrl } from "../api/client";
import type { HistoryLimitCount, Settings, SettingsPatch, SyncLogEntry, UpdateInfo } from "../api/types";
import { Button, Card, ChoiceRow, cx, PageHeader, SettingRow, Switch, SwitchRow, TextInput } from "../components/controls";
import { markText, useLocaleTag, useTranslate, type TranslateFn } from "../i18n";
import { useSettings } from "../settings/store";
import { accountPageUrl } from "./cloud/allowance";
import { registerDashboardPage } from "./DashboardFrame";
import { useSignInWait } from "./signInWait";
import { useAlive } from "../components/alive";
import { ignore, reportFailure } from "../components/report";
import { LoadFailure } from "../components/load";

// ---- What the rows store ----

export const HISTORY_CHOICES: readonly { value: string; days: number | null; label: string }[] = [
  { value: "forever", days: null, label: markText("Forever") },
  { value: "365", days: 365, label: markText("One year") },
  { value: "90", days: 90, label: markText("90 days") },
  { value: "30", days: 30, label: markText("30 days") },
];

export function historyDays(choice: string): number | null {
  return HISTORY_CHOICES.find((c) => c.value === choice)?.days ?? null;
}

export function historyChoice(days: number | null): string {
  return days === null ? "forever" : String(days);
}

/** A new limit that may delete what the current one keeps: then the user is asked first. */
export function historyShortens(current: number | null, next: number | null): boolean {
  return next !== null && (current === null || next < current);
}

/** "2 conversations, 1 meeting and 3 dictations": what a shorter limit deletes, or null when nothing. */
export function historyLoss(count: HistoryLimitCount, t: TranslateFn, localeTag: string): string | null {
  const parts = [
    count.conversations > 0 ? t("{n} conversation|{n} conversations", { n: count.conversations }) : null,
    count.meetings > 0 ? t("{n} meeting|{n} meetings", { n: count.meetings }) : null,
    count.dictations > 0 ? t("{n} dictation|{n} dictations", { n: count.dictations }) : null,
  ].filter((part): part is string => part !== null);
  if (parts.length === 0) return null;
  return new Intl.ListFormat(localeTag, { type: "conjunction" }).format(parts);
}

export const OPACITY_MIN = 40;
export const OPACITY_MAX = 100;

/** The slider's position for a stored opacity (0.4 to 1). */
export function opacityPercent(stored: number): number {
  return Math.round(stored * 100);
}

/** Every whole percent passed on the way from one position to another, in order. */
export function opacitySteps(from: number, to: number): number[] {
  const steps: number[] = [];
  const dir = to > from ? 1 : -1;
  for (let p = from; p !== to; ) {
    p += dir;
    steps.push(p);
  }
  return steps;
}

export function answerLanguage(text: string): string | null {
  const trimmed = text.trim();
  return trimmed === "" ? null : trimmed;
}

// ---- Update state ----

export type UpdateState =
  | { kind: "idle" }
  | { kind: "checking" }
  | { kind: "current" }
  | { kind: "found"; info: UpdateInfo; installing: boolean }
  | { kind: "error"; message: string };

export type UpdateEvent =
  | { type: "check" }
  | { type: "checked"; info: UpdateInfo | null }
  | { type: "install" }
  | { type: "failed"; message: string };

export function nextUpdateState(state: UpdateState, event: UpdateEvent): UpdateState {
  switch (event.type) {
    case "check":
      return { kind: "checking" };
    case "checked":
      return event.info ? { kind: "found", info: event.info, installing: false } : { kind: "current" };
    case "install":
      return state.kind === "found" ? { ...state, installing: true } : state;
    case "failed":
      return { kind: "error", message: event.message };
  }
}

export function updateDescription(state: UpdateState, t: TranslateFn): string {
  switch (state.kind) {
    case "idle":
      return t("Updates are signed and install in place; your data stays.");
    case "checking":
      return t("Checking...");
    case "current":
      return t("You have the latest version.");
    case "found": {
      const line = t("Version {version} is available.", { version: state.info.version });
      const notes = state.info.notes?.trim() ? state.info.notes : "";
      return notes ? `${line} ${notes}` : line;
    }
    case "error":
      return t.message(state.message);
  }
}

// ---- Send log ----

export interface SentLogRow {
  time: string;
  action: string;
  subject: string;
  size: string;
  ok: boolean;
  error: string | null;
}

export function sentLogRow(entry: SyncLogEntry, t: TranslateFn, locale: string): SentLogRow {
  const time = new Intl.DateTimeFormat(locale, { day: "numeric", month: "short", hour: "2-digit", minute: "2-digit" }).format(
    new Date(entry.createdAt),
  );
  const action = entry.action === "revoke" ? t("Removed") : entry.action === "timings" ? t("Timings") : t("Published");
  let subject: string;
  if (entry.action === "timings") {
    const n = Number(entry.title);
    subject = t("{n} anonymous measurement|{n} anonymous measurements", { n: Number.isFinite(n) && entry.title.trim() !== "" ? n : 0 });
  } else {
    subject = entry.title || t("Untitled");
  }
  const size = entry.bytes ? t("{n} KB", { n: Math.max(1, Math.round(entry.bytes / 1024)) }) : "";
  return { time, action, subject, size, ok: entry.ok, error: entry.error };
}

// ---- Shared pieces ----

function CardHeading({ children }: { children: ReactNode }) {
  return <h2 className="mb-3 text-sm font-semibold">{children}</h2>;
}

function ErrorLine({ message }: { message: string | null }) {
  return message ? (
    <p className="mt-2 text-xs text-destructive" data-testid="card-error">
      {message}
    </p>
  ) : null;
}

/** A patch whose refusal is shown in the card it came from; the store keeps its copy then. */
function usePatch(setError: (message: string | null) => void, t: TranslateFn) {
  return async (patch: SettingsPatch): Promise<boolean> => {
    try {
      await useSettings.getState().patch(patch);
      setError(null);
      return true;
    } catch (e) {
      setError(t.message(errorMessage(e)));
      return false;
    }
  };
}

function SettingsCard({ title, testId, children }: { title: string; testId: string; children: (patch: (p: SettingsPatch) => Promise<boolean>) => ReactNode }) {
  const t = useTranslate();
  const [error, setError] = useState<string | null>(null);
  const patch = usePatch(setError, t);
  return (
    <Card>
      <div data-testid={testId}>
        <CardHeading>{t(title)}</CardHeading>
        {children(patch)}
        <ErrorLine message={error} />
      </div>
    </Card>
  );
}

// ---- Simple rows ----

/** Sends one patch per whole percent passed, in order (the store sends each once the one before it
 *  answered). Once every step has answered, a value stored meanwhile by another writer is caught by
 *  reading back, and the last position is sent again. After a refusal no further step is sent
 *  until the ones out have answered. */
export function OpacityRow({ stored, patch }: { stored: number; patch: (p: SettingsPatch) => Promise<boolean> }) {
  const t = useTranslate();
  const [dragging, setDragging] = useState<number | null>(null);
  const last = useRef<number | null>(null);
  const out = useRef(0);
  const refused = useRef(false);
  const alive = useAlive();

  const settled = async (current: () => boolean) => {
    const wanted = last.current;
    const ok = !refused.current;
    if (ok && wanted !== null) {
      await useSettings.getState().load();
      const now = useSettings.getState().settings;
      if (now && opacityPercent(now.appearance.opacity) !== wanted) await patch({ appearance: { opacity: wanted / 100 } });
    }
    if (out.current > 0) return; // a new drag began meanwhile
    last.current = null;
    refused.current = false;
    if (current()) setDragging(null);
  };

  const send = (value: number) => {
    const current = alive();
    out.current += 1;
    void patch({ appearance: { opacity: value / 100 } }).then((ok) => {
      out.current -= 1;
      if (!ok && !refused.current) {
        refused.current = true;
        if (current()) setDragging(null);
      }
      if (out.current === 0) void settled(current);
    });
  };

  const shown = dragging ?? opacityPercent(stored);
  const move = (to: number) => {
    if (refused.current) return;
    const from = last.current ?? opacityPercent(stored);
    if (to === from) return;
    last.current = to;
    setDragging(to);
    for (const value of opacitySteps(from, to)) send(value);
  };

  return (
    <SettingRow
      data-testid="row-opacity"
      title={t("Overlay opacity")}
      description={`${shown}%`}
      control={
        <input
          type="range"
          aria-label={t("Overlay opacity")}
          min={OPACITY_MIN}
          max={OPACITY_MAX}
          step={1}
          value={shown}
          onChange={(e) => move(Number(e.target.value))}
          className="accent-[var(--primary)]"
          style={{ width: 144 }}
        />
      }
    />
  );
}

/** Not bound to the store while edited: written once when the field is left. */
export function AnswerLanguageRow({ stored, patch }: { stored: string | null; patch: (p: SettingsPatch) => Promise<boolean> }) {
  const t = useTranslate();
  const [text, setText] = useState(stored ?? "");
  const leave = async () => {
    const value = answerLanguage(text);
    if (value === stored) {
      setText(stored ?? "");
      return;
    }
    const sent = text;
    const ok = await patch({ ai: { responseLanguage: value } });
    // Typing that went on while the patch was in flight is kept; it is written on the next leave.
    setText((current) =>
      current !== sent ? current : ok ? (value ?? "") : (useSettings.getState().settings?.ai.responseLanguage ?? ""),
    );
  };
  return (
    <SettingRow
      data-testid="row-answerLanguage"
      title={t("Answer language")}
      description={t("Leave empty to follow the conversation.")}
      control={
        <TextInput
          aria-label={t("Answer language")}
          style={{ width: 176 }}
          placeholder={t("e.g. Russian")}
          value={text}
          onChange={(e) => setText(e.target.value)}
          onBlur={() => void leave()}
        />
      }
    />
  );
}

function DeleteAllRow({ setError }: { setError: (message: string | null) => void }) {
  const t = useTranslate();
  const [confirmDialog, confirm] = useConfirm();
  const alive = useAlive();
  const deleteAll = async () => {
    const current = alive();
    const ok = await confirm({
      title: t("Delete all conversations?"),
      body: t("Every chat and meeting on this computer is deleted, with its notes, transcript, answers and recording. This cannot be undone."),
      confirm: t("Delete everything"),
    });
    if (!ok) return;
    setError(null);
    api.conversations.deleteAll().catch((e) => current() && setError(t.message(errorMessage(e))));
  };
  return (
    <SettingRow
      data-testid="row-deleteAll"
      title={t("Delete all conversations")}
      description={t("Removes every chat and meeting from this computer. Cannot be undone.")}
      control={
        <>
          {confirmDialog}
          <Button variant="outline" size="sm" onClick={() => void deleteAll()} data-testid="delete-all">
            {t("Delete…")}
          </Button>
        </>
      }
    />
  );
}

function DataCard({ settings }: { settings: Settings }) {
  const t = useTranslate();
  const localeTag = useLocaleTag();
  const [error, setError] = useState<string | null>(null);
  const patch = usePatch(setError, t);
  const [confirmDialog, confirm] = useConfirm();
  // Nothing is saved, and so nothing deleted, before the user has seen what goes.
  const changeHistory = async (choice: string) => {
    const next = historyDays(choice);
    if (next !== null && historyShortens(settings.behavior.historyDays, next)) {
      let loss: string | null;
      try {
        loss = historyLoss(await api.conversations.countOlderThan(next), t, localeTag);
      } catch (e) {
        setError(t.message(errorMessage(e)));
        return;
      }
      if (loss !== null) {
        const label = t(HISTORY_CHOICES.find((c) => c.value === choice)?.label ?? choice);
        const ok = await confirm({
          title: t("Keep history for less time?"),
          body: t("With “{period}”, {items} will be deleted from this computer within a day, with their notes, transcripts and recordings. This cannot be undone.", { period: label, items: loss }),
          confirm: t("Delete and keep less"),
        });
        if (!ok) return;
      }
    }
    await patch({ behavior: { historyDays: next } });
  };
  return (
    <Card>
      <div data-testid="card-data">
        {confirmDialog}
        <CardHeading>{t("Data")}</CardHeading>
        <ChoiceRow
          data-testid="row-historyDays"
          title={t("Keep history")}
          description={t("Chats, meetings and dictations untouched for longer are deleted from this computer. The web account has its own setting.")}
          width={176}
          value={historyChoice(settings.behavior.historyDays)}
          options={HISTORY_CHOICES.map((c) => ({ value: c.value, label: t(c.label) }))}
          onChange={(v) => void changeHistory(v)}
        />
        <DeleteAllRow setError={setError} />
        <ErrorLine message={error} />
      </div>
    </Card>
  );
}

const LANGUAGE_NAMES: Record<string, string> = { en: "English", ru: "Русский", es: "Español" };

function GeneralCards({ settings }: { settings: Settings }) {
  const t = useTranslate();
  const b = settings.behavior;
  const a = settings.appearance;
  const sw = (key: keyof Settings["behavior"], patch: (p: SettingsPatch) => Promise<boolean>) => (on: boolean) =>
    void patch({ behavior: { [key]: on } });
  return (
    <>
      <SettingsCard title={markText("Stealth")} testId="card-stealth">
        {(patch) => (
          <>
            <SwitchRow data-testid="row-hideAppIcon" title={t("Hide app icon")} description={t("No taskbar entry, and the dashboard leaves Alt+Tab. Use the shortcut to bring the overlay back.")} checked={b.hideAppIcon} onChange={sw("hideAppIcon", patch)} />
            <SwitchRow data-testid="row-followCursorScreen" title={t("Open on the screen with the cursor")} description={t("With several displays, the overlay appears where you are working instead of where it was left.")} checked={b.followCursorScreen} onChange={sw("followCursorScreen", patch)} />
            <SwitchRow data-testid="row-alwaysOnTop" title={t("Always on top")} description={t("Overlay floats above other windows.")} checked={b.alwaysOnTop} onChange={sw("alwaysOnTop", patch)} />
            <SwitchRow data-testid="row-meetingDetection" title={t("Meeting detection")} description={t("When another app takes the microphone, the panel offers to start listening. Nothing is recorded until you agree.")} checked={b.meetingDetection} onChange={sw("meetingDetection", patch)} />
          </>
        )}
      </SettingsCard>
      <SettingsCard title={markText("Startup")} testId="card-startup">
        {(patch) => (
          <>
            <SwitchRow data-testid="row-launchAtLogin" title={t("Launch at login")} description={t("Starts in the background when you sign in.")} checked={b.launchAtLogin} onChange={sw("launchAtLogin", patch)} />
            <SwitchRow data-testid="row-startHidden" title={t("Start hidden")} description={t("Do not show the overlay on launch.")} checked={b.startHidden} onChange={sw("startHidden", patch)} />
          </>
        )}
      </SettingsCard>
      <SettingsCard title={markText("Appearance")} testId="card-appearance">
        {(patch) => (
          <>
            <ChoiceRow
              data-testid="row-language"
              title={t("Language")}
              description={t("Menus and labels. Answers use the Answer language setting below.")}
              width={144}
              value={a.language}
              options={[{ value: "system", label: t("System") }, ...Object.entries(LANGUAGE_NAMES).map(([value, label]) => ({ value, label }))]}
              onChange={(v) => void patch({ appearance: { language: v as Settings["appearance"]["language"] } })}
            />
            <ChoiceRow
              data-testid="row-theme"
              title={t("Dashboard theme")}
              width={144}
              value={a.theme}
              options={[["system", "System"], ["light", "Light"], ["dark", "Dark"]].map(([value, label]) => ({ value, label: t(label) }))}
              onChange={(v) => void patch({ appearance: { theme: v as Settings["appearance"]["theme"] } })}
            />
            <ChoiceRow
              data-testid="row-overlaySize"
              title={t("Overlay size")}
              description={t("S and M for quick questions, L and up when reading transcripts.")}
              width={144}
              value={a.overlaySize}
              options={["s", "m", "l", "xl", "full"].map((value) => ({ value, label: value === "full" ? t("Full") : value.toUpperCase() }))}
              onChange={(v) => void patch({ appearance: { overlaySize: v as Settings["appearance"]["overlaySize"] } })}
            />
            <OpacityRow stored={a.opacity} patch={patch} />
            <SwitchRow data-testid="row-showTooltips" title={t("Show tooltips")} description={t("Hints are drawn inside the overlay, never as OS popups.")} checked={b.showTooltips} onChange={sw("showTooltips", patch)} />
          </>
        )}
      </SettingsCard>
      <SettingsCard title={markText("Responses")} testId="card-responses">
        {(patch) => (
          <>
            <ChoiceRow
              data-testid="row-responseLength"
              title={t("Answer length")}
              width={144}
              value={settings.ai.responseLength}
              options={[["short", "Short"], ["balanced", "Balanced"], ["detailed", "Detailed"]].map(([value, label]) => ({ value, label: t(label) }))}
              onChange={(v) => void patch({ ai: { responseLength: v as Settings["ai"]["responseLength"] } })}
            />
            <AnswerLanguageRow stored={settings.ai.responseLanguage} patch={patch} />
          </>
        )}
      </SettingsCard>
      <DataCard settings={settings} />
    </>
  );
}

// ---- Account ----

type AccountState =
  | { kind: "loading" }
  | { kind: "signedIn"; email: string }
  | { kind: "waiting"; via: "google" | "email"; email: string }
  | { kind: "signedOut" };

// One upload of earlier meetings at a time, across visits of the page.
let uploadRunning = false;

export function AccountSection() {
  const t = useTranslate();
  const settings = useSettings((s) => s.settings);
  const [state, setState] = useState<AccountState>({ kind: "loading" });
  const [address, setAddress] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [uploadStatus, setUploadStatus] = useState<string | null>(null);
  const alive = useAlive();

  useEffect(() => {
    const current = alive();
    api.account.status().then(
      (email) => current() && setState(email ? { kind: "signedIn", email } : { kind: "signedOut" }),
      () => current() && setState({ kind: "signedOut" }),
    );
  }, [alive]);

  useSignInWait(state.kind === "waiting", {
    onAddress: (email) => setState({ kind: "signedIn", email }),
    onExpired: () => setState({ kind: "signedOut" }),
  });

  const run = async (work: (current: () => boolean) => Promise<void>) => {
    const current = alive();
    setBusy(true);
    setError(null);
    try {
      await work(current);
    } catch (e) {
      if (current()) setError(t.message(errorMessage(e)));
    } finally {
      if (current()) setBusy(false);
    }
  };

  const sendLink = (e?: FormEvent) => {
    e?.preventDefault();
    const email = address.trim();
    if (!email || busy) return;
    void run(async (current) => {
      await api.account.requestLink(email);
      if (current()) setState({ kind: "waiting", via: "email", email });
    });
  };

  const google = () =>
    void run(async (current) => {
      await openUrl(await api.account.googleUrl());
      if (current()) setState({ kind: "waiting", via: "google", email: "Google" });
    });

  const signOut = () =>
    void run(async (current) => {
      await api.account.signOut();
      if (current()) setState({ kind: "signedOut" });
    });

  const setAutoUpload = async (on: boolean) => {
    const current = alive();
    setError(null);
    try {
      await useSettings.getState().patch({ server: { autoUpload: on } });
    } catch (e) {
      // Refused: the switch stays off and nothing is published.
      if (current()) setError(t.message(errorMessage(e)));
      return;
    }
    if (!on || uploadRunning) return;
    uploadRunning = true;
    setUploadStatus(t("Uploading earlier meetings…"));
    try {
      const count = await api.account.uploadAll();
      if (current())
        setUploadStatus(count > 0 ? t("{n} earlier meeting uploaded|{n} earlier meetings uploaded", { n: count }) : null);
    } catch (e) {
      if (current()) {
        setUploadStatus(null);
        setError(t.message(errorMessage(e)));
      }
    } finally {
      uploadRunning = false;
    }
  };

  const serverUrl = settings?.server?.url ?? "";
  return (
    <Card>
      <div data-testid="account" data-state={state.kind}>
        <CardHeading>{t("Account")}</CardHeading>
        {state.kind === "signedIn" && (
          <>
            <SettingRow
              data-testid="account-signed-in"
              title={t("Signed in as {email}", { email: state.email })}
              description={t("Your shared pages from every device are in the web cabinet.")}
              control={
                <div className="flex gap-2">
                  <Button variant="outline" size="sm" onClick={() => openUrl(accountPageUrl(serverUrl)).catch((e) => setError(t.message(errorMessage(e))))}>
                    {t("Open cabinet")}
                  </Button>
                  <Button variant="ghost" size="sm" disabled={busy} onClick={signOut}>
                    {t("Sign out")}
                  </Button>
                </div>
              }
            />
            <SettingRow
              data-testid="row-autoUpload"
              title={t("Upload every meeting to the cabinet")}
              description={
                uploadStatus ??
                t("Transcript and notes go up after each meeting and are visible only to you; the recording goes too when you record meetings.")
              }
              control={
                <Switch
                  aria-label={t("Upload every meeting to the cabinet")}
                  checked={settings?.server?.autoUpload ?? false}
                  onChange={(on) => void setAutoUpload(on)}
                />
              }
            />
          </>
        )}
        {state.kind === "waiting" && (
          <div className="space-y-2" data-testid="account-waiting">
            <p className="text-sm">
              {state.via === "google"
                ? t("Finish signing in with Google in the browser; this app notices by itself.")
                : t("We sent a link to {email}. Open it and press Sign in; this app notices by itself.", { email: state.email })}
            </p>
            <button
              type="button"
              className="text-xs text-muted-foreground underline underline-offset-2 hover:text-foreground"
              onClick={() => setState({ kind: "signedOut" })}
            >
              {t("Use another address")}
            </button>
          </div>
        )}
        {state.kind === "signedOut" && (
          <div className="space-y-3" data-testid="account-signed-out">
            <p className="text-sm text-muted-foreground">
              {t("Sign in to see your shared pages on the web from any device. No password: we email you a link.")}
            </p>
            <form className="flex gap-2" onSubmit={sendLink}>
              <TextInput
                type="email"
                required
                aria-label={t("Email")}
                className="max-w-72"
                placeholder="you@example.com"
                value={address}
                onChange={(e) => setAddress(e.target.value)}
              />
              <Button type="submit" size="sm" className="h-9" disabled={busy || !address.trim()}>
                {t("Send link")}
              </Button>
            </form>
            <Button variant="outline" size="sm" disabled={busy} onClick={google}>
              {t("Sign in with Google")}
            </Button>
          </div>
        )}
        <ErrorLine message={error} />
      </div>
    </Card>
  );
}

// ---- About ----

export function AboutSection() {
  const t = useTranslate();
  const server = useSettings((s) => s.settings?.server);
  const [version, setVersion] = useState("");
  const [update, setUpdate] = useState<UpdateState>({ kind: "idle" });
  const [error, setError] = useState<string | null>(null);
  const patch = usePatch(setError, t);
  const alive = useAlive();

  useEffect(() => {
    const current = alive();
    appVersion().then((v) => current() && setVersion(v), reportFailure);
  }, [alive]);

  /** Moves the update line on while the section is still shown. */
  const stepper = () => {
    const current = alive();
    return (event: UpdateEvent) => current() && setUpdate((s) => nextUpdateState(s, event));
  };
  const check = async () => {
    const step = stepper();
    step({ type: "check" });
    try {
      step({ type: "checked", info: await api.app.updateCheck() });
    } catch (e) {
      step({ type: "failed", message: errorMessage(e) });
    }
  };
  const install = async () => {
    const step = stepper();
    step({ type: "install" });
    try {
      await api.app.updateInstall();
    } catch (e) {
      step({ type: "failed", message: errorMessage(e) });
    }
  };

  const button =
    update.kind === "found" && update.info.packageManaged ? (
      <Button variant="outline" size="sm" disabled data-testid="update-package-managed">
        {t("Updates for this copy come from your package manager.")}
      </Button>
    ) : update.kind === "found" ? (
      <Button variant="outline" size="sm" disabled={update.installing} onClick={() => void install()}>
        {update.installing ? t("Installing...") : t("Install and restart")}
      </Button>
    ) : (
      <Button variant="outline" size="sm" disabled={update.kind === "checking"} onClick={() => void check()}>
        {t("Check for updates")}
      </Button>
    );

  return (
    <Card>
      <div data-testid="about">
        <CardHeading>{t("About Tolvarin")}</CardHeading>
        <SettingRow
          data-testid="row-version"
          data-update={update.kind}
          title={t("Version {version}", { version })}
          description={updateDescription(update, t)}
          control={button}
        />
        <SwitchRow
          data-testid="row-crashReports"
          title={t("Send crash reports automatically")}
          description={t("If the app crashes, the error text and the app and system versions go to the developer. Nothing from your meetings.")}
          checked={server?.crashReports ?? false}
          onChange={(on) => void patch({ server: { crashReports: on } })}
        />
        <SwitchRow
          data-testid="row-timings"
          title={t("Send anonymous timings")}
          description={t("How fast recording starts, text appears, answers begin and notes are written: milliseconds, mode, model and app version. No account, words or audio.")}
          checked={server?.timings ?? true}
          onChange={(on) => void patch({ server: { timings: on } })}
        />
        <ErrorLine message={error} />
      </div>
    </Card>
  );
}

// ---- Send log ----

export function SentLogSection() {
  const t = useTranslate();
  const locale = useLocaleTag();
  const [entries, setEntries] = useState<SyncLogEntry[] | null>(null);

  const alive = useAlive();
  useEffect(() => {
    const current = alive();
    api.share.log().then((rows) => current() && setEntries(rows), ignore("an unreadable log shows no rows and no sentence"));
  }, [alive]);

  return (
    <Card>
      <div data-testid="sent-log">
        <CardHeading>{t("Sent to the server")}</CardHeading>
        <p className="mb-3 text-xs text-muted-foreground">
          {t(
            "Only meeting pages are sent, to tolvarin.wendrak.com: the ones you share, and every meeting while uploading is on. A meeting's recording goes with its page when you record meetings. API keys never leave this computer.",
          )}
        </p>
        {entries !== null && entries.length === 0 && <p className="text-xs text-muted-foreground" data-testid="sent-log-empty">{t("Nothing has been sent yet.")}</p>}
        {entries !== null && entries.length > 0 && (
          <div className="overflow-y-auto" style={{ maxHeight: 288 }} tabIndex={0} role="region" aria-label={t("Sent to the server")}>
            <table className="w-full text-xs">
              <tbody>
                {entries.map((entry) => {
                  const row = sentLogRow(entry, t, locale);
                  return (
                    <tr key={entry.id} className="border-b border-border last:border-b-0" data-testid="sent-log-row">
                      <td className="py-1.5 pr-3 whitespace-nowrap text-muted-foreground">{row.time}</td>
                      <td className="py-1.5 pr-3 whitespace-nowrap">{row.action}</td>
                      <td className="py-1.5 pr-3">
                        <div className="truncate" style={{ maxWidth: 224 }}>
                          {row.subject}
                        </div>
                      </td>
                      <td className="py-1.5 pr-3 text-right whitespace-nowrap text-muted-foreground">{row.size}</td>
                      <td
                        className={cx("py-1.5 whitespace-nowrap", row.ok ? "text-muted-foreground" : "text-destructive")}
                        title={row.ok ? undefined : (row.error ?? undefined)}
                      >
                        {row.ok ? t("done") : t("failed")}
                      </td>
                    </tr>
                  );
                })}
              </tbody>
            </table>
          </div>
        )}
      </div>
    </Card>
  );
}

// ---- The page ----

export function SettingsPage() {
  const t = useTranslate();
  const settings = useSettings((s) => s.settings);
  const failure = useSettings((s) => s.loadFailure);
  if (!settings) {
    if (!failure) return null;
    return (
      <div className="mx-auto max-w-3xl space-y-4" data-testid="settings-page">
        <PageHeader title={t("Settings")} />
        <LoadFailure
          what={t("The settings could not be loaded.")}
          error={failure.error}
          onRetry={() => void useSettings.getState().load()}
          testId="settings-failure"
        />
      </div>
    );
  }
  return (
    <div className="mx-auto max-w-3xl space-y-4" data-testid="settings-page">
      <PageHeader title={t("Settings")} />
      <GeneralCards settings={settings} />
      <AccountSection />
      <AboutSection />
      <SentLogSection />
    </div>
  );
}

registerDashboardPage("/settings", () => <SettingsPage />);
