// Light or dark: the dashboard follows its setting and the system scheme; the overlay and the
// dictation pill stay dark for as long as they live.

import type { ThemeChoice } from "../api/types";

let choice: ThemeChoice = "system";
let alwaysDark = false;
let media: MediaQueryList | undefined;

export function isDark(theme: ThemeChoice, systemDark: boolean): boolean {
  return theme === "dark" || (theme === "system" && systemDark);
}

function refresh(): void {
  const dark = alwaysDark || isDark(choice, media?.matches ?? false);
  document.documentElement.classList.toggle("dark", dark);
}

/** Stores the choice and applies it at once. */
export function applyTheme(theme: ThemeChoice): void {
  choice = theme;
  refresh();
}

export function currentTheme(): ThemeChoice {
  return choice;
}

declare global {
  interface Window {
    /** Set by the core for a see-through window on a screen without a compositor. */
    __TOLVARIN_OPAQUE__?: boolean;
  }
}

/** Runs once at start: follows the system scheme from now on; `keepDark` pins the dark class.
 *  A window the desktop cannot show see-through is painted whole and square ("opaque-window"). */
export function installTheme(keepDark: boolean): void {
  document.documentElement.classList.toggle("opaque-window", window.__TOLVARIN_OPAQUE__ === true);
  alwaysDark = keepDark;
  if (!media && typeof window.matchMedia === "function") {
    media = window.matchMedia("(prefers-color-scheme: dark)");
    media.addEventListener("change", refresh);
  }
  refresh();
}
