// Which view a window shows: decided once per page load by the window label.

export type ViewName = "overlay" | "dictation" | "dashboard" | "proof";

/** "overlay" and "dictation" get their own views, every other label the dashboard. The core-link
 *  check page answers to the label "proof" or a `proof` query parameter. */
export function viewFor(label: string, search = ""): ViewName {
  if (label === "proof" || new URLSearchParams(search).has("proof")) return "proof";
  if (label === "overlay" || label === "dictation") return label;
  return "dashboard";
}

export function isAlwaysDark(view: ViewName): boolean {
  return view === "overlay" || view === "dictation";
}
