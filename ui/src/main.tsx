import { StrictMode, type ReactElement } from "react";
import { createRoot } from "react-dom/client";
import "./styles.css";
import * as ipc from "./ipc";
import { App as CoreLinkCheck } from "./App";
import { api, errorMessage, windowLabel } from "./api/client";
import { subscribe } from "./api/events";
import { TooltipProvider } from "./components/Tooltip";
import { installDragHandling } from "./frame/drag";
import { isAlwaysDark, viewFor, type ViewName } from "./frame/root";
import { applyTheme, installTheme } from "./frame/theme";
import { useSettings, watchSettingsChanges } from "./settings/store";
import { DashboardFrame } from "./dashboard/DashboardFrame";
import "./dashboard/SettingsPage";
import "./dashboard/conversations/ConversationsPage";
import { DictationPill } from "./dictation/DictationPill";
import { OverlayView } from "./overlay/OverlayCard";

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

const VIEWS: Record<ViewName, () => ReactElement> = {
  overlay: OverlayView,
  dictation: DictationPill,
  dashboard: DashboardFrame,
  proof: CoreLinkCheck,
};

const label = windowLabel();
const view = viewFor(label, location.search);
document.body.dataset.window = label;
installTheme(isAlwaysDark(view));
installDragHandling();

const View = VIEWS[view];
createRoot(document.getElementById("root") as HTMLElement).render(
  <StrictMode>
    <TooltipProvider>
      <View />
    </TooltipProvider>
  </StrictMode>,
);
