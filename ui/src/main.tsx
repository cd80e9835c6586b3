import { StrictMode, type ComponentType } from "react";
import { createRoot } from "react-dom/client";
import "./styles.css";
import * as ipc from "./ipc";
import { api, errorMessage, windowLabel } from "./api/client";
import { subscribe } from "./api/events";
import { TooltipProvider } from "./components/Tooltip";
import { installDragHandling } from "./frame/drag";
import { isAlwaysDark, viewFor, type ViewName } from "./frame/root";
import { applyTheme, installTheme } from "./frame/theme";
import { currentLanguage, loadLanguage } from "./i18n";
import { useSettings, watchSettingsChanges } from "./settings/store";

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

// Handles for the browser tests and the shell's page checks; pages can reach all of this anyway.
window.__tolvarinIpc = ipc;
window.__tolvarinUi = { api, errorMessage, subscribe, settings: useSettings, watchSettingsChanges, applyTheme };

// Each window loads only its own view: the overlay's first paint carries no dashboard, router or
// Markdown code, and the dashboard none of the overlay's.
const VIEWS: Record<ViewName, () => Promise<ComponentType>> = {
  overlay: () => import("./overlay/OverlayCard").then((m) => m.OverlayView),
  dictation: () => import("./dictation/DictationPill").then((m) => m.DictationPill),
  dashboard: () => import("./dashboard/entry").then((m) => m.DashboardFrame),
  proof: () => import("./App").then((m) => m.App),
};

const label = windowLabel();
const view = viewFor(label, location.search);
document.body.dataset.window = label;
installTheme(isAlwaysDark(view));
installDragHandling();

// The view's code, the settings and the settings' language arrive together before the first draw,
// so the window never shows English for a moment.
const language = useSettings
  .getState()
  .load()
  .then(() => loadLanguage(currentLanguage()));
void Promise.all([VIEWS[view](), language]).then(([View]) => {
  createRoot(document.getElementById("root") as HTMLElement).render(
    <StrictMode>
      <TooltipProvider>
        <View />
      </TooltipProvider>
    </StrictMode>,
  );
});
