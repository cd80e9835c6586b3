// One thread's answer: header with label, reason, meta, pager and Stop/Copy; body with the
// streamed Markdown, the error with Retry (or Details for the Cloud allowance) and source chips.

import { Check, ChevronLeft, ChevronRight, Copy, Cpu, FileText, RotateCw, Square } from "lucide-react";
import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { isCloudUsedUpMessage } from "../cloud/status";
import { Tooltip } from "../components/Tooltip";
import { cx } from "../components/controls";
import { currentLocaleTag, markText, useTranslate } from "../i18n";
import { chatStore, distinctSources, newerSelection, olderSelection, shownTurn, useChat, type ChatTurn, type ThreadKind } from "./chatStore";
import { openDashboard, select, sizeSpec, useOverlay } from "./overlayStore";
import { StreamingMarkdown } from "./StreamingMarkdown";
import { useSettings } from "../settings/store";
import { useChatFailureHint } from "../lib/failures";
import { secondsText } from "../lib/helpers";
import { ignore } from "../components/report";

export const REASON_LABELS: Record<string, string> = {
  question: markText("Auto · question"),
  pause: markText("Auto · after pause"),
  answerNow: markText("Answer now"),
  screen: markText("Screen"),
};

export function metaText(turn: ChatTurn, t: ReturnType<typeof useTranslate>, localeTag = currentLocaleTag()): string {
  const parts: string[] = [];
  if (turn.model) parts.push(turn.model);
  if (turn.images.length) parts.push(t("{n} image sent|{n} images sent", { n: turn.images.length }));
  if (turn.firstMs !== undefined) {
    // How long the first word took, not the whole answer.
    // Under 50 ms it would round to "0.0 s": said as under a tenth, as dictation lengths are.
    parts.push(
      turn.firstMs < 50
        ? t("first word in <{s} s", { s: secondsText(100, localeTag) })
        : t("first word in {s} s", { s: secondsText(turn.firstMs, localeTag) }),
    );
  }
  return parts.join(" · ");
}

/** Keeps a scroll box at the bottom while the user has not scrolled up. */
function useFollowBottom(dep: unknown) {
  const ref = useRef<HTMLDivElement>(null);
  const following = useRef(true);
  const onScroll = () => {
    const el = ref.current;
    if (el) following.current = el.scrollHeight - el.scrollTop - el.clientHeight <= 24;
  };
  useLayoutEffect(() => {
    const el = ref.current;
    if (el && following.current) el.scrollTop = el.scrollHeight;
  }, [dep]);
  return { ref, onScroll };
}

function IconButton({ label, onClick, children, disabled, className }: { label: string; onClick: () => void; children: ReactNode; disabled?: boolean; className?: string }) {
  return (
    <Tooltip label={label}>
      <button
        type="button"
        aria-label={label}
        disabled={disabled}
        onClick={onClick}
        className={cx("flex size-6 items-center justify-center rounded-md text-overlay-muted hover:bg-overlay-chip hover:text-overlay-fg disabled:opacity-40 [&_svg]:size-3.5", className)}
      >
        {children}
      </button>
    </Tooltip>
  );
}

/** A failed answer: what to check (for the common transport failures) over the core's own text,
 *  with Retry and the way to the AI providers page, or Details for the Cloud allowance. */
function ErrorCard({ kind, turn }: { kind: ThreadKind; turn: ChatTurn }) {
  const t = useTranslate();
  const error = turn.error ?? "";
  const hint = useChatFailureHint(error);
  const action = "rounded-md bg-overlay-chip px-2 py-0.5 text-xs text-overlay-fg hover:bg-overlay-chip-hover";
  return (
    <div className="flex flex-col gap-1.5 rounded-lg border border-red-500/40 bg-red-500/10 p-2 text-[13px] text-red-200" role="alert" data-testid="error-card">
      <div className="selectable min-w-0 select-text" data-testid="answer-error">
        {hint ? (
          <>
            <p data-testid="error-hint">{t(hint.key, hint.values)}</p>
            <p className="mt-0.5 text-[11px] text-red-200/75">{error}</p>
          </>
        ) : (
          t.message(error)
        )}
      </div>
      <div className="flex flex-wrap items-center gap-1.5">
        {isCloudUsedUpMessage(error) ? (
          <button type="button" className={action} onClick={() => void openDashboard("/cloud")}>
            {t("Details")}
          </button>
        ) : (
          <>
            <button type="button" className={cx(action, "flex items-center gap-1 [&_svg]:size-3")} onClick={() => void chatStore.getState().retry(kind, turn)} data-testid="error-retry">
              <RotateCw />
              {t("Retry")}
            </button>
            <button type="button" className={cx(action, "flex items-center gap-1 [&_svg]:size-3")} onClick={() => void openDashboard("/providers")} data-testid="error-providers">
              <Cpu />
              {t("AI providers")}
            </button>
          </>
        )}
      </div>
    </div>
  );
}

