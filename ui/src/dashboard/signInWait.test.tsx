import { act, useState } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { mountPerTest } from "../test/mount";
import { SIGN_IN_POLL_MS, SIGN_IN_WAIT_MS, useSignInWait } from "./signInWait";

// A fake account: each question is held until the test answers it.
let pending: { resolve: (v: string | null) => void; reject: (e: unknown) => void }[];
let asked: number;
let outcome: string;
const status = () =>
  new Promise<string | null>((resolve, reject) => {
    asked++;
    pending.push({ resolve, reject });
  });

let stop: () => void;
function Waiter() {
  const [waiting, setWaiting] = useState(true);
  stop = () => setWaiting(false);
  useSignInWait(waiting, {
    status,
    onAddress: (a) => (outcome = `address ${a}`),
    onExpired: () => (outcome = "expired"),
  });
  return null;
}

beforeEach(() => {
  vi.useFakeTimers();
  pending = [];
  asked = 0;
  outcome = "";
});
afterEach(() => vi.useRealTimers());
const view = mountPerTest();

const advance = (ms: number) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));
const settle = (i: number, value: string | null | Error) =>
  act(async () => {
    if (value instanceof Error) pending[i].reject(value);
    else pending[i].resolve(value);
  });

describe("useSignInWait", () => {
  it("asks again only a full round after the last question settled", async () => {
    await view.render(<Waiter />);
    await advance(SIGN_IN_POLL_MS - 1);
    expect(asked).toBe(0);
    await advance(1);
    expect(asked).toBe(1);
    // Held by a slow server: no second question piles up behind it.
    await advance(SIGN_IN_POLL_MS * 5);
    expect(asked).toBe(1);
    await settle(0, null);
    await advance(SIGN_IN_POLL_MS - 1);
    expect(asked).toBe(1);
    await advance(1);
    expect(asked).toBe(2);
    // A failed question is like no address yet.
    await settle(1, new Error("offline"));
    await advance(SIGN_IN_POLL_MS);
    expect(asked).toBe(3);
    expect(outcome).toBe("");
  });

  it("ends on the first address", async () => {
    await view.render(<Waiter />);
    await advance(SIGN_IN_POLL_MS);
    await settle(0, "ann@example.com");
    expect(outcome).toBe("address ann@example.com");
    await advance(SIGN_IN_WAIT_MS);
    expect(asked).toBe(1);
    expect(outcome).toBe("address ann@example.com");
  });

  it("ends after the limit, even with a question held, and ignores its late answer", async () => {
    await view.render(<Waiter />);
    for (let i = 0; asked < 5; i++) {
      await advance(SIGN_IN_POLL_MS);
      await settle(i, null);
    }
    await advance(SIGN_IN_POLL_MS);
    await advance(SIGN_IN_WAIT_MS);
    expect(outcome).toBe("expired");
    const before = asked;
    await settle(before - 1, "late@example.com");
    await advance(SIGN_IN_POLL_MS * 3);
    expect(outcome).toBe("expired");
    expect(asked).toBe(before);
  });

  it.each([
    ["waiting turned off", () => act(async () => stop())],
    ["view left", () => view.render(null)],
  ])("stops when the %s", async (_name, leave) => {
    await view.render(<Waiter />);
    await advance(SIGN_IN_POLL_MS);
    await leave();
    await settle(0, "ann@example.com");
    await advance(SIGN_IN_WAIT_MS);
    expect(asked).toBe(1);
    expect(outcome).toBe("");
  });
});
