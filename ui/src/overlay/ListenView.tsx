// The Listen tab's own parts: the profile bar, the live transcript with its language picker, the
// session controls with the level meter, the follow-up actions and the short-meeting question.

import {
  ArrowUpRight,
  AudioLines,
  Check,
  ChevronDown,
  ChevronUp,
  Code,
  Languages,
  LoaderCircle,
  MessageSquare,
  Pause,
  Pin,
  Play,
  Plus,
  Sparkles,
  Square,
  WandSparkles,
  Zap,
} from "lucide-react";
import { Fragment, memo, useEffect, useLayoutEffect, useReducer, useRef, useState, type CSSProperties, type ReactNode } from "react";
import { errorMessage } from "../api/client";
import type { SettingsPatch } from "../api/types";
import { cx } from "../components/controls";
import { Menu, MenuHeading, MenuItem, MenuPanel, MenuTrigger } from "../components/menu";
import { MarkedText } from "../components/MarkedText";
import { Tooltip } from "../components/Tooltip";
import { usePopupRoomRef } from "../components/popupRoom";
import { markText, resolveLanguage, useTranslate } from "../i18n";
import { formatOffset, shortcutLabel } from "../lib/helpers";
import { useSettings } from "../settings/store";
import { AUTO_MODES, autoMode, overlayActions, lastRemark, runListenAction } from "./autoAnswer";
import { useChat } from "./chatStore";
import { isRunning, listenStore, meterHeights, useListen, useListenShown, type HeldLine } from "./listenStore";
import { listenContext } from "./listenContext";
import { notify, openDashboard, useOverlay } from "./overlayStore";
import { activeListenPrompt, AUTO_LANGUAGE, LANGUAGES, languageOf, TRANSLATE, INTERVIEW, type ListenLanguage } from "./profiles";
import { cleanPartial } from "./remarks";
import { joinRanges, rowWindow, spanOf, TranscriptRows, type RowRange } from "./transcriptWindow";

const DEFAULT_ANSWER_NOW = "CmdOrCtrl+Shift+Enter";
/** Within this distance of the bottom the transcript follows new text. */
const FOLLOW_SLACK_PX = 16;

function patchSettings(patch: SettingsPatch) {
  void useSettings
    .getState()
    .patch(patch)
    .catch((e) => notify(errorMessage(e)));
}

export function useActiveListenPrompt(): string {
  const listen = useSettings((s) => s.settings?.listen);
  const ai = useSettings((s) => s.settings?.ai);
  // Only the guessed prompt matters here, not its score, which moves with every line.
  const detected = useListen((s) => s.detected?.promptId ?? null);
  return activeListenPrompt(listen && ai ? { listen, ai } : null, detected === null ? null : { promptId: detected, score: 0 });
}

export function useCompact(): boolean {
  const size = useSettings((s) => s.settings?.appearance.overlaySize) ?? "m";
  return size === "s" || size === "m";
}

// ---- ProfileBar

const PROFILE_ICONS: Record<string, ReactNode> = {
  "builtin-general": <WandSparkles />,
  "builtin-interview": <Sparkles />,
  "builtin-coding": <Code />,
  "builtin-translate": <Languages />,
  "builtin-meeting": <MessageSquare />,
};

