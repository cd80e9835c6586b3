import type { ComponentType } from "react";
import "./styles.css";
import * as ipc from "./ipc";
import { windowLabel } from "./api/client";
import { installDragHandling } from "./frame/drag";
import { isAlwaysDark, viewFor, type ViewName } from "./frame/root";
import { installTheme } from "./frame/theme";

// Handles for the browser tests and the shell's page checks; pages can reach all of this anyway.
window.__tolvarinIpc = ipc;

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

// This entry holds no React: the view's code and the frame (React, settings, translations) are
// both asked for now and arrive together, instead of the view's only once the frame has run.
const viewCode = VIEWS[view]();
void import("./frame/start").then(({ start }) => start(viewCode));
