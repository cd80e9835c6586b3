// The overlay window: the card (header with tabs and status pill, the tab's panels, the size
// footer) or the minimal view, measured and reported to the core so the window fits it exactly.

import { Headphones, Info, Maximize2, MessageCircle, Mic, Minimize2, Plus, Settings, Sparkles, Square, TriangleAlert, X, LoaderCircle } from "lucide-react";
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { api, errorMessage, openUrl } from "../api/client";
import { isConnectionFailureText } from "../api/connection";
import { subscribe } from "../api/events";
import type { ListenStatus, PermissionName } from "../api/types";
import { answerNow, startAutoAnswerLoop } from "./autoAnswer";
import { listenContext, registerComposer } from "./listenContext";
import { isRunning, listenStore, useListen } from "./listenStore";
import { FollowUpsRow, ListenControlBar, ProfileBar, ShortMeetingPrompt, TranscriptPanel, TranslateToPicker, useActiveListenPrompt } from "./ListenView";
import { TRANSLATE } from "./profiles";
import { cx } from "../components/controls";
import { ConnectionBanner } from "../components/load";
import { loadMarkdown } from "../components/markdown";
import { Tooltip } from "../components/Tooltip";
import { PopupRoomContext, type PopupRoom } from "../components/popupRoom";
import { dragRegion } from "../frame/drag";
import { useUpdateOffer } from "../frame/update";
import { useDocumentLanguage, useSettingsFromCore } from "../frame/hooks";
import { tr, useTranslate } from "../i18n";
import { shortcutLabel } from "../lib/helpers";
import { useSettings } from "../settings/store";
import { AnswerPanel, MinimalAnswer } from "./AnswerPanel";
import { chatStore, useChat } from "./chatStore";
import {
  clearNotice,
  createResizeReporter,
  keepToWindow,
  naturalCardHeight,
  type GrowingBox,
  type SqueezedColumn,
  dashboardReady,
  formatElapsed,
  loadPrompts,
  noticeButton,
  notify,
  openDashboard,
  overlayStore,
  pillState,
  SIZE_ORDER,
  OVERLAY_SIZES,
  sizeSpec,
  useOverlay,
  type Tab,
} from "./overlayStore";
import { isShown, setOverlayShown, watchShown } from "./shown";
import { attachFiles, AttachmentChips, ATTACHMENT_ACCEPT, Composer, screenshotToAttachments, ToolsRow, type ComposerHandle } from "./Tools";
import { ignore, reportFailure, showReportedFailures } from "../components/report";

const ACCOUNT_URL = "https://tolvarin.app/tolvarin/account/";
const LATER_KEY = "tolvarin.update.later";
const DEFAULT_TOGGLE = "CmdOrCtrl+\\";

const setTab = (tab: Tab) => overlayStore.setState({ tab });

const runAnswerNow = () => void answerNow(listenContext);

/** Runs a notice's route: start listening, a permission page or a dashboard page. */
function openRoute(route: string) {
  if (route === "listen:start") {
    clearNotice();
    if (!isRunning(listenStore.getState().status)) void listenStore.getState().start();
  } else if (route.startsWith("permission:")) {
    void api.permissions.openSettings(route.slice("permission:".length) as PermissionName).catch(reportFailure);
  } else void openDashboard(route);
}

