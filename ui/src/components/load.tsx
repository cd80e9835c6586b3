// One way for pages and panels to load: loading, then the data, or a failure that keeps what was
// shown, says what failed in the user's language and offers Retry. A failed load runs again by
// itself when the core comes back.

import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { LoaderCircle, RotateCw, WifiOff } from "lucide-react";
import { errorMessage, isAppError } from "../api/client";
import { isConnectionFailure, probeNow, useConnection } from "../api/connection";
import { useTranslate } from "../i18n";
import { STORE_FAILURES } from "../lib/storeFailures";
import { Button } from "./controls";

export type LoadStatus = "loading" | "ready" | "failed";

export interface Load<T> {
  status: LoadStatus;
  /** The last data that loaded; kept through a later failure. */
  data: T | undefined;
  error: unknown;
  retry(): void;
  /** Changes the shown data in place (after an edit), as a successful load would. */
  set(update: (current: T | undefined) => T): void;
}

/** Runs `load` now, whenever `deps` change, on `retry`, and after the core's return while failed. */
export function useLoad<T>(load: () => Promise<T>, deps: readonly unknown[]): Load<T> {
  const [state, setState] = useState<{ status: LoadStatus; data: T | undefined; error: unknown }>({
    status: "loading",
    data: undefined,
    error: null,
  });
  const ticket = useRef(0);
  const latest = useRef(load);
  latest.current = load;

  const run = useCallback(() => {
    const mine = ++ticket.current;
    setState((s) => (s.status === "loading" ? s : { ...s, status: s.data === undefined ? "loading" : s.status }));
    latest.current().then(
      (data) => {
        if (ticket.current === mine) setState({ status: "ready", data, error: null });
      },
      (error) => {
        if (ticket.current === mine) setState((s) => ({ status: "failed", data: s.data, error }));
      },
    );
  }, []);

  useEffect(() => {
    run();
    return () => {
      ticket.current += 1;
    };
  }, deps);

  const recoveries = useConnection((s) => s.recoveries);
  const failed = state.status === "failed";
  useEffect(() => {
    if (failed && recoveries > 0) run();
    // Only a return of the core re-runs a failed load here.
  }, [recoveries]);

  const set = useCallback((update: (current: T | undefined) => T) => {
    ticket.current += 1;
    setState((s) => ({ status: "ready", data: update(s.data), error: null }));
  }, []);

  return { ...state, retry: run, set };
}

/** A loading line for a page or panel, in place of a false empty state. */
export function Loading({ testId = "loading" }: { testId?: string }) {
  const t = useTranslate();
  return (
    <p className="flex items-center gap-2 py-6 text-sm text-muted-foreground" role="status" data-testid={testId}>
      <LoaderCircle className="size-4 animate-spin" />
      {t("Loading…")}
    </p>
  );
}

/** The sentence under a failure's headline: the core's own text, translated when it is known, and
 *  for the database a plain word of what that means. A lost core is said once by the window. */
export function useFailureDetail(): (error: unknown) => string {
  const t = useTranslate();
  return (error) => {
    if (isConnectionFailure(error)) return t("It loads again by itself when the core is back.");
    const text = t.message(errorMessage(error));
    // The core's own sentences already say what happened and what to do.
    if (isAppError(error) && error.code === "db" && !STORE_FAILURES.has(errorMessage(error)))
      return t("Tolvarin could not read its database on this computer ({error}).", { error: text });
    return text;
  };
}

/** A failed load: what failed, why, Retry, and optionally the way to the setting at fault. */
export function LoadFailure({
  what,
  error,
  onRetry,
  action,
  testId = "load-failure",
}: {
  /** Translated headline: what could not be loaded. */
  what: string;
  error: unknown;
  onRetry: () => void;
  action?: ReactNode;
  testId?: string;
}) {
  const t = useTranslate();
  const detail = useFailureDetail();
  return (
    <div
      role="alert"
      className="my-3 flex flex-wrap items-center gap-3 rounded-lg border border-destructive/40 bg-destructive/10 px-3 py-2 text-sm"
      data-testid={testId}
      data-failure={isConnectionFailure(error) ? "offline" : "error"}
    >
      <div className="min-w-0 flex-1">
        <p className="font-medium text-destructive" data-testid="load-failure-what">
          {what}
        </p>
        <p className="mt-0.5 text-xs break-words text-muted-foreground" data-testid="load-failure-detail">
          {detail(error)}
        </p>
      </div>
      <div className="flex flex-wrap items-center gap-2">
        {action}
        <Button size="sm" variant="outline" onClick={onRetry} data-testid="load-retry">
          <RotateCw />
          {t("Retry")}
        </Button>
      </div>
    </div>
  );
}

/** Said once for the whole window while the core does not answer; `inOverlay` draws it on the
 *  overlay's dark card. */
export function ConnectionBanner({ inOverlay = false }: { inOverlay?: boolean }) {
  const t = useTranslate();
  const reachable = useConnection((s) => s.reachable);
  if (reachable) return null;
  const text = t("Tolvarin's core is not answering. Pages load again by themselves when it is back; if it stays away, start Tolvarin again.");
  if (inOverlay)
    return (
      <div
        role="alert"
        className="mx-3 mt-1.5 mb-1.5 flex items-center gap-2 rounded-lg bg-red-950 px-3 py-1.5 text-[12px] text-red-100 [&_svg]:size-3.5"
        data-testid="connection-banner"
      >
        <WifiOff className="shrink-0" />
        <p className="min-w-0 flex-1 break-words">{text}</p>
        <button type="button" className="shrink-0 rounded-md bg-overlay-chip px-2 py-0.5 hover:bg-overlay-chip-hover" onClick={probeNow} data-testid="connection-retry">
          {t("Retry")}
        </button>
      </div>
    );
  return (
    <div
      role="alert"
      className="mb-4 flex flex-wrap items-center gap-3 rounded-lg border border-destructive/40 bg-destructive/10 px-3 py-2 text-sm print:hidden"
      data-testid="connection-banner"
    >
      <WifiOff className="size-4 shrink-0 text-destructive" />
      <p className="min-w-0 flex-1">{text}</p>
      <Button size="sm" variant="outline" onClick={probeNow} data-testid="connection-retry">
        <RotateCw />
        {t("Retry")}
      </Button>
    </div>
  );
}
