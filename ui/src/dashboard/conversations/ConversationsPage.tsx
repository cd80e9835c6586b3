// The dashboard's start page: every chat and meeting, searchable, and a conversation opened on its own.

import { useEffect, useRef, useState } from "react";
import { useNavigate, useParams } from "react-router";
import { ArrowLeft, ChevronRight, CloudDownload, Search, Trash2 } from "lucide-react";
import { api } from "../../api/client";
import { ActionFailure, type ActionFailed } from "../../components/actionFailure";
import type { ChatMessage, ConversationKind, ConversationSummary, RemoteMeeting } from "../../api/types";
import { Button, cx, PageHeader, TextInput } from "../../components/controls";
import { MarkdownView } from "../../components/MarkdownView";
import { useConfirm } from "../../components/confirm";
import { LoadFailure, Loading, useLoad, type LoadStatus } from "../../components/load";
import { useConnection } from "../../api/connection";
import { useTranslate } from "../../i18n";
import { dayLabel, timeLabel } from "../../lib/helpers";
import { latestOnly } from "../meeting/logic";
import { MeetingView } from "../meeting/MeetingView";
import { registerDashboardPage } from "../DashboardFrame";
import { conversationRoute, dayGroups, notDownloaded, rowLine, searchDelay, type KindFilter } from "./logic";
import { useAlive } from "../../components/alive";
import { ignore } from "../../components/report";

const FILTERS: { value: KindFilter; label: string }[] = [
  { value: "all", label: "All" },
  { value: "ask", label: "Chats" },
  { value: "listen", label: "Meetings" },
];

export function ConversationList() {
  const t = useTranslate();
  const navigate = useNavigate();
  const [rows, setRows] = useState<ConversationSummary[]>([]);
  const [query, setQuery] = useState("");
  const [kind, setKind] = useState<KindFilter>("all");
  const [status, setStatus] = useState<LoadStatus>("loading");
  const [error, setError] = useState<unknown>(null);
  const [reloads, setReloads] = useState(0);
  const order = useRef(latestOnly());
  // A failed list loads again when the core is back.
  const recoveries = useConnection((s) => s.recoveries);

  useEffect(() => {
    const timer = setTimeout(() => {
      const ticket = order.current.next();
      const filter: { kind?: ConversationKind; query?: string } = {};
      if (kind !== "all") filter.kind = kind;
      if (query !== "") filter.query = query;
      api.conversations.list(filter).then(
        (found) => {
          if (!order.current.take(ticket)) return;
          setRows(found);
          setStatus("ready");
          setError(null);
        },
        (e) => {
          if (!order.current.take(ticket)) return;
          setStatus("failed");
          setError(e);
        },
      );
    }, searchDelay(query));
    return () => clearTimeout(timer);
  }, [query, kind, reloads, recoveries]);

  const groups = dayGroups(rows);
  return (
    <div data-testid="conversations-page">
      <PageHeader
        title={t("Conversations")}
        description={t("Everything you asked and every meeting you listened to, stored on this computer.")}
      />
      <div className="mb-4 flex items-center gap-3">
        <div className="relative flex-1">
          <Search className="pointer-events-none absolute top-1/2 left-2.5 size-4 -translate-y-1/2 text-muted-foreground" />
          <TextInput
            data-testid="conversation-search"
            className="pl-8"
            value={query}
            placeholder={t("Search titles and messages")}
            onChange={(e) => setQuery(e.target.value)}
          />
        </div>
        <div className="flex rounded-md border border-border p-0.5" role="group">
          {FILTERS.map((f) => (
            <button
              key={f.value}
              type="button"
              data-filter={f.value}
              aria-pressed={kind === f.value}
              onClick={() => setKind(f.value)}
              className={cx(
                "h-7 rounded px-3 text-xs",
                kind === f.value ? "bg-primary text-primary-foreground" : "text-muted-foreground hover:text-foreground",
              )}
            >
              {t(f.label)}
            </button>
          ))}
        </div>
      </div>
      {status === "failed" && (
        <LoadFailure
          what={t("The conversations could not be loaded.")}
          error={error}
          onRetry={() => setReloads((n) => n + 1)}
          testId="list-error"
        />
      )}
      {query === "" && kind !== "ask" && <RemoteMeetingsSection onImported={() => setReloads((n) => n + 1)} />}
      {rows.length === 0 ? (
        status === "loading" ? (
          <Loading />
        ) : (
          status === "ready" && (
            <p className="py-12 text-center text-sm text-muted-foreground" data-testid="list-empty">
              {query !== "" ? t("Nothing matched.") : t("No conversations yet. Ask something from the overlay.")}
            </p>
          )
        )
      ) : (
        <div className="space-y-5" data-testid="conversation-rows">
          {groups.map((group, i) => (
            <section key={`${group.label}-${i}`} data-testid="day-group">
              <h2 className="mb-1.5 text-[11px] font-medium tracking-wider text-muted-foreground uppercase">
                {group.label}
              </h2>
              <div className="divide-y divide-border overflow-hidden rounded-lg border border-border">
                {group.rows.map((row) => (
                  <ConversationRow key={row.id} row={row} onOpen={() => navigate(conversationRoute(row.id))} />
                ))}
              </div>
            </section>
          ))}
        </div>
      )}
    </div>
  );
}