function useOverlaySubscriptions(composer: React.RefObject<ComposerHandle | null>) {
  useEffect(() => {
    listenStore.getState().init();
    const subs = [
      subscribe("overlay:visibility", (visible) => {
        setOverlayShown(visible);
        if (!visible) return;
        void loadPrompts();
        overlayStore.setState({ shownAt: Date.now() });
      }),
      subscribe("dashboard:ready", () => dashboardReady()),
      showReportedFailures((message) => notify(message)),
      subscribe("meeting:page", ({ conversationId, status }) => {
        const messages: Record<string, string> = {
          pending: "Meeting saved. Writing the notes…",
          ready: "Meeting notes are ready.",
          failed: "The meeting notes could not be written.",
        };
        if (messages[status]) notify(messages[status], false, { label: "Open", route: `/conversations/${conversationId}` });
      }),
      subscribe("call:detected", ({ app }) => {
        setTab("listen");
        if (isRunning(listenStore.getState().status)) return;
        // Translated when raised, with the app's name in it.
        notify(
          app ? tr("A call seems to have started in {app}. Listen to it?", { app }) : tr("A call seems to have started. Listen to it?"),
          false,
          { label: "Start listening", route: "listen:start" },
          30_000,
        );
      }),
      subscribe("shortcut", (action) => {
        if (action === "focus_input") {
          setTab("ask");
          setTimeout(() => composer.current?.focus(), 0);
        } else if (action === "toggle_listen") {
          setTab("listen");
          void listenStore.getState().toggle();
        } else if (action === "screenshot") void screenshotToAttachments();
        else if (action === "answer_now") runAnswerNow();
      }),
    ];
    void loadPrompts();
    return () => subs.forEach((release) => release());
  }, [composer]);
}

/** Fetches the answer renderer once the card has been drawn, so the first answer does not wait for it. */
function useMarkdownSoon() {
  useEffect(() => {
    const timer = window.setTimeout(() => void loadMarkdown().catch(ignore("an early fetch only; the first answer loads it again")), 300);
    return () => window.clearTimeout(timer);
  }, []);
}

function usePrewarm() {
  const loaded = useSettings((s) => !!s.settings);
  const ai = useSettings((s) => s.settings?.ai);
  const language = useSettings((s) => s.settings?.stt.languageCode);
  const shownAt = useOverlay((s) => s.shownAt);
  const tab = useOverlay((s) => s.tab);
  const listenPrompt = useActiveListenPrompt();
  const prompt = tab === "ask" ? ai?.selectedPromptId || "builtin-general" : listenPrompt;
  useEffect(() => {
    if (!loaded) return;
    void api.llm.prewarm(prompt).catch(ignore("a warm-up only; the answer itself reports its failure"));
  }, [loaded, prompt, ai?.chatProviderId, ai?.responseLength, ai?.responseLanguage, language, shownAt]);
}

function useElapsed(status: ListenStatus): number {
  const [now, setNow] = useState(() => Date.now());
  const [ticked, setTicked] = useState(false);
  const running = isRunning(status);
  useEffect(() => {
    setTicked(false);
    if (!running) return;
    // No ticks while nobody can see the pill; it is right again at once when shown.
    let timer: ReturnType<typeof setInterval> | undefined;
    const follow = () => {
      clearInterval(timer);
      timer = undefined;
      if (!isShown()) return;
      timer = setInterval(() => {
        setNow(Date.now());
        setTicked(true);
      }, 1_000);
    };
    const release = watchShown(() => {
      if (isShown()) {
        setNow(Date.now());
        setTicked(true);
      }
      follow();
    });
    follow();
    return () => {
      release();
      clearInterval(timer);
    };
  }, [running, status.startedAt]);
  if (!running) return 0;
  if (!status.startedAt) return 0;
  if (!ticked) return status.elapsedSecs;
  return Math.max(0, Math.floor((now - status.startedAt) / 1_000));
}

const DOTS = { red: "bg-red-500", blue: "bg-sky-400", green: "bg-emerald-400", amber: "bg-amber-400", grey: "bg-zinc-500" };

function StatusPill() {
  const t = useTranslate();
  const notice = useOverlay((s) => s.notice);
  const status = useListen((s) => s.status);
  const listenStreams = useChat((s) => s.listen.streaming);
  const askStreams = useChat((s) => s.ask.streaming);
  const reconnecting = useListen((s) => s.reconnecting);
  const pill = pillState(notice, status.phase, listenStreams, askStreams, reconnecting);
  const elapsed = useElapsed(status);
  return (
    <div className="flex items-center gap-1.5 rounded-full border border-overlay-border px-2.5 py-0.5 text-[11px] text-overlay-muted" data-testid="status-pill" {...dragRegion}>
      <span className={cx("size-1.5 rounded-full", DOTS[pill.dot], pill.pulse && "animate-pulse")} />
      <span>
        {t(pill.label)}
        {pill.elapsed && ` · ${formatElapsed(elapsed)}`}
      </span>
    </div>
  );
}

