// The two ways a page reaches the core: the WebKit message handler inside the app, and loopback
// HTTP/WebSocket under tolvarin-bridge. Chosen once at start; the rest of the UI never knows which.

import { channelById } from "./channel";

export type Envelope =
  | { ok: unknown; sent?: Record<string, number> }
  | { err: unknown; sent?: Record<string, number> }
  | { bin: ArrayBuffer | Uint8Array; sent?: Record<string, number> };

export interface Transport {
  readonly kind: "webkit" | "loopback";
  readonly windowLabel: string;
  invoke(command: string, args: unknown): Promise<Envelope>;
}

type EventHandler = (event: string, payload: unknown) => void;
let eventHandler: EventHandler = () => {};

export function onPushedEvent(handler: EventHandler): void {
  eventHandler = handler;
}

export const CHANNEL_EVENT = "tolvarin://channel";

/** One message pushed by the core: an event, or a channel message. */
export function handlePush(message: { event: string; payload: unknown }): void {
  if (message.event === CHANNEL_EVENT) {
    const p = message.payload as { id: number; index: number; message: unknown };
    channelById(p.id)?.receive(p.index, p.message);
    return;
  }
  eventHandler(message.event, message.payload);
}

/** The core's messages pushed together, as a JSON array of {event, payload}: one call per batch. */
export function handlePushBatch(batch: string): void {
  const messages = JSON.parse(batch) as { event: string; payload: unknown }[];
  for (const message of messages) {
    try {
      handlePush(message);
    } catch (err) {
      // One listener's failure must not cost the rest of the batch its delivery.
      console.error("push handler failed", err);
    }
  }
}

interface WebKitHandler {
  postMessage(message: string): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { tolvarin?: WebKitHandler } };
    __TOLVARIN_WINDOW__?: string;
    __TOLVARIN_PUSH_ALL__?: (batch: string) => void;
  }
}

function webkitTransport(handler: WebKitHandler): Transport {
  window.__TOLVARIN_PUSH_ALL__ = handlePushBatch;
  return {
    kind: "webkit",
    windowLabel: window.__TOLVARIN_WINDOW__ ?? "overlay",
    async invoke(command, args) {
      const message =
        args instanceof Uint8Array ? { cmd: command, bytes: toBase64(args) } : { cmd: command, args };
      const reply = JSON.parse(String(await handler.postMessage(JSON.stringify(message))));
      if (typeof reply.b64 === "string") return { bin: fromBase64(reply.b64), sent: reply.sent };
      return reply as Envelope;
    },
  };
}

function fromBase64(text: string): Uint8Array {
  const raw = atob(text);
  const bytes = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i += 1) bytes[i] = raw.charCodeAt(i);
  return bytes;
}

function toBase64(bytes: Uint8Array): string {
  let text = "";
  for (let i = 0; i < bytes.length; i += 0x8000) {
    text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  }
  return btoa(text);
}

function parseSent(header: string | null): Record<string, number> {
  const sent: Record<string, number> = {};
  for (const part of (header ?? "").split(",")) {
    const [id, count] = part.split("=");
    if (id && count) sent[id.trim()] = Number(count);
  }
  return sent;
}

function loopbackTransport(): Transport {
  const label = new URLSearchParams(location.search).get("window") ?? "overlay";
  const wsUrl = `${location.protocol === "https:" ? "wss" : "ws"}://${location.host}/events?window=${encodeURIComponent(label)}`;
  // Calls wait for the socket: channel messages travel on it and must not be missed.
  const socketReady = new Promise<void>((resolve) => {
    const connect = () => {
      const socket = new WebSocket(wsUrl);
      socket.onopen = () => resolve();
      socket.onmessage = (e) => {
        try {
          handlePush(JSON.parse(String(e.data)));
        } catch (err) {
          console.error("bad push message", err);
        }
      };
      socket.onclose = () => setTimeout(connect, 500);
    };
    connect();
  });
  return {
    kind: "loopback",
    windowLabel: label,
    async invoke(command, args) {
      await socketReady;
      const isBytes = args instanceof Uint8Array || args instanceof ArrayBuffer;
      const response = await fetch(`/ipc/${encodeURIComponent(command)}`, {
        method: "POST",
        headers: {
          "Content-Type": isBytes ? "application/octet-stream" : "application/json",
          "X-Tolvarin-Window": label,
        },
        body: isBytes ? (args as BodyInit) : JSON.stringify(args ?? {}),
      });
      const sent = parseSent(response.headers.get("X-Tolvarin-Channels"));
      const type = response.headers.get("Content-Type") ?? "";
      if (response.status === 200) {
        if (type.startsWith("application/json")) return { ok: await response.json(), sent };
        return { bin: await response.arrayBuffer(), sent };
      }
      const text = await response.text();
      let value: unknown = text;
      if (type.startsWith("application/json")) {
        try {
          value = JSON.parse(text);
        } catch {
          value = text;
        }
      }
      return { err: value, sent };
    },
  };
}

let transport: Transport | undefined;

export function currentTransport(): Transport {
  if (!transport) {
    const handler = window.webkit?.messageHandlers?.tolvarin;
    transport = handler ? webkitTransport(handler) : loopbackTransport();
  }
  return transport;
}

/** For unit tests. */
export function setTransport(t: Transport | undefined): void {
  transport = t;
}