export function ProfileBar() {
  const t = useTranslate();
  const prompts = useOverlay((s) => s.prompts);
  const pinned = useSettings((s) => s.settings?.listen.promptPinned) ?? false;
  const detected = useListen((s) => s.detected?.promptId ?? null);
  const active = useActiveListenPrompt();
  const compact = useCompact();
  const guessed = detected ? prompts.find((p) => p.id === detected) : undefined;
  const tip = pinned
    ? t("Pinned by you. Click to let the conversation choose.")
    : guessed
      ? t("Chosen from the conversation: {name}. Click a profile to pin it.", { name: t(guessed.name) })
      : t("Follows the conversation. Click a profile to pin it.");
  return (
    <div className="flex flex-wrap items-center gap-1 px-3 pt-2 text-[12px]" data-testid="profile-bar">
      <Tooltip label={tip}>
        <button
          type="button"
          aria-label={pinned ? t("Pinned") : t("Auto")}
          data-testid="profile-switch"
          onClick={() => patchSettings({ listen: { promptPinned: !pinned, promptId: active } })}
          className={cx(
            "flex shrink-0 items-center gap-1 rounded-full px-2 py-0.5 [&_svg]:size-3.5",
            pinned ? "text-overlay-muted hover:text-overlay-fg" : "bg-overlay-chip text-emerald-300",
          )}
        >
          {compact ? pinned ? <Pin /> : <WandSparkles /> : pinned ? t("Pinned") : t("Auto")}
        </button>
      </Tooltip>
      {prompts
        .filter((p) => p.listenMode)
        .map((p) => (
          <button
            key={p.id}
            type="button"
            aria-pressed={p.id === active}
            data-prompt={p.id}
            onClick={() => patchSettings({ listen: { promptId: p.id, promptPinned: true } })}
            className={cx(
              "flex shrink-0 items-center gap-1 rounded-full border px-2 py-0.5 [&_svg]:size-3.5",
              p.id === active ? "border-overlay-fg/60 bg-overlay-chip text-overlay-fg" : "border-transparent text-overlay-muted hover:text-overlay-fg",
            )}
          >
            {PROFILE_ICONS[p.id] ?? <Sparkles />}
            <span className="whitespace-nowrap">{t(p.name)}</span>
          </button>
        ))}
      <span className="flex-1" />
      <button
        type="button"
        onClick={() => void openDashboard("/prompts")}
        className="flex shrink-0 items-center gap-1 rounded-full px-2 py-0.5 text-overlay-muted hover:text-overlay-fg [&_svg]:size-3.5"
      >
        <Plus />
        <span className="whitespace-nowrap">{t("Add a scenario")}</span>
      </button>
    </div>
  );
}

// ---- LanguagePicker

/** The list's greatest height (16 rem) and its gap. */
const LIST_MAX_PX = 16 * 16 + 8;

export function LanguagePicker({
  label,
  value,
  onChange,
  allowAuto,
  upward,
}: {
  label: string;
  value: string | null;
  onChange: (code: string | null) => void;
  allowAuto: boolean;
  upward?: boolean;
}) {
  const t = useTranslate();
  const [open, setOpen] = useState(false);
  const [above, setAbove] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  const room = usePopupRoomRef();
  const chosen = languageOf(value);
  useEffect(() => {
    if (!open) return;
    const onKey = (e: KeyboardEvent) => e.key === "Escape" && setOpen(false);
    const onPress = (e: PointerEvent) => !box.current?.contains(e.target as Node) && setOpen(false);
    window.addEventListener("keydown", onKey);
    window.addEventListener("pointerdown", onPress);
    return () => {
      window.removeEventListener("keydown", onKey);
      window.removeEventListener("pointerdown", onPress);
    };
  }, [open]);
  const choose = (code: string | null) => {
    setOpen(false);
    if (code !== value) onChange(code);
  };
  const option = (code: string | null, language: Pick<ListenLanguage, "flag" | "name">) => {
    const current = code === (chosen?.code ?? null);
    return (
      <button
        key={code ?? "auto"}
        type="button"
        role="option"
        aria-selected={current}
        onClick={() => choose(code)}
        className={cx("flex w-full items-center gap-2 rounded px-2 py-1 text-left normal-case", current ? "bg-overlay-chip text-overlay-fg" : "hover:bg-overlay-chip")}
      >
        <span>{language.flag}</span>
        <span className="flex-1">{t(language.name)}</span>
        {current && <Check className="size-3.5" />}
      </button>
    );
  };
  return (
    <div ref={box} className="relative" data-testid="language-picker">
      <Tooltip label={`${t(label)}: ${t((chosen ?? AUTO_LANGUAGE).name)}`}>
        <button
          type="button"
          aria-label={t(label)}
          aria-expanded={open}
          onClick={() => {
            // The overlay window ends at the card's top edge: upward only where the list fits.
            setAbove(!!upward && (box.current?.getBoundingClientRect().top ?? 0) >= LIST_MAX_PX);
            setOpen(!open);
          }} className="rounded px-1 text-[13px] hover:bg-overlay-chip">
          {(chosen ?? AUTO_LANGUAGE).flag}
        </button>
      </Tooltip>
      {open && (
        <div className={cx("absolute right-0 z-50", above ? "bottom-full mb-1" : "top-full mt-1")}>
          <div
            ref={above ? undefined : room}
            role="listbox"
            aria-label={t(label)}
            className="max-h-[16rem] w-[12rem] overflow-y-auto rounded-lg border border-overlay-border bg-overlay-bg p-1 font-sans text-[12px] tracking-normal normal-case text-overlay-fg shadow-xl"
          >
            <div className="px-2 py-1 text-[11px] text-overlay-muted">{t(label)}</div>
            {allowAuto && option(null, AUTO_LANGUAGE)}
            {LANGUAGES.map((l) => option(l.code, l))}
          </div>
        </div>
      )}
    </div>
  );
}

