import { afterEach, describe, expect, it } from "vitest";
import { Channel, settleChannels } from "./channel";
import { invoke, listen } from "./index";
import { handlePush, handlePushBatch, setTransport, CHANNEL_EVENT, type Envelope } from "./transport";

afterEach(() => setTransport(undefined));

describe("Channel", () => {
  it("delivers messages in index order whatever order they arrive in", () => {
    const got: number[] = [];
    const c = new Channel<number>((m) => got.push(m));
    for (const i of [2, 0, 3, 1, 1, 4]) c.receive(i, i * 10);
    expect(got).toEqual([0, 10, 20, 30, 40]);
    c.close();
  });

  it("serialises as the marker the core recognises", () => {
    const c = new Channel();
    expect(JSON.stringify({ onEvent: c })).toBe(`{"onEvent":"__CHANNEL__:${c.id}"}`);
    c.close();
  });

  it("takes a batch of pushed messages as data, each in order, past a failing handler", () => {
    const got: string[] = [];
    const failing = new Channel<string>(() => {
      throw new Error("a broken handler");
    });
    const c = new Channel<string>((m) => got.push(m));
    const push = (id: number, index: number, message: string) => ({
      event: CHANNEL_EVENT,
      payload: { id, index, message },
    });
    const errors = console.error;
    console.error = () => {};
    try {
      handlePushBatch(JSON.stringify([push(c.id, 0, "a"), push(failing.id, 0, "x"), push(c.id, 1, "b\u2028\"c\"")]));
    } finally {
      console.error = errors;
    }
    expect(got).toEqual(["a", 'b\u2028"c"']);
    c.close();
    failing.close();
  });

  it("settles only after the announced number of messages", async () => {
    const c = new Channel<string>();
    let settled = false;
    const done = settleChannels([c as Channel<unknown>], { [c.id]: 2 }).then(() => (settled = true));
    c.receive(1, "b");
    await Promise.resolve();
    expect(settled).toBe(false);
    c.receive(0, "a");
    await done;
    expect(settled).toBe(true);
    c.close();
  });
});

describe("invoke", () => {
  function fakeTransport(answer: (args: unknown) => Envelope | Promise<Envelope>) {
    setTransport({ kind: "loopback", windowLabel: "overlay", invoke: async (_c, a) => answer(a) });
  }

  it("resolves only after the channel's messages, which arrive after the answer", async () => {
    const got: string[] = [];
    const c = new Channel<string>((m) => got.push(m));
    fakeTransport(() => {
      setTimeout(() => {
        handlePush({ event: CHANNEL_EVENT, payload: { id: c.id, index: 1, message: "second" } });
        handlePush({ event: CHANNEL_EVENT, payload: { id: c.id, index: 0, message: "first" } });
      }, 0);
      return { ok: 7, sent: { [c.id]: 2 } };
    });
    const value = await invoke<number>("count", { onEvent: c });
    expect(value).toBe(7);
    expect(got).toEqual(["first", "second"]);
  });

  it("rejects with the core's value and turns binary answers into bytes", async () => {
    fakeTransport(() => ({ err: { code: "invalid", message: "bad" } }));
    await expect(invoke("x")).rejects.toEqual({ code: "invalid", message: "bad" });
    fakeTransport(() => ({ bin: new Uint8Array([1, 2, 3]).buffer }));
    expect(Array.from(await invoke<Uint8Array>("y"))).toEqual([1, 2, 3]);
  });
});

describe("listen", () => {
  // The core may send the event as soon as it has taken the listener, before the page reads its
  // answer; a refused listen leaves no handler behind.
  it("hears what the core sends before its answer is read, and nothing after a refusal", async () => {
    let refuse = false;
    setTransport({
      kind: "loopback",
      windowLabel: "dictation",
      async invoke(command) {
        if (command !== "plugin:event|listen") return { ok: null, sent: {} };
        if (refuse) return { err: "no", sent: {} };
        handlePush({ event: "dictation:state", payload: { phase: "done" } });
        return { ok: 7, sent: {} };
      },
    });
    const got: unknown[] = [];
    const unlisten = await listen("dictation:state", (e) => got.push(e.payload));
    expect(got).toEqual([{ phase: "done" }]);
    refuse = true;
    await expect(listen("dictation:state", () => got.push("refused one"))).rejects.toBe("no");
    handlePush({ event: "dictation:state", payload: { phase: "idle" } });
    expect(got).toEqual([{ phase: "done" }, { phase: "idle" }]);
    unlisten();
    handlePush({ event: "dictation:state", payload: { phase: "recording" } });
    expect(got).toEqual([{ phase: "done" }, { phase: "idle" }]);
  });
});
