// React runs the passive effects of a commit from its scheduler, after the commit. Code that draws
// outside act (the benchmarks) waits for them here before its file ends; run after the file's
// document is gone, they fail on the missing `window`.
import { unstable_IdlePriority, unstable_scheduleCallback } from "scheduler";

/** Settles once the scheduler has run everything queued before it (an idle task runs last). */
export function reactSettled(): Promise<void> {
  return new Promise((resolve) => void unstable_scheduleCallback(unstable_IdlePriority, () => resolve()));
}