/** The Listen answer panel's picker while translating. */
export function TranslateToPicker() {
  const translateTo = useSettings((s) => s.settings?.listen.translateTo);
  const uiLanguage = resolveLanguage(useSettings((s) => s.settings?.appearance.language));
  return (
    <LanguagePicker
      label={markText("Translate into")}
      value={translateTo || uiLanguage}
      allowAuto={false}
      upward
      onChange={(code) => patchSettings({ listen: { translateTo: code } })}
    />
  );
}

// ---- TranscriptPanel

const TranscriptRow = memo(function TranscriptRow({ line, index, newest }: { line: HeldLine; index: number; newest: boolean }) {
  const t = useTranslate();
  const mic = line.source === "mic";
  return (
    <div
      className={cx("grid grid-cols-[40px_var(--speaker-col,44px)_minmax(0,1fr)] gap-x-1 pb-0.5", newest ? "text-overlay-fg" : "text-overlay-fg/75")}
      data-line={line.id}
      data-index={index}
    >
      <span className="font-mono text-[11px] text-overlay-muted" data-part="time">
        {formatOffset(line.offsetMs)}
      </span>
      <span className={mic ? "text-sky-400" : "text-emerald-400"} data-part="speaker">
        {mic ? t("You") : t("Them")}
      </span>
      <span className="selectable select-text wrap-anywhere" data-part="text">
        <MarkedText text={line.text} doubtful={line.doubtful} />
      </span>
    </div>
  );
});

function PartialRow({ who, text }: { who: "mic" | "system"; text: string }) {
  const t = useTranslate();
  return (
    <div className="grid grid-cols-[40px_var(--speaker-col,44px)_minmax(0,1fr)] gap-x-1 pb-0.5 text-overlay-muted italic" data-partial={who}>
      <span />
      <span className={who === "mic" ? "text-sky-400/70" : "text-emerald-400/70"}>{who === "mic" ? t("You") : t("Them")}</span>
      <span className="selectable select-text wrap-anywhere">{text}…</span>
    </div>
  );
}

/** The speaker column fits the longer label of the page's language (one column for every row). */
export function speakerColumn(...labels: string[]): string {
  return `max(44px, ${Math.max(0, ...labels.map((l) => l.length)) + 1}ch)`;
}

/** Drawn beyond each edge of the visible part of the transcript. */
const OVERSCAN_PX = 400;
/** The body's greatest height, used while it has not been laid out. */
const BODY_MAX_PX = 126;

/** The row index of a node inside a drawn row, or null. */
function rowIndexOf(node: Node | null): number | null {
  const element = node instanceof Element ? node : node?.parentElement;
  const row = element?.closest<HTMLElement>("[data-index]");
  return row ? Number(row.dataset.index) : null;
}

