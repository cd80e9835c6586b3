import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { HIDDEN_ATTRIBUTE, HIDDEN_BATCH_MS, isShown, nextFrame, setOverlayShown, watchShown } from "./shown";

describe("nextFrame", () => {
  beforeEach(() => vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "requestAnimationFrame", "cancelAnimationFrame"] }));
  afterEach(() => vi.useRealTimers());

  it("runs once, at the frame when one comes first", () => {
    const run = vi.fn();
    nextFrame(run);
    vi.advanceTimersByTime(16);
    expect(run).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(HIDDEN_BATCH_MS * 2);
    expect(run).toHaveBeenCalledTimes(1);
  });

  it("runs once after the longest wait when no frame is drawn", () => {
    const frames = vi.spyOn(globalThis, "requestAnimationFrame").mockImplementation(() => 0);
    const run = vi.fn();
    nextFrame(run);
    vi.advanceTimersByTime(HIDDEN_BATCH_MS - 1);
    expect(run).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(run).toHaveBeenCalledTimes(1);
    frames.mockRestore();
  });
});

describe("isShown", () => {
  afterEach(() => setOverlayShown(true));

  it("follows the core's word and the document's visibility, telling watchers", () => {
    const seen: boolean[] = [];
    const release = watchShown(() => seen.push(isShown()));
    setOverlayShown(false);
    setOverlayShown(false);
    setOverlayShown(true);
    const visibility = vi.spyOn(document, "visibilityState", "get").mockReturnValue("hidden");
    document.dispatchEvent(new Event("visibilitychange"));
    visibility.mockRestore();
    release();
    setOverlayShown(false);
    expect(seen).toEqual([false, true, false]);
  });

  it("marks the root while the core has the overlay hidden, so the style sheet pauses animations", () => {
    const marked = () => document.documentElement.hasAttribute(HIDDEN_ATTRIBUTE);
    expect(marked()).toBe(false);
    setOverlayShown(false);
    expect(marked()).toBe(true);
    setOverlayShown(true);
    expect(marked()).toBe(false);
  });
});
