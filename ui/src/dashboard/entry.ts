// The dashboard window's code, loaded only by that window. Every module below this folder is part
// of it, so a page that registers itself with registerDashboardPage is in place before the first
// draw without being imported by name anywhere. Pages built for the benchmarks stay out: they draw
// into the window themselves.

import.meta.glob(["./**/*.tsx", "./**/*.ts", "!./**/*.test.*", "!./**/*.bench.*", "!./**/bench/**", "!./entry.ts"], { eager: true });

export { DashboardFrame } from "./DashboardFrame";
