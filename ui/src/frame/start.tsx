// The frame every view is drawn in: React, the settings and their language. Loaded by the entry
// in parallel with the window's view.

import { StrictMode, type ComponentType } from "react";
import { createRoot } from "react-dom/client";
import { api, errorMessage } from "../api/client";
import { subscribe } from "../api/events";
import { TooltipProvider } from "../components/Tooltip";
import { currentLanguage, loadLanguage } from "../i18n";
import { useSettings, watchSettingsChanges } from "../settings/store";
import { DatabaseGate, initialDatabaseState } from "./databaseGate";
import { applyTheme } from "./theme";

declare global {
  interface Window {
    __tolvarinUi?: {
      api: typeof api;
      errorMessage: typeof errorMessage;
      subscribe: typeof subscribe;
      settings: typeof useSettings;
      watchSettingsChanges: typeof watchSettingsChanges;
      applyTheme: typeof applyTheme;
    };
  }
}

/** Draws the view once its code, the settings and the settings' language have all arrived, so the
 *  window never shows English for a moment. */
export function start(view: Promise<ComponentType>): Promise<void> {
  // Handles for the browser tests and the shell's page checks; pages can reach all of this anyway.
  window.__tolvarinUi = { api, errorMessage, subscribe, settings: useSettings, watchSettingsChanges, applyTheme };
  const language = useSettings
    .getState()
    .load()
    .then(() => loadLanguage(currentLanguage()));
  return Promise.all([view, language, initialDatabaseState()]).then(([View, , database]) => {
    createRoot(document.getElementById("root") as HTMLElement).render(
      <StrictMode>
        <TooltipProvider>
          <DatabaseGate initial={database}>
            <View />
          </DatabaseGate>
        </TooltipProvider>
      </StrictMode>,
    );
  });
}
