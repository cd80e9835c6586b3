// What a window shows while the core's database cannot be used: opened behind it (another program
// holds it, or an upgrade rebuilds the search), or not opened at all, with Retry and Quit. The
// window's own view is drawn only once the database is ready; when it becomes ready later the page
// starts again, so every store loads what the database holds. Whatever it draws first, the core
// hears that the page has drawn: until then the window draws a heading of its own.

import { useCallback, useEffect, useState, type ReactNode } from "react";
import { api, errorMessage } from "../api/client";
import { subscribe } from "../api/events";
import type { DatabaseState } from "../api/types";
import { Button } from "../components/controls";
import { useLocaleTag, useTranslate } from "../i18n";

/** The state to start with: the core's, or ready when the core cannot say (the view's own loads then
 *  report what is wrong). */
export function initialDatabaseState(): Promise<DatabaseState | null> {
  return api.windows.databaseState().then(
    (state) => state,
    () => null,
  );
}

/** The newer of two states: a command's answer may arrive after an event that followed it. */
export function newerState(current: DatabaseState | null, incoming: DatabaseState | null): DatabaseState | null {
  if (!incoming) return current;
  if (!current) return incoming;
  return incoming.revision >= current.revision ? incoming : current;
}

export type GateView = "view" | "opening" | "waiting" | "rebuilding" | "failed";

/** Which screen a state asks for. */
export function gateView(state: DatabaseState | null): GateView {
  if (!state || state.phase === "ready") return "view";
  if (state.phase === "failed") return "failed";
  if (state.waiting) return "waiting";
  return state.rebuildingRows > 0 ? "rebuilding" : "opening";
}

/** How far a rebuild is: the share of rows indexed (0 to 1) and what to say about the time left. */
export type RebuildLeft =
  | { kind: "estimating" }
  | { kind: "finishing" }
  | { kind: "seconds"; value: number }
  | { kind: "minutes"; value: number };

export function rebuildProgress(state: DatabaseState): { fraction: number; percent: number; left: RebuildLeft } {
  const total = state.rebuildingRows;
  const done = Math.min(Math.max(state.rebuiltRows ?? 0, 0), total);
  const fraction = total > 0 ? done / total : 0;
  // Whole percents, and never 100 before the last row is in.
  const percent = done >= total ? 100 : Math.min(99, Math.floor(fraction * 100));
  let left: RebuildLeft;
  if (total > 0 && done >= total) left = { kind: "finishing" };
  else if (state.secondsLeft == null) left = { kind: "estimating" };
  else if (state.secondsLeft < 90) left = { kind: "seconds", value: Math.max(5, Math.ceil(state.secondsLeft / 5) * 5) };
  else left = { kind: "minutes", value: Math.ceil(state.secondsLeft / 60) };
  return { fraction, percent, left };
}

/** Tells the core once the page has painted (two frames: the first one committed), the first time
 *  `drawing` holds. */
function useReportDrawn(drawing: boolean) {
  useEffect(() => {
    if (!drawing) return;
    let second = 0;
    const first = window.requestAnimationFrame(() => {
      second = window.requestAnimationFrame(() => void api.windows.databaseDrawn().catch(() => {}));
    });
    return () => {
      window.cancelAnimationFrame(first);
      window.cancelAnimationFrame(second);
    };
  }, [drawing]);
}

function useElapsedSeconds(running: boolean): number {
  const [seconds, setSeconds] = useState(0);
  useEffect(() => {
    if (!running) return;
    const started = Date.now();
    const timer = window.setInterval(() => setSeconds(Math.floor((Date.now() - started) / 1000)), 1000);
    return () => window.clearInterval(timer);
  }, [running]);
  return seconds;
}

export function DatabaseGate({ initial, children }: { initial: DatabaseState | null; children: ReactNode }) {
  const [state, setState] = useState<DatabaseState | null>(initial);
  const [wasClosed] = useState(() => gateView(initial) !== "view");
  const take = useCallback((incoming: DatabaseState) => setState((current) => newerState(current, incoming)), []);
  useEffect(() => {
    const subscription = subscribe("database:state", take);
    // A change made between the first answer and the subscription was told to nobody here: ask
    // again once the events arrive (a ready database stays ready).
    if (wasClosed) {
      void subscription.ready.then(() => api.windows.databaseState()).then(take, () => {});
    }
    return subscription;
  }, [take, wasClosed]);
  const view = gateView(state);
  // Nothing is drawn only while a page that opened on the database's screen starts again.
  useReportDrawn(view !== "view" || !wasClosed);
  useEffect(() => {
    // Everything the view would have loaded was refused while the database was closed.
    if (view === "view" && wasClosed) window.location.reload();
  }, [view, wasClosed]);
  if (view === "view") return wasClosed ? null : <>{children}</>;
  return <DatabaseScreen state={state as DatabaseState} view={view} onState={take} />;
}

