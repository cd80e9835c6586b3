// The overlay card's own state for the life of the page: tab, current notice, pending
// attachments, prompts and the dashboard route waiting to be opened. The listening session lives
// in the listen store.

import { createStore } from "zustand/vanilla";
import { useStore } from "zustand";
import { api } from "../api/client";
import { emitEvent } from "../api/events";
import { isCloudUsedUpMessage } from "../cloud/status";
import type { PromptRecord } from "../api/types";
import type { Attachment } from "./attachments";
import { ignore, reportFailure } from "../components/report";

export type OverlaySize = "s" | "m" | "l" | "xl" | "full";
export type Tab = "ask" | "listen";

export const OVERLAY_SIZES: Record<OverlaySize, { label: string; width: number; answerHeight: number; transcriptHeight: number }> = {
  s: { label: "S", width: 560, answerHeight: 220, transcriptHeight: 126 },
  m: { label: "M", width: 720, answerHeight: 300, transcriptHeight: 126 },
  l: { label: "L", width: 880, answerHeight: 400, transcriptHeight: 126 },
  xl: { label: "XL", width: 1040, answerHeight: 500, transcriptHeight: 126 },
  full: { label: "Full", width: 1280, answerHeight: 640, transcriptHeight: 126 },
};
export const SIZE_ORDER: OverlaySize[] = ["s", "m", "l", "xl", "full"];

export function sizeSpec(size: string | null | undefined) {
  return OVERLAY_SIZES[(size ?? "m") as OverlaySize] ?? OVERLAY_SIZES.m;
}

export interface NoticeAction {
  label: string;
  route: string;
}
export interface Notice {
  id: number;
  message: string;
  fatal: boolean;
  action?: NoticeAction;
}

export const NOTICE_TIMEOUT_MS = 6_000;
export const RECONNECTING = "Lost the connection to speech recognition. Reconnecting...";
export const BACK = "Speech recognition is back.";

interface OverlayState {
  tab: Tab;
  notice: Notice | null;
  attachments: Attachment[];
  capturing: "screen" | "region" | null;
  prompts: PromptRecord[];
  pendingRoute: string | null;
  shownAt: number;
  /** Each thread's pager: the selected turn id, or null to follow the newest. */
  selected: Record<Tab, string | null>;
}

export const overlayStore = createStore<OverlayState>(() => ({
  tab: "listen",
  notice: null,
  attachments: [],
  capturing: null,
  prompts: [],
  pendingRoute: null,
  shownAt: 0,
  selected: { ask: null, listen: null },
}));

export function select(tab: Tab, id: string | null): void {
  overlayStore.setState((s) => ({ selected: { ...s.selected, [tab]: id } }));
}

export function useOverlay<T>(selector: (state: OverlayState) => T): T {
  return useStore(overlayStore, selector);
}

let noticeCounter = 0;

/** Replaces the current notice; a non-fatal one clears itself unless a newer one took its place. */
export function notify(message: string, fatal = false, action?: NoticeAction, timeoutMs = NOTICE_TIMEOUT_MS): number {
  const id = ++noticeCounter;
  overlayStore.setState({ notice: { id, message, fatal, ...(action ? { action } : {}) } });
  if (!fatal)
    setTimeout(() => {
      if (overlayStore.getState().notice?.id === id) overlayStore.setState({ notice: null });
    }, timeoutMs);
  return id;
}

export function clearNotice(): void {
  overlayStore.setState({ notice: null });
}

export type PillDot = "red" | "blue" | "green" | "amber" | "grey";

/** The header pill: label key, dot colour, pulsing, and whether the elapsed time follows. */
export function pillState(
  notice: Notice | null,
  phase: string,
  listenStreams: boolean,
  askStreams: boolean,
  reconnecting = notice?.message === RECONNECTING,
): { label: string; dot: PillDot; pulse: boolean; elapsed: boolean } {
  if (notice?.fatal) return { label: "Error", dot: "red", pulse: false, elapsed: false };
  const listening = phase === "listening" || phase === "paused";
  if (listening && reconnecting) return { label: "Reconnecting", dot: "blue", pulse: true, elapsed: false };
  if (phase === "starting") return { label: "Starting", dot: "blue", pulse: true, elapsed: false };
  if (phase === "stopping") return { label: "Finishing", dot: "blue", pulse: true, elapsed: false };
  if (phase === "listening")
    // A steady dot for the whole session: a pulse repaints the window all the time.
    return { label: listenStreams ? "Answering" : "Listening", dot: "green", pulse: listenStreams, elapsed: true };
  if (phase === "paused") return { label: "Paused", dot: "amber", pulse: false, elapsed: true };
  if (listenStreams || askStreams) return { label: "Answering", dot: "green", pulse: true, elapsed: false };
  return { label: "Ready", dot: "grey", pulse: false, elapsed: false };
}