/** The rows a selection inside the body spans, kept drawn while it lasts so that it copies whole. */
function selectedRows(body: HTMLElement, count: number): RowRange | null {
  const selection = document.getSelection();
  if (!selection || selection.isCollapsed || !selection.rangeCount) return null;
  const { anchorNode, focusNode } = selection;
  const inside = (node: Node | null) => !!node && body.contains(node);
  if (!inside(anchorNode) && !inside(focusNode)) return null;
  // An end outside the body lies before or after all of it.
  const end = (node: Node | null) => {
    if (inside(node)) return rowIndexOf(node) ?? count - 1;
    return node && body.compareDocumentPosition(node) & Node.DOCUMENT_POSITION_PRECEDING ? 0 : count - 1;
  };
  return spanOf(end(anchorNode), end(focusNode), count);
}

export function TranscriptPanel() {
  const t = useTranslate();
  const lines = useListenShown((s) => s.lines);
  const partials = useListenShown((s) => s.partials);
  const status = useListen((s) => s.status);
  const active = useActiveListenPrompt();
  const language = useSettings((s) => s.settings?.stt.languageCode) ?? null;
  const [collapsed, setCollapsed] = useState(false);
  const [leftAt, setLeftAt] = useState<number | null>(null);
  const [scrollTop, setScrollTop] = useState(0);
  const [viewHeight, setViewHeight] = useState(BODY_MAX_PX);
  const [kept, setKept] = useState<RowRange | null>(null);
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  const body = useRef<HTMLDivElement>(null);
  const spacers = useRef<(HTMLDivElement | null)[]>([]);
  const rows = useRef<TranscriptRows>(null as unknown as TranscriptRows);
  rows.current ??= new TranscriptRows();
  const running = isRunning(status);
  const stt = useSettings((s) => s.settings?.stt);
  const micOff = stt?.captureMic === false && !stt.mergeSources;
  const system = cleanPartial(partials.system);
  const mic = cleanPartial(partials.mic);
  const pickerLabel = active === INTERVIEW ? markText("Interview language") : active === TRANSLATE ? markText("They speak") : null;

  const atBottom = (el: HTMLElement) => el.scrollHeight - el.scrollTop - el.clientHeight <= FOLLOW_SLACK_PX;
  const following = leftAt === null;

  // Only the new lines are added to the row heights; a list changed elsewhere is taken anew.
  const model = rows.current;
  model.sync(lines);
  const heights = model.heights;
  const view = following
    ? rowWindow(heights, Math.max(0, heights.total() - viewHeight), viewHeight, OVERSCAN_PX)
    : rowWindow(heights, scrollTop, viewHeight, OVERSCAN_PX);
  const keptRows = kept && kept[1] <= lines.length ? kept : null;
  const ranges = joinRanges(view, keptRows);
  // Blank space in place of the rows not drawn: before each drawn range, and after the last.
  const gaps: number[] = [];
  let drawnTo = 0;
  for (const [from, to] of ranges) {
    gaps.push(heights.prefix(from) - heights.prefix(drawnTo));
    drawnTo = to;
  }
  gaps.push(heights.total() - heights.prefix(drawnTo));

  // New rows give their heights once; the blanks follow, and a reader scrolled up keeps the rows in
  // view where they were.
  useLayoutEffect(() => {
    const el = body.current;
    if (!el) return;
    const anchor = following ? 0 : heights.indexAt(el.scrollTop);
    let shift = 0;
    let changed = false;
    for (const row of el.querySelectorAll<HTMLElement>("[data-index]")) {
      const index = Number(row.dataset.index);
      const id = lines[index]?.id;
      if (id === undefined || model.isMeasured(id)) continue;
      const delta = model.measure(index, row.offsetHeight);
      if (delta === 0) continue;
      changed = true;
      if (index < anchor) shift += delta;
    }
    if (changed) {
      let at = 0;
      ranges.forEach(([from, to], i) => {
        const gap = spacers.current[i];
        if (gap) gap.style.height = `${heights.prefix(from) - heights.prefix(at)}px`;
        at = to;
      });
      const last = spacers.current[ranges.length];
      if (last) last.style.height = `${heights.total() - heights.prefix(at)}px`;
    }
    if (following) el.scrollTop = el.scrollHeight;
    else if (shift) el.scrollTop += shift;
  });

  // The view's height, and a new width makes every measured height stale.
  useLayoutEffect(() => {
    const el = body.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    let width = el.clientWidth;
    const observer = new ResizeObserver(() => {
      if (el.clientHeight > 0) setViewHeight(Math.max(el.clientHeight, 1));
      if (el.clientWidth !== width) {
        width = el.clientWidth;
        model.forget();
        redraw();
      }
    });
    observer.observe(el);
    return () => observer.disconnect();
  }, [collapsed, model]);

  // A selection in the transcript keeps its rows drawn until it goes.
  useEffect(() => {
    let frame = 0;
    const look = () => {
      frame = 0;
      const el = body.current;
      const next = el ? selectedRows(el, listenStore.getState().lines.length) : null;
      setKept((prev) => (prev === next || (prev && next && prev[0] === next[0] && prev[1] === next[1]) ? prev : next));
    };
    const changed = () => {
      if (!frame) frame = requestAnimationFrame(look);
    };
    document.addEventListener("selectionchange", changed);
    return () => {
      document.removeEventListener("selectionchange", changed);
      cancelAnimationFrame(frame);
    };
  }, []);

  const scrollFrame = useRef(0);
  useEffect(() => () => cancelAnimationFrame(scrollFrame.current), []);
  const onScroll = () => {
    const el = body.current;
    if (!el) return;
    if (atBottom(el)) {
      setLeftAt(null);
      return;
    }
    if (leftAt === null) {
      setLeftAt(lines.length);
      setScrollTop(el.scrollTop);
      return;
    }
    // The drawn rows follow the scroll position once a frame.
    if (!scrollFrame.current)
      scrollFrame.current = requestAnimationFrame(() => {
        scrollFrame.current = 0;
        if (body.current) setScrollTop(body.current.scrollTop);
      });
  };
  const unseen = leftAt === null ? 0 : Math.max(0, lines.length - leftAt);
  const newest = lines.length - 1;

  return (
    <section className="px-3 pt-1.5" data-testid="transcript">
      <header className="flex items-center gap-1.5 font-mono text-[10.5px] tracking-wider text-overlay-muted uppercase [&_svg]:size-3.5">
        <AudioLines className={status.phase === "listening" ? "text-emerald-400" : undefined} />
        <span className="flex-1">{t("Transcript · current thread")}</span>
        {pickerLabel && (
          <LanguagePicker label={pickerLabel} value={language} allowAuto onChange={(code) => patchSettings({ stt: { languageCode: code } })} />
        )}
        <button
          type="button"
          aria-label={collapsed ? t("Expand transcript") : t("Collapse transcript")}
          onClick={() => setCollapsed(!collapsed)}
          className="rounded p-0.5 hover:bg-overlay-chip hover:text-overlay-fg"
        >
          {collapsed ? <ChevronDown /> : <ChevronUp />}
        </button>
      </header>
      {!collapsed && (
        <div className="relative">
          <div
            ref={body}
            onScroll={onScroll}
            className="max-h-[126px] overflow-y-auto py-1 text-[12.5px] leading-snug [overflow-anchor:none]"
            data-testid="transcript-body"
          >
            {!lines.length && !system && !mic ? (
              // Two lines held for either text: the swap at Start does not change the card's height.
              <p key={running ? "running" : "idle"} className="min-h-[2lh] text-overlay-muted" data-testid="transcript-hint">
                {running ? (
                  t("Listening. Speech appears here as it is recognised.")
                ) : micOff ? (
                  <>
                    {t("Press Start to transcribe the call audio, labelled Them. Your microphone is off, so your own words are not transcribed.")}{" "}
                    <button
                      type="button"
                      data-testid="mic-on"
                      onClick={() => patchSettings({ stt: { captureMic: true, micOptIn: true } })}
                      className="rounded text-overlay-fg underline underline-offset-2 hover:no-underline"
                    >
                      {t("Turn the microphone on")}
                    </button>
                  </>
                ) : (
                  t("Press Start to transcribe the conversation. Your microphone is labelled You, the call audio is labelled Them.")
                )}
              </p>
            ) : (
              <div data-testid="transcript-rows" style={{ "--speaker-col": speakerColumn(t("You"), t("Them")) } as CSSProperties}>
                {ranges.map(([from, to], i) => (
                  <Fragment key={i}>
                    <div ref={(el) => void (spacers.current[i] = el)} style={{ height: gaps[i] }} aria-hidden />
                    {lines.slice(from, to).map((line, k) => (
                      <TranscriptRow key={line.id} line={line} index={from + k} newest={from + k === newest} />
                    ))}
                  </Fragment>
                ))}
                <div ref={(el) => void (spacers.current[ranges.length] = el)} style={{ height: gaps[ranges.length] }} aria-hidden />
                {system && <PartialRow who="system" text={system} />}
                {mic && <PartialRow who="mic" text={mic} />}
              </div>
            )}
          </div>
          {unseen > 0 && (
            <button
              type="button"
              data-testid="new-lines"
              onClick={() => setLeftAt(null)}
              className="absolute bottom-1 left-1/2 -translate-x-1/2 rounded-full bg-overlay-fg px-2.5 py-0.5 text-[11px] text-black shadow"
            >
              {t("{n} new line|{n} new lines", { n: unseen })}
            </button>
          )}
        </div>
      )}
    </section>
  );
}