function HeaderButton({ label, name, onClick, children }: { label: string; name?: string; onClick: () => void; children: ReactNode }) {
  return (
    <Tooltip label={label}>
      <button type="button" aria-label={name ?? label} onClick={onClick} className="flex size-7 items-center justify-center rounded-md text-overlay-muted hover:bg-overlay-chip hover:text-overlay-fg [&_svg]:size-4">
        {children}
      </button>
    </Tooltip>
  );
}

function OverlayHeader({ toggleBinding }: { toggleBinding: string }) {
  const t = useTranslate();
  const tab = useOverlay((s) => s.tab);
  const askTurns = useChat((s) => s.ask.turns.length);
  const tabs: Tab[] = ["ask", "listen"];
  // Arrow keys, Home and End move between the tabs and select them; Tab goes on to the panel.
  const onKeyDown = (e: React.KeyboardEvent) => {
    const step = { ArrowRight: 1, ArrowLeft: -1 }[e.key];
    const index = e.key === "Home" ? 0 : e.key === "End" ? tabs.length - 1 : step ? (tabs.indexOf(tab) + step + tabs.length) % tabs.length : -1;
    if (index < 0) return;
    e.preventDefault();
    setTab(tabs[index]);
    document.getElementById(`overlay-tab-${tabs[index]}`)?.focus();
  };
  const tabButton = (id: Tab, label: string, icon: ReactNode) => (
    <button
      type="button"
      role="tab"
      id={`overlay-tab-${id}`}
      aria-selected={tab === id}
      aria-controls={`overlay-panel-${id}`}
      tabIndex={tab === id ? 0 : -1}
      onClick={() => setTab(id)}
      className={cx("flex items-center gap-1.5 rounded-md px-2.5 py-1 text-[12px] [&_svg]:size-3.5", tab === id ? "bg-overlay-fg text-black" : "text-overlay-muted hover:text-overlay-fg")}
    >
      {icon}
      {label}
    </button>
  );
  return (
    <header className="flex h-11 items-center gap-2 px-3" {...dragRegion}>
      <div className="flex items-center gap-0.5 rounded-lg bg-overlay-chip p-0.5" role="tablist" aria-label={t("Ask or listen")} onKeyDown={onKeyDown}>
        {tabButton("ask", t("Ask"), <MessageCircle />)}
        {tabButton("listen", t("Listen"), <Headphones />)}
      </div>
      <div className="flex flex-1 justify-center" {...dragRegion}>
        <StatusPill />
      </div>
      {tab === "ask" && askTurns > 0 && (
        <HeaderButton label={t("New conversation")} onClick={() => chatStore.getState().reset("ask")}>
          <Plus />
        </HeaderButton>
      )}
      <HeaderButton label={t("Settings and history")} name={t("Settings")} onClick={() => void openDashboard()}>
        <Settings />
      </HeaderButton>
      <HeaderButton label={`${t("Hide")} (${shortcutLabel(toggleBinding)})`} name={t("Hide")} onClick={() => void api.windows.overlayHide().catch(reportFailure)}>
        <X />
      </HeaderButton>
    </header>
  );
}

function NoticeBar() {
  const t = useTranslate();
  const notice = useOverlay((s) => s.notice);
  // A lost core is said once, by the connection banner (and such a notice is stale once it is back).
  if (!notice || isConnectionFailureText(notice.message)) return null;
  const button = noticeButton(notice);
  return (
    <div
      className={cx("mx-3 mb-1.5 flex items-center gap-2 rounded-lg px-3 py-1.5 text-[12px] [&_svg]:size-3.5", notice.fatal ? "bg-red-500/15 text-red-100" : "bg-overlay-chip")}
      role="status"
      data-testid="notice"
    >
      {notice.fatal ? <TriangleAlert className="shrink-0" /> : <Info className="shrink-0" />}
      <span className="selectable min-w-0 flex-1 select-text">{t.message(notice.message)}</span>
      {button && (
        <button type="button" className="rounded-md bg-overlay-chip px-2 py-0.5 hover:bg-overlay-chip-hover" onClick={() => openRoute(button.route)}>
          {t(button.label)}
        </button>
      )}
      <button type="button" aria-label={t("Dismiss")} onClick={clearNotice} className="rounded p-0.5 text-overlay-muted hover:text-overlay-fg">
        <X />
      </button>
    </div>
  );
}

