// Stand-ins until the overlay card, the dictation pill and the dashboard pages land. The overlay
// and the dashboard show the core-link check meanwhile, so the shell's page tests keep working.

import { App as CoreLinkCheck } from "../App";
import { useDocumentLanguage, useSettingsFromCore, useThemeSetting } from "../frame/hooks";

export function OverlayView() {
  useSettingsFromCore();
  useDocumentLanguage();
  return (
    <div className="overlay-card m-0 h-full rounded-xl">
      <CoreLinkCheck />
    </div>
  );
}

export function DictationView() {
  useDocumentLanguage();
  return <div className="overlay-card mx-auto h-10 w-56 rounded-full" />;
}

export function DashboardView() {
  useSettingsFromCore();
  useThemeSetting();
  useDocumentLanguage();
  return (
    <div className="h-full bg-background text-foreground">
      <CoreLinkCheck />
    </div>
  );
}
