// What a remark of the conversation is: a question, a filler, unfinished, the same as another;
// and the partial text as the transcript shows it.

export const QUESTION_STARTERS: readonly string[] = [
  "what", "why", "how", "when", "where", "who", "which", "whose", "can you", "could you", "would you", "do you",
  "did you", "are you", "is there", "have you", "will you", "should i", "tell me about", "walk me through",
  "explain", "describe", "talk about", "give me an example",
  "что", "почему", "зачем", "как", "когда", "где", "кто", "какой", "какая", "какие", "сколько", "расскажи",
  "расскажите", "объясни", "объясните", "опиши", "опишите", "можешь", "можете", "не могли бы", "приведи пример",
  "а если",
  "qué", "que", "por qué", "porque", "cómo", "como", "cuándo", "cuando", "dónde", "donde", "quién", "quien",
  "cuál", "cual", "cuánto", "cuanto", "puedes", "podrías", "cuéntame", "explica", "describe",
];

export const FILLERS: ReadonlySet<string> = new Set([
  "ok", "okay", "yeah", "yes", "no", "right", "sure", "got it", "mhm", "uh huh", "exactly", "cool", "nice", "thanks",
  "ага", "угу", "да", "нет", "ок", "окей", "понятно", "ясно", "хорошо", "точно", "конечно", "спасибо",
  "sí", "si", "vale", "claro", "bueno", "gracias", "exacto",
]);

/** Words a partial needs before it is worth preparing an answer for. */
export const MIN_PREPARE_WORDS = 4;
const PARTICLE_MAX_WORDS = 12;
const FILLER_MAX_WORDS = 2;
const FILLER_MAX_CHARS = 12;
const SAME_REMARK_OVERLAP = 0.85;

const ENDS_WITH_QUESTION_MARK = /[?？]\s*$/;
const words = (text: string) => text.split(/\s+/).filter(Boolean);

export function isFiller(text: string): boolean {
  const core = text.trim().toLowerCase().replace(/[.!,…]+$/, "");
  if (!core || FILLERS.has(core)) return true;
  return words(core).length <= FILLER_MAX_WORDS && core.length <= FILLER_MAX_CHARS && !ENDS_WITH_QUESTION_MARK.test(text);
}

export function isQuestion(text: string): boolean {
  const trimmed = text.trim();
  if (!trimmed) return false;
  if (ENDS_WITH_QUESTION_MARK.test(trimmed)) return true;
  const sentence = (trimmed.toLowerCase().split(/(?<=[.!?。])\s+/).at(-1) ?? "").replace(/^[^\p{L}]+/u, "");
  if (QUESTION_STARTERS.some((s) => sentence === s || sentence.startsWith(`${s} `))) return true;
  return /(?:^|\s)ли(?:\s|$)/.test(sentence) && words(sentence).length <= PARTICLE_MAX_WORDS;
}

export function isUnfinished(text: string): boolean {
  const trimmed = text.trim();
  return trimmed.endsWith("...") || trimmed.endsWith("…");
}

export function remarkWords(text: string): string[] {
  return words(text.toLowerCase().replace(/[^\p{L}\p{N}\s]+/gu, " "));
}

/** `a` the earlier remark, `b` the newer one: the same when `b` only adds up to two words, or when
 *  nearly all words are shared. */
export function sameRemark(a: string, b: string): boolean {
  const wa = remarkWords(a);
  const wb = remarkWords(b);
  if (!wa.length || !wb.length) return false;
  if (wb.length - wa.length <= 2 && wb.length >= wa.length && wa.every((w, i) => wb[i] === w)) return true;
  const inB = new Set(wb);
  const shared = wa.filter((w) => inB.has(w)).length;
  return shared / Math.max(wa.length, wb.length) >= SAME_REMARK_OVERLAP;
}

/** A partial without its bracketed sound tags and remarks, whitespace folded. */
export function cleanPartial(text: string): string {
  return text
    .replace(/[[(][^\])]*[\])]/g, "")
    .replace(/\s+/g, " ")
    .trim();
}