function readLater(): string | null {
  try {
    return localStorage.getItem(LATER_KEY);
  } catch {
    return null;
  }
}

function UpdateBanner() {
  const t = useTranslate();
  const { update, installing, install: installUpdate } = useUpdateOffer();
  const [later, setLater] = useState(readLater);
  const [error, setError] = useState<string | null>(null);
  const listening = useListen((s) => isRunning(s.status));
  if (!update || listening || later === update.version) return null;
  const install = async () => {
    setError(null);
    setError(await installUpdate());
  };
  return (
    <div className="mx-3 mb-1.5 flex items-center gap-2 rounded-lg bg-overlay-chip px-3 py-1.5 text-[12px]" data-testid="update-banner">
      {update.packageManaged ? (
        <span className="selectable min-w-0 flex-1">
          {t("Tolvarin {version} is available.", { version: update.version })}{" "}
          {t("Updates for this copy come from your package manager.")}
        </span>
      ) : (
        <>
          <span className="selectable min-w-0 flex-1">{error ? t.message(error) : t("Tolvarin {version} is ready to install.", { version: update.version })}</span>
          <button type="button" disabled={installing} onClick={() => void install()} className="rounded-md bg-overlay-fg px-2 py-0.5 text-black disabled:opacity-60">
            {installing ? t("Installing...") : t("Update")}
          </button>
        </>
      )}
      <button
        type="button"
        onClick={() => {
          try {
            localStorage.setItem(LATER_KEY, update.version);
          } catch {
            // Hidden for this page all the same.
          }
          setLater(update.version);
        }}
        className="rounded-md px-2 py-0.5 text-overlay-muted hover:text-overlay-fg"
      >
        {t("Later")}
      </button>
    </div>
  );
}

function SizeFooter({ toggleBinding }: { toggleBinding: string }) {
  const t = useTranslate();
  const size = useSettings((s) => s.settings?.appearance.overlaySize) ?? "m";
  const patch = (p: Parameters<ReturnType<typeof useSettings.getState>["patch"]>[0]) => void useSettings.getState().patch(p).catch((e) => notify(errorMessage(e)));
  return (
    <footer className="flex shrink-0 items-center gap-2 border-t border-overlay-border px-3 py-1.5 font-mono text-[10.5px] text-overlay-muted" {...dragRegion}>
      <span>{t("SIZE:")}</span>
      <div className="flex items-center gap-0.5 rounded-md bg-overlay-chip/50 p-0.5">
        {SIZE_ORDER.map((s) => (
          <button
            key={s}
            type="button"
            aria-pressed={s === size}
            data-size={s}
            onClick={() => patch({ appearance: { overlaySize: s } })}
            className={cx("rounded px-1.5 py-0.5", s === size ? "bg-overlay-fg text-black" : "hover:text-overlay-fg")}
          >
            {s === "full" ? t("Full") : OVERLAY_SIZES[s].label}
          </button>
        ))}
      </div>
      <button
        type="button"
        data-testid="minimal-on"
        onClick={() => {
          setTab("listen");
          patch({ appearance: { overlayMinimal: true } });
        }}
        className="flex items-center gap-1 rounded px-1.5 py-0.5 hover:text-overlay-fg [&_svg]:size-3"
      >
        <Minimize2 />
        {t("Minimal")}
      </button>
      <span className="flex-1" {...dragRegion} />
      <button type="button" onClick={() => void openUrl(ACCOUNT_URL).catch(reportFailure)} className="underline-offset-2 hover:text-overlay-fg hover:underline">
        {t("account")}
      </button>
      <kbd className="rounded border border-overlay-border px-1">{shortcutLabel(toggleBinding)}</kbd>
      <span>{t("hide")}</span>
    </footer>
  );
}

