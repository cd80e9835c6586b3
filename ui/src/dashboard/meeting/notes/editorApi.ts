// What the notes panel and the editor module say to each other; kept apart so the panel can be
// loaded without the editor library.

export interface NotesEditorHandle {
  /** The document as Markdown (lossy: what Markdown cannot hold is dropped). */
  exportMarkdown(): string;
}

export interface NotesEditorProps {
  markdown: string;
  language: string;
  editable: boolean;
  /** The initial document is in place. */
  onReady(handle: NotesEditorHandle): void;
  /** The document changed after it was ready. */
  onChange(): void;
  /** The editor goes away; its document can still be read during this call. */
  onGone(handle: NotesEditorHandle): void;
}
