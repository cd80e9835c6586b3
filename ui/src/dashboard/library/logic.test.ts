import { beforeAll, describe, expect, it } from "vitest";
import { loadLanguage, translate } from "../../i18n";
import { formatBytes, importErrorLines, readFileBase64, tooLargeResult } from "./logic";

describe("formatBytes", () => {
  it.each([
    [0, "0 B"],
    [800, "800 B"],
    [1023, "1023 B"],
    [1024, "1 KB"],
    [1536, "2 KB"],
    [1_048_575, "1024 KB"],
    [1_048_576, "1.0 MB"],
    [5_242_880, "5.0 MB"],
    [52_428_800, "50.0 MB"],
  ])("%d bytes read %s", (bytes, label) => {
    expect(formatBytes(bytes)).toBe(label);
  });

  beforeAll(() => Promise.all([loadLanguage("ru"), loadLanguage("es")]));
  it.each([
    ["ru", "ru-RU", 784, "784 Б"],
    ["ru", "ru-RU", 1536, "2 КБ"],
    ["ru", "ru-RU", 1_572_864, "1,5 МБ"],
    ["es", "es-ES", 1023, "1023 B"],
    ["es", "es-ES", 1_572_864, "1,5 MB"],
  ] as const)("in %s: %d bytes read %s", (language, tag, bytes, label) => {
    expect(formatBytes(bytes, (key, values) => translate(language, key, values), tag)).toBe(label);
  });
});

describe("import results", () => {
  it("lists only the failures, each with its file name", () => {
    const lines = importErrorLines([
      { name: "a.pdf", document: null, error: "invalid input: a.pdf has no text layer" },
      { name: "b.md", document: { id: "1" } as never, error: null },
      tooLargeResult("big.pdf"),
    ]);
    expect(lines).toEqual(["a.pdf: invalid input: a.pdf has no text layer", "big.pdf: invalid input: big.pdf is larger than 50 MB"]);
  });

  it("reads a file as the Base64 after the data URL's comma", async () => {
    const data = await readFileBase64(new Blob(["0123456789"], { type: "text/plain" }));
    expect(data).toBe("MDEyMzQ1Njc4OQ==");
  });
});
