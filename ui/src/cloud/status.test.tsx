import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { setTransport, type Envelope } from "../ipc/transport";
import type { CloudStatus } from "../api/types";
import { allowanceUsedUp, isCloudUsedUpMessage, useCloudStatus } from "./status";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const signedIn: CloudStatus = { signedIn: true, available: true, usage: null, models: null };
let pending: ((envelope: Envelope) => void)[];
let host: HTMLDivElement;
let root: Root;
let seen: (CloudStatus | null)[];
let refresh: () => void;

function Probe() {
  const state = useCloudStatus();
  seen.push(state.status);
  refresh = state.refresh;
  return null;
}

beforeEach(() => {
  pending = [];
  seen = [];
  setTransport({
    kind: "loopback",
    windowLabel: "dashboard",
    invoke: () => new Promise((resolve) => pending.push(resolve)),
  });
  host = document.createElement("div");
  root = createRoot(host);
});
afterEach(() => setTransport(undefined));

describe("useCloudStatus", () => {
  it("is null until the answer, and null again after a failed refresh", async () => {
    await act(async () => root.render(<Probe />));
    expect(seen.at(-1)).toBeNull();
    await act(async () => pending.shift()?.({ ok: signedIn }));
    expect(seen.at(-1)).toEqual(signedIn);
    await act(async () => refresh());
    await act(async () => pending.shift()?.({ err: { code: "message", message: "keychain read failed: x" } }));
    expect(seen.at(-1)).toBeNull();
    act(() => root.unmount());
  });

  it("drops an answer that arrives after the component is gone", async () => {
    await act(async () => root.render(<Probe />));
    act(() => root.unmount());
    const renders = seen.length;
    await act(async () => pending.shift()?.({ ok: signedIn }));
    expect(seen).toHaveLength(renders);
  });
});

describe("cloud helpers", () => {
  it.each([
    ["This month's Tolvarin Cloud allowance for answers is used up.", true],
    ["This month's Tolvarin Cloud recognition minutes are used up.", true],
    ["This month's Tolvarin Cloud allowance for answers is used up", false],
    ["Could not reach Tolvarin Cloud. Check the connection.", false],
  ])("%j is a used-up message: %s", (message, expected) => expect(isCloudUsedUpMessage(message)).toBe(expected));

  it("counts an allowance as used up when reached exactly", () => {
    const usage = {
      plan: "free", periodEnd: 0, claude: true, speech: true,
      llmUsedUsd: 5, llmAllowanceUsd: 5, sttUsedSeconds: 10, sttAllowanceSeconds: 11,
    };
    expect(allowanceUsedUp(usage)).toEqual({ answers: true, recognition: false });
  });
});
