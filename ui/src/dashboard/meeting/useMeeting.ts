// What the meeting page shows and how it stays current: its four loads (each shown as it answers,
// late answers of older requests dropped), the core's events for this meeting, a retry that the
// core's return also starts, and the short notice over the page.

import { useCallback, useEffect, useRef, useState } from "react";
import { flushSync } from "react-dom";
import { api } from "../../api/client";
import { subscribe } from "../../api/events";
import type { ChatMessage, Conversation, MeetingPage, TranscriptLine } from "../../api/types";
import { useConnection } from "../../api/connection";
import { useAlive } from "../../components/alive";
import { ignore, reportFailure } from "../../components/report";
import type { Values } from "../../i18n";
import { latestOnly, NOTICE_MS } from "./logic";

export interface MeetingNotice {
  text: string;
  values?: Values;
  path?: string;
  url?: string;
}

export type Notify = (next: MeetingNotice, ms?: number | null) => void;

const PULLED = "Notes edited in the web cabinet were taken. The previous text is in History.";

function assistantAnswers(messages: ChatMessage[]): ChatMessage[] {
  return messages.filter((m) => m.role === "assistant" && m.content.trim() !== "");
}

/** The notice over the page; it clears itself after `ms` unless that is null. */
export function useMeetingNotice(): { notice: MeetingNotice | null; notify: Notify } {
  const [notice, setNotice] = useState<MeetingNotice | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);

  const notify = useCallback<Notify>((next, ms = NOTICE_MS) => {
    if (timer.current) clearTimeout(timer.current);
    timer.current = null;
    setNotice(next);
    if (ms !== null) {
      timer.current = setTimeout(() => {
        timer.current = null;
        setNotice(null);
      }, ms);
    }
  }, []);

  useEffect(
    () => () => {
      if (timer.current) clearTimeout(timer.current);
    },
    [],
  );
  return { notice, notify };
}

type Part = "page" | "conversation" | "lines" | "answers";

/** The meeting's data, loaded at once and followed through the core's events. */
export function useMeetingData(id: string, notify: Notify) {
  const [conversation, setConversation] = useState<Conversation | null>(null);
  const [page, setPage] = useState<MeetingPage | null>(null);
  const [lines, setLines] = useState<TranscriptLine[]>([]);
  const [answers, setAnswers] = useState<ChatMessage[]>([]);
  // Bumped when the editor must be built again from a page that changed under it.
  const [revision, setRevision] = useState(0);
  const [cleaning, setCleaning] = useState(false);
  // What has arrived so far: until then a part shows a loading state, never an empty one.
  const [loaded, setLoaded] = useState({ page: false, conversation: false, lines: false, answers: false });
  const [loadError, setLoadError] = useState<unknown>(null);
  const [loads, setLoads] = useState(0);
  const recoveries = useConnection((s) => s.recoveries);
  const arrived = useCallback((part: Part) => setLoaded((l) => (l[part] ? l : { ...l, [part]: true })), []);

  // Each kind of data keeps its newest answer: an old request answering late is dropped.
  const order = useRef({ conversation: latestOnly(), page: latestOnly(), lines: latestOnly() });
  const alive = useAlive();

  /** Conversation and page again; `thenRevision` rebuilds the editor once the new page is in place. */
  const reloadPage = useCallback(
    (thenRevision: boolean) => {
      const current = alive();
      const c = order.current.conversation.next();
      const p = order.current.page.next();
      api.conversations.get(id).then((found) => {
        if (!current() || !order.current.conversation.take(c)) return;
        setConversation(found);
        arrived("conversation");
      }, reportFailure);
      api.meeting.get(id).then((found) => {
        if (!current()) return;
        if (order.current.page.take(p)) {
          setPage(found);
          arrived("page");
        }
        if (thenRevision) setRevision((r) => r + 1);
      }, reportFailure);
    },
    [id, arrived, alive],
  );

  const reloadLines = useCallback(() => {
    const current = alive();
    const l = order.current.lines.next();
    api.listen.lines(id).then((found) => {
      if (!current() || !order.current.lines.take(l)) return;
      setLines(found);
      arrived("lines");
    }, reportFailure);
  }, [id, arrived, alive]);

  useEffect(() => {
    const current = alive();
    // Each load is shown as it answers: the notes become editable without waiting for a long
    // transcript. The page goes first, as the editor waits on it.
    setLoadError(null);
    const failed = (e: unknown) => current() && setLoadError(e);
    const p = order.current.page.next();
    api.meeting.get(id).then((found) => {
      if (!current() || !order.current.page.take(p)) return;
      setPage(found);
      arrived("page");
    }, failed);
    const c = order.current.conversation.next();
    api.conversations.get(id).then((found) => {
      if (!current() || !order.current.conversation.take(c)) return;
      setConversation(found);
      arrived("conversation");
    }, failed);
    const l = order.current.lines.next();
    api.listen.lines(id).then((found) => {
      if (!current() || !order.current.lines.take(l)) return;
      setLines(found);
      arrived("lines");
    }, failed);
    api.conversations.messages(id).then((messages) => {
      if (!current()) return;
      setAnswers(assistantAnswers(messages));
      arrived("answers");
    }, failed);
    api.share.pull(id).then((taken) => {
      if (!taken || !current()) return;
      reloadPage(true);
      notify({ text: PULLED }, null);
    }, ignore("the web cabinet's edits are asked for again on the next visit"));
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
    return () => subscriptions.forEach((release) => release());
    // Retry loads everything again.
  }, [id, reloadPage, reloadLines, notify, loads]);

  // A failed load runs again when the core is back.
  const failedNow = loadError !== null;
  useEffect(() => {
    if (recoveries > 0 && failedNow) setLoads((n) => n + 1);
    // Only the core's return starts this.
  }, [recoveries]);

  return {
    conversation,
    setConversation,
    page,
    setPage,
    lines,
    answers,
    loaded,
    loadError,
    retry: () => setLoads((n) => n + 1),
    revision,
    rebuild: () => setRevision((r) => r + 1),
    cleaning,
    setCleaning,
  };
}

/** True once printing was asked for: the whole transcript goes to paper, also when printing starts
 *  from the system's own menu. */
export function usePrintAll(): [boolean, () => void] {
  const [printAll, setPrintAll] = useState(false);
  const forPrint = useCallback(() => flushSync(() => setPrintAll(true)), []);
  useEffect(() => {
    window.addEventListener("beforeprint", forPrint);
    return () => window.removeEventListener("beforeprint", forPrint);
  }, [forPrint]);
  return [printAll, forPrint];
}
