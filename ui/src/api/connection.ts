// Whether the core answers at all. A call that cannot reach it marks the window offline; while
// offline a cheap probe asks again until the core is back, and each return bumps `recoveries`,
// which failed loads follow to load again by themselves.

import { create } from "zustand";

export const PROBE_MS = 1500;

interface ConnectionState {
  reachable: boolean;
  /** Counts returns of the core after a loss. */
  recoveries: number;
}

export const useConnection = create<ConnectionState>(() => ({ reachable: true, recoveries: 0 }));

/** A rejection that never reached the core: the transport's own failure, not the core's answer. */
export function isConnectionFailure(value: unknown): boolean {
  return value instanceof TypeError || (value instanceof Error && isConnectionFailureText(value.message));
}

/** The text such a failure carries once it was turned into a message. */
export function isConnectionFailureText(text: string): boolean {
  return /Failed to fetch|NetworkError|Load failed/i.test(text);
}

let probe: (() => Promise<unknown>) | null = null;
let timer: ReturnType<typeof setTimeout> | undefined;

/** The call the window makes to ask whether the core is back. */
export function setConnectionProbe(next: (() => Promise<unknown>) | null): void {
  probe = next;
}

export function noteReachable(): void {
  if (timer !== undefined) {
    clearTimeout(timer);
    timer = undefined;
  }
  const { reachable, recoveries } = useConnection.getState();
  if (!reachable) useConnection.setState({ reachable: true, recoveries: recoveries + 1 });
}

function schedule(): void {
  if (timer !== undefined || !probe) return;
  timer = setTimeout(() => {
    timer = undefined;
    if (useConnection.getState().reachable || !probe) return;
    probe().then(noteReachable, (e) => {
      if (isConnectionFailure(e)) schedule();
      else noteReachable();
    });
  }, PROBE_MS);
}

export function noteUnreachable(): void {
  if (useConnection.getState().reachable) useConnection.setState({ reachable: false });
  schedule();
}

/** Sorts one call's outcome. */
export function noteOutcome(ok: boolean, error?: unknown): void {
  if (ok || !isConnectionFailure(error)) noteReachable();
  else noteUnreachable();
}

/** Asks now instead of waiting for the next probe. */
export function probeNow(): void {
  if (timer !== undefined) {
    clearTimeout(timer);
    timer = undefined;
  }
  probe?.().then(noteReachable, (e) => (isConnectionFailure(e) ? noteUnreachable() : noteReachable()));
}

/** For unit tests. */
export function resetConnection(): void {
  if (timer !== undefined) clearTimeout(timer);
  timer = undefined;
  useConnection.setState({ reachable: true, recoveries: 0 });
}
