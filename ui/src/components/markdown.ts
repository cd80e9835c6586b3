// The Markdown renderer (react-markdown, GFM, code blocks) as a chunk of its own: a window's first
// paint does not wait for it, and the overlay fetches it once it is idle, before the first answer.

import { useEffect, useState } from "react";
import { useAlive } from "./alive";

type MarkdownModule = typeof import("./MarkdownView");

let module: MarkdownModule | undefined;
let loading: Promise<MarkdownModule> | undefined;

export function loadMarkdown(): Promise<MarkdownModule> {
  loading ??= import("./MarkdownView").then(
    (m) => (module = m),
    (e) => {
      loading = undefined;
      throw e;
    },
  );
  return loading;
}

/** The renderer once loaded, else null (the caller shows the plain text meanwhile). */
export function useMarkdownView(): MarkdownModule["MarkdownView"] | null {
  const [loaded, setLoaded] = useState(module);
  const alive = useAlive([loaded]);
  useEffect(() => {
    if (loaded) return;
    const current = alive();
    loadMarkdown().then(
      (m) => current() && setLoaded(m),
      (e) => console.warn("the Markdown renderer could not be loaded", e),
    );
  }, [alive, loaded]);
  return (loaded ?? module)?.MarkdownView ?? null;
}