/** mm:ss under an hour, h:mm:ss from an hour on. */
export function formatElapsed(totalSecs: number): string {
  const secs = Math.max(0, Math.floor(totalSecs));
  const h = Math.floor(secs / 3600);
  const m = Math.floor((secs % 3600) / 60);
  const s = secs % 60;
  const two = (n: number) => String(n).padStart(2, "0");
  return h > 0 ? `${h}:${two(m)}:${two(s)}` : `${two(m)}:${two(s)}`;
}

/** A box of the card that gives up height while the window is shorter than the card wants: how
 *  tall its content is, how tall the box is and its own max-height (Infinity for none). */
export interface GrowingBox {
  scrollHeight: number;
  clientHeight: number;
  maxHeight: number;
}

/** A column that passes the squeeze on to its rows (data-room): where its content box ends and
 *  where its rows, margins included, end. Rows it could not squeeze further reach past its end. */
export interface SqueezedColumn {
  contentBottom: number;
  rowsBottom: number;
}

/** The card's height with every squeezed box at the size it wants (its content, up to its own
 *  max-height) and every column's rows whole: what the window must grow to. A column counts only
 *  what its own rows reach past it, so nothing nested is counted twice. */
export function naturalCardHeight(shown: number, boxes: Iterable<GrowingBox>, columns: Iterable<SqueezedColumn> = []): number {
  if (shown <= 0) return shown;
  let squeezed = 0;
  for (const box of boxes) squeezed += Math.max(0, Math.min(box.scrollHeight, box.maxHeight) - box.clientHeight);
  for (const { contentBottom, rowsBottom } of columns) squeezed += Math.max(0, rowsBottom - contentBottom);
  return shown + squeezed;
}

/** Whether the card keeps to its window: while an answer streams, and until the window has caught
 *  up with the card. A card measured short (something else squeezed) lets go, and shows its
 *  full height to the next measurement. */
export function keepToWindow(wanted: number, windowHeight: number, streaming: boolean): boolean {
  if (wanted <= 0) return false;
  return streaming || windowHeight < Math.ceil(wanted);
}

/** Sends the window size only when the pair really changed; a height of 0 is not laid out yet.
 *  `settled` tells it the height the window has now: a window that ended at another height than
 *  the one last asked for (a resize overtaken by another, or one the window manager changed) is
 *  asked again at the next measurement. */
export function createResizeReporter(send: (width: number, height: number) => Promise<unknown>) {
  let last: [number, number] | null = null;
  const report = (width: number, measuredHeight: number) => {
    const height = Math.ceil(measuredHeight);
    if (height <= 0) return false;
    if (last && last[0] === width && last[1] === height) return false;
    const sent: [number, number] = [width, height];
    last = sent;
    // A refused resize is forgotten, so the next measurement of the same size asks again.
    const again = ignore("the next measurement asks again");
    send(width, height).catch((error: unknown) => {
      if (last === sent) last = null;
      again(error);
    });
    return true;
  };
  return Object.assign(report, {
    settled(windowHeight: number) {
      if (last && last[1] !== windowHeight) last = null;
    },
    /** The height last asked for, if any. */
    asked(): number | null {
      return last ? last[1] : null;
    },
  });
}

/** The one action button a notice shows, if any. */
export function noticeButton(notice: Notice): NoticeAction | null {
  if (notice.action) return notice.action;
  if (isCloudUsedUpMessage(notice.message)) return { label: "Details", route: "/cloud" };
  const lower = notice.message.toLowerCase();
  if (lower.includes("elevenlabs") && lower.includes("key")) return { label: "Open settings", route: "/speech" };
  return null;
}

/** Opens the dashboard and sends it the route, also when its page only announces itself later. */
export async function openDashboard(route?: string): Promise<void> {
  overlayStore.setState({ pendingRoute: route ?? null });
  try {
    await api.windows.dashboardOpen();
  } catch (e) {
    reportFailure(e);
    return;
  }
  if (!route) return;
  await emitEvent("dashboard:navigate", route).catch(ignore("the route goes again when the page announces itself"));
  setTimeout(() => {
    if (overlayStore.getState().pendingRoute === route) overlayStore.setState({ pendingRoute: null });
  }, 3_000);
}

/** `dashboard:ready`: the freshly made dashboard page listens now. */
export function dashboardReady(): void {
  const route = overlayStore.getState().pendingRoute;
  if (!route) return;
  overlayStore.setState({ pendingRoute: null });
  void emitEvent("dashboard:navigate", route).catch(reportFailure);
}

export async function loadPrompts(): Promise<void> {
  try {
    overlayStore.setState({ prompts: await api.prompts.list() });
  } catch {
    // The previous list stays.
  }
}
