// One copy of the settings per window. A window that patches tells the others with
// `settings:changed`; every watching window, itself included, then reloads from the core.

import { create } from "zustand";
import { api } from "../api/client";
import { emitEvent, subscribe } from "../api/events";
import type { Settings, SettingsPatch } from "../api/types";

interface SettingsStore {
  settings: Settings | null;
  /** Fetches the settings; a failure keeps the current copy and is not shown. Asked for while a
   *  load is out, it settles after one more load sent once that one answered. */
  load: () => Promise<void>;
  /** Sends a partial patch; the core's whole answer replaces the copy, then all windows are told. */
  patch: (partial: SettingsPatch) => Promise<void>;
}

// Answers can come back out of step (patches sent without waiting, reloads crossing them): each
// request is numbered when sent, and an answer older than the one in place is dropped. The last
// `settings:changed` reloads after the last patch answered, so the copy ends at what is stored.
let sent = 0;
let shown = 0;

async function numbered(request: () => Promise<Settings>): Promise<{ seq: number; settings: Settings }> {
  const seq = ++sent;
  return { seq, settings: await request() };
}

let loading: Promise<void> | null = null;
let reloading: Promise<void> | null = null;

export const useSettings = create<SettingsStore>((set, get) => {
  const put = ({ seq, settings }: { seq: number; settings: Settings }) => {
    if (seq < shown) return;
    shown = seq;
    set({ settings });
  };
  const loadOnce = async () => {
    try {
      put(await numbered(() => api.settings.get()));
    } catch (e) {
      console.warn("settings could not be loaded", e);
    }
  };
  return {
    settings: null,
    load() {
      if (!loading) {
        loading = loadOnce().finally(() => (loading = null));
        return loading;
      }
      // Reloads asked for meanwhile become one, sent after the load out now.
      reloading ??= loading.then(() => {
        reloading = null;
        return get().load();
      });
      return reloading;
    },
    async patch(partial) {
      put(await numbered(() => api.settings.patch(partial)));
      // The patch is saved; an event that cannot be sent must not report it as failed.
      await emitEvent("settings:changed", null).catch((e) => console.warn("settings:changed not sent", e));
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
