// The Markdown renderer (react-markdown, GFM, code blocks) as a chunk of its own: a window's first
// paint does not wait for it, and the overlay fetches it once it is idle, before the first answer.

import { useEffect, useState } from "react";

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
  useEffect(() => {
    if (loaded) return;
    let alive = true;
    loadMarkdown().then(
      (m) => alive && setLoaded(m),
      (e) => console.warn("the Markdown renderer could not be loaded", e),
    );
    return () => {
      alive = false;
    };
  }, [loaded]);
  return (loaded ?? module)?.MarkdownView ?? null;
}
