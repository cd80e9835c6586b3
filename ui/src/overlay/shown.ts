// Whether anyone can see the overlay: the core says when it hides or shows the window, and the
// document says when the webview is not on screen. Drawing waits while neither can be seen.

let overlayShown = true;
/** On the root element while the core has the overlay hidden; the style sheet pauses animations. */
export const HIDDEN_ATTRIBUTE = "data-overlay-hidden";
const watchers = new Set<() => void>();

export function isShown(): boolean {
  return overlayShown && (typeof document === "undefined" || document.visibilityState !== "hidden");
}

function changed(): void {
  for (const watcher of [...watchers]) watcher();
}

/** The core's `overlay:visibility`. */
export function setOverlayShown(shown: boolean): void {
  if (shown === overlayShown) return;
  overlayShown = shown;
  // The window may stay mapped for the page while hidden: its animations must not keep it awake.
  if (typeof document !== "undefined") document.documentElement.toggleAttribute(HIDDEN_ATTRIBUTE, !shown);
  changed();
}

/** Calls `watcher` whenever the overlay may have become visible or hidden; answers the release. */
export function watchShown(watcher: () => void): () => void {
  if (!watchers.size && typeof document !== "undefined") document.addEventListener("visibilitychange", changed);
  watchers.add(watcher);
  return () => {
    watchers.delete(watcher);
    if (!watchers.size && typeof document !== "undefined") document.removeEventListener("visibilitychange", changed);
  };
}

/** Longest wait for a batch while no frames are drawn (a hidden page): the store still follows
 *  the session for the automatic answers. */
export const HIDDEN_BATCH_MS = 100;

/** Runs `run` once at the next frame, or after HIDDEN_BATCH_MS when no frame comes first. */
export function nextFrame(run: () => void): void {
  let done = false;
  const go = () => {
    if (done) return;
    done = true;
    cancelAnimationFrame(frame);
    clearTimeout(timer);
    run();
  };
  const frame = requestAnimationFrame(go);
  const timer = setTimeout(go, HIDDEN_BATCH_MS);
}