function ConversationRow({ row, onOpen }: { row: ConversationSummary; onOpen: () => void }) {
  const t = useTranslate();
  const count =
    row.kind === "listen"
      ? t("{n} line|{n} lines", { n: row.messageCount })
      : t("{n} message|{n} messages", { n: row.messageCount });
  return (
    <button
      type="button"
      data-testid="conversation-row"
      data-id={row.id}
      onClick={onOpen}
      className="flex w-full items-start gap-4 px-4 py-2.5 text-left [content-visibility:auto] [contain-intrinsic-size:auto_56px] hover:bg-muted/60"
    >
      <div className="min-w-0 flex-1">
        <div className="truncate text-sm font-medium" title={row.title || undefined}>{row.title || t("Untitled")}</div>
        <div className="truncate text-xs text-muted-foreground" data-testid="row-line">
          {rowLine(row)}
        </div>
      </div>
      <div className="shrink-0 text-right text-xs text-muted-foreground">
        <div>{timeLabel(row.updatedAt)}</div>
        <div>{count}</div>
      </div>
    </button>
  );
}

export function RemoteMeetingsSection({ onImported }: { onImported: () => void }) {
  const t = useTranslate();
  const navigate = useNavigate();
  const [meetings, setMeetings] = useState<RemoteMeeting[]>([]);
  const [open, setOpen] = useState(false);
  const [downloading, setDownloading] = useState<string | null>(null);
  const [error, setError] = useState<ActionFailed | null>(null);
  const alive = useAlive();

  useEffect(() => {
    const current = alive();
    api.account
      .status()
      .then((email) => (email ? api.account.remoteMeetings() : []))
      .then(
        (found) => {
          if (current()) setMeetings(found);
        },
        ignore("an offer only: without the list there is nothing to offer"),
      );
  }, [alive]);

  if (meetings.length === 0) return null;
  const missing = notDownloaded(meetings);

  const download = async (slug: string) => {
    const current = alive();
    setError(null);
    setDownloading(slug);
    try {
      const id = await api.account.importMeeting(slug);
      if (!current()) return;
      setMeetings((all) => all.map((m) => (m.slug === slug ? { ...m, localId: id } : m)));
      onImported();
    } catch (e) {
      if (current()) setError({ error: e, retry: () => void download(slug) });
    } finally {
      if (current()) setDownloading(null);
    }
  };

  return (
    <section className="mb-5 rounded-lg border border-border" data-testid="remote-meetings">
      <button
        type="button"
        data-testid="remote-toggle"
        aria-expanded={open}
        onClick={() => setOpen((o) => !o)}
        className="flex w-full items-center gap-2 px-4 py-2.5 text-left text-sm"
      >
        <CloudDownload className="size-4 text-muted-foreground" />
        <span className="font-medium">{t("From your other devices")}</span>
        <span className="text-muted-foreground" data-testid="remote-count">
          {missing > 0 ? t("{n} not downloaded|{n} not downloaded", { n: missing }) : t("all downloaded")}
        </span>
        <ChevronRight className={cx("ml-auto size-4 transition-transform", open && "rotate-90")} />
      </button>
      {open && (
        <div className="divide-y divide-border border-t border-border">
          {meetings.map((m) => (
            <div key={m.slug} className="flex items-center gap-3 px-4 py-2" data-testid="remote-row" data-slug={m.slug}>
              <div className="min-w-0 flex-1">
                <div className="truncate text-sm" title={m.title || undefined}>{m.title || t("Untitled")}</div>
                <div className="text-xs text-muted-foreground">
                  {dayLabel(m.updatedAt * 1000)}, {timeLabel(m.updatedAt * 1000)}
                </div>
              </div>
              {m.localId ? (
                <Button size="sm" variant="outline" onClick={() => navigate(conversationRoute(m.localId!))}>
                  {t("Open")}
                </Button>
              ) : (
                <Button size="sm" variant="outline" disabled={downloading !== null} onClick={() => void download(m.slug)}>
                  {downloading === m.slug ? t("Downloading...") : t("Download")}
                </Button>
              )}
            </div>
          ))}
          <ActionFailure failure={error} testId="remote-error" className="px-4 py-2" compact />
        </div>
      )}
    </section>
  );
}

