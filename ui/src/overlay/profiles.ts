// Which prompt the Listen answers use: pinned by the user, or guessed from the conversation's
// words; and the languages the Listen tab offers.

import type { Settings } from "../api/types";
import { markText } from "../i18n";

export interface ListenLanguage {
  code: string;
  flag: string;
  /** English, translated for display; also the target language of quick actions. */
  name: string;
}

export const LANGUAGES: readonly ListenLanguage[] = [
  { code: "ru", flag: "🇷🇺", name: markText("Russian") },
  { code: "en", flag: "🇬🇧", name: markText("English") },
  { code: "es", flag: "🇪🇸", name: markText("Spanish") },
  { code: "de", flag: "🇩🇪", name: markText("German") },
  { code: "fr", flag: "🇫🇷", name: markText("French") },
  { code: "it", flag: "🇮🇹", name: markText("Italian") },
  { code: "pt", flag: "🇵🇹", name: markText("Portuguese") },
  { code: "uk", flag: "🇺🇦", name: markText("Ukrainian") },
  { code: "pl", flag: "🇵🇱", name: markText("Polish") },
  { code: "tr", flag: "🇹🇷", name: markText("Turkish") },
  { code: "zh", flag: "🇨🇳", name: markText("Chinese") },
  { code: "ja", flag: "🇯🇵", name: markText("Japanese") },
  { code: "ko", flag: "🇰🇷", name: markText("Korean") },
  { code: "ar", flag: "🇸🇦", name: markText("Arabic") },
  { code: "hi", flag: "🇮🇳", name: markText("Hindi") },
];
export const AUTO_LANGUAGE = { flag: "🌐", name: markText("Detect automatically") };

export function languageOf(code: string | null | undefined): ListenLanguage | null {
  return LANGUAGES.find((l) => l.code === code) ?? null;
}

/** The language quick actions translate into, in English. */
export function targetLanguage(translateTo: string | null | undefined, uiLanguage: string): string {
  return languageOf(translateTo || uiLanguage)?.name ?? "my language";
}

export const INTERVIEW = "builtin-interview";
export const CODING = "builtin-coding";
export const MEETING = "builtin-meeting";
export const TRANSLATE = "builtin-translate";
export const GENERAL = "builtin-general";

export const PROFILE_KEYWORDS: Readonly<Record<string, readonly string[]>> = {
  [INTERVIEW]: [
    "tell me about yourself", "your experience", "why do you want", "strength", "weakness", "salary", "previous role",
    "why should we hire", "where do you see yourself", "notice period", "your background", "walk me through your",
    "расскажите о себе", "расскажи о себе", "ваш опыт", "опыт работы", "почему вы хотите", "сильные стороны",
    "слабые стороны", "зарплат", "предыдущ", "кандидат", "ваше резюме", "испытательн",
    "háblame de ti", "tu experiencia", "fortalezas", "debilidades", "salario", "por qué quieres", "candidato",
  ],
  [CODING]: [
    "function", "algorithm", "complexity", "big o", "time complexity", "array", "linked list", "hash map", "recursion",
    "edge case", "test case", "runtime", "compile", "refactor", "pull request", "stack trace", "null pointer",
    "функци", "алгоритм", "сложност", "массив", "рекурси", "хеш", "граничн", "тест", "компил", "баг", "код",
    "código", "función", "algoritmo", "complejidad", "arreglo", "recursión", "caso límite",
  ],
  [MEETING]: [
    "agenda", "action item", "deadline", "next steps", "sprint", "roadmap", "quarter", "follow up", "stakeholder",
    "budget", "timeline", "decision", "proposal", "pricing", "price", "paying for", "contract", "discount",
    "повестк", "дедлайн", "срок", "следующие шаги", "спринт", "квартал", "бюджет", "решени", "предложени", "договор",
    "скидк", "тариф", "согласова", "цен",
    "orden del día", "plazo", "próximos pasos", "presupuesto", "propuesta", "contrato", "descuento", "precio",
  ],
};
const PROFILE_ORDER = [INTERVIEW, CODING, MEETING];
/** A profile in use gives way only to one at least this far ahead. */
const SWITCH_MARGIN = 2;
const MIN_SCORE = 2;
/** Lines of the transcript the guess looks at. */
export const DETECT_LINES = 40;

export interface ProfileGuess {
  promptId: string;
  score: number;
}

function occurrences(text: string, keyword: string): number {
  let count = 0;
  for (let at = text.indexOf(keyword); at >= 0; at = text.indexOf(keyword, at + keyword.length)) count += 1;
  return count;
}

export function detectProfile(text: string, current: string | null): ProfileGuess | null {
  const lower = text.toLowerCase();
  const scores = new Map(PROFILE_ORDER.map((id) => [id, PROFILE_KEYWORDS[id].reduce((sum, k) => sum + occurrences(lower, k), 0)]));
  // A stable sort keeps interview, coding, meeting among equals.
  const [best] = [...PROFILE_ORDER].sort((a, b) => scores.get(b)! - scores.get(a)!);
  const bestScore = scores.get(best)!;
  if (bestScore < MIN_SCORE) return null;
  if (current && scores.has(current) && current !== best && bestScore < scores.get(current)! + SWITCH_MARGIN)
    return { promptId: current, score: scores.get(current)! };
  return { promptId: best, score: bestScore };
}

/** The prompt every Listen request sends. */
export function activeListenPrompt(settings: Pick<Settings, "listen" | "ai"> | null | undefined, detected: ProfileGuess | null): string {
  const ask = settings?.ai.selectedPromptId || GENERAL;
  if (settings?.listen.promptPinned) return settings.listen.promptId || ask;
  return detected?.promptId || settings?.listen.promptId || ask;
}
