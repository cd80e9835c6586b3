import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { PermissionsStatus } from "../api/types";
import { mountPerTest, recordingTransport } from "../test/mount";
import { CheckPage, permissionHint } from "./permissions";
import { cloudItemShown, isActive } from "./routes";

let status: PermissionsStatus | null;

beforeEach(() => {
  vi.useFakeTimers();
  status = null;
});
afterEach(() => {
  vi.useRealTimers();
});
const { calls } = recordingTransport((command) =>
  command === "permissions_status" ? (status ? { ok: status } : { err: "not yet" }) : undefined,
);
const view = mountPerTest();

const rows = () =>
  Array.from(view.host.querySelectorAll("[data-permission]")).map((row) => [
    row.getAttribute("data-permission"),
    row.querySelector("[data-testid=permission-state]")?.textContent,
    row.querySelector("[data-testid=permission-state]")?.className.includes("destructive"),
    row.querySelector("[data-testid=permission-hint]")?.textContent ?? null,
  ]);

describe("CheckPage", () => {
  it("waits for the first answer, then follows the two-second poll", async () => {
    await view.render(<CheckPage />);
    // The first ask failed: nothing is known, which is not a refusal.
    expect(view.host.querySelector("[data-testid=check-heading]")?.textContent).toBe("Not checked");
    expect(view.host.querySelector("[data-testid=permission-failure]")).not.toBeNull();
    expect(rows().map(([, label, red]) => [label, red])).toEqual([
      ["Not checked", false],
      ["Not checked", false],
      ["Not checked", false],
    ]);
    // Nothing known: no advice and nothing to press on the rows.
    expect(view.host.querySelectorAll("[data-testid=permission-hint], [data-testid=permission-check-again], button[role=switch]")).toHaveLength(0);

    status = { microphone: "granted", screenRecording: "notAsked", accessibility: "denied" };
    await act(async () => vi.advanceTimersByTime(2000));
    expect(view.host.querySelector("[data-testid=check-heading]")?.textContent).toBe("Something required is off");
    expect(view.host.querySelector("[data-testid=permission-failure]")).toBeNull();
    expect(rows()).toEqual([
      ["microphone", "Working", false, null],
      ["screenRecording", "Not found", true, permissionHint("screenRecording", "notAsked")],
      ["accessibility", "Blocked", false, permissionHint("accessibility", "denied")],
    ]);

    status = { microphone: "granted", screenRecording: "granted", accessibility: "notAsked" };
    await act(async () => vi.advanceTimersByTime(2000));
    expect(view.host.querySelector("[data-testid=check-heading]")?.textContent).toBe("Everything required works");
  });

  it("says what is missing and checks again at once on request, granting nothing itself", async () => {
    status = { microphone: "denied", screenRecording: "granted", accessibility: "granted" };
    await view.render(<CheckPage />);
    await act(async () => vi.advanceTimersByTime(0));
    expect(rows()).toEqual([
      ["microphone", "Blocked", true, permissionHint("microphone", "denied")],
      ["screenRecording", "Working", false, null],
      ["accessibility", "Working", false, null],
    ]);
    expect(permissionHint("microphone", "denied")).toMatch(/Connect or unmute a microphone/);
    expect(permissionHint("microphone", "notAsked")).toMatch(/start the sound server/);
    expect(permissionHint("screenRecording", "notAsked")).toMatch(/X11/);
    const checks = view.host.querySelectorAll<HTMLButtonElement>("[data-testid=permission-check-again]");
    expect(checks).toHaveLength(1);
    expect(checks[0].textContent).toBe("Check again");

    // The user plugs a microphone in and presses Check again: asked now, not at the next poll.
    status = { microphone: "granted", screenRecording: "granted", accessibility: "granted" };
    const before = calls.length;
    await act(async () => checks[0].click());
    expect(calls.slice(before)).toEqual([["permissions_status", {}]]);
    expect(rows()[0]).toEqual(["microphone", "Working", false, null]);
    expect(view.host.querySelector("[data-testid=check-heading]")?.textContent).toBe("Everything required works");
    expect(calls.some(([c]) => c === "permission_request" || c === "permission_open_settings")).toBe(false);
  });
});

describe("usePermissionStatus", () => {
  let visibility: DocumentVisibilityState;
  beforeEach(() => {
    visibility = "visible";
    vi.spyOn(document, "visibilityState", "get").mockImplementation(() => visibility);
  });
  afterEach(() => vi.restoreAllMocks());
  const setVisibility = (next: DocumentVisibilityState) =>
    act(async () => {
      visibility = next;
      document.dispatchEvent(new Event("visibilitychange"));
    });
  const probes = () => calls.filter(([c]) => c === "permissions_status").length;

  it("stops probing while the window is hidden and probes at once when shown again", async () => {
    status = { microphone: "granted", screenRecording: "granted", accessibility: "granted" };
    await view.render(<CheckPage />);
    await act(async () => vi.advanceTimersByTime(4000));
    expect(probes()).toBe(3);

    await setVisibility("hidden");
    await act(async () => vi.advanceTimersByTime(60_000));
    expect(probes()).toBe(3);
    // A second hide event changes nothing.
    await setVisibility("hidden");
    expect(probes()).toBe(3);

    status = { microphone: "denied", screenRecording: "granted", accessibility: "granted" };
    await setVisibility("visible");
    expect(probes()).toBe(4);
    expect(view.host.querySelector("[data-testid=check-heading]")?.textContent).toBe("Something required is off");
    await setVisibility("visible");
    await act(async () => vi.advanceTimersByTime(2000));
    expect(probes()).toBe(5);
  });

  it("starts without probing in a hidden window, and stops for good when the page is left", async () => {
    visibility = "hidden";
    status = { microphone: "granted", screenRecording: "granted", accessibility: "granted" };
    await view.render(<CheckPage />);
    await act(async () => vi.advanceTimersByTime(10_000));
    expect(probes()).toBe(0);
    expect(view.host.querySelector("[data-testid=check-heading]")?.textContent).toBe("Checking…");
    await setVisibility("visible");
    expect(probes()).toBe(1);

    await view.render(<div />);
    await act(async () => vi.advanceTimersByTime(10_000));
    await setVisibility("hidden");
    await setVisibility("visible");
    expect(probes()).toBe(1);
  });
});

describe("sidebar rules", () => {
  it("shows the cloud item when the service is there or already in use", () => {
    const settings = (stt: string, kinds: string[]) =>
      ({ stt: { provider: stt }, ai: { providers: kinds.map((kind) => ({ kind })) } }) as never;
    expect(cloudItemShown(null, null)).toBe(false);
    expect(cloudItemShown({ available: true } as never, null)).toBe(true);
    expect(cloudItemShown({ available: false } as never, settings("elevenlabs", ["openAiCompatible"]))).toBe(false);
    expect(cloudItemShown(null, settings("tolvarin", []))).toBe(true);
    expect(cloudItemShown(null, settings("elevenlabs", ["cli", "tolvarin"]))).toBe(true);
  });
  it("marks the item of a route and of the routes below it", () => {
    expect(isActive("/library", "/library/abc")).toBe(true);
    expect(isActive("/library", "/library")).toBe(true);
    expect(isActive("/library", "/libraryx")).toBe(false);
  });
});
