// English texts are their own keys; Russian and Spanish come from one table that the core's
// tests read too, so core messages and UI keys cannot drift apart. Each language is loaded on
// first use as its own chunk: a window carries only the language it shows.

import { useSyncExternalStore } from "react";
import { useSettings } from "../settings/store";

export type Language = "en" | "ru" | "es";
export type Values = Record<string, string | number>;

export const LANGUAGES: readonly Language[] = ["en", "ru", "es"];
/** The loaded tables; a language not loaded yet is empty, and its texts show in English meanwhile. */
export const TRANSLATIONS: Record<Exclude<Language, "en">, Record<string, string>> = { ru: {}, es: {} };

const TABLE_LOADERS: Record<Exclude<Language, "en">, () => Promise<{ default: Record<string, string> }>> = {
  ru: () => import("virtual:messages/ru"),
  es: () => import("virtual:messages/es"),
};
const loading = new Map<Language, Promise<void>>();
const loaded = new Set<Language>(["en"]);
const loadListeners = new Set<() => void>();

export function isLanguageLoaded(language: Language): boolean {
  return loaded.has(language);
}

/** Loads a language's table once; settles when its texts can be shown. A failed load leaves English. */
export function loadLanguage(language: Language): Promise<void> {
  if (language === "en") return Promise.resolve();
  let pending = loading.get(language);
  if (!pending) {
    pending = TABLE_LOADERS[language]().then(
      (module) => {
        Object.assign(TRANSLATIONS[language], module.default);
        loaded.add(language);
        for (const listener of [...loadListeners]) listener();
      },
      (e) => {
        loading.delete(language);
        console.warn(`translations for ${language} could not be loaded`, e);
      },
    );
    loading.set(language, pending);
  }
  return pending;
}

function onLanguageLoaded(listener: () => void): () => void {
  loadListeners.add(listener);
  return () => loadListeners.delete(listener);
}

const LOCALE_TAGS: Record<Language, string> = { en: "en-US", ru: "ru-RU", es: "es-ES" };

function webviewLanguage(): string | undefined {
  return typeof navigator === "undefined" ? undefined : navigator.language;
}

/** "en", "ru" and "es" as they are; anything else follows the webview's language, else English. */
export function resolveLanguage(setting: string | null | undefined, webview = webviewLanguage()): Language {
  if (setting === "en" || setting === "ru" || setting === "es") return setting;
  const prefix = (webview ?? "").slice(0, 2).toLowerCase();
  return prefix === "ru" || prefix === "es" ? prefix : "en";
}

export function pluralIndex(language: Language, count: number): 0 | 1 | 2 {
  const n = Math.abs(count);
  if (language !== "ru") return n === 1 ? 0 : 1;
  const last = n % 10;
  const lastTwo = n % 100;
  if (last === 1 && lastTwo !== 11) return 0;
  if (last >= 2 && last <= 4 && (lastTwo < 12 || lastTwo > 14)) return 1;
  return 2;
}

const PLACEHOLDER = /\{([A-Za-z0-9_]+)\}/g;

export function translate(language: Language, key: string, values?: Values): string {
  let text = key;
  let textLanguage: Language = "en";
  if (language !== "en") {
    const found = TRANSLATIONS[language][key];
    if (found !== undefined && found !== key) {
      text = found;
      textLanguage = language;
    }
  }
  if (text.includes("|")) {
    const forms = text.split("|");
    const count = typeof values?.n === "number" ? values.n : 0;
    text = forms[Math.min(pluralIndex(textLanguage, count), forms.length - 1)];
  }
  if (!values) return text;
  return text.replace(PLACEHOLDER, (whole, name: string) =>
    Object.prototype.hasOwnProperty.call(values, name) ? String(values[name]) : whole,
  );
}

