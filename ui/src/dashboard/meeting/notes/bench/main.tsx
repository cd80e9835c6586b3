// A page with the notes editor alone, for bench/ui/notes-export.mjs: notes of `?chars=` characters,
// the editor's handle on `window.notesBench` once the document is in place.
import { lazy, Suspense } from "react";
import { createRoot } from "react-dom/client";
import "../../../../styles.css";
import type { NotesEditorHandle } from "../editorApi";

const NotesEditor = lazy(() => import("../NotesEditor"));

function notes(chars: number): string {
  const lines = ["# Weekly sync", "", "## Summary", ""];
  for (let i = 0; lines.join("\n").length < chars; i++) {
    if (i % 7 === 6) lines.push("", `## Topic ${i}`, "");
    else if (i % 5 === 4) lines.push(`- [${i % 2 ? "x" : " "}] Task ${i} for *Ana* by Friday`);
    else lines.push(`We discussed the roadmap for the next quarter, with **owners** and dates for item ${i}.`, "");
  }
  return lines.join("\n").slice(0, chars);
}

const markdown = notes(Number(new URLSearchParams(location.search).get("chars") ?? 8000));
const state: { markdown: string; handle: NotesEditorHandle | null; readyAt: number | null } = {
  markdown,
  handle: null,
  readyAt: null,
};
(window as unknown as { notesBench: typeof state }).notesBench = state;

createRoot(document.getElementById("root")!).render(
  <Suspense fallback={null}>
    <NotesEditor
      markdown={markdown}
      language="en"
      editable
      onReady={(handle) => {
        state.handle = handle;
        state.readyAt = performance.now();
      }}
      onChange={() => {}}
      onGone={() => {}}
    />
  </Suspense>,
);
