// The Notes tab of a meeting: the state of the notes, or the editor over them with its status
// line, History and Rewrite. The panel owns the editor's saver and the versions dialog.

import { Cpu, History, LoaderCircle, RefreshCw } from "lucide-react";
import { lazy, Suspense, useCallback, useEffect, useRef, useState, type JSX } from "react";
import { api, errorMessage } from "../../../api/client";
import type { MeetingPage, MeetingPageVersion } from "../../../api/types";
import { Button } from "../../../components/controls";
import { Tooltip } from "../../../components/Tooltip";
import { markText, useTranslate, type TranslateFn } from "../../../i18n";
import { useChatFailureHint } from "../../../lib/failures";
import type { NotesEditorHandle } from "./editorApi";
import { NotesSaver } from "./saver";
import { VersionsDialog } from "./VersionsDialog";
import { reportFailure } from "../../../components/report";

const loadEditor = () => import("./NotesEditor");
const NotesEditor = lazy(loadEditor);

export interface NotesPanelProps {
  conversationId: string;
  page: MeetingPage | null;
  /** Only grows; a new value rebuilds the editor from `page`. */
  revision: number;
  saving: boolean;
  onSaving(saving: boolean): void;
  /** A save's answered page. */
  onPage(page: MeetingPage): void;
  /** Write notes, Try again and Rewrite. */
  onGenerate(): void;
  /** A version was restored and stored; the caller shows it as a new revision. */
  onRestored(page: MeetingPage): void;
  /** The way to the AI providers page, offered when a notes run failed on the provider. */
  onProviders?(): void;
}

/** What the panel shows for a page: the dashed box with its sentence, or the editor. */
export type NotesState =
  | { kind: "writing" }
  | { kind: "empty"; sentence: string; button: string }
  | { kind: "editor"; status: { text: string; tone: "busy" | "error" | "hint" } };

export function notesState(page: MeetingPage | null, saving: boolean, t: TranslateFn): NotesState {
  if (!page || (page.status !== "ready" && page.contentMd.trim() === "")) {
    if (page?.status === "pending") return { kind: "writing" };
    if (page?.status === "failed")
      return {
        kind: "empty",
        sentence: t("The notes could not be written: {error}", { error: page.error ? t.message(page.error) : t("unknown error") }),
        button: t("Try again"),
      };
    const sentence = page?.status === "skipped" ? t("This session was too short for notes.") : t("No notes for this meeting yet.");
    return { kind: "empty", sentence, button: t("Write notes") };
  }
  if (page.status === "pending") return { kind: "editor", status: { text: t("Rewriting the notes…"), tone: "busy" } };
  if (page.status === "failed")
    return { kind: "editor", status: { text: t("Rewrite failed: {error}", { error: t.message(page.error ?? "") }), tone: "error" } };
  if (saving) return { kind: "editor", status: { text: t("Saving…"), tone: "hint" } };
  return {
    kind: "editor",
    status: { text: t("Edit like a document: type / for blocks, drag the handle to reorder, tick tasks off."), tone: "hint" },
  };
}

/** A failed save: the live editor's edit, an edit whose editor new notes replaced, or the new
 *  notes stored back over an edit. `retry` sends it again, where anything is left to send. */
interface Unsaved {
  failure: unknown;
  what: "edit" | "replaced" | "notes";
  retry?: () => void;
}

const UNSAVED_TEXT: Record<Unsaved["what"], string> = {
  edit: markText("Your last edits are not saved: {error}"),
  replaced: markText("Your last edits could not be saved before the new notes replaced them: {error}"),
  notes: markText("The new notes are shown but not saved: {error}"),
};

interface EditorEntry {
  handle: NotesEditorHandle;
  saver: NotesSaver;
  /** Set once a new revision replaces this editor: its late answers no longer reach the page. */
  replaced: boolean;
}

