import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, describe, expect, it } from "vitest";
import type { Settings } from "../api/types";
import { useSettings } from "../settings/store";
import { tr, useLocaleTag, useTranslate } from ".";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const withLanguage = (language: string) =>
  ({ appearance: { language, theme: "system" }, server: { url: "" } }) as unknown as Settings;

function Label({ renders }: { renders: string[] }) {
  const t = useTranslate();
  const tag = useLocaleTag();
  const text = `${t("Today")} ${t("{n} line|{n} lines", { n: 3 })} ${tag}`;
  renders.push(text);
  return <span>{text}</span>;
}

afterEach(() => useSettings.setState({ settings: null }));

describe("useTranslate", () => {
  it("draws again when the language changes, and only then", async () => {
    const host = document.createElement("div");
    const root = createRoot(host);
    const renders: string[] = [];
    useSettings.setState({ settings: withLanguage("en") });
    await act(async () => root.render(<Label renders={renders} />));
    const notice = tr("Yesterday");
    await act(async () => useSettings.setState({ settings: withLanguage("ru") }));
    await act(async () => useSettings.setState({ settings: { ...withLanguage("ru"), server: { url: "x" } } as Settings }));
    await act(async () => useSettings.setState({ settings: withLanguage("es") }));
    expect(renders).toEqual(["Today 3 lines en-US", "Сегодня 3 строки ru-RU", "Hoy 3 líneas es-ES"]);
    // A text made with tr keeps the language of its moment.
    expect(notice).toBe("Yesterday");
    act(() => root.unmount());
  });
});
