import { describe, expect, it } from "vitest";
import { messageKey, pluralIndex, resolveLanguage, translate, translateMessage, TRANSLATIONS } from ".";

describe("pluralIndex", () => {
  it.each([
    [1, 0], [21, 0], [101, 0], [-1, 0],
    [2, 1], [3, 1], [4, 1], [22, 1], [104, 1],
    [0, 2], [5, 2], [11, 2], [12, 2], [14, 2], [111, 2], [112, 2], [1.5, 2],
  ])("ru %s -> form %s", (n, form) => expect(pluralIndex("ru", n)).toBe(form));

  it.each([
    ["en", 1, 0], ["en", 0, 1], ["en", 2, 1], ["en", 1.5, 1],
    ["es", 1, 0], ["es", 0, 1], ["es", 2, 1], ["es", 1.5, 1],
  ] as const)("%s %s -> form %s", (lang, n, form) => expect(pluralIndex(lang, n)).toBe(form));
});

describe("translate", () => {
  it.each([
    ["en", "{n} line|{n} lines", { n: 1 }, "1 line"],
    ["en", "{n} line|{n} lines", { n: 2 }, "2 lines"],
    ["ru", "{n} line|{n} lines", { n: 21 }, "21 строка"],
    ["ru", "{n} line|{n} lines", { n: 3 }, "3 строки"],
    ["ru", "{n} line|{n} lines", { n: 12 }, "12 строк"],
    ["es", "{n} line|{n} lines", { n: 1 }, "1 línea"],
    ["es", "{n} line|{n} lines", { n: 1.5 }, "1.5 líneas"],
    // A count given as text is no number: the "other" form, the text put in as it is.
    ["en", "{n} line|{n} lines", { n: "3" }, "3 lines"],
    ["ru", "{n} line|{n} lines", { n: "1" }, "1 строк"],
    ["en", "Sent to {name}.", { name: "Notion" }, "Sent to Notion."],
    ["es", "Sent to {name}.", { name: "Notion" }, "Enviado a Notion."],
    ["en", "Sent to {name}.", { other: "x" }, "Sent to {name}."],
    ["ru", "{n} request · {in} in · {out} out|{n} requests · {in} in · {out} out", { n: 2, in: 1200, out: 30 },
      "2 запроса · вход 1200 · выход 30"],
  ] as const)("%s %j %j", (lang, key, values, expected) => expect(translate(lang, key, values)).toBe(expected));

  it("leaves the text untouched without values, counting 0 for a plural", () => {
    expect(translate("en", "{n} line|{n} lines")).toBe("{n} lines");
    expect(translate("ru", "{n} line|{n} lines")).toBe("{n} строк");
    expect(translate("ru", "Heard: “{text}”")).toBe("Услышано: «{text}»");
  });

  it("falls back to English, with the English plural rule, for a key missing from a table", () => {
    expect(translate("ru", "{n} apple|{n} apples", { n: 21 })).toBe("21 apples");
    expect(translate("es", "Not a key at all.")).toBe("Not a key at all.");
  });

  it("uses the English rule when the translation equals the key", () => {
    expect(TRANSLATIONS.es["{remark}"]).toBe("{remark}");
    expect(translate("es", "{remark}", { remark: "hi" })).toBe("hi");
  });
});

describe("resolveLanguage", () => {
  it.each([
    ["ru", "en-US", "ru"],
    ["system", "es-MX", "es"],
    ["system", "de-DE", "en"],
    ["system", "RU", "ru"],
    ["pt", "es-AR", "es"],
    [undefined, "ru-RU", "ru"],
    [null, undefined, "en"],
  ] as const)("setting %s in a %s webview -> %s", (setting, webview, expected) =>
    expect(resolveLanguage(setting, webview)).toBe(expected),
  );
});

