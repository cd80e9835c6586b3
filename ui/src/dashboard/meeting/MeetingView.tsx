// The page of one meeting: notes, transcript and answers, with copy, export, print, e-mail,
// sharing, sending, rename and delete; it follows the core's events for this meeting only.

import { useCallback, useEffect, useRef, useState } from "react";
import { flushSync } from "react-dom";
import { useLocation, useNavigate } from "react-router";
import { ArrowLeft, Copy, Download, Mail, Printer, Trash2 } from "lucide-react";
import { api, errorMessage, openUrl, revealInFinder } from "../../api/client";
import { subscribe } from "../../api/events";
import type { ChatMessage, Conversation, MeetingPage, TranscriptLine } from "../../api/types";
import { Button, cx, TextInput } from "../../components/controls";
import { MarkdownView } from "../../components/MarkdownView";
import { useConfirm } from "../../components/confirm";
import { LoadFailure, Loading } from "../../components/load";
import { useConnection } from "../../api/connection";
import { Tooltip } from "../../components/Tooltip";
import { useTranslate, type Values } from "../../i18n";
import { timeLabel } from "../../lib/helpers";
import { latestOnly, mailtoUrl, metaLine, NOTICE_MS, SEND_NOTICE_MS, shortPath, tabFromQuery, type MeetingTab } from "./logic";
import { NotesPanel } from "./notes/NotesPanel";
import { RecordingPlayer } from "./RecordingPlayer";
import { SendMenu } from "./SendMenu";
import { SharePopover } from "./SharePopover";
import { SyncStateLine } from "./SyncStateLine";
import { TranscriptView } from "./TranscriptView";
import { reportFailure } from "../../components/report";

export interface MeetingNotice {
  text: string;
  values?: Values;
  path?: string;
  url?: string;
}

const PULLED = "Notes edited in the web cabinet were taken. The previous text is in History.";
const RESTORED = "Version restored. The replaced text is kept in history.";

function assistantAnswers(messages: ChatMessage[]): ChatMessage[] {
  return messages.filter((m) => m.role === "assistant" && m.content.trim() !== "");
}

/** Starts the clipboard write inside the click (WebKitGTK refuses one made later) with the text still on its way. */
function writeClipboard(text: Promise<string>): Promise<void> {
  if (typeof ClipboardItem !== "undefined" && navigator.clipboard?.write) {
    const blob = text.then((s) => new Blob([s], { type: "text/plain" }));
    return navigator.clipboard.write([new ClipboardItem({ "text/plain": blob })]);
  }
  return text.then((s) => navigator.clipboard.writeText(s));
}

