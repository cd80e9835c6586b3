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

/** Runs once at start: follows the system scheme from now on; `keepDark` pins the dark class. */
export function installTheme(keepDark: boolean): void {
  alwaysDark = keepDark;
  if (!media && typeof window.matchMedia === "function") {
    media = window.matchMedia("(prefers-color-scheme: dark)");
    media.addEventListener("change", refresh);
  }
  refresh();
}