export function AnswerPanel({ kind, extraControl, emptyHint }: { kind: ThreadKind; extraControl?: ReactNode; emptyHint?: string }) {
  const t = useTranslate();
  const thread = useChat((s) => s[kind]);
  const selected = useOverlay((s) => s.selected[kind]);
  const size = useSettings((s) => s.settings?.appearance.overlaySize);
  const { turn, position } = shownTurn(thread, selected);
  const total = thread.turns.length;
  const [copied, setCopied] = useState(false);
  const follow = useFollowBottom(`${turn?.answer.length}:${turn?.error}`);

  useEffect(() => {
    if (!copied) return;
    const timer = setTimeout(() => setCopied(false), 1_200);
    return () => clearTimeout(timer);
  }, [copied]);

  if (!turn) {
    if (!extraControl && !emptyHint) return null;
    return (
      <div className="flex flex-col gap-1 px-4 pt-2 text-[11px]">
        <div className="flex items-center gap-2">
          <span className="font-mono tracking-wider text-overlay-muted uppercase">{t("Answer")}</span>
          <span className="flex-1" />
          {extraControl}
        </div>
        {emptyHint && <p className="text-[12.5px] text-overlay-muted" data-testid="answer-hint">{emptyHint}</p>}
      </div>
    );
  }

  const meta = metaText(turn, t);
  const reason = turn.reason ? t(REASON_LABELS[turn.reason] ?? turn.reason) : null;
  const label = t(turn.label);
  const sources = distinctSources(turn.sources);

  return (
    <section className="flex min-h-0 flex-col gap-1.5 px-4 pt-2" data-testid={`answer-${kind}`} data-room data-streaming={turn.streaming ? "true" : "false"}>
      <header className="flex h-6 items-center gap-2 text-[11px] text-overlay-muted">
        <span className="font-mono tracking-wider uppercase">{t("Answer")}</span>
        <span className="min-w-0 truncate" title={label}>
          ({label})
        </span>
        <span className="h-px min-w-4 flex-1 bg-overlay-border" />
        {reason && <span className="shrink-0 rounded-full bg-overlay-chip px-2 py-0.5 whitespace-nowrap text-overlay-fg">{reason}</span>}
        {meta && <span className="font-mono whitespace-nowrap" data-testid="answer-meta">{meta}</span>}
        {total > 1 && (
          <span className="flex items-center gap-0.5 font-mono" data-testid="pager">
            <IconButton
              label={t("Newer answer")}
              disabled={position <= 1}
              className={position > 1 ? "text-emerald-400" : undefined}
              onClick={() => select(kind, newerSelection(thread, selected))}
            >
              <ChevronLeft />
            </IconButton>
            <span data-testid="pager-position">
              {position}/{total}
            </span>
            <IconButton label={t("Older answer")} disabled={position >= total} onClick={() => select(kind, olderSelection(thread, selected))}>
              <ChevronRight />
            </IconButton>
          </span>
        )}
        {extraControl}
        {turn.streaming ? (
          <IconButton label={t("Stop")} onClick={() => chatStore.getState().cancel(kind)}>
            <Square />
          </IconButton>
        ) : turn.answer ? (
          <IconButton
            label={t("Copy answer")}
            onClick={() => {
              void navigator.clipboard?.writeText(turn.answer).then(() => setCopied(true), ignore("no check mark appears: nothing was copied"));
            }}
          >
            {copied ? <Check /> : <Copy />}
          </IconButton>
        ) : null}
      </header>
      <div ref={follow.ref} onScroll={follow.onScroll} className="min-h-0 overflow-y-auto" style={{ maxHeight: sizeSpec(size).answerHeight }} data-grows>
        {turn.error ? (
          <ErrorCard kind={kind} turn={turn} />
        ) : turn.answer ? (
          // Keyed by turn: paging to another answer shows it at once, not a frame later.
          <StreamingMarkdown key={turn.id} text={turn.answer} streaming={turn.streaming} className="text-[14px]" />
        ) : turn.streaming ? (
          <div className="animate-pulse text-[13px] text-overlay-muted">{t("Thinking…")}</div>
        ) : null}
      </div>
      {/* Screen readers hear a finished answer once, without taking the focus. */}
      <div className="sr-only" aria-live="polite" data-testid="answer-announce">
        {!turn.streaming && !turn.error ? turn.answer : ""}
      </div>
      {sources.length > 0 && (
        <div className="flex flex-wrap items-center gap-1.5 text-[11px] text-overlay-muted" data-testid="sources">
          <span>{t("From")}</span>
          {sources.map((s) => (
            <Tooltip key={`${s.docId}:${s.page ?? ""}`} label={s.snippet}>
              <button
                type="button"
                className="flex max-w-56 items-center gap-1 rounded-full bg-overlay-chip px-2 py-0.5 text-overlay-fg hover:bg-overlay-chip-hover [&_svg]:size-3"
                onClick={() => void openDashboard(`/library/${s.docId}`)}
              >
                <FileText />
                <span className="truncate">
                  {s.name}
                  {s.page != null && ` · ${t("p. {page}", { page: s.page })}`}
                </span>
              </button>
            </Tooltip>
          ))}
        </div>
      )}
    </section>
  );
}

/** The answer MinimalView shows: the listen thread's shown turn, error first. */
export function MinimalAnswer() {
  const t = useTranslate();
  const thread = useChat((s) => s.listen);
  const selected = useOverlay((s) => s.selected.listen);
  const size = useSettings((s) => s.settings?.appearance.overlaySize);
  const { turn } = shownTurn(thread, selected);
  const follow = useFollowBottom(`${turn?.answer.length}:${turn?.error}`);
  if (!turn || (!turn.error && !turn.answer)) return null;
  return (
    <div ref={follow.ref} onScroll={follow.onScroll} className="minimal-text overflow-y-auto" style={{ maxHeight: sizeSpec(size).answerHeight }}>
      {turn.error ? <p className="selectable text-[14px]">{t.message(turn.error)}</p> : <StreamingMarkdown text={turn.answer} streaming={turn.streaming} className="text-[14px]" />}
    </div>
  );
}
