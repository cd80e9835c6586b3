import { act } from "react";
import { describe, expect, it } from "vitest";
import type { DatabaseState } from "../api/types";
import { handlePush } from "../ipc/transport";
import { mountPerTest, recordingTransport } from "../test/mount";
import { DatabaseGate, gateView, rebuildProgress } from "./databaseGate";

const state = (change: Partial<DatabaseState>): DatabaseState => ({
  phase: "opening",
  waiting: false,
  rebuildingRows: 0,
  rebuiltRows: 0,
  secondsLeft: null,
  reason: null,
  message: null,
  detail: null,
  file: "/home/u/.local/share/com.wendrak.tolvarin/tolvarin.db",
  revision: 1,
  ...change,
});

const CORRUPT = state({
  phase: "failed",
  revision: 2,
  reason: "corrupt",
  message: "Tolvarin's database is damaged. Move the file aside or restore it from a backup, then try again.",
  detail: "file is not a database",
});

let retryAnswer: DatabaseState = state({});
// Pushed before the retry's answer comes back: the core's events and answers travel apart.
let pushedBeforeRetryAnswer: DatabaseState | null = null;
let stateAnswer: DatabaseState | null = null;
const transport = recordingTransport((command) => {
  if (command === "database_retry") {
    if (pushedBeforeRetryAnswer) handlePush({ event: "database:state", payload: pushedBeforeRetryAnswer });
    return { ok: retryAnswer };
  }
  if (command === "database_state" && stateAnswer) return { ok: stateAnswer };
  if (command === "app_quit") return { ok: null };
  return undefined;
});
const view = mountPerTest();
const button = (label: string) =>
  Array.from(view.host.querySelectorAll("button")).find((b) => b.textContent?.trim() === label) as HTMLButtonElement;

