// The web UI's only way to the core: commands, events and channels.

import { channelsIn, settleChannels } from "./channel";
import { currentTransport, onPushedEvent } from "./transport";

export { Channel } from "./channel";

export type InvokeArgs = Record<string, unknown> | Uint8Array;

/** Calls a command; resolves with its JSON answer (a Uint8Array for a binary answer) or rejects
 *  with the value the core rejected with. Channel messages all arrive before it settles. */
export async function invoke<T = unknown>(command: string, args: InvokeArgs = {}): Promise<T> {
  const used = args instanceof Uint8Array ? [] : channelsIn(args);
  const envelope = await currentTransport().invoke(command, args);
  await settleChannels(used, envelope.sent);
  if ("err" in envelope) throw envelope.err;
  if ("bin" in envelope) {
    const bin = envelope.bin;
    return (bin instanceof Uint8Array ? bin : new Uint8Array(bin)) as T;
  }
  return envelope.ok as T;
}

export function windowLabel(): string {
  return currentTransport().windowLabel;
}

export type EventCallback<T> = (event: { event: string; payload: T; id: number }) => void;
export type UnlistenFn = () => void;

const listeners = new Map<string, Map<number, EventCallback<unknown>>>();
let nextWaitingId = -1;

onPushedEvent((event, payload) => {
  for (const [id, handler] of listeners.get(event) ?? []) {
    try {
      handler({ event, payload, id });
    } catch (e) {
      console.error("event handler failed", e);
    }
  }
});

/** Listens to an event sent to this window or to all windows. */
export async function listen<T>(event: string, handler: EventCallback<T>): Promise<UnlistenFn> {
  let byId = listeners.get(event);
  if (!byId) listeners.set(event, (byId = new Map()));
  // In place before the core answers: what it sends right after taking the listener can arrive
  // before its answer is read, and would find no handler. Under an id the core never gives.
  const waiting = nextWaitingId--;
  byId.set(waiting, handler as EventCallback<unknown>);
  let id: number;
  try {
    id = await invoke<number>("plugin:event|listen", { event });
  } finally {
    byId.delete(waiting);
  }
  byId.set(id, handler as EventCallback<unknown>);
  return () => {
    listeners.get(event)?.delete(id);
    // The handler is gone already; the core drops the listener with the page anyway.
    void invoke("plugin:event|unlisten", { event, eventId: id }).catch(() => {});
  };
}

/** Sends an event to every window. */
export function emit(event: string, payload?: unknown): Promise<void> {
  return invoke("plugin:event|emit", { event, payload: payload ?? null });
}

/** Sends an event to the windows with one label. */
export function emitTo(target: string, event: string, payload?: unknown): Promise<void> {
  return invoke("plugin:event|emit_to", { target, event, payload: payload ?? null });
}

export function openUrl(url: string): Promise<void> {
  return invoke("plugin:opener|open_url", { url });
}

export function revealItemInDir(path: string): Promise<void> {
  return invoke("plugin:opener|reveal_item_in_dir", { path });
}

export function appVersion(): Promise<string> {
  return invoke<string>("plugin:app|version");
}

/** Elements with this attribute drag their window; a double click toggles maximise. */
export const DRAG_REGION_ATTRIBUTE = "data-tolvarin-drag-region";

export function installDragRegions(root: Document = document): void {
  root.addEventListener("mousedown", (e) => {
    if (e.button !== 0 || !(e.target instanceof Element)) return;
    if (!e.target.closest(`[${DRAG_REGION_ATTRIBUTE}]`)) return;
    e.preventDefault();
    const command = e.detail === 2 ? "plugin:window|internal_toggle_maximize" : "plugin:window|start_dragging";
    // A drag or maximise that does not start asks nothing of the user.
    void invoke(command).catch(() => {});
  });
}
