import { act } from "react";
import { MemoryRouter, Route, Routes, useLocation } from "react-router";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { CloudStatus, CloudUsage, Settings } from "../../api/types";
import { useSettings } from "../../settings/store";
import { mountPerTest, recordingTransport } from "../../test/mount";
import { accountPageUrl, allowanceFigures, meterShare, meterTone, renewalDate } from "./allowance";
import { CloudPage } from "./CloudPage";

// 15 March 2026, noon UTC: the same day in every time zone the tests run in.
const PERIOD_END = Date.UTC(2026, 2, 15, 12) / 1000;

const usage = (over: Partial<CloudUsage> = {}): CloudUsage => ({
  plan: "free",
  periodEnd: PERIOD_END,
  llmUsedUsd: 1,
  llmAllowanceUsd: 5,
  sttUsedSeconds: 600,
  sttAllowanceSeconds: 3600,
  claude: true,
  speech: true,
  ...over,
});
const signedIn = (u: CloudUsage): CloudStatus => ({ signedIn: true, available: true, usage: u, models: null });

let answer: () => { ok: unknown } | { err: unknown };

function Where() {
  return <span data-testid="where">{useLocation().pathname}</span>;
}

const { calls } = recordingTransport((command) => (command === "cloud_status" ? answer() : undefined));
beforeEach(() => {
  answer = () => ({ err: { code: "message", message: "Could not reach Tolvarin Cloud. Check the connection." } });
  useSettings.setState({
    settings: { appearance: { language: "en", theme: "system" }, server: { url: "http://127.0.0.1:9/" } } as unknown as Settings,
  });
});
afterEach(() => {
  useSettings.setState({ settings: null });
});
const view = mountPerTest();

async function show(status: CloudStatus | null) {
  answer = () => (status ? { ok: status } : { err: { code: "message", message: "Tolvarin Cloud answered 500. Try again in a minute." } });
  await view.render(
    <MemoryRouter initialEntries={["/cloud"]}>
      <Routes>
        <Route path="/cloud" element={<CloudPage />} />
        <Route path="*" element={<Where />} />
      </Routes>
    </MemoryRouter>,
  );
}

const text = (id: string) => view.host.querySelector(`[data-testid=${id}]`)?.textContent ?? null;
const meters = () =>
  Array.from(view.host.querySelectorAll("[data-testid=allowance-meter]")).map((m) => [
    m.querySelector("[data-testid=meter-detail]")?.textContent,
    m.getAttribute("data-tone"),
  ]);
const button = (label: string) =>
  Array.from(view.host.querySelectorAll("button")).find((b) => b.textContent === label || b.getAttribute("aria-label") === label);

describe("allowance figures", () => {
  it.each([
    // used, total -> share, tone
    [0, 10, 0, "normal"],
    [8, 10, 0.8, "normal"],
    [4.5, 5, 0.9, "high"],
    [5, 5, 1, "full"],
    [7, 5, 1, "full"],
    [0, 0, 1, "full"],
    [3, -1, 1, "full"],
  ] as const)("%s of %s fills %s (%s)", (used, total, share, tone) => {
    expect(meterShare(used, total)).toBeCloseTo(share);
    expect(meterTone(meterShare(used, total))).toBe(tone);
  });

  it.each([
    [{ sttUsedSeconds: 5999, sttAllowanceSeconds: 36000 }, { sttUsedMinutes: 99, sttTotalMinutes: 600 }],
    [{ sttUsedSeconds: 59, sttAllowanceSeconds: 90 }, { sttUsedMinutes: 0, sttTotalMinutes: 2 }],
    [{ llmUsedUsd: 4.5, llmAllowanceUsd: 5 }, { llmPercent: 90 }],
    [{ llmUsedUsd: 9, llmAllowanceUsd: 5 }, { llmPercent: 100 }],
    [{ llmUsedUsd: 0, llmAllowanceUsd: 0 }, { llmPercent: 100 }],
    [{ llmUsedUsd: 0.004, llmAllowanceUsd: 1 }, { llmPercent: 0 }],
  ])("%j gives %j", (over, expected) => expect(allowanceFigures(usage(over))).toMatchObject(expected));

  it("writes the renewal as day and long month, and the account page without doubled slashes", () => {
    expect(renewalDate(PERIOD_END, "en-US")).toBe("March 15");
    expect(renewalDate(PERIOD_END, "ru-RU")).toBe("15 марта");
    expect(accountPageUrl("https://tolvarin.example")).toBe("https://tolvarin.example/account/");
    expect(accountPageUrl("https://tolvarin.example//")).toBe("https://tolvarin.example/account/");
  });
});

