// The Listen tab's actions: the configured templates made runnable, and the "say" action every
// automatic answer and Answer now runs.

import type { QuickActionConfig, Settings } from "../api/types";

export interface ListenAction {
  id: string;
  label: string;
  labelFromRemark: boolean;
  instruction: (remark: string | null) => string;
}

export const FALLBACK_SAY_ACTION: ListenAction = {
  id: "say",
  label: "What should I say?",
  labelFromRemark: true,
  instruction: (remark) =>
    "Write what I should say next, in first person, ready to be spoken aloud. " +
    (remark ? `Reply to the latest thing the other side said: "${remark}". ` : "Reply to the latest remark from the other side. ") +
    "Keep it short and natural; no preamble.",
};

export const SCREEN_REQUEST =
  "Look at my screen and help with what is on it. If there is a question or a task, answer or solve it. Otherwise point out what matters. Be concise.";

export function toListenAction(config: QuickActionConfig, target: string): ListenAction {
  return {
    id: config.id,
    label: config.label,
    labelFromRemark: config.labelFromRemark,
    // Functions as replacements: a "$&" in a remark stays as it was said.
    instruction: (remark) =>
      config.instruction.replaceAll("{remark}", () => remark || "their latest remark").replaceAll("{target}", () => target),
  };
}

export function quickActionsFor(listen: Pick<Settings["listen"], "quickActions" | "quickActionsByPrompt"> | null | undefined, promptId: string): QuickActionConfig[] {
  const byPrompt = listen?.quickActionsByPrompt;
  if (byPrompt && Object.prototype.hasOwnProperty.call(byPrompt, promptId)) return byPrompt[promptId] ?? [];
  return listen?.quickActions ?? [];
}

export function primaryAction(actions: readonly QuickActionConfig[], target: string): ListenAction {
  const say = actions.find((a) => a.id === "say");
  return say ? toListenAction(say, target) : FALLBACK_SAY_ACTION;
}
