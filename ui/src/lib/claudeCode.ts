// The Claude Code model aliases: the overlay's model menu and the providers page both offer them.

import { markText } from "../i18n";

export const CLAUDE_CODE_MODELS = [
  { id: "", label: markText("Default"), hint: markText("As set in Claude Code") },
  { id: "fable", label: "Fable 5.1", hint: markText("Most capable, slower") },
  { id: "opus", label: "Opus 5.5", hint: markText("Strong and fast") },
  { id: "sonnet", label: "Sonnet 5", hint: markText("Balanced") },
  { id: "haiku", label: "Haiku 4.5", hint: markText("Fastest, for quick answers") },
] as const;