function RoundButton({ label, onClick, disabled, children, className }: { label: string; onClick: () => void; disabled?: boolean; children: ReactNode; className?: string }) {
  return (
    <Tooltip label={label}>
      <button type="button" aria-label={label} onClick={onClick} disabled={disabled} className={cx("flex size-8 items-center justify-center rounded-full text-overlay-fg hover:bg-black/10 disabled:opacity-40 [&_svg]:size-4", className)}>
        {children}
      </button>
    </Tooltip>
  );
}

function MinimalView() {
  const t = useTranslate();
  const status = useListen((s) => s.status);
  const busy = useListen((s) => s.busy);
  const notice = useOverlay((s) => s.notice);
  const streams = useChat((s) => s.listen.streaming);
  const textColour = useSettings((s) => s.settings?.appearance.minimalText) ?? "white";
  const listening = isRunning(status);
  const patch = (p: Parameters<ReturnType<typeof useSettings.getState>["patch"]>[0]) => void useSettings.getState().patch(p).catch((e) => notify(errorMessage(e)));
  return (
    <main className="flex min-h-14 flex-col justify-center gap-1.5 px-2 py-1.5" data-testid="minimal-view">
      <h1 className="sr-only">{t("Tolvarin")}</h1>
      <div className="flex items-center gap-1" {...dragRegion}>
        <RoundButton label={listening ? t("Stop") : t("Start listening")} onClick={() => void listenStore.getState().toggle()} disabled={busy}>
          {listening ? <Square className="fill-red-500 text-red-500" /> : <Mic />}
        </RoundButton>
        <RoundButton
          label={streams ? t("Stop") : t("Answer now")}
          disabled={!listening && !streams}
          onClick={() => {
            setTab("listen");
            runAnswerNow();
          }}
        >
          {streams ? <LoaderCircle className="animate-spin" /> : <Sparkles />}
        </RoundButton>
        <RoundButton label={textColour === "white" ? t("Black text") : t("White text")} onClick={() => patch({ appearance: { minimalText: textColour === "white" ? "black" : "white" } })}>
          <span className={cx("size-3.5 rounded-full border border-overlay-fg", textColour === "white" ? "bg-black" : "bg-white")} />
        </RoundButton>
        <RoundButton label={t("Full panel")} onClick={() => patch({ appearance: { overlayMinimal: false } })}>
          <Maximize2 />
        </RoundButton>
      </div>
      <ShortMeetingPrompt compact />
      {notice && <p className="minimal-text selectable text-[12px] text-overlay-muted">{t.message(notice.message)}</p>}
      <MinimalAnswer />
    </main>
  );
}

const MINIMAL_COLOURS = {
  white: { "--overlay-fg": "#fff", "--overlay-muted": "rgb(255 255 255 / 0.75)", "--minimal-halo": "rgb(0 0 0 / 0.55)" },
  black: { "--overlay-fg": "#000", "--overlay-muted": "rgb(0 0 0 / 0.7)", "--minimal-halo": "rgb(255 255 255 / 0.6)" },
} as const;

/** The automatic answers for the life of the card, restarted when their settings change. */
function useAutoAnswerLoop() {
  const mode = useSettings((s) => s.settings?.listen.autoResponses);
  const silence = useSettings((s) => s.settings?.listen.silenceSecs);
  const gap = useSettings((s) => s.settings?.listen.minIntervalSecs);
  // Its ticks do nothing outside listening: no timer then.
  const listening = useListen((s) => s.status.phase === "listening");
  useEffect(() => (listening ? startAutoAnswerLoop(listenContext) : undefined), [mode, silence, gap, listening]);
}