describe("messages of the core", () => {
  it.each([
    ["The connection was down too long: 12 s of your speech were skipped.", "ru",
      "Связь пропадала слишком долго: пропущено 12 с вашей речи."],
    ["The connection was down too long: 7 s of their speech were skipped.", "es",
      "La conexión cayó demasiado tiempo: se perdieron 7 s de su voz."],
    ["The computer was too busy: 3 s of the call audio were lost.", "ru",
      "Компьютер был перегружен: потеряно 3 с звука звонка."],
    ["The computer was too busy: 1 s of your audio were lost.", "es",
      "El equipo estaba demasiado ocupado: se perdieron 1 s del audio de tu micrófono."],
    ["Could not reach Tolvarin Cloud. Check the connection.", "ru",
      "Не удалось связаться с Tolvarin Cloud. Проверьте подключение."],
    // One changed word and it is no key: shown in English.
    ["Could not reach Tolvarin Cloud. Check your connection.", "ru",
      "Could not reach Tolvarin Cloud. Check your connection."],
    ["The connection was down too long: many s of your speech were skipped.", "es",
      "The connection was down too long: many s of your speech were skipped."],
    ["The recording was not saved: afconvert failed: Invalid data found", "ru",
      "Запись не сохранена: afconvert failed: Invalid data found"],
    ["Speakers were not told apart: The speech service answered 402: {n} minutes", "es",
      "No se pudieron distinguir los hablantes: The speech service answered 402: {n} minutes"],
    ["The meeting is not recorded: ", "ru", "The meeting is not recorded: "],
    // A sentence of the core inside another is translated in turn; a detail that is none stays.
    ["The shared page could not be removed, so the meeting was kept. The disk is full. Free some space, then try again.", "ru",
      "Опубликованную страницу не удалось снять, поэтому встреча сохранена. Диск заполнен. Освободите место и повторите попытку."],
    ["Shared pages could not be removed, so nothing was deleted. The server answered 500.", "es",
      "No se pudieron retirar las páginas compartidas, así que no se eliminó nada. El servidor respondió 500."],
    ["The shared page could not be removed, so the meeting was kept. disk I/O error", "es",
      "No se pudo retirar la página compartida, así que la reunión se conservó. disk I/O error"],
    // A refused settings save: the sentence translated, the file (even one with brackets) kept.
    ["The disk is full. Free some space, then try again. (file: /home/a (b)/settings.json)", "ru",
      "Диск заполнен. Освободите место и повторите попытку. (файл: /home/a (b)/settings.json)"],
    ["Tolvarin's settings cannot be saved: a folder has the settings file's name. Move it aside, then try again. (file: /h/settings.json)", "es",
      "No se pueden guardar los ajustes de Tolvarin: hay una carpeta con el nombre del archivo de ajustes. Muévela a otro sitio y vuelve a intentarlo. (archivo: /h/settings.json)"],
    ["Tolvarin's settings could not be saved. (file: /h/settings.json: Input/output error (os error 5))", "ru",
      "Не удалось сохранить настройки Tolvarin. (файл: /h/settings.json: Input/output error (os error 5))"],
  ] as const)("%s in %s", (message, lang, expected) => expect(translateMessage(lang, message)).toBe(expected));

  it("takes the number out of a pattern", () => {
    expect(messageKey("The connection was down too long: 30 s of their speech were skipped.")).toEqual({
      key: "The connection was down too long: {n} s of their speech were skipped.",
      values: { n: 30 },
    });
  });
});

describe("the translation table", () => {
  const ru = TRANSLATIONS.ru;
  const es = TRANSLATIONS.es;
  const placeholders = (s: string) => [...new Set(s.match(/\{[A-Za-z0-9_]+\}/g) ?? [])].sort();

  it("has exactly the same keys in every language", () => {
    expect(Object.keys(es).sort()).toEqual(Object.keys(ru).sort());
    expect(Object.keys(ru).length).toBe(881);
  });

  it("keeps every placeholder of every key", () => {
    const broken = Object.keys(ru).flatMap((key) =>
      [ru[key], es[key]].filter((text) => placeholders(text).join() !== placeholders(key).join()).map((text) => `${key} => ${text}`),
    );
    expect(broken).toEqual([]);
  });

  it("gives Russian plural rows three forms and Spanish two, each with its count", () => {
    const plural = Object.keys(ru).filter((k) => k.includes("|"));
    expect(plural).toHaveLength(15);
    for (const key of plural) {
      expect(ru[key].split("|"), key).toHaveLength(3);
      expect(es[key].split("|"), key).toHaveLength(2);
      for (const form of [...ru[key].split("|"), ...es[key].split("|")]) expect(form, key).toContain("{n}");
    }
    const single = Object.keys(ru).filter((k) => !k.includes("|"));
    expect(single.filter((k) => ru[k].includes("|") || es[k].includes("|"))).toEqual([]);
  });

  // Every English literal handed to the translation functions, with the file it is in.
  function translatedLiterals(): { file: string; key: string }[] {
    const sources = import.meta.glob<string>(["../**/*.ts", "../**/*.tsx", "!../**/*.test.ts", "!../**/*.test.tsx"], {
      query: "?raw",
      import: "default",
      eager: true,
    });
    const literal = /\b(?:t|tr|markText)\(\s*(["'])((?:\\.|(?!\1).)*)\1/g;
    const found: { file: string; key: string }[] = [];
    for (const [file, source] of Object.entries(sources)) {
      for (const match of source.matchAll(literal)) found.push({ file, key: match[2].replace(/\\(.)/g, "$1") });
    }
    return found;
  }

  it("knows every literal the UI translates", () => {
    const literals = translatedLiterals();
    expect(literals.length).toBeGreaterThan(0);
    expect(literals.filter(({ key }) => !(key in ru)).map(({ file, key }) => `${file}: ${key}`)).toEqual([]);
  });

  it("names the Listen button by the label it shows", () => {
    const hints = Object.keys(ru).filter((k) => k.startsWith("Press Start to transcribe"));
    expect(hints).toHaveLength(2);
    for (const table of [ru, es]) for (const hint of hints) expect(table[hint], hint).toContain(table["Start listening"]);
  });

  it("names only what a Linux desktop has in an English text", () => {
    // Tolvarin runs on Linux desktops: none of these exist there.
    const macOnly = /macOS|\bMac\b|Finder|\bDock\b|Cmd\+Tab|System Settings|⌘/;
    const texts = [...Object.keys(ru), ...translatedLiterals().map(({ key }) => key)];
    expect(texts.filter((text) => macOnly.test(text))).toEqual([]);
  });
});