// ---- ListenControlBar

const BAR_WIDTH = 2;

/** Draws the bars into the canvas, in device pixels; spread as a row of 2 px bars would be. */
function drawMeter(canvas: HTMLCanvasElement, heights: readonly number[]) {
  const ctx = canvas.getContext("2d");
  if (!ctx) return;
  const scale = window.devicePixelRatio || 1;
  const width = Math.round(canvas.clientWidth * scale);
  const height = Math.round(canvas.clientHeight * scale);
  if (canvas.width !== width) canvas.width = width;
  if (canvas.height !== height) canvas.height = height;
  ctx.clearRect(0, 0, width, height);
  ctx.fillStyle = getComputedStyle(canvas).color;
  const bar = BAR_WIDTH * scale;
  const step = heights.length > 1 ? (width - bar) / (heights.length - 1) : 0;
  ctx.beginPath();
  heights.forEach((h, i) => {
    const barHeight = Math.max(bar, Math.round(h * height));
    const x = Math.round(i * step);
    const y = Math.round((height - barHeight) / 2);
    if (ctx.roundRect) ctx.roundRect(x, y, bar, barHeight, bar / 2);
    else ctx.rect(x, y, bar, barHeight);
  });
  ctx.fill();
}

/** The level meter: one canvas drawn once per batch of levels, and not at all when its bars
 *  would not change, rather than 72 elements restyled on every level. */