/** Where an element's rows end, margins included (scrolled rows as if not scrolled). */
function rowsBottom(el: HTMLElement): number {
  let bottom = -Infinity;
  for (const row of el.children) bottom = Math.max(bottom, row.getBoundingClientRect().bottom + parseFloat(getComputedStyle(row).marginBottom));
  return bottom + el.scrollTop;
}

/** A scrolling box's content and inner height to the fraction of a pixel: scroll sizes are whole
 *  pixels, and a card short by a fraction would keep to a window it does not fit. */
function growingBox(box: HTMLElement): GrowingBox {
  const style = getComputedStyle(box);
  const rect = box.getBoundingClientRect();
  const top = rect.top + parseFloat(style.borderTopWidth);
  const inner = rect.height - parseFloat(style.borderTopWidth) - parseFloat(style.borderBottomWidth);
  const content = box.children.length > 0 ? rowsBottom(box) + parseFloat(style.paddingBottom) - top : 0;
  const max = parseFloat(style.maxHeight);
  return { scrollHeight: Math.max(box.scrollHeight, content), clientHeight: inner, maxHeight: Number.isFinite(max) ? max : Infinity };
}

/** Where a column's content box ends and where its rows end. */
function squeezedColumn(column: HTMLElement): SqueezedColumn {
  const style = getComputedStyle(column);
  const contentBottom = column.getBoundingClientRect().bottom - parseFloat(style.paddingBottom) - parseFloat(style.borderBottomWidth);
  return { contentBottom, rowsBottom: rowsBottom(column) };
}

