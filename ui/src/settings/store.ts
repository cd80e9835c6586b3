// One copy of the settings per window. A window that patches tells the others with
// `settings:changed`; every watching window, itself included, then reloads from the core.

import { create } from "zustand";
import { api } from "../api/client";
import { emitEvent, subscribe } from "../api/events";
import type { Settings, SettingsPatch } from "../api/types";

interface SettingsStore {
  settings: Settings | null;
  /** Why the last load failed (a new object for every failed load), until one succeeds. */
  loadFailure: { error: unknown } | null;
  /** Fetches the settings; a failure keeps the current copy and is put in `loadFailure` (the window's
   *  frame shows it). Asked for while a load is out, it settles after one more load sent once that
   *  one answered. */
  load: () => Promise<void>;
  /** Sends a partial patch once the window's earlier patches were answered; the core's whole answer
   *  replaces the copy, then all windows are told
   *  (patches answered while the event is out are told by one more, sent after it). */
  patch: (partial: SettingsPatch) => Promise<void>;
}

// Patches and reloads reach the core one at a time, in the order they were made. Over loopback
// HTTP each request can arrive on a connection of its own: a patch stored after a later one would
// put back the value the user moved away from, and a reload read before the patch sent ahead of it
// would answer after it with the old value. A request waits for the one before it however long
// that takes: let go early, the two could still cross. Answers therefore come in the order sent,
// and the last `settings:changed` reloads after the last patch answered, so the copy ends at what
// is stored.
let lane: Promise<unknown> = Promise.resolve();

function inOrder<T>(request: () => Promise<T>): Promise<T> {
  const mine = lane.then(request);
  lane = mine.catch(() => {});
  return mine;
}

/** Runs `task`; asked again while it runs, it runs once more after it, however often it was asked
 *  meanwhile, and every caller settles then. `task` must not reject. */
function folded(task: () => Promise<void>): () => Promise<void> {
  let running: Promise<void> | null = null;
  let again: Promise<void> | null = null;
  const run = (): Promise<void> => {
    if (!running) {
      running = task().finally(() => (running = null));
      return running;
    }
    again ??= running.then(() => {
      again = null;
      return run();
    });
    return again;
  };
  return run;
}

// The event carries nothing and every window reloads on it: one sent after the last patch answered
// says all the others did.
const tellWindows = folded(() =>
  // The patch is saved; an event that cannot be sent must not report it as failed.
  emitEvent("settings:changed", null).catch((e) => console.warn("settings:changed not sent", e)),
);

export const useSettings = create<SettingsStore>((set) => {
  // Reloads asked for while one is out become one, sent after it answered.
  const load = folded(async () => {
    try {
      set({ settings: await inOrder(() => api.settings.get()) });
      set({ loadFailure: null });
    } catch (e) {
      set({ loadFailure: { error: e } });
    }
  });
  return {
    settings: null,
    loadFailure: null,
    load,
    async patch(partial) {
      set({ settings: await inOrder(() => api.settings.patch(partial)) });
      await tellWindows();
    },
  };
});

let watching: Promise<void> | undefined;

/** Reloads on every `settings:changed`; only the first call in a window subscribes. Settles once
 *  the subscription is in place. */
export function watchSettingsChanges(): Promise<void> {
  watching ??= subscribe("settings:changed", () => void useSettings.getState().load()).ready;
  return watching;
}
