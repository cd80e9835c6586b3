import { act, useEffect, useState } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Settings } from "../api/types";
import { useSettings } from "../settings/store";
import { mountPerTest } from "../test/mount";
import { useAlive } from "./alive";
import { FAILURE_SHOWN_MS, FailureToast } from "./FailureToast";
import { ignore, reportFailure, showReportedFailures } from "./report";

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  vi.useRealTimers();
  useSettings.setState({ settings: null });
});
const view = mountPerTest();
const $ = (sel: string) => view.host.querySelector(sel) as HTMLElement | null;

describe("a reported failure", () => {
  it.each([
    ["the core's refusal", { code: "db", message: "database is locked" }, "database is locked"],
    ["a thrown error", new Error("no opener for this address"), "no opener for this address"],
    ["a lost core", new TypeError("Failed to fetch"), null],
  ])("%s reaches every window that shows failures, a lost core none", (_, error, shown) => {
    const seen: string[] = [];
    const release = showReportedFailures((m) => seen.push(m));
    reportFailure(error);
    release();
    reportFailure(error);
    expect(seen).toEqual(shown === null ? [] : [shown]);
  });

  it("shows in the dashboard's toast in the user's language until dismissed, or for a few seconds", async () => {
    useSettings.setState({ settings: { appearance: { language: "ru", theme: "system" } } as unknown as Settings });
    await view.render(<FailureToast />);
    expect($("[data-testid=failure-toast]")).toBeNull();

    act(() => reportFailure({ code: "message", message: "Dismiss" }));
    expect($("[data-testid=failure-toast]")?.getAttribute("role")).toBe("alert");
    expect($("[data-testid=failure-toast] p")?.textContent).toBe("Скрыть");
    act(() => $("[data-testid=failure-toast] button")!.click());
    expect($("[data-testid=failure-toast]")).toBeNull();

    act(() => reportFailure(new Error("first")));
    await act(async () => vi.advanceTimersByTimeAsync(FAILURE_SHOWN_MS - 1000));
    // A newer failure takes the place and its own full time.
    act(() => reportFailure(new Error("second")));
    await act(async () => vi.advanceTimersByTimeAsync(FAILURE_SHOWN_MS - 1));
    expect($("[data-testid=failure-toast] p")?.textContent).toBe("second");
    await act(async () => vi.advanceTimersByTimeAsync(1));
    expect($("[data-testid=failure-toast]")).toBeNull();
  });

  it("offers Retry when the action can be done again, and Retry does it once", async () => {
    useSettings.setState({ settings: { appearance: { language: "ru", theme: "system" } } as unknown as Settings });
    await view.render(<FailureToast />);
    let tries = 0;
    act(() => reportFailure({ code: "db", message: "The disk is full. Free some space, then try again." }, () => tries++));
    expect($("[data-testid=failure-toast] p")?.textContent).toBe("Диск заполнен. Освободите место и повторите попытку.");
    expect($("[data-testid=failure-retry]")?.textContent).toBe("Повторить");
    act(() => $("[data-testid=failure-retry]")!.click());
    expect(tries).toBe(1);
    expect($("[data-testid=failure-toast]")).toBeNull();

    act(() => reportFailure(new Error("no way back")));
    expect($("[data-testid=failure-retry]")).toBeNull();
  });

  it("that is ignored names its reason in the log only", () => {
    const seen: string[] = [];
    const release = showReportedFailures((m) => seen.push(m));
    const debug = vi.spyOn(console, "debug").mockImplementation(() => {});
    ignore("a warm-up only")(new Error("busy"));
    release();
    expect(seen).toEqual([]);
    expect(debug).toHaveBeenCalledWith("ignored: a warm-up only", expect.any(Error));
    debug.mockRestore();
  });
});

describe("useAlive", () => {
  // Answers each lookup only when the test says so; the shown text is what the newest one said.
  const pending = new Map<string, (text: string) => void>();
  function Lookup({ query }: { query: string }) {
    const [answer, setAnswer] = useState("");
    const alive = useAlive([query]);
    useEffect(() => {
      const current = alive();
      void new Promise<string>((resolve) => pending.set(query, resolve)).then((text) => current() && setAnswer(text));
    }, [alive, query]);
    return <p data-testid="answer">{answer}</p>;
  }

  it("drops an answer to inputs that changed meanwhile", async () => {
    pending.clear();
    await view.render(<Lookup query="a" />);
    await view.render(<Lookup query="b" />);
    await act(async () => pending.get("b")!("answer to b"));
    await act(async () => pending.get("a")!("late answer to a"));
    expect($("[data-testid=answer]")?.textContent).toBe("answer to b");
  });

  it("keeps work of a handler valid for as long as the component stays", async () => {
    let begin: (() => () => boolean) | undefined;
    function Holder() {
      begin = useAlive();
      return null;
    }
    await view.render(<Holder />);
    const current = begin!();
    await view.render(<Holder />);
    expect(current()).toBe(true);
    await view.render(<p />);
    expect(current()).toBe(false);
    // Work started after the end is stale from the start.
    expect(begin!()()).toBe(false);
  });
});
