// Ordered per-call message streams. The core numbers each channel's messages from 0; messages are
// handed to the page's handler strictly in that order, whatever order the transport delivered them in.

const CHANNEL_PREFIX = "__CHANNEL__:";

type Waiter = { count: number; resolve: () => void };

const channels = new Map<number, Channel<unknown>>();

function newChannelId(): number {
  // Random rather than sequential: pages of one window label share the bridge's event socket.
  const words = new Uint32Array(2);
  crypto.getRandomValues(words);
  return (words[0] & 0x1fffff) * 0x100000000 + words[1];
}

export class Channel<T = unknown> {
  readonly id: number;
  onmessage: (message: T) => void;
  private next = 0;
  private pending = new Map<number, T>();
  private waiters: Waiter[] = [];

  constructor(onmessage?: (message: T) => void) {
    this.id = newChannelId();
    this.onmessage = onmessage ?? (() => {});
    channels.set(this.id, this as Channel<unknown>);
  }

  /** How many messages have been handed to onmessage. */
  get delivered(): number {
    return this.next;
  }

  /** Takes message number `index`; delivers every message that is now in order. */
  receive(index: number, message: T): void {
    if (index < this.next) return;
    this.pending.set(index, message);
    while (this.pending.has(this.next)) {
      const m = this.pending.get(this.next) as T;
      this.pending.delete(this.next);
      this.next += 1;
      try {
        this.onmessage(m);
      } catch (e) {
        console.error("channel handler failed", e);
      }
    }
    this.waiters = this.waiters.filter((w) => {
      if (this.next >= w.count) w.resolve();
      return this.next < w.count;
    });
  }

  /** Resolves once `count` messages have been delivered. */
  waitFor(count: number): Promise<void> {
    if (this.next >= count) return Promise.resolve();
    return new Promise((resolve) => this.waiters.push({ count, resolve }));
  }

  close(): void {
    channels.delete(this.id);
  }

  toJSON(): string {
    return `${CHANNEL_PREFIX}${this.id}`;
  }
}

export function channelById(id: number): Channel<unknown> | undefined {
  return channels.get(id);
}

/** The channels among an argument object's top-level values. */
export function channelsIn(args: Record<string, unknown> | undefined): Channel<unknown>[] {
  if (!args) return [];
  return Object.values(args).filter((v): v is Channel<unknown> => v instanceof Channel);
}

/** Waits until each channel got the number of messages the core sent before answering. */
export async function settleChannels(
  used: Channel<unknown>[],
  sent: Record<string, number> | undefined,
): Promise<void> {
  await Promise.all(used.map((c) => c.waitFor(sent?.[String(c.id)] ?? 0)));
}