describe("CloudPage", () => {
  it("shows only the header until a status arrives, and after a failed one", async () => {
    await show(null);
    expect(text("cloud-page")).toBe(
      "Tolvarin CloudClaude and speech recognition without your own keys. The allowance renews every month.",
    );
    expect(view.host.querySelector("[data-testid=cloud-plan]")).toBeNull();
  });

  it("asks a signed-out user to sign in and opens the settings", async () => {
    await show({ signedIn: false, available: false, usage: null, models: null });
    expect(view.host.querySelector("[data-testid=cloud-page]")?.getAttribute("data-state")).toBe("signed-out");
    expect(view.host.textContent).toContain("Sign in to your Tolvarin account in Settings to use Tolvarin Cloud.");
    await act(async () => button("Open settings")?.click());
    expect(text("where")).toBe("/settings");
  });

  it("says the service is not open to a signed-in account without usage, with no button", async () => {
    await show({ signedIn: true, available: false, usage: null, models: null });
    expect(view.host.textContent).toContain("Tolvarin Cloud is not available for this account yet.");
    expect(view.host.textContent).not.toContain("Sign in to your Tolvarin account");
    expect(button("Open settings")).toBeUndefined();
  });

  it("shows plan, renewal and both meters without a used-up card", async () => {
    await show(signedIn(usage({ plan: "pro", sttUsedSeconds: 5999, sttAllowanceSeconds: 36000, llmUsedUsd: 4.5, llmAllowanceUsd: 5 })));
    expect(text("plan-name")).toBe("Subscription");
    expect(text("renews-on")).toBe("Renews on March 15");
    expect(meters()).toEqual([
      ["99 of 600 min", "normal"],
      ["90% used", "high"],
    ]);
    expect(view.host.querySelector("[data-testid=cloud-used-up]")).toBeNull();
    expect(view.host.textContent).toContain("Telling speakers apart after a meeting counts its length once more.");
  });

  it.each([
    [
      "free, both used up: recognition first, subscribe and own speech key",
      usage({ sttUsedSeconds: 3600, llmUsedUsd: 5 }),
      "The free recognition minutes for this month are used up",
      "It renews on March 15. A subscription gives far more; for now it is bought in the Tolvarin app on iPhone.",
      true,
      "/speech",
    ],
    [
      "free, answers used up",
      usage({ llmUsedUsd: 5, llmAllowanceUsd: 5 }),
      "The free allowance for answers this month is used up",
      "It renews on March 15. A subscription gives far more; for now it is bought in the Tolvarin app on iPhone.",
      true,
      "/providers",
    ],
    [
      "pro, recognition used up",
      usage({ plan: "pro", sttUsedSeconds: 4000 }),
      "This month's recognition minutes are used up",
      "It renews on March 15. Until then you can use your own keys.",
      false,
      "/speech",
    ],
    [
      "pro, an answer allowance of 0",
      usage({ plan: "pro", llmUsedUsd: 0, llmAllowanceUsd: 0 }),
      "This month's allowance for answers is used up",
      "It renews on March 15. Until then you can use your own keys.",
      false,
      "/providers",
    ],
  ])("%s", async (_, u, heading, sentence, subscribe, keyRoute) => {
    await show(signedIn(u));
    expect(text("used-up-heading")).toBe(heading);
    expect(text("cloud-used-up")).toContain(sentence);
    expect(meters().some(([, tone]) => tone === "full")).toBe(true);
    expect(button("Subscribe in the iPhone app") !== undefined).toBe(subscribe);
    if (subscribe) {
      await act(async () => button("Subscribe in the iPhone app")?.click());
      expect(calls.filter(([c]) => c.startsWith("plugin:opener"))).toEqual([
        ["plugin:opener|open_url", { url: "http://127.0.0.1:9/account/" }],
      ]);
    }
    await act(async () => button("Use my own key")?.click());
    expect(text("where")).toBe(keyRoute);
  });

  it("shows 100% and a full bar for an allowance of 0", async () => {
    await show(signedIn(usage({ llmUsedUsd: 0, llmAllowanceUsd: 0, sttUsedSeconds: 0, sttAllowanceSeconds: 0 })));
    expect(meters()).toEqual([
      ["0 of 0 min", "full"],
      ["100% used", "full"],
    ]);
  });

  it("asks again on Refresh and shows the new answer; a failed refresh leaves the header alone", async () => {
    await show(signedIn(usage()));
    expect(meters()[1][0]).toBe("20% used");
    answer = () => ({ ok: signedIn(usage({ llmUsedUsd: 2.5 })) });
    await act(async () => button("Refresh")?.click());
    expect(meters()[1][0]).toBe("50% used");
    answer = () => ({ err: { code: "message", message: "Could not reach Tolvarin Cloud. Check the connection." } });
    await act(async () => button("Refresh")?.click());
    expect(view.host.querySelector("[data-testid=cloud-plan]")).toBeNull();
    expect(calls.filter(([c]) => c === "cloud_status")).toHaveLength(3);
  });
});
