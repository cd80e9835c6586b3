import { act } from "react";
import { describe, expect, it } from "vitest";
import type { DatabaseState } from "../api/types";
import { mountPerTest, recordingTransport } from "../test/mount";
import { DatabaseGate, gateView } from "./databaseGate";

const state = (change: Partial<DatabaseState>): DatabaseState => ({
  phase: "opening",
  waiting: false,
  rebuildingRows: 0,
  reason: null,
  message: null,
  detail: null,
  file: "/home/u/.local/share/com.wendrak.tolvarin/tolvarin.db",
  ...change,
});

const CORRUPT = state({
  phase: "failed",
  reason: "corrupt",
  message: "Tolvarin's database is damaged. Move the file aside or restore it from a backup, then try again.",
  detail: "file is not a database",
});

let retryAnswer: DatabaseState = state({});
const transport = recordingTransport((command) => {
  if (command === "database_retry") return { ok: retryAnswer };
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

  it("a failure says why, names the file, and offers Retry and Quit", async () => {
    retryAnswer = state({ waiting: true });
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
});
