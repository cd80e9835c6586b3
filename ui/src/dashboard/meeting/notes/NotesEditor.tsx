// The block editor over the notes Markdown. Loaded on demand: only the meeting page pulls in the
// editor library, its styles and dictionaries.

import { useCreateBlockNote } from "@blocknote/react";
import { BlockNoteView } from "@blocknote/shadcn";
import { en, es, ru } from "@blocknote/core/locales";
import { useEffect, useRef, useState } from "react";
import { useTranslate, type Language } from "../../../i18n";
import type { NotesEditorProps } from "./editorApi";
import "./notes.css";

const DICTIONARIES = { en, ru, es } as const;

function useDarkClass(): boolean {
  const root = document.documentElement;
  const [dark, setDark] = useState(() => root.classList.contains("dark"));
  useEffect(() => {
    const observer = new MutationObserver(() => setDark(root.classList.contains("dark")));
    observer.observe(root, { attributes: true, attributeFilter: ["class"] });
    setDark(root.classList.contains("dark"));
    return () => observer.disconnect();
  }, [root]);
  return dark;
}

/** Names the editable area and each task's checkbox (by its task's text) for screen readers; the
 *  editor draws both without a name. Kept up to date as the notes change. */
function useAccessibleNames(host: React.RefObject<HTMLDivElement | null>) {
  const t = useTranslate();
  useEffect(() => {
    const root = host.current;
    if (!root) return;
    const name = () => {
      const area = root.querySelector<HTMLElement>("[contenteditable]");
      if (area && area.getAttribute("aria-label") !== t("Meeting notes")) area.setAttribute("aria-label", t("Meeting notes"));
      for (const box of root.querySelectorAll<HTMLInputElement>("input[type=checkbox]")) {
        const item = box.closest("[data-content-type]");
        const text = (item?.textContent ?? "").trim();
        const label = t("Task: {text}", { text });
        if (box.getAttribute("aria-label") !== label) box.setAttribute("aria-label", label);
      }
    };
    name();
    const observer = new MutationObserver(name);
    observer.observe(root, { subtree: true, childList: true, characterData: true });
    return () => observer.disconnect();
  }, [host, t]);
}

export default function NotesEditor({ markdown, language, editable, onReady, onChange, onGone }: NotesEditorProps) {
  const editor = useCreateBlockNote({ dictionary: DICTIONARIES[language as Language] ?? en });
  const dark = useDarkClass();
  const host = useRef<HTMLDivElement>(null);
  useAccessibleNames(host);
  const [ready, setReady] = useState(false);
  const readyRef = useRef(false);
  const callbacks = useRef({ onReady, onChange, onGone });
  callbacks.current = { onReady, onChange, onGone };

  useEffect(() => {
    const blocks = editor.tryParseMarkdownToBlocks(markdown);
    // The loaded text is no step the user could undo.
    editor.transact((tr) => {
      tr.setMeta("addToHistory", false);
      editor.replaceBlocks(editor.document, blocks);
    });
    const handle = { exportMarkdown: () => editor.blocksToMarkdownLossy(editor.document) };
    readyRef.current = true;
    setReady(true);
    callbacks.current.onReady(handle);
    return () => {
      readyRef.current = false;
      callbacks.current.onGone(handle);
    };
    // The text is read once: a live editor never takes the page again.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [editor]);

  return (
    <div ref={host} className="notes-editor" data-notes-ready={ready ? "true" : undefined}>
      <BlockNoteView
        editor={editor}
        editable={editable}
        theme={dark ? "dark" : "light"}
        onChange={() => {
          if (readyRef.current) callbacks.current.onChange();
        }}
      />
    </div>
  );
}
