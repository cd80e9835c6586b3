// The overlay's own wiring of the Listen answers: its stores, settings, tab, Composer and
// attachments.

import { currentLanguage } from "../i18n";
import { useSettings } from "../settings/store";
import type { ListenContext } from "./autoAnswer";
import { chatStore } from "./chatStore";
import { listenStore } from "./listenStore";
import { notify, overlayStore } from "./overlayStore";
import { askPromptId, sendAsk, takeScreenshot, type ComposerHandle } from "./Tools";

let composer: ComposerHandle | null = null;

/** The Ask tab's Composer while it is mounted. */
export function registerComposer(handle: ComposerHandle | null): void {
  composer = handle;
}

export const listenContext: ListenContext = {
  listen: listenStore,
  chat: chatStore,
  settings: () => useSettings.getState().settings,
  uiLanguage: () => currentLanguage(),
  tab: () => overlayStore.getState().tab,
  setTab: (tab) => overlayStore.setState({ tab }),
  composerText: () => composer?.text() ?? "",
  clearComposer: () => composer?.clear(),
  attachments: () => overlayStore.getState().attachments,
  takeAttachments: () => {
    const taken = overlayStore.getState().attachments;
    overlayStore.setState({ attachments: [] });
    return taken;
  },
  sendAsk,
  screenshot: takeScreenshot,
  askPromptId,
  notify: (message) => void notify(message),
  now: () => Date.now(),
};
