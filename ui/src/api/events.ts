// The events the UI listens to or emits, with their payloads, and subscriptions that can be
// released before the shell has confirmed them.

import { useEffect, useRef } from "react";
import { emit, listen } from "../ipc";
import type { DatabaseState, DictationState, ListenEvent, UpdateInfo } from "./types";

export interface EventPayloads {
  "settings:changed": null;
  "listen:event": ListenEvent;
  "overlay:visibility": boolean;
  shortcut: string;
  "call:detected": { app: string | null };
  "meeting:page": { conversationId: string; status: string };
  "meeting:transcript": string;
  "meeting:speakers": string;
  "dictation:state": DictationState;
  "database:state": DatabaseState;
  "update-available": UpdateInfo;
  "dashboard:navigate": string;
  "dashboard:ready": null;
  // files dragged from the desktop over this window (the shell sends them to that window only)
  "drag:enter": { x: number; y: number };
  "drag:over": { x: number; y: number };
  "drag:leave": null;
  "drag:drop": { paths: string[]; x: number; y: number };
}

export type EventName = keyof EventPayloads;

/** The three events only the UI sends, to every window. */
export const UI_EVENTS = ["settings:changed", "dashboard:navigate", "dashboard:ready"] as const;

/** Subscribes to an event; the returned function releases it, also while the subscription is still
 *  being set up. */
export type Subscription = (() => void) & {
  /** Settles once the shell delivers the event to this window (or the subscription failed). */
  ready: Promise<void>;
};

export function subscribe<K extends EventName>(name: K, handler: (payload: EventPayloads[K]) => void): Subscription {
  let released = false;
  let unlisten: (() => void) | undefined;
  const ready = listen<EventPayloads[K]>(name, (e) => {
    if (!released) handler(e.payload);
  }).then(
    (fn) => {
      if (released) fn();
      else unlisten = fn;
    },
    (e) => console.error(`listening to ${name} failed`, e),
  );
  const release = () => {
    released = true;
    unlisten?.();
  };
  return Object.assign(release, { ready });
}

export function emitEvent<K extends EventName>(name: K, payload: EventPayloads[K]): Promise<void> {
  return emit(name, payload);
}

/** Listens for as long as the component is mounted, with one subscription: the handler may change
 *  between renders. `onReady` runs once the shell delivers the event (or the subscription failed). */
export function useEvent<K extends EventName>(name: K, handler: (payload: EventPayloads[K]) => void, onReady?: () => void): void {
  const latest = useRef(handler);
  latest.current = handler;
  const ready = useRef(onReady);
  ready.current = onReady;
  useEffect(() => {
    const release = subscribe(name, (payload) => latest.current(payload));
    void release.ready.then(() => ready.current?.());
    return () => release();
  }, [name]);
}