export function MeetingView({ id }: { id: string }) {
  const t = useTranslate();
  const navigate = useNavigate();
  const location = useLocation();
  const [conversation, setConversation] = useState<Conversation | null>(null);
  const [page, setPage] = useState<MeetingPage | null>(null);
  const [lines, setLines] = useState<TranscriptLine[]>([]);
  const [answers, setAnswers] = useState<ChatMessage[]>([]);
  const [tab, setTab] = useState<MeetingTab>(() => tabFromQuery(location.search));
  const [revision, setRevision] = useState(0);
  const [saving, setSaving] = useState(false);
  const [confirmDialog, confirm] = useConfirm();
  // What has arrived so far: until then a part shows a loading state, never an empty one.
  const [loaded, setLoaded] = useState({ page: false, conversation: false, lines: false, answers: false });
  const [loadError, setLoadError] = useState<unknown>(null);
  const [loads, setLoads] = useState(0);
  const recoveries = useConnection((s) => s.recoveries);
  const arrived = useCallback(
    (part: "page" | "conversation" | "lines" | "answers") => setLoaded((l) => (l[part] ? l : { ...l, [part]: true })),
    [],
  );
  const [notice, setNotice] = useState<MeetingNotice | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [editingTitle, setEditingTitle] = useState<string | null>(null);
  const [showOriginal, setShowOriginal] = useState(false);
  const [cleaning, setCleaning] = useState(false);
  const [printAll, setPrintAll] = useState(false);

  // Each kind of data keeps its newest answer: an old request answering late is dropped.
  const order = useRef({ conversation: latestOnly(), page: latestOnly(), lines: latestOnly() });
  const noticeTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const live = useRef(true);

  const notify = useCallback((next: MeetingNotice, ms: number | null = NOTICE_MS) => {
    if (noticeTimer.current) clearTimeout(noticeTimer.current);
    noticeTimer.current = null;
    setNotice(next);
    if (ms !== null) {
      noticeTimer.current = setTimeout(() => {
        noticeTimer.current = null;
        setNotice(null);
      }, ms);
    }
  }, []);

  /** Conversation and page again; `thenRevision` rebuilds the editor once the new page is in place. */
  const reloadPage = useCallback(
    (thenRevision: boolean) => {
      const c = order.current.conversation.next();
      const p = order.current.page.next();
      api.conversations.get(id).then(
        (found) => {
          if (!live.current || !order.current.conversation.take(c)) return;
          setConversation(found);
          arrived("conversation");
        },
        () => {},
      );
      api.meeting.get(id).then(
        (found) => {
          if (!live.current) return;
          if (order.current.page.take(p)) {
            setPage(found);
            arrived("page");
          }
          if (thenRevision) setRevision((r) => r + 1);
        },
        () => {},
      );
    },
    [id, arrived],
  );

  const reloadLines = useCallback(() => {
    const l = order.current.lines.next();
    api.listen.lines(id).then(
      (found) => {
        if (!live.current || !order.current.lines.take(l)) return;
        setLines(found);
        arrived("lines");
      },
      () => {},
    );
  }, [id, arrived]);

  useEffect(() => {
    live.current = true;
    // Each load is shown as it answers: the notes become editable without waiting for a long
    // transcript. The page goes first, as the editor waits on it.
    setLoadError(null);
    const failed = (e: unknown) => live.current && setLoadError(e);
    const p = order.current.page.next();
    api.meeting.get(id).then((found) => {
      if (!live.current || !order.current.page.take(p)) return;
      setPage(found);
      arrived("page");
    }, failed);
    const c = order.current.conversation.next();
    api.conversations.get(id).then((found) => {
      if (!live.current || !order.current.conversation.take(c)) return;
      setConversation(found);
      arrived("conversation");
    }, failed);
    const l = order.current.lines.next();
    api.listen.lines(id).then((found) => {
      if (!live.current || !order.current.lines.take(l)) return;
      setLines(found);
      arrived("lines");
    }, failed);
    api.conversations.messages(id).then((messages) => {
      if (!live.current) return;
      setAnswers(assistantAnswers(messages));
      arrived("answers");
    }, failed);
    api.share.pull(id).then(
      (taken) => {
        if (!taken || !live.current) return;
        reloadPage(true);
        notify({ text: PULLED }, null);
      },
      () => {},
    );
    const subscriptions = [
      subscribe("meeting:page", (payload) => {
        if (payload?.conversationId !== id) return;
        reloadPage(payload.status === "ready");
      }),
      subscribe("meeting:transcript", (payload) => {
        if (payload !== id) return;
        setCleaning(false);
        reloadLines();
      }),
      subscribe("meeting:speakers", (payload) => {
        if (payload === id) reloadLines();
      }),
    ];
    return () => {
      live.current = false;
      subscriptions.forEach((release) => release());
      if (noticeTimer.current) clearTimeout(noticeTimer.current);
    };
    // Retry loads everything again.
  }, [id, reloadPage, reloadLines, notify, loads]);

  // A failed load runs again when the core is back.
  const failedNow = loadError !== null;
  useEffect(() => {
    if (recoveries > 0 && failedNow) setLoads((n) => n + 1);
    // Only the core's return starts this.
  }, [recoveries]);

  // The whole transcript goes to paper, also when printing starts from the system's own menu.
  useEffect(() => {
    const before = () => flushSync(() => setPrintAll(true));
    window.addEventListener("beforeprint", before);
    return () => window.removeEventListener("beforeprint", before);
  }, []);

  const notes = page?.contentMd ?? "";
  const hasNotes = notes.trim() !== "";
  const title = conversation?.title ?? "";

  const generate = () => {
    setError(null);
    setPage((current) =>
      current
        ? { ...current, status: "pending" }
        : { conversationId: id, status: "pending", contentMd: "", error: null, model: null, generatedAt: null, updatedAt: 0 },
    );
    api.meeting.generate(id).catch(reportFailure);
  };

  const copy = () => {
    writeClipboard(api.meeting.markdown(id)).then(
      () => live.current && notify({ text: "Copied as Markdown." }),
      () => {},
    );
  };

  const exportFile = async () => {
    try {
      const path = await api.meeting.exportFile(id);
      notify({ text: "Saved to {path}", values: { path: shortPath(path) }, path });
    } catch (e) {
      setError(errorMessage(e));
    }
  };

  const print = () => {
    flushSync(() => setPrintAll(true));
    api.windows.print().catch(reportFailure);
  };

  const email = () => {
    void openUrl(mailtoUrl(title, notes, t("Meeting notes"))).catch(reportFailure);
  };

  const finishRename = (save: boolean) => {
    const text = (editingTitle ?? "").trim();
    setEditingTitle(null);
    if (!save || !conversation || text === "" || text === conversation.title) return;
    api.conversations.rename(id, text).then(
      () => live.current && setConversation((c) => (c ? { ...c, title: text } : c)),
      () => {},
    );
  };

  const remove = async () => {
    const ok = await confirm({
      title: t("Delete this meeting?"),
      body: t("“{title}” with its notes, transcript, answers and recording is deleted from this computer. This cannot be undone.", {
        title: title || t("Meeting"),
      }),
      confirm: t("Delete meeting"),
    });
    if (!ok) return;
    try {
      await api.conversations.delete(id);
      navigate("/conversations");
    } catch (e) {
      setError(errorMessage(e));
    }
  };

  const clean = () => {
    setCleaning(true);
    api.meeting.cleanTranscript(id).catch(reportFailure);
  };

  const tabs: { value: MeetingTab; label: string }[] = [
    { value: "notes", label: t("Notes") },
    { value: "transcript", label: loaded.lines ? `${t("Transcript")} (${lines.length})` : t("Transcript") },
    { value: "answers", label: loaded.answers ? `${t("Answers")} (${answers.length})` : t("Answers") },
  ];

  return (
    <div data-testid="meeting-view" data-id={id}>
      {/* Wraps onto a second line when the language's labels do not fit the window's width. */}
      <div className="mb-4 flex flex-wrap items-center gap-1 print:hidden" data-testid="meeting-toolbar">
        <Button variant="ghost" size="sm" onClick={() => navigate("/conversations")}>
          <ArrowLeft />
          {t("All conversations")}
        </Button>
        <div className="ml-auto flex flex-wrap items-center justify-end gap-1">
          <Tooltip label={t("Copy notes and transcript as Markdown")}>
            <Button variant="ghost" size="sm" data-testid="meeting-copy" onClick={copy}>
              <Copy />
              {t("Copy")}
            </Button>
          </Tooltip>
          <Tooltip label={t("Save a Markdown file to Downloads")}>
            <Button variant="ghost" size="sm" data-testid="meeting-export" onClick={() => void exportFile()}>
              <Download />
              {t("Export")}
            </Button>
          </Tooltip>
          <Tooltip label={t("Print or save as PDF")}>
            <Button variant="ghost" size="sm" data-testid="meeting-print" onClick={print}>
              <Printer />
              {t("PDF")}
            </Button>
          </Tooltip>
          <Tooltip label={t("Send the notes by email")}>
            <span>
              <Button variant="ghost" size="sm" data-testid="meeting-email" disabled={!hasNotes} onClick={email}>
                <Mail />
                {t("Email")}
              </Button>
            </span>
          </Tooltip>
          <SharePopover conversationId={id} hasNotes={hasNotes} hasTranscript={lines.length > 0} />
          <SendMenu
            conversationId={id}
            disabled={!hasNotes}
            onSent={(text, values, url) => notify({ text, values, url: url ?? undefined }, SEND_NOTICE_MS)}
            onError={setError}
            onSetUp={() => navigate("/integrations")}
          />
          <Button
            variant="ghost"
            size="icon"
            className="text-destructive"
            aria-label={t("Delete meeting")}
            data-testid="meeting-delete"
            onClick={() => void remove()}
          >
            <Trash2 />
          </Button>
        </div>
      </div>

      {notice && (
        <div className="mb-3 flex items-center gap-3 rounded-md bg-muted px-3 py-2 text-sm print:hidden" data-testid="meeting-notice">
          <span className="flex-1">{t(notice.text, notice.values)}</span>
          {notice.path ? (
            <Button size="xs" variant="outline" onClick={() => void revealInFinder(notice.path!).catch(reportFailure)}>
              {t("Show in folder")}
            </Button>
          ) : notice.url ? (
            <Button size="xs" variant="outline" onClick={() => void openUrl(notice.url!).catch(reportFailure)}>
              {t("Open")}
            </Button>
          ) : null}
        </div>
      )}
      {confirmDialog}
      {error && (
        <p className="mb-3 text-sm text-destructive" role="alert" data-testid="meeting-error">
          {error}
        </p>
      )}
      {loadError !== null && (
        <LoadFailure
          what={t("Part of this meeting could not be loaded.")}
          error={loadError}
          onRetry={() => setLoads((n) => n + 1)}
          testId="meeting-failure"
        />
      )}

      <header className="mb-4">
        {editingTitle !== null ? (
          <TextInput
            autoFocus
            data-testid="meeting-title-input"
            className="text-xl font-semibold"
            value={editingTitle}
            onChange={(e) => setEditingTitle(e.target.value)}
            onBlur={() => finishRename(true)}
            onKeyDown={(e) => {
              if (e.key === "Enter") finishRename(true);
              else if (e.key === "Escape") finishRename(false);
            }}
          />
        ) : (
          <Tooltip label={t("Click to rename")}>
            <h1
              className="cursor-text text-2xl font-semibold tracking-tight"
              data-testid="meeting-title"
              onClick={() => setEditingTitle(title)}
            >
              {title || t("Meeting")}
            </h1>
          </Tooltip>
        )}
        <p className="mt-1 text-sm text-muted-foreground" data-testid="meeting-meta">
          {loaded.conversation && loaded.lines ? metaLine(t, conversation?.createdAt ?? null, lines, page) : t("Loading…")}
        </p>
        <SyncStateLine conversationId={id} />
        <RecordingPlayer conversationId={id} />
      </header>

      <nav className="mb-4 flex gap-4 border-b border-border text-sm print:hidden" role="tablist">
        {tabs.map((item) => (
          <button
            key={item.value}
            type="button"
            role="tab"
            data-tab={item.value}
            aria-selected={tab === item.value}
            onClick={() => setTab(item.value)}
            className={cx(
              "-mb-px border-b-2 px-1 pb-2",
              tab === item.value ? "border-primary font-medium" : "border-transparent text-muted-foreground hover:text-foreground",
            )}
          >
            {item.label}
          </button>
        ))}
      </nav>

      <section className={cx(tab !== "notes" && "hidden print:block")} data-testid="notes-section">
        {!loaded.page ? (
          loadError === null && <Loading testId="notes-loading" />
        ) : (
        <NotesPanel
          conversationId={id}
          page={page}
          revision={revision}
          saving={saving}
          onSaving={setSaving}
          onPage={setPage}
          onGenerate={generate}
          onProviders={() => navigate("/providers")}
          onRestored={(restored) => {
            setPage(restored);
            setRevision((r) => r + 1);
            notify({ text: RESTORED });
          }}
        />
        )}
      </section>
      <section className={cx(tab !== "transcript" && "hidden print:block")} data-testid="transcript-section">
        <h2 className="mt-6 mb-2 hidden text-lg font-semibold print:block">{t("Transcript")}</h2>
        {!loaded.lines ? (
          loadError === null && <Loading testId="transcript-loading" />
        ) : (
        <TranscriptView
          lines={lines}
          shown={tab === "transcript"}
          all={printAll}
          original={showOriginal}
          onOriginal={setShowOriginal}
          cleaning={cleaning}
          onClean={clean}
        />
        )}
      </section>
      {tab === "answers" && (
        <section data-testid="answers-section">
          {!loaded.answers ? (
            loadError === null && <Loading testId="answers-loading" />
          ) : answers.length === 0 ? (
            <p className="text-sm text-muted-foreground">{t("No answers were requested during this meeting.")}</p>
          ) : (
            <div className="space-y-3">
              {answers.map((a) => (
                <div key={a.id} className="rounded-lg border border-border p-3" data-testid="answer-card">
                  <div className="mb-1 text-xs text-muted-foreground">{timeLabel(a.createdAt)}</div>
                  <MarkdownView text={a.content} />
                </div>
              ))}
            </div>
          )}
        </section>
      )}
    </div>
  );
}
