import { describe, expect, it } from "vitest";
import { translate, type Language } from "../i18n";
import { metaText } from "./AnswerPanel";
import type { ChatTurn } from "./chatTypes";

const turn = (over: Partial<ChatTurn>) => ({ model: "peer-model", images: [], ...over }) as ChatTurn;
const t = (language: Language) => Object.assign((key: string, values?: Record<string, string | number>) => translate(language, key, values), { message: (m: string) => m }) as never;

describe("the answer header's line", () => {
  it.each([
    ["en", "en-US", 0, "peer-model · first word in <0.1 s"],
    ["en", "en-US", 49, "peer-model · first word in <0.1 s"],
    ["en", "en-US", 50, "peer-model · first word in 0.1 s"],
    ["ru", "ru-RU", 12, "peer-model · первое слово через <0,1 с"],
    ["es", "es-ES", 12, "peer-model · primera palabra en <0,1 s"],
    ["en", "en-US", 1234, "peer-model · first word in 1.2 s"],
    ["ru", "ru-RU", 3200, "peer-model · первое слово через 3,2 с"],
    ["es", "es-ES", 3200, "peer-model · primera palabra en 3,2 s"],
  ] as const)("%s, %s ms to the first word", (language, tag, firstMs, expected) =>
    expect(metaText(turn({ firstMs }), t(language), tag)).toBe(expected),
  );

  it("says nothing of a time not measured", () => expect(metaText(turn({}), t("en"), "en-US")).toBe("peer-model"));
});