export function NotesPanel(props: NotesPanelProps): JSX.Element {
  const t = useTranslate();
  const { conversationId, page, revision, saving, onGenerate } = props;
  const latest = useRef(props);
  latest.current = props;

  const [builtRevision, setBuiltRevision] = useState(revision);
  const built = useRef(revision);
  const [locked, setLocked] = useState(false);
  const entry = useRef<EditorEntry | null>(null);
  const chain = useRef<Promise<void>>(Promise.resolve());
  // Saves of an old editor, of the new notes stored back and of the live editor can overlap
  // around a revision: "Saving…" lasts until the last of them ends.
  const busy = useRef(0);
  const setBusy = useCallback((on: boolean) => {
    busy.current += on ? 1 : -1;
    latest.current.onSaving(busy.current > 0);
  }, []);
  const [versions, setVersions] = useState<MeetingPageVersion[] | null>(null);
  // A save that failed, shown until a later save stores the notes.
  const [unsaved, setUnsaved] = useState<Unsaved | null>(null);
  const [selected, setSelected] = useState<MeetingPageVersion | null>(null);

  const onReady = useCallback(
    (handle: NotesEditorHandle) => {
      const own: EditorEntry = { handle, replaced: false, saver: undefined as unknown as NotesSaver };
      own.saver = new NotesSaver(
        {
          read: () => handle.exportMarkdown(),
          save: (text) => api.meeting.save(conversationId, text),
          onSaving: setBusy,
          onPage: (answered) => {
            if (!own.replaced) latest.current.onPage(answered);
          },
          onUnsaved: (failure) => {
            if (failure === null) setUnsaved(null);
            // A replaced editor's edit went with it: there is nothing left to send again.
            else if (own.replaced) setUnsaved({ failure, what: "replaced" });
            else setUnsaved({ failure, what: "edit", retry: () => void own.saver.retry() });
          },
        },
        handle.exportMarkdown(),
      );
      entry.current = own;
    },
    [conversationId, setBusy],
  );
  const onChange = useCallback(() => entry.current?.saver.changed(), []);
  const onGone = useCallback((handle: NotesEditorHandle) => {
    const own = entry.current;
    if (!own || own.handle !== handle) return;
    entry.current = null;
    void own.saver.dispose();
  }, []);

  // Stores new notes from the core back over an edit stored just before them. On failure the
  // edit stays stored under the new notes shown: the panel says so and Retry stores them again.
  const storeBack = useCallback(
    async (id: string, text: string): Promise<void> => {
      try {
        latest.current.onPage(await api.meeting.save(id, text, true));
        setUnsaved(null);
      } catch (failure) {
        const retry = () => {
          setBusy(true);
          void storeBack(id, text).finally(() => setBusy(false));
        };
        setUnsaved({ failure, what: "notes", retry });
      }
    },
    [setBusy],
  );

  // A new revision: the old editor's pending change is stored first, and when that stored
  // anything over new notes from the core, the new notes are stored back (forced, so the edit
  // stays in history) before the new editor shows them.
  useEffect(() => {
    if (revision === built.current) return;
    chain.current = chain.current.then(async () => {
      const target = latest.current.revision;
      if (target === built.current) return;
      setLocked(true);
      const own = entry.current;
      const holding = own?.saver.pending ?? false;
      if (holding) setBusy(true);
      try {
        let stored = false;
        if (own) {
          own.replaced = true;
          stored = await own.saver.flush();
        }
        const text = latest.current.page?.contentMd;
        if (stored && text !== undefined) await storeBack(latest.current.conversationId, text);
      } finally {
        if (holding) setBusy(false);
      }
      built.current = target;
      setBuiltRevision(target);
      setLocked(false);
    });
  }, [revision, setBusy, storeBack]);

  const openHistory = async () => {
    try {
      setVersions(await api.meeting.versions(conversationId));
    } catch (e) {
      // Nothing opens.
      reportFailure(e);
    }
  };
  const closeHistory = () => {
    setVersions(null);
    setSelected(null);
  };
  const restore = async (version: MeetingPageVersion) => {
    const own = entry.current;
    if (own) await own.saver.flush();
    const restored = await api.meeting.save(conversationId, version.contentMd, true);
    closeHistory();
    latest.current.onRestored(restored);
  };

  // The editor's code loads while the meeting's data does.
  useEffect(() => {
    void loadEditor();
  }, []);

  const state = notesState(page, saving, t);
  // A failed run on the provider's side says what to check, as a failed answer in the overlay does.
  const hint = useChatFailureHint(page?.status === "failed" ? page.error : null);
  const providers = hint && props.onProviders && (
    <Button variant="outline" size="sm" onClick={props.onProviders} data-testid="notes-providers">
      <Cpu />
      {t("AI providers")}
    </Button>
  );
  if (state.kind !== "editor") {
    return (
      <div className="flex flex-col items-center gap-3 rounded-lg border border-dashed border-border px-6 py-10 text-center text-sm text-muted-foreground">
        {state.kind === "writing" ? (
          <p className="flex items-center gap-2">
            <LoaderCircle className="size-4 animate-spin" />
            {t("Writing the notes…")}
          </p>
        ) : (
          <>
            {hint ? (
              <div data-testid="notes-failure">
                <p className="text-foreground" data-testid="notes-failure-hint">
                  {t("The notes could not be written.")} {t(hint.key, hint.values)}
                </p>
                <p className="mt-1 text-xs break-words">{page?.error}</p>
              </div>
            ) : (
              <p>{state.sentence}</p>
            )}
            <div className="flex flex-wrap justify-center gap-2">
              <Button variant="outline" size="sm" onClick={onGenerate}>
                <RefreshCw />
                {state.button}
              </Button>
              {providers}
            </div>
          </>
        )}
      </div>
    );
  }

  return (
    <div className="flex flex-col gap-2">
      <div className="flex items-center gap-2 print:hidden">
        <p
          data-testid="notes-status"
          className={
            state.status.tone === "error"
              ? "min-w-0 flex-1 text-xs text-destructive"
              : "flex min-w-0 flex-1 items-center gap-1.5 text-xs text-muted-foreground"
          }
        >
          {state.status.tone === "busy" && <LoaderCircle className="size-3 animate-spin" />}
          {hint ? `${t("The notes could not be written.")} ${t(hint.key, hint.values)}` : state.status.text}
        </p>
        {unsaved && !saving ? (
          <p role="alert" data-testid="notes-unsaved" className="min-w-0 flex-1 text-xs break-words text-destructive">
            {t(UNSAVED_TEXT[unsaved.what], { error: t.message(errorMessage(unsaved.failure)) })}
          </p>
        ) : null}
        {providers}
        {unsaved?.retry && !saving ? (
          <Button variant="outline" size="sm" onClick={unsaved.retry} data-testid="notes-save-retry">
            <RefreshCw />
            {t("Retry")}
          </Button>
        ) : null}
        <Button variant="ghost" size="sm" aria-haspopup="dialog" onClick={() => void openHistory()}>
          <History />
          {t("History")}
        </Button>
        <Tooltip label={t("Write the notes again; the current text is kept in history")}>
          <Button variant="ghost" size="sm" disabled={page?.status === "pending"} onClick={onGenerate}>
            <RefreshCw />
            {t("Rewrite")}
          </Button>
        </Tooltip>
      </div>
      <Suspense fallback={<div className="min-h-24" />}>
        <NotesEditor
          key={`${conversationId}:${builtRevision}`}
          markdown={page?.contentMd ?? ""}
          language={t.language}
          editable={!locked}
          onReady={onReady}
          onChange={onChange}
          onGone={onGone}
        />
      </Suspense>
      {versions && (
        <VersionsDialog
          versions={versions}
          selected={selected}
          onSelect={setSelected}
          onClose={closeHistory}
          onRestore={restore}
        />
      )}
    </div>
  );
}