describe("the database gate", () => {
  it.each([
    ["no answer from the core", null, "view"],
    ["ready", state({ phase: "ready" }), "view"],
    ["opening", state({}), "opening"],
    ["waiting for another program", state({ waiting: true }), "waiting"],
    ["rebuilding the search", state({ rebuildingRows: 120_000 }), "rebuilding"],
    ["failed", CORRUPT, "failed"],
  ] as const)("%s shows %s", (_name, given, expected) => {
    expect(gateView(given)).toBe(expected);
  });

  it("draws the window's view when the database is ready, and nothing of it otherwise", async () => {
    await view.render(<DatabaseGate initial={state({ phase: "ready" })}>{<p data-testid="own-view" />}</DatabaseGate>);
    expect(view.host.querySelector("[data-testid=own-view]")).not.toBeNull();
    await view.render(<DatabaseGate key="rebuilding" initial={state({ rebuildingRows: 120_000 })}>{<p data-testid="own-view" />}</DatabaseGate>);
    expect(view.host.querySelector("[data-testid=own-view]")).toBeNull();
    expect(view.host.textContent).toContain("Preparing your history");
    expect(view.host.textContent).toContain("120,000 stored messages and transcript lines");
    expect(view.host.querySelector("[role=progressbar]")).not.toBeNull();
    expect(button("Retry")).toBeUndefined();
  });

  it.each([
    ["nothing indexed yet", { rebuiltRows: 0, secondsLeft: null }, 0, 0, { kind: "estimating" }],
    ["a third, a minute and a half left", { rebuiltRows: 40_000, secondsLeft: 95 }, 1 / 3, 33, { kind: "minutes", value: 2 }],
    ["under a minute and a half left", { rebuiltRows: 100_000, secondsLeft: 12 }, 100_000 / 120_000, 83, { kind: "seconds", value: 15 }],
    ["the last rows: never 100 % early", { rebuiltRows: 119_999, secondsLeft: 0 }, 119_999 / 120_000, 99, { kind: "seconds", value: 5 }],
    ["every row in, the file being written", { rebuiltRows: 120_000, secondsLeft: 0 }, 1, 100, { kind: "finishing" }],
    ["more counted than asked for", { rebuiltRows: 130_000, secondsLeft: null }, 1, 100, { kind: "finishing" }],
  ] as const)("a rebuild with %s", (_name, change, fraction, percent, left) => {
    const progress = rebuildProgress(state({ rebuildingRows: 120_000, ...change }));
    expect(progress.fraction).toBeCloseTo(fraction, 6);
    expect(progress.percent).toBe(percent);
    expect(progress.left).toEqual(left);
  });

  it("the rebuild's bar follows the rows indexed, says the time left, and the core hears once that it was drawn", async () => {
    const drawnCalls = () => transport.calls.filter(([c]) => c === "database_drawn").length;
    const before = drawnCalls();
    await view.render(<DatabaseGate initial={state({ rebuildingRows: 120_000 })}>{null}</DatabaseGate>);
    const bar = () => view.host.querySelector("[role=progressbar]") as HTMLElement;
    expect(bar().getAttribute("aria-valuenow")).toBe("0");
    expect(view.host.textContent).toContain("Estimating the time left…");
    await act(async () => {
      await new Promise((resolve) => window.requestAnimationFrame(() => window.requestAnimationFrame(resolve)));
    });
    expect(drawnCalls()).toBe(before + 1);

    await act(async () => handlePush({ event: "database:state", payload: state({ rebuildingRows: 120_000, rebuiltRows: 60_000, secondsLeft: 200 }) }));
    expect(bar().getAttribute("aria-valuenow")).toBe("50");
    expect((view.host.querySelector("[data-testid=database-gate-bar]") as HTMLElement).style.width).toBe("50%");
    expect(view.host.textContent).toContain("50% done");
    expect(view.host.textContent).toContain("About 4 min left");
    expect(drawnCalls()).toBe(before + 1);
  });

  // The window draws a heading of its own until it hears this: a page that never says it drew keeps
  // the window's heading in front of it for good.
  it.each([
    ["its own view, the database ready", state({ phase: "ready" })],
    ["the opening screen", state({})],
    ["a failure", CORRUPT],
  ] as const)("tells the core once that it drew %s", async (_name, initial) => {
    const drawnCalls = () => transport.calls.filter(([c]) => c === "database_drawn").length;
    const before = drawnCalls();
    await view.render(<DatabaseGate key={_name} initial={initial}>{<p data-testid="own-view" />}</DatabaseGate>);
    const frames = () => new Promise((resolve) => window.requestAnimationFrame(() => window.requestAnimationFrame(resolve)));
    await act(async () => {
      await frames();
      await frames();
    });
    expect(drawnCalls()).toBe(before + 1);
  });

  it("a failure says why, names the file, and offers Retry and Quit", async () => {
    retryAnswer = state({ waiting: true, revision: 3 });
    pushedBeforeRetryAnswer = null;
    await view.render(<DatabaseGate initial={CORRUPT}>{null}</DatabaseGate>);
    expect(view.host.querySelector("[role=alert]")?.textContent).toBe(CORRUPT.message);
    expect(view.host.textContent).toContain(`Database file: ${CORRUPT.file}`);
    expect(view.host.querySelector("[data-testid=database-gate-detail]")?.textContent).toBe("file is not a database");

    await act(async () => button("Retry").click());
    expect(transport.calls.filter(([c]) => c === "database_retry")).toHaveLength(1);
    expect(view.host.querySelector("[data-testid=database-gate]")?.getAttribute("data-view")).toBe("waiting");

    await act(async () => button("Quit Tolvarin").click());
    expect(transport.calls.filter(([c]) => c === "app_quit")).toHaveLength(1);
  });

  it("keeps the latest state when a retry's answer arrives after the event that follows it", async () => {
    const READ_ONLY = state({
      phase: "failed",
      reason: "readOnly",
      message: "Tolvarin's database cannot be written: its disk or folder is read-only. Check the folder's permissions, then try again.",
      revision: 2,
    });
    retryAnswer = state({ revision: 3 });
    pushedBeforeRetryAnswer = { ...READ_ONLY, revision: 4 };
    await view.render(<DatabaseGate initial={READ_ONLY}>{null}</DatabaseGate>);
    await act(async () => button("Retry").click());
    expect(view.host.querySelector("[data-testid=database-gate]")?.getAttribute("data-view")).toBe("failed");
    expect(view.host.querySelector("[role=alert]")?.textContent).toBe(READ_ONLY.message);
    pushedBeforeRetryAnswer = null;
  });

  it("hears of a change made between its first answer and its subscription", async () => {
    stateAnswer = { ...CORRUPT, revision: 5 };
    await view.render(<DatabaseGate initial={state({ waiting: true, revision: 4 })}>{null}</DatabaseGate>);
    await act(async () => {
      await new Promise((resolve) => setTimeout(resolve, 0));
    });
    expect(view.host.querySelector("[data-testid=database-gate]")?.getAttribute("data-view")).toBe("failed");
    stateAnswer = null;
  });
});
