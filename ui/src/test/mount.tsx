// Shared set-up for component tests: a fresh React root per test and a recording loopback
// transport. Imported by test files only, so the app's bundle never sees it.

import { act, type ReactNode } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach } from "vitest";
import { setTransport, type Envelope } from "../ipc/transport";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

export interface Mounted {
  /** The element the test's tree renders into; a new one for every test. */
  readonly host: HTMLDivElement;
  /** Renders into the host inside act, so effects have run when it resolves. */
  render(node: ReactNode): Promise<void>;
}

/** Gives each test of the calling file a fresh host in the document, unmounted and removed after
 *  the test. Call it after the file's own hooks so the tree is gone before they undo their state. */
export function mountPerTest(): Mounted {
  let host: HTMLDivElement | undefined;
  let root: Root | undefined;
  beforeEach(() => {
    host = document.createElement("div");
    document.body.appendChild(host);
    root = createRoot(host);
  });
  afterEach(() => {
    act(() => root!.unmount());
    host!.remove();
  });
  return {
    get host() {
      if (!host) throw new Error("the host exists only inside a test");
      return host;
    },
    render: (node) => act(async () => root!.render(node)),
  };
}

export type Answer = (command: string, args: unknown) => Envelope | undefined | Promise<Envelope | undefined>;

/** Puts a loopback transport for the dashboard in place for each test, taken away after it. Every
 *  call is kept in `calls` (emptied before each test); `answer` replies, `{ok: null}` when it has
 *  nothing to say. */
export function recordingTransport(answer: Answer): { readonly calls: [string, unknown][] } {
  const calls: [string, unknown][] = [];
  beforeEach(() => {
    calls.length = 0;
    setTransport({
      kind: "loopback",
      windowLabel: "dashboard",
      invoke: async (command, args) => {
        calls.push([command, args]);
        return (await answer(command, args)) ?? { ok: null };
      },
    });
  });
  afterEach(() => setTransport(undefined));
  return { calls };
}

/** Types into a controlled input as a user would: React sees the new value through its input event. */
export async function typeInto(el: HTMLInputElement, value: string): Promise<void> {
  await act(async () => {
    const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
    setter.call(el, value);
    el.dispatchEvent(new Event("input", { bubbles: true }));
  });
}
