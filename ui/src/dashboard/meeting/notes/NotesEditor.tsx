// The block editor over the notes Markdown. Loaded on demand: only the meeting page pulls in the
// editor library, its styles and dictionaries.

import { useCreateBlockNote } from "@blocknote/react";
import { BlockNoteView } from "@blocknote/shadcn";
import { en, es, ru } from "@blocknote/core/locales";
import { useCallback, useEffect, useRef, useState } from "react";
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

interface DomObserver {
  stop(): void;
  start(): void;
}

/** Names the editable area and each task's checkbox (by its task's text) for screen readers; the
 *  editor draws both without a name. The editor must not see these attribute changes as edits (it
 *  would draw the block again, unnamed), so its own observer is paused around them. */
function useAccessibleNames(host: React.RefObject<HTMLDivElement | null>, view: () => { domObserver?: DomObserver } | undefined) {
  const t = useTranslate();
  useEffect(() => {
    const root = host.current;
    if (!root) return;
    const name = () => {
      const changes: [Element, string][] = [];
      const area = root.querySelector<HTMLElement>("[contenteditable]");
      if (area && area.getAttribute("aria-label") !== t("Meeting notes")) changes.push([area, t("Meeting notes")]);
      for (const box of root.querySelectorAll<HTMLInputElement>("input[type=checkbox]")) {
        const text = (box.closest("[data-content-type]")?.textContent ?? "").trim();
        const label = t("Task: {text}", { text });
        if (box.getAttribute("aria-label") !== label) changes.push([box, label]);
      }
      if (!changes.length) return;
      let observer: DomObserver | undefined;
      try {
        observer = view()?.domObserver;
      } catch {
        observer = undefined; // not mounted yet
      }
      if (!observer) {
        // Without a way to pause the editor, only its outer element is safe to touch.
        if (area && changes[0][0] === area) area.setAttribute("aria-label", changes[0][1]);
        return;
      }
      observer.stop();
      for (const [el, label] of changes) el.setAttribute("aria-label", label);
      observer.start();
    };
    name();
    const observer = new MutationObserver(name);
    observer.observe(root, { subtree: true, childList: true, characterData: true });
    return () => observer.disconnect();
  }, [host, view, t]);
}

export default function NotesEditor({ markdown, language, editable, onReady, onChange, onGone }: NotesEditorProps) {
  const editor = useCreateBlockNote({ dictionary: DICTIONARIES[language as Language] ?? en });
  const dark = useDarkClass();
  const host = useRef<HTMLDivElement>(null);
  const view = useCallback(() => (editor as unknown as { prosemirrorView?: { domObserver?: DomObserver } }).prosemirrorView, [editor]);
  useAccessibleNames(host, view);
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