function RebuildBar({ state, title }: { state: DatabaseState; title: string }) {
  const t = useTranslate();
  const { fraction, percent, left } = rebuildProgress(state);
  const leftText =
    left.kind === "finishing"
      ? t("Finishing…")
      : left.kind === "estimating"
        ? t("Estimating the time left…")
        : left.kind === "seconds"
          ? t("About {seconds} s left", { seconds: left.value })
          : t("About {minutes} min left", { minutes: left.value });
  const done = t("{percent}% done", { percent });
  return (
    <div className="space-y-1">
      <div
        role="progressbar"
        aria-label={title}
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={percent}
        aria-valuetext={`${done}, ${leftText}`}
        className="h-1.5 w-full overflow-hidden rounded-full bg-muted"
      >
        <div
          className="h-full rounded-full bg-primary transition-[width] duration-300"
          data-testid="database-gate-bar"
          style={{ width: `${(fraction * 100).toFixed(2)}%` }}
        />
      </div>
      <p className="flex justify-between gap-2 text-xs text-muted-foreground">
        <span>{done}</span>
        <span>{leftText}</span>
      </p>
    </div>
  );
}

function DatabaseScreen({
  state,
  view,
  onState,
}: {
  state: DatabaseState;
  view: Exclude<GateView, "view">;
  onState: (state: DatabaseState) => void;
}) {
  const t = useTranslate();
  const locale = useLocaleTag();
  const [busy, setBusy] = useState(false);
  const [callFailed, setCallFailed] = useState<string | null>(null);
  const seconds = useElapsedSeconds(view !== "failed");
  const retry = () => {
    setBusy(true);
    setCallFailed(null);
    api.windows
      .databaseRetry()
      .then(onState, (e) => setCallFailed(errorMessage(e)))
      .finally(() => setBusy(false));
  };
  const quit = () => void api.windows.quit().catch((e) => setCallFailed(errorMessage(e)));

  let title: string;
  let body: string;
  if (view === "failed") {
    title = t("Tolvarin cannot open its database");
    body = t.message(state.message ?? "Tolvarin could not open its database.");
  } else if (view === "waiting") {
    title = t("Waiting for Tolvarin's database");
    body = t("Another program is using Tolvarin's database. Tolvarin opens it as soon as it is free.");
  } else if (view === "rebuilding") {
    title = t("Preparing your history");
    body = t(
      "After the update Tolvarin rebuilds the search over {count} stored messages and transcript lines. This happens once and can take a few minutes; you can keep working in other programs.",
      { count: new Intl.NumberFormat(locale).format(state.rebuildingRows) },
    );
  } else {
    title = t("Opening your history");
    body = t("Tolvarin is opening its database.");
  }

  return (
    <main
      className="flex min-h-screen items-center justify-center bg-background p-6 text-foreground"
      data-testid="database-gate"
      data-view={view}
    >
      <section
        className="w-full max-w-md space-y-4 rounded-xl border border-border bg-card p-6 shadow-sm"
        aria-labelledby="database-gate-title"
      >
        <h1 id="database-gate-title" className="text-lg font-semibold break-words">
          {title}
        </h1>
        <p className="text-sm break-words" role={view === "failed" ? "alert" : "status"}>
          {body}
        </p>
        {view === "rebuilding" ? (
          <RebuildBar state={state} title={title} />
        ) : view !== "failed" ? (
          <div className="space-y-1">
            <div
              role="progressbar"
              aria-label={title}
              aria-valuetext={t("{seconds} s so far", { seconds })}
              className="h-1.5 w-full overflow-hidden rounded-full bg-muted"
            >
              <div className="h-full w-1/3 animate-pulse rounded-full bg-primary" />
            </div>
            <p className="text-xs text-muted-foreground">{t("{seconds} s so far", { seconds })}</p>
          </div>
        ) : null}
        {state.file ? (
          <p className="text-xs break-all text-muted-foreground">
            {t("Database file: {file}", { file: state.file })}
          </p>
        ) : null}
        {view === "failed" && state.detail ? (
          <p className="text-xs break-words text-muted-foreground" data-testid="database-gate-detail">
            {state.detail}
          </p>
        ) : null}
        {callFailed ? (
          <p className="text-sm break-words text-destructive" role="alert">
            {t.message(callFailed)}
          </p>
        ) : null}
        <div className="flex justify-end gap-2">
          <Button variant="outline" onClick={quit}>
            {t("Quit Tolvarin")}
          </Button>
          {view === "failed" ? (
            <Button onClick={retry} disabled={busy}>
              {t("Retry")}
            </Button>
          ) : null}
        </div>
      </section>
    </main>
  );
}
