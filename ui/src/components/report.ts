// One way to show a call that failed where no page state says it: the window's notice (the
// overlay card's line, the dashboard's toast). A lost core is not repeated there: the connection
// banner says it once. A failure that is right to pass unseen says why through `ignore`.

import { errorMessage } from "../api/client";
import { isConnectionFailure } from "../api/connection";

/** `retry`, when given, does the failed action again (the notice offers it as Retry). */
type Shower = (message: string, retry?: () => void) => void;
const showers = new Set<Shower>();

/** Lets a window show reported failures its own way; returns the release. */
export function showReportedFailures(show: Shower): () => void {
  showers.add(show);
  return () => void showers.delete(show);
}

/** Shows that a call failed, in the core's words (translated where they are known); with `retry`,
 *  the notice offers to do the action again. */
export function reportFailure(error: unknown, retry?: () => void): void {
  if (isConnectionFailure(error)) return;
  const message = errorMessage(error);
  if (showers.size === 0) console.warn("call failed", error);
  showers.forEach((show) => show(message, retry));
}

/** A failure nobody can act on, named so it can be found: logged for the console only. */
export function ignore(why: string): (error: unknown) => void {
  return (error) => console.debug(`ignored: ${why}`, error);
}