export function ConversationDetail({ id }: { id: string }) {
  const t = useTranslate();
  const navigate = useNavigate();
  const found = useLoad(() => api.conversations.get(id), [id]);
  const kind: ConversationKind | undefined = found.data?.kind;
  if (kind === undefined) {
    if (found.status !== "failed") return <Loading />;
    return (
      <div data-testid="conversation-failed">
        <Button variant="ghost" size="sm" className="mb-4" onClick={() => navigate("/conversations")}>
          <ArrowLeft />
          {t("All conversations")}
        </Button>
        <LoadFailure what={t("The conversation could not be loaded.")} error={found.error} onRetry={found.retry} />
      </div>
    );
  }
  return kind === "listen" ? <MeetingView id={id} /> : <ChatView id={id} title={found.data?.title ?? ""} />;
}

export function ChatView({ id, title = "" }: { id: string; title?: string }) {
  const t = useTranslate();
  const navigate = useNavigate();
  const load = useLoad(() => api.conversations.messages(id), [id]);
  const messages: ChatMessage[] = load.data ?? [];
  const [error, setError] = useState<ActionFailed | null>(null);
  const [confirmDialog, confirm] = useConfirm();
  const alive = useAlive();
  // Retry deletes again: the question was already answered.
  const erase = async () => {
    const current = alive();
    setError(null);
    try {
      await api.conversations.delete(id);
      if (current()) navigate("/conversations");
    } catch (e) {
      if (current()) setError({ error: e, retry: () => void erase() });
    }
  };
  const remove = async () => {
    const ok = await confirm({
      title: t("Delete this conversation?"),
      body: t("The conversation and all its messages are deleted from this computer. This cannot be undone."),
      confirm: t("Delete conversation"),
    });
    if (ok) await erase();
  };
  return (
    <div data-testid="chat-view">
      <div className="mb-4 flex items-center justify-between">
        <Button variant="ghost" size="sm" onClick={() => navigate("/conversations")}>
          <ArrowLeft />
          {t("All conversations")}
        </Button>
        <Button variant="ghost" size="sm" className="text-destructive" data-testid="chat-delete" onClick={() => void remove()}>
          <Trash2 />
          {t("Delete")}
        </Button>
      </div>
      <h1 className="mb-4 text-xl font-semibold tracking-tight wrap-anywhere" data-testid="chat-title">
        {title || t("Untitled")}
      </h1>
      {confirmDialog}
      <ActionFailure failure={error} testId="chat-error" />
      {load.status === "failed" && (
        <LoadFailure what={t("The messages could not be loaded.")} error={load.error} onRetry={load.retry} testId="chat-failure" />
      )}
      {load.status === "loading" && load.data === undefined && <Loading />}
      <div className="space-y-3">
        {messages.map((m) => (
          <div key={m.id} className={cx("flex", m.role === "user" ? "justify-end" : "justify-start")}>
            <div
              data-testid="chat-bubble"
              data-role={m.role}
              className={cx(
                "max-w-[85%] min-w-0 rounded-lg px-3 py-2 text-sm wrap-anywhere",
                m.role === "user" ? "bg-primary whitespace-pre-wrap text-primary-foreground" : "bg-muted",
              )}
            >
              {m.role === "user" ? m.content : <MarkdownView text={m.content} />}
              {m.attachments?.length > 0 && (
                <div className="mt-1 text-[11px] opacity-70">{m.attachments.map((a) => a.name).join(", ")}</div>
              )}
            </div>
          </div>
        ))}
      </div>
    </div>
  );
}

function DetailRoute() {
  const { id = "" } = useParams();
  return <ConversationDetail key={id} id={id} />;
}

registerDashboardPage("/conversations", () => <ConversationList />);
registerDashboardPage("/conversations/:id", () => <DetailRoute />);