export function OverlayView() {
  const t = useTranslate();
  useSettingsFromCore();
  useDocumentLanguage();
  usePrewarm();
  useMarkdownSoon();
  const composer = useRef<ComposerHandle>(null);
  const composerRef = useCallback((handle: ComposerHandle | null) => {
    composer.current = handle;
    registerComposer(handle);
  }, []);
  const picker = useRef<HTMLInputElement>(null);
  const rootRef = useRef<HTMLDivElement>(null);
  const reporter = useRef(createResizeReporter((w, h) => api.windows.overlayResize(w, h)));
  useOverlaySubscriptions(composer);
  useAutoAnswerLoop();
  const tab = useOverlay((s) => s.tab);
  const appearance = useSettings((s) => s.settings?.appearance);
  const toggleBinding = useSettings((s) => s.settings?.shortcuts.toggleOverlay) ?? DEFAULT_TOGGLE;
  const width = sizeSpec(appearance?.overlaySize).width;
  const minimal = appearance?.overlayMinimal ?? false;
  const opacity = appearance?.opacity ?? 0.97;
  const listenPrompt = useActiveListenPrompt();
  const translating = listenPrompt === TRANSLATE;

  // The window is the card, and while a menu or tooltip is open also the room it needs below.
  const claims = useRef(new Map<string, number>());
  const measureRef = useRef(() => {});
  const room = useMemo<PopupRoom>(
    () => ({
      claim: (id, bottom) => {
        claims.current.set(id, bottom);
        measureRef.current();
      },
      release: (id) => {
        if (claims.current.delete(id)) measureRef.current();
      },
    }),
    [],
  );

  useLayoutEffect(() => {
    const el = rootRef.current;
    if (!el) return;
    // After a size is asked for, the card is measured once a frame until the window has it and a
    // few frames more (2 s at most): a change of the card's height that no observer reports (one
    // undone within the frame that was measured) is not left beside a window of the old height.
    let follow = 0;
    let sinceAsked = 0;
    let settledFrames = 0;
    const followFrame = () => {
      follow = 0;
      measure();
      const asked = reporter.current.asked();
      settledFrames = asked === null || innerHeight === asked ? settledFrames + 1 : 0;
      if (settledFrames < 10 && ++sinceAsked < 120) follow = requestAnimationFrame(followFrame);
    };
    const measure = () => {
      // Nothing gives up room while the card has no limit: its box is its whole height, and a
      // transcript line (a measurement each frame while listening) reads no row.
      const shown = el.getBoundingClientRect().height;
      const card =
        getComputedStyle(el).maxHeight === "none"
          ? shown
          : naturalCardHeight(
              shown,
              Array.from(el.querySelectorAll<HTMLElement>("[data-grows]"), growingBox),
              Array.from(el.querySelectorAll<HTMLElement>("[data-room]"), squeezedColumn),
            );
      el.toggleAttribute("data-keep-to-window", keepToWindow(card, innerHeight, el.querySelector("[data-streaming=true]") !== null));
      // A card not laid out yet reports nothing, open pop-ups or not.
      if (reporter.current(width, card > 0 ? Math.max(card, ...claims.current.values()) : 0)) {
        sinceAsked = 0;
        settledFrames = 0;
        if (follow === 0) follow = requestAnimationFrame(followFrame);
      }
    };
    measureRef.current = measure;
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    const resized = () => {
      reporter.current.settled(innerHeight);
      measure();
    };
    window.addEventListener("resize", resized);
    // A squeezed answer keeps its box's size while its text grows: its changes are measured too,
    // once a frame.
    let frame = 0;
    const changed = new MutationObserver(() => {
      if (frame === 0) frame = requestAnimationFrame(() => {
        frame = 0;
        measure();
      });
    });
    changed.observe(el, { childList: true, subtree: true, characterData: true });
    return () => {
      observer.disconnect();
      window.removeEventListener("resize", resized);
      changed.disconnect();
      cancelAnimationFrame(frame);
      cancelAnimationFrame(follow);
    };
  }, [width]);

  const body =
    tab === "ask" ? (
      <>
        <AnswerPanel kind="ask" />
        <ToolsRow tab="ask" onPickFiles={() => picker.current?.click()} />
        <AttachmentChips />
        <UpdateBanner />
        <ShortMeetingPrompt />
        <NoticeBar />
        <Composer ref={composerRef} />
      </>
    ) : (
      <>
        <ProfileBar />
        <TranscriptPanel />
        <AnswerPanel
          kind="listen"
          extraControl={translating ? <TranslateToPicker /> : undefined}
          emptyHint={translating ? t("Translations of what they say appear here.") : undefined}
        />
        <FollowUpsRow />
        <ToolsRow tab="listen" onPickFiles={() => picker.current?.click()} listenPromptId={listenPrompt} />
        <AttachmentChips />
        <UpdateBanner />
        <ShortMeetingPrompt />
        <NoticeBar />
        <ListenControlBar onAnswerNow={runAnswerNow} />
      </>
    );

  return (
    <PopupRoomContext value={room}>
    <div
      ref={rootRef}
      data-testid="overlay-root"
      data-tab={tab}
      // A column whose answer can give up room: see .overlay-card in styles.css.
      className={cx(minimal ? "minimal-overlay" : "overlay-card flex flex-col overflow-hidden rounded-2xl")}
      style={{ width, ...(minimal ? MINIMAL_COLOURS[appearance?.minimalText ?? "white"] : {}), ["--overlay-alpha" as string]: String(opacity) }}
    >
      {minimal ? (
        <>
          <ConnectionBanner inOverlay />
          <MinimalView />
        </>
      ) : (
        <>
          <OverlayHeader toggleBinding={toggleBinding} />
          {/* Gives up room too once the answer has none left: its rows past its end count as wanted height. */}
          <main className="flex min-h-0 flex-col" data-room>
            <h1 className="sr-only">{t("Tolvarin")}</h1>
            <ConnectionBanner inOverlay />
            <div role="tabpanel" id={`overlay-panel-${tab}`} aria-labelledby={`overlay-tab-${tab}`} className="flex min-h-0 flex-col" data-room>
              {body}
            </div>
          </main>
          <SizeFooter toggleBinding={toggleBinding} />
        </>
      )}
      <input
        ref={picker}
        type="file"
        multiple
        hidden
        accept={ATTACHMENT_ACCEPT}
        data-testid="file-picker"
        onChange={(e) => {
          const files = Array.from(e.target.files ?? []);
          e.target.value = "";
          void attachFiles(files);
        }}
      />
    </div>
    </PopupRoomContext>
  );
}
