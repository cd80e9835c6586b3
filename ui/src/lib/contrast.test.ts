// @ts-expect-error the UI's types leave Node out; the tests run under Node
import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";
import { contrastRatio } from "./contrast";

declare const process: { cwd(): string };
// The file as written: the test pipeline hands a style sheet over empty, even raw.
const styles: string = readFileSync(`${process.cwd()}/src/styles.css`, "utf8");

/** The custom properties of one rule of the style sheet (":root" or ".dark"), as written. */
function themeVariables(selector: string): Record<string, string> {
  const escaped = selector.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
  const block = new RegExp(`(?:^|\\n)${escaped}\\s*\\{([^}]*)\\}`).exec(styles);
  if (!block) throw new Error(`no ${selector} rule in styles.css`);
  return Object.fromEntries([...block[1].matchAll(/(--[\w-]+):\s*([^;]+);/g)].map((m) => [m[1], m[2].trim()]));
}

describe("contrastRatio", () => {
  it.each([
    ["#000", "#fff", 21],
    ["#fff", "#fff", 1],
    ["#00a63e", "#fcfcfc", 3.14],
    ["#155dfc", "#090b0f", 3.75],
  ])("%s on %s is %s:1", (a, b, ratio) => expect(contrastRatio(a, b)).toBeCloseTo(ratio, 2));
});

describe("speaker labels", () => {
  const themes = { light: themeVariables(":root"), dark: { ...themeVariables(":root"), ...themeVariables(".dark") } };
  const cases = Object.entries(themes).flatMap(([theme, vars]) =>
    Object.keys(vars)
      .filter((name) => name.startsWith("--speaker-"))
      .flatMap((speaker) => ["--background", "--card"].map((surface) => [theme, speaker, surface, vars] as const)),
  );

  it("has a colour for each source in both themes", () => {
    expect(cases.map(([theme, speaker]) => `${theme} ${speaker}`)).toEqual(
      expect.arrayContaining(["light --speaker-mic", "light --speaker-system", "dark --speaker-mic", "dark --speaker-system"]),
    );
  });

  it.each(cases.map(([theme, speaker, surface, vars]) => [theme, speaker, surface, vars[speaker], vars[surface]]))(
    "%s %s on %s (%s on %s) reaches 4.5:1",
    (_theme, _speaker, _surface, colour, surface) => expect(contrastRatio(colour, surface)).toBeGreaterThanOrEqual(4.5),
  );
});
