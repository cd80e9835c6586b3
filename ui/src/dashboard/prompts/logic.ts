// The prompts page's pure parts: the default prompt, the follow-up button list a profile shows,
// and the edits of that list.

import type { QuickActionConfig, Settings } from "../../api/types";

export const GENERAL_PROMPT_ID = "builtin-general";
export const TRANSLATE_PROMPT_ID = "builtin-translate";

/** The prompt marked Default: the selected one, General when none is selected. */
export function defaultPromptId(selected: string | null | undefined): string {
  return selected ?? GENERAL_PROMPT_ID;
}

/** Save needs a name and instructions that are not blank. */
export function canSavePrompt(name: string, instructions: string): boolean {
  return name.trim() !== "" && instructions.trim() !== "";
}

/** A profile's own buttons, when it has them. */
export function ownButtons(listen: Settings["listen"], profile: string): QuickActionConfig[] | undefined {
  return listen.quickActionsByPrompt?.[profile];
}

/** The list shown for a profile: a pending save first, then its own buttons, else the shared ones. */
export function shownButtons(
  listen: Settings["listen"],
  profile: string,
  pending: QuickActionConfig[] | null,
): QuickActionConfig[] {
  return pending ?? ownButtons(listen, profile) ?? listen.quickActions;
}

/** The button at `index` taken out and put one place earlier (-1) or later (+1). */
export function moveButton(list: readonly QuickActionConfig[], index: number, by: -1 | 1): QuickActionConfig[] {
  const target = index + by;
  if (target < 0 || target >= list.length) return [...list];
  const next = [...list];
  const [button] = next.splice(index, 1);
  next.splice(target, 0, button);
  return next;
}

/** The settings patch that stores a profile's list: its own entry, or the shared list. */
export function buttonsPatch(listen: Settings["listen"], profile: string, list: QuickActionConfig[]) {
  if (ownButtons(listen, profile)) return { listen: { quickActionsByPrompt: { [profile]: list } } };
  return { listen: { quickActions: list } };
}

/** The list Reset restores: the defaults' entry for a profile with own buttons (else the default
 *  shared list); the default shared list for a profile without. */
export function resetList(listen: Settings["listen"], defaults: Settings["listen"], profile: string): QuickActionConfig[] {
  if (ownButtons(listen, profile)) return defaults.quickActionsByPrompt?.[profile] ?? defaults.quickActions;
  return defaults.quickActions;
}

/** A label edit: a non-blank text that differs from what is shown replaces it; blanks keep the old label. */
export function editedLabel(shown: string, typed: string): string | null {
  const text = typed.trim();
  if (!text || text === shown) return null;
  return text;
}
