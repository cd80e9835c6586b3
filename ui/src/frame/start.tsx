// The frame every view is drawn in: React, the settings and their language. Loaded by the entry
// in parallel with the window's view.

import { StrictMode, type ComponentType, type ReactNode } from "react";
import { createRoot } from "react-dom/client";
import { api, errorMessage } from "../api/client";
import { subscribe } from "../api/events";
import { TooltipProvider } from "../components/Tooltip";
import { currentLanguage, loadLanguage } from "../i18n";
import { useSettings, watchSettingsChanges } from "../settings/store";
import type { DatabaseState } from "../api/types";
import { DatabaseGate, gateView, initialDatabaseState } from "./databaseGate";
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
 *  window never shows English for a moment. While the database cannot be used, the screen that says
 *  so is drawn as soon as the language is there, without waiting for the view's code: the page
 *  starts again once the database opens. */
export function start(view: Promise<ComponentType>): Promise<void> {
  // Handles for the browser tests and the shell's page checks; pages can reach all of this anyway.
  window.__tolvarinUi = { api, errorMessage, subscribe, settings: useSettings, watchSettingsChanges, applyTheme };
  const language = useSettings
    .getState()
    .load()
    .then(() => loadLanguage(currentLanguage()));
  const draw = (node: ReactNode, database: DatabaseState | null) =>
    createRoot(document.getElementById("root") as HTMLElement).render(
      <StrictMode>
        <TooltipProvider>
          <DatabaseGate initial={database}>{node}</DatabaseGate>
        </TooltipProvider>
      </StrictMode>,
    );
  return Promise.all([language, initialDatabaseState()]).then(([, database]) => {
    if (gateView(database) !== "view") {
      draw(null, database);
      return;
    }
    return view.then((View) => {
      draw(<View />, database);
    });
  });
}
