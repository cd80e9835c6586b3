// Stand-ins until the overlay card and the dashboard pages land: each does the
// frame work its real view will do (settings, theme, language) and shows the product name.

import { useDocumentLanguage, useSettingsFromCore, useThemeSetting } from "../frame/hooks";
import { dragRegion } from "../frame/drag";

export function OverlayView() {
  useSettingsFromCore();
  useDocumentLanguage();
  return (
    <div className="overlay-card flex h-full items-center rounded-xl px-4 text-sm" {...dragRegion}>
      Tolvarin
    </div>
  );
}

export function DashboardView() {
  useSettingsFromCore();
  useThemeSetting();
  useDocumentLanguage();
  return (
    <div className="flex h-full flex-col bg-background text-foreground">
      <div className="h-10 shrink-0 px-4 pt-3 text-sm font-semibold" {...dragRegion}>
        Tolvarin
      </div>
    </div>
  );
}