export function LevelMeter() {
  const levels = useListenShown((s) => s.levels);
  const listening = useListen((s) => s.status.phase === "listening");
  const canvasRef = useRef<HTMLCanvasElement>(null);
  const drawn = useRef("");
  const [size, setSize] = useState("");
  useEffect(() => {
    const canvas = canvasRef.current;
    if (!canvas || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(() => setSize(`${canvas.clientWidth}x${canvas.clientHeight}x${window.devicePixelRatio}`));
    observer.observe(canvas);
    return () => observer.disconnect();
  }, []);
  const heights = meterHeights(levels, listening);
  useLayoutEffect(() => {
    const canvas = canvasRef.current;
    const key = `${size} ${listening} ${heights.join(",")}`;
    if (!canvas || key === drawn.current) return;
    drawn.current = key;
    drawMeter(canvas, heights);
  });
  return (
    <div className="flex h-5 min-w-16 flex-1 items-center" data-testid="level-meter" data-bars={heights.length} aria-hidden>
      <canvas ref={canvasRef} className={cx("block h-full w-full", listening ? "text-emerald-400" : "text-overlay-muted/40")} />
    </div>
  );
}

function BarButton({ label, tip, onClick, disabled, className, children, testId }: { label: string; tip?: string; onClick: () => void; disabled?: boolean; className?: string; children: ReactNode; testId?: string }) {
  const button = (
    <button
      type="button"
      onClick={onClick}
      disabled={disabled}
      data-testid={testId}
      className={cx("flex shrink-0 items-center gap-1 rounded-lg px-2 py-1 text-[12px] hover:bg-overlay-chip disabled:opacity-40 [&_svg]:size-3.5", className)}
    >
      {children}
      {label}
    </button>
  );
  return tip ? <Tooltip label={tip}>{button}</Tooltip> : button;
}

export function AutoResponsesMenu() {
  const t = useTranslate();
  const settings = useSettings((s) => s.settings);
  const mode = autoMode(settings);
  const current = AUTO_MODES.find((m) => m.mode === mode)!;
  return (
    <Menu>
      <MenuTrigger asChild>
        <button type="button" data-testid="auto-responses" className="flex shrink-0 items-center gap-1 rounded-lg px-2 py-1 text-[12px] text-overlay-muted hover:bg-overlay-chip hover:text-overlay-fg [&_svg]:size-3.5">
          <Sparkles />
          {t("Auto responses")} · {t(current.label)}
        </button>
      </MenuTrigger>
      <MenuPanel>
        <MenuHeading>{t("Answer automatically")}</MenuHeading>
        {AUTO_MODES.map((m) => (
          <MenuItem key={m.mode} checked={m.mode === mode} description={t(m.description)} onSelect={() => patchSettings({ listen: { autoResponses: m.mode } })}>
            {t(m.label)}
          </MenuItem>
        ))}
      </MenuPanel>
    </Menu>
  );
}

export function ListenControlBar({ onAnswerNow }: { onAnswerNow: () => void }) {
  const t = useTranslate();
  const status = useListen((s) => s.status);
  const busy = useListen((s) => s.busy);
  const recordAudio = useSettings((s) => s.settings?.listen.recordAudio) ?? false;
  const binding = useSettings((s) => s.settings?.shortcuts.answerNow) ?? DEFAULT_ANSWER_NOW;
  const transcriptionOnly = useSettings((s) => autoMode(s.settings)) === "transcriptionOnly";
  const streams = useChat((s) => s.listen.streaming);
  const running = isRunning(status);
  const listening = status.phase === "listening";
  const stopping = status.phase === "stopping";
  const store = listenStore.getState();
  return (
    <div
      className={cx(
        "mx-3 mb-2 flex items-center gap-1.5 rounded-xl border px-2 py-1",
        listening ? "border-emerald-500/40 bg-emerald-500/10" : "border-overlay-border bg-overlay-chip/30",
      )}
      data-testid="listen-controls"
      data-phase={status.phase}
    >
      <LevelMeter />
      {recordAudio && running && (
        <Tooltip label={t("The meeting's audio is being saved")}>
          <span className="flex shrink-0 items-center gap-1 font-mono text-[10.5px] text-red-400" data-testid="rec">
            <span className={cx("size-1.5 rounded-full", listening ? "bg-red-500" : "bg-red-500/50")} />
            {t("REC")}
          </span>
        </Tooltip>
      )}
      <AutoResponsesMenu />
      {running || stopping ? (
        <>
          <BarButton
            label={streams ? t("Stop answer") : t("Answer now")}
            tip={transcriptionOnly ? t("Transcription only is on") : `${t("Answer now")} (${shortcutLabel(binding)})`}
            disabled={transcriptionOnly}
            onClick={onAnswerNow}
            testId="answer-now"
          >
            {streams ? <Square /> : <Zap />}
          </BarButton>
          {listening ? (
            <BarButton label={t("Pause")} disabled={busy || stopping} onClick={() => void store.pause()}>
              <Pause />
            </BarButton>
          ) : (
            <BarButton label={t("Resume")} disabled={busy || stopping} onClick={() => void store.resume()}>
              <Play />
            </BarButton>
          )}
          <BarButton label={t("Stop")} disabled={busy || stopping} onClick={() => void store.stop()} className="text-red-300 hover:bg-red-500/15" testId="listen-stop">
            {stopping ? <LoaderCircle className="animate-spin" /> : <Square />}
          </BarButton>
        </>
      ) : (
        <BarButton
          label={t("Start listening")}
          disabled={busy || status.phase === "starting"}
          onClick={() => void store.start()}
          className="bg-emerald-500/20 text-emerald-200 hover:bg-emerald-500/30"
          testId="listen-start"
        >
          {busy || status.phase === "starting" ? <LoaderCircle className="animate-spin" /> : <Play />}
        </BarButton>
      )}
    </div>
  );
}

// ---- FollowUpsRow

export function FollowUpsRow() {
  const t = useTranslate();
  const compact = useCompact();
  useActiveListenPrompt();
  useSettings((s) => s.settings?.listen);
  const hasLines = useListen((s) => s.lines.length > 0);
  const streams = useChat((s) => s.listen.streaming);
  const transcriptionOnly = useSettings((s) => autoMode(s.settings)) === "transcriptionOnly";
  const actions = overlayActions(listenContext);
  return (
    <div className="flex items-center gap-1 overflow-x-auto px-3 pt-1.5 text-[12px]" data-testid="follow-ups">
      {!compact && <span className="mr-1 shrink-0 font-mono text-[10.5px] tracking-wider text-overlay-muted uppercase">{t("Follow-ups")}</span>}
      {actions.map((action) => (
        <button
          key={action.id}
          type="button"
          disabled={!hasLines || streams || transcriptionOnly}
          onClick={() => {
            listenStore.getState().flush();
            const remark = lastRemark(listenStore.getState().lines);
            runListenAction(listenContext, action, remark, action.labelFromRemark ? action.label : null, true);
          }}
          className="flex shrink-0 items-center gap-1 rounded-full bg-overlay-chip px-2 py-0.5 hover:bg-overlay-chip-hover disabled:opacity-40 [&_svg]:size-3"
        >
          <ArrowUpRight />
          <span className="whitespace-nowrap">{t(action.label)}</span>
        </button>
      ))}
      <span className="flex-1" />
      <button type="button" onClick={() => void openDashboard("/prompts")} className="flex shrink-0 items-center gap-1 rounded-full px-2 py-0.5 text-overlay-muted hover:text-overlay-fg [&_svg]:size-3">
        <Plus />
        {t("Edit")}
      </button>
    </div>
  );
}

// ---- ShortMeetingPrompt

export function ShortMeetingPrompt({ compact }: { compact?: boolean }) {
  const t = useTranslate();
  const short = useListen((s) => s.shortMeeting);
  const busy = useListen((s) => s.busy);
  if (!short) return null;
  return (
    <div
      className={cx("flex flex-wrap items-center gap-2 text-[12px]", compact ? "minimal-text" : "mx-3 mb-1.5 rounded-lg bg-overlay-chip px-3 py-1.5")}
      role="status"
      data-testid="short-meeting"
    >
      <span className="min-w-0 flex-1">{t("The conversation was short. Are you sure you want to save it?")}</span>
      <button type="button" disabled={busy} onClick={() => void listenStore.getState().decideShort(true)} className="rounded-md bg-overlay-chip px-2 py-0.5 hover:bg-overlay-chip-hover">
        {t("Save")}
      </button>
      <button type="button" disabled={busy} onClick={() => void listenStore.getState().decideShort(false)} className="rounded-md px-2 py-0.5 text-red-400 hover:bg-red-500/15">
        {t("Delete")}
      </button>
    </div>
  );
}