/** Core messages that carry a number or a detail: the key they stand for and the value taken from them. */
const CORE_PATTERNS: { pattern: RegExp; key: string; value: "n" | "detail"; file?: true }[] = [
  {
    pattern: /^The connection was down too long: (\d+) s of their speech were skipped\.$/,
    key: "The connection was down too long: {n} s of their speech were skipped.",
    value: "n",
  },
  {
    pattern: /^The connection was down too long: (\d+) s of your speech were skipped\.$/,
    key: "The connection was down too long: {n} s of your speech were skipped.",
    value: "n",
  },
  {
    pattern: /^The computer was too busy: (\d+) s of your audio were lost\.$/,
    key: "The computer was too busy: {n} s of your audio were lost.",
    value: "n",
  },
  {
    pattern: /^The computer was too busy: (\d+) s of the call audio were lost\.$/,
    key: "The computer was too busy: {n} s of the call audio were lost.",
    value: "n",
  },
  { pattern: /^The server answered (\d+)\.$/, key: "The server answered {n}.", value: "n" },
  // The detail is translated in turn when it is a sentence of the core; any other detail (an error
  // of a program or the disk) stays as the core wrote it.
  {
    pattern: /^The shared page could not be removed, so the meeting was kept\. (.+)$/s,
    key: "The shared page could not be removed, so the meeting was kept. {detail}",
    value: "detail",
  },
  {
    pattern: /^Shared pages could not be removed, so nothing was deleted\. (.+)$/s,
    key: "Shared pages could not be removed, so nothing was deleted. {detail}",
    value: "detail",
  },
  { pattern: /^The meeting is not recorded: (.+)$/s, key: "The meeting is not recorded: {detail}", value: "detail" },
  { pattern: /^The recording was not saved: (.+)$/s, key: "The recording was not saved: {detail}", value: "detail" },
  { pattern: /^Speakers were not told apart: (.+)$/s, key: "Speakers were not told apart: {detail}", value: "detail" },
  {
    pattern: /^Notion is disconnected, but its secret is still stored in the keyring: (.+)$/s,
    key: "Notion is disconnected, but its secret is still stored in the keyring: {detail}",
    value: "detail",
  },
  // A sentence about a file, with the file as its detail (a refused settings save): the path stays
  // as it is.
  { pattern: /^(.+?) \(file: (.+)\)$/s, key: "{detail} (file: {file})", value: "detail", file: true },
];

/** The key and values under which a message of the core is looked up. */
export function messageKey(message: string): { key: string; values?: Values } {
  for (const { pattern, key, value, file } of CORE_PATTERNS) {
    const match = pattern.exec(message);
    if (!match) continue;
    const values: Values = { [value]: value === "n" ? Number(match[1]) : match[1] };
    if (file) values.file = match[2];
    return { key, values };
  }
  return { key: message };
}

/** Translates a sentence that came from the core; one that is not a key stays English. */
export function translateMessage(language: Language, message: string): string {
  const { key, values } = messageKey(message);
  if (typeof values?.detail === "string") values.detail = translateMessage(language, values.detail);
  return translate(language, key, values);
}

export function currentLanguage(): Language {
  return resolveLanguage(useSettings.getState().settings?.appearance.language);
}

/** For code outside views: the text in the language of this moment; it does not follow later changes. */
export function tr(key: string, values?: Values): string {
  return translate(currentLanguage(), key, values);
}

export function trMessage(message: string): string {
  return translateMessage(currentLanguage(), message);
}

export type TranslateFn = ((key: string, values?: Values) => string) & {
  language: Language;
  /** A sentence of the core, patterns first. */
  message: (message: string) => string;
};

/** The settings' language, drawn again once its table has loaded (English until then). */
function useLanguage(): Language {
  const language = resolveLanguage(useSettings((s) => s.settings?.appearance.language));
  const ready = useSyncExternalStore(onLanguageLoaded, () => isLanguageLoaded(language));
  if (!ready) void loadLanguage(language);
  return ready ? language : "en";
}

const bound = new Map<Language, TranslateFn>();

function translatorFor(language: Language): TranslateFn {
  let fn = bound.get(language);
  if (!fn) {
    fn = Object.assign((key: string, values?: Values) => translate(language, key, values), {
      language,
      message: (message: string) => translateMessage(language, message),
    });
    bound.set(language, fn);
  }
  return fn;
}

/** A translate function bound to the settings' language; the view is drawn again when it changes. */
export function useTranslate(): TranslateFn {
  return translatorFor(useLanguage());
}

/** Marks an English text kept in a table of the UI as a key; the view translates it when shown. */
export function markText<S extends string>(text: S): S {
  return text;
}

export function localeTag(language: Language): string {
  return LOCALE_TAGS[language];
}

export function useLocaleTag(): string {
  return localeTag(useLanguage());
}

export function currentLocaleTag(): string {
  return localeTag(currentLanguage());
}
