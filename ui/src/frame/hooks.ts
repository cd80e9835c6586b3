// What the window frames do once when first drawn: load and watch the settings (showing a failed
// load), follow the theme setting (dashboard only) and keep the document language in step.

import { useConnection } from "../api/connection";
import { useEffect } from "react";
import { resolveLanguage } from "../i18n";
import { useSettings, watchSettingsChanges } from "../settings/store";
import { applyTheme } from "./theme";
import { reportFailure } from "../components/report";

export function useSettingsFromCore(): void {
  useEffect(() => {
    // The page start has usually loaded them just before the first draw.
    if (!useSettings.getState().settings) void useSettings.getState().load();
    void watchSettingsChanges();
  }, []);
  // Every failed load, whoever asked for it, reaches the window's notice with Retry; one that
  // failed before the first draw too.
  useEffect(() => {
    const retry = () => void useSettings.getState().load();
    const failed = useSettings.getState().loadFailure;
    if (failed) reportFailure(failed.error, retry);
    return useSettings.subscribe((now, before) => {
      if (now.loadFailure && now.loadFailure !== before.loadFailure) reportFailure(now.loadFailure.error, retry);
    });
  }, []);
  // After the core was away, what it holds may have changed (or never arrived).
  const recoveries = useConnection((s) => s.recoveries);
  useEffect(() => {
    if (recoveries > 0) void useSettings.getState().load();
  }, [recoveries]);
}

export function useThemeSetting(): void {
  const theme = useSettings((s) => s.settings?.appearance.theme);
  useEffect(() => {
    if (theme) applyTheme(theme);
  }, [theme]);
}

export function useDocumentLanguage(): void {
  const setting = useSettings((s) => s.settings?.appearance.language);
  useEffect(() => {
    document.documentElement.lang = resolveLanguage(setting);
  }, [setting]);
}
