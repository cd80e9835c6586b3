// One copy of the settings per window. A window that patches tells the others with
// `settings:changed`; every watching window, itself included, then reloads from the core.

import { create } from "zustand";
import { api } from "../api/client";
import { emitEvent, subscribe } from "../api/events";
import type { Settings, SettingsPatch } from "../api/types";

interface SettingsStore {
  settings: Settings | null;
  /** Fetches the settings; a failure keeps the current copy and is not shown. */
  load: () => Promise<void>;
  /** Sends a partial patch; the core's whole answer replaces the copy, then all windows are told. */
  patch: (partial: SettingsPatch) => Promise<void>;
}

export const useSettings = create<SettingsStore>((set) => ({
  settings: null,
  async load() {
    try {
      set({ settings: await api.settings.get() });
    } catch (e) {
      console.warn("settings could not be loaded", e);
    }
  },
  async patch(partial) {
    set({ settings: await api.settings.patch(partial) });
    // The patch is saved; an event that cannot be sent must not report it as failed.
    await emitEvent("settings:changed", null).catch((e) => console.warn("settings:changed not sent", e));
  },
}));

let watching: Promise<void> | undefined;

/** Reloads on every `settings:changed`; only the first call in a window subscribes. Settles once
 *  the subscription is in place. */
export function watchSettingsChanges(): Promise<void> {
  watching ??= subscribe("settings:changed", () => void useSettings.getState().load()).ready;
  return watching;
}
