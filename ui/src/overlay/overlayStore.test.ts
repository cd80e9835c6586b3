import { afterEach, describe, expect, it, vi } from "vitest";
import {
  clearNotice,
  createResizeReporter,
  formatElapsed,
  keepToWindow,
  naturalCardHeight,
  noticeButton,
  notify,
  overlayStore,
  pillState,
  RECONNECTING,
} from "./overlayStore";

describe("keepToWindow", () => {
  it.each([
    ["streaming", 500, 600, true, true],
    ["streaming in a window already big enough", 500, 500, true, true],
    ["done, the window not grown yet", 560.4, 560, false, true],
    ["done, the window caught up", 560.4, 561, false, false],
    ["nothing measured", 0, 300, true, false],
  ] as const)("%s", (_, wanted, windowHeight, streaming, expected) => expect(keepToWindow(wanted, windowHeight, streaming)).toBe(expected));
});

describe("naturalCardHeight", () => {
  const box = (scrollHeight: number, clientHeight: number, maxHeight = Infinity) => ({ scrollHeight, clientHeight, maxHeight });
  it.each([
    ["nothing squeezed", 300, [box(120, 120, 360)], 300],
    ["an answer past its own limit scrolls: not squeezed", 500, [box(900, 360, 360)], 500],
    ["squeezed by the window, wanting its content", 400, [box(250, 90, 360)], 560],
    ["squeezed, wanting only up to its limit", 400, [box(900, 90, 360)], 670],
    ["no max-height", 400, [box(250, 90)], 560],
    ["two boxes add up", 400, [box(100, 40, 200), box(300, 200, 250)], 510],
    ["a card not laid out stays unmeasured", 0, [box(250, 90, 360)], 0],
  ] as const)("%s", (_, shown, boxes, expected) =>
    expect(naturalCardHeight(shown, boxes)).toBe(expected),
  );

  // Columns whose rows could not give up more reach past their end by what the window took, to
  // the fraction of a pixel (scroll sizes round it away).
  const column = (contentBottom: number, rowsBottom: number) => ({ contentBottom, rowsBottom });
  it.each([
    ["rows inside their column", 297, [column(250, 250)], 297],
    ["rows past the end by a fraction", 297, [column(250, 251.125)], 298.125],
    ["a column with no rows", 297, [column(250, -Infinity)], 297],
    ["each column counts only its own rows", 297, [column(250, 251), column(230, 231.5)], 299.5],
  ] as const)("%s", (_, shown, columns, expected) => expect(naturalCardHeight(shown, [], columns)).toBe(expected));

  it("adds a squeezed box and an overflowing column", () => {
    expect(naturalCardHeight(400, [box(250.4, 90, 360)], [column(300, 301.5)])).toBe(561.9);
  });
});

describe("resize reports", () => {
  it("sends each new pair once and nothing for an unlaid card", () => {
    const sent: [number, number][] = [];
    const report = createResizeReporter(async (w, h) => void sent.push([w, h]));
    report(720, 0);
    report(720, 301.2);
    report(720, 301.9);
    report(1040, 302);
    report(1040, 302);
    report(720, 302);
    expect(sent).toEqual([
      [720, 302],
      [1040, 302],
      [720, 302],
    ]);
  });

  it("ignores a failing resize", () => {
    const report = createResizeReporter(() => Promise.reject(new Error("no window")));
    expect(report(720, 10)).toBe(true);
  });

  it("asks again when the window settles at another height than the one asked for, and only then", () => {
    const sent: number[] = [];
    const report = createResizeReporter(async (_, h) => void sent.push(h));
    report(720, 297);
    report.settled(297);
    report(720, 297);
    // A shrink overtaken, or the window manager's own size: the same card asks again, once.
    report.settled(295);
    report(720, 297);
    report(720, 297);
    // A window that settles at the height asked for changes nothing.
    report.settled(297);
    report(720, 297);
    expect(sent).toEqual([297, 297]);
  });

  it("asks again for a size whose resize was refused, and only then", async () => {
    const asked: [number, number][] = [];
    let refuse = true;
    const report = createResizeReporter(async (w, h) => {
      asked.push([w, h]);
      if (refuse) throw new Error("no window");
    });
    report(720, 300);
    await Promise.resolve();
    await Promise.resolve();
    refuse = false;
    report(720, 300);
    await Promise.resolve();
    report(720, 300);
    expect(asked).toEqual([
      [720, 300],
      [720, 300],
    ]);
  });
});

describe("status pill", () => {
  const fatal = { id: 1, message: "x", fatal: true };
  const reconnect = { id: 2, message: RECONNECTING, fatal: false };
  it.each([
    [fatal, "listening", false, false, "Error"],
    [reconnect, "paused", false, false, "Reconnecting"],
    [reconnect, "idle", false, false, "Ready"],
    [null, "starting", false, false, "Starting"],
    [null, "stopping", false, false, "Finishing"],
    [null, "listening", true, false, "Answering"],
    [null, "listening", false, true, "Listening"],
    [null, "paused", false, false, "Paused"],
    [null, "idle", false, true, "Answering"],
    [null, "idle", false, false, "Ready"],
  ] as const)("%j %s listen=%s ask=%s -> %s", (notice, phase, listen, ask, label) =>
    expect(pillState(notice, phase, listen, ask).label).toBe(label),
  );

  it("stays reconnecting after the notice went, until recognition is back", () => {
    expect(pillState(null, "listening", false, false, true).label).toBe("Reconnecting");
    expect(pillState({ id: 3, message: "Microphone changed: now recording from Mic.", fatal: false }, "listening", false, false, true).label).toBe("Reconnecting");
    expect(pillState(reconnect, "listening", false, false, false).label).toBe("Listening");
  });

  it.each([
    ["listening", false, false],
    ["listening", true, true],
    ["starting", false, true],
    ["paused", false, false],
  ] as const)("%s listen=%s pulses: %s (a session-long pulse repaints all the time)", (phase, listen, pulse) =>
    expect(pillState(null, phase, listen, false).pulse).toBe(pulse),
  );

  it.each([
    [0, "00:00"],
    [-4, "00:00"],
    [59.9, "00:59"],
    [61, "01:01"],
    [3599, "59:59"],
    [3600, "1:00:00"],
    [36_061, "10:01:01"],
  ])("%s s reads %s", (secs, text) => expect(formatElapsed(secs)).toBe(text));
});

describe("notices", () => {
  afterEach(() => {
    vi.useRealTimers();
    clearNotice();
  });

  it("a second notice replaces the first and outlives the first one's time-out", () => {
    vi.useFakeTimers();
    notify("first");
    vi.advanceTimersByTime(4_000);
    notify("second");
    vi.advanceTimersByTime(2_500);
    expect(overlayStore.getState().notice?.message).toBe("second");
    vi.advanceTimersByTime(4_000);
    expect(overlayStore.getState().notice).toBeNull();
  });

  it("a fatal notice stays", () => {
    vi.useFakeTimers();
    notify("broken", true);
    vi.advanceTimersByTime(60_000);
    expect(overlayStore.getState().notice?.message).toBe("broken");
  });

  it.each([
    [{ message: "x", action: { label: "Open", route: "/conversations/1" } }, "/conversations/1"],
    [{ message: "This month's Tolvarin Cloud allowance for answers is used up." }, "/cloud"],
    [{ message: "The ElevenLabs KEY was refused." }, "/speech"],
    [{ message: "Something else." }, null],
  ])("%j opens %s", (notice, route) =>
    expect(noticeButton({ id: 1, fatal: false, ...notice })?.route ?? null).toBe(route),
  );
});
