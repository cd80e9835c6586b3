import { act } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { Settings, SyncLogEntry, UpdateInfo } from "../api/types";
import { translate } from "../i18n";
import { useSettings } from "../settings/store";
import { mountPerTest, recordingTransport, typeInto } from "../test/mount";
import {
  AccountSection,
  AnswerLanguageRow,
  answerLanguage,
  historyChoice,
  historyDays,
  nextUpdateState,
  opacityPercent,
  opacitySteps,
  sentLogRow,
  SettingsPage,
  updateDescription,
  type UpdateEvent,
  type UpdateState,
} from "./SettingsPage";

const t = Object.assign((key: string, values?: Record<string, string | number>) => translate("en", key, values), {
  language: "en" as const,
  message: (m: string) => m,
});

const entry = (over: Partial<SyncLogEntry>): SyncLogEntry => ({
  id: 1, createdAt: Date.UTC(2026, 2, 5, 14, 7), action: "publish", conversationId: "c1",
  title: "Standup", bytes: 2048, ok: true, error: null, ...over,
});

describe("send log row", () => {
  it.each([
    ["publish", { action: "publish" }, { action: "Published", subject: "Standup", size: "2 KB", ok: true }],
    ["recording counts as published", { action: "recording" }, { action: "Published" }],
    ["revoke", { action: "revoke", bytes: 0 }, { action: "Removed", size: "" }],
    ["timings with a number", { action: "timings", title: "12" }, { action: "Timings", subject: "12 anonymous measurements" }],
    ["timings with one", { action: "timings", title: "1" }, { subject: "1 anonymous measurement" }],
    ["timings not a number", { action: "timings", title: "x" }, { subject: "0 anonymous measurements" }],
    ["timings blank", { action: "timings", title: "" }, { subject: "0 anonymous measurements" }],
    ["untitled", { title: "" }, { subject: "Untitled" }],
    ["100 bytes is at least 1 KB", { bytes: 100 }, { size: "1 KB" }],
    ["1,536 bytes round up", { bytes: 1536 }, { size: "2 KB" }],
    ["failed keeps its error", { ok: false, error: "HTTP 500" }, { ok: false, error: "HTTP 500" }],
  ] as [string, Partial<SyncLogEntry>, object][])("%s", (_name, over, want) => {
    expect(sentLogRow(entry(over), t, "en-GB")).toMatchObject(want);
  });

  it("shows the day, short month and two-digit time in the locale", () => {
    const time = sentLogRow(entry({ createdAt: new Date(2026, 2, 5, 9, 7).getTime() }), t, "en-GB").time;
    expect(time).toMatch(/^5 Mar,? 09:07$/);
  });
});

describe("update state", () => {
  const info: UpdateInfo = { version: "2.0.0", current: "1.0.0", notes: "Faster notes." };
  const found: UpdateState = { kind: "found", info, installing: false };
  it.each([
    ["idle → checking", { kind: "idle" }, { type: "check" }, { kind: "checking" }],
    ["checking → found", { kind: "checking" }, { type: "checked", info }, found],
    ["checking → current", { kind: "checking" }, { type: "checked", info: null }, { kind: "current" }],
    ["checking → error", { kind: "checking" }, { type: "failed", message: "feed down" }, { kind: "error", message: "feed down" }],
    ["found → installing", found, { type: "install" }, { ...found, installing: true }],
    ["installing → error", { ...found, installing: true }, { type: "failed", message: "no update available" }, { kind: "error", message: "no update available" }],
    ["error → checking", { kind: "error", message: "x" }, { type: "check" }, { kind: "checking" }],
  ] as [string, UpdateState, UpdateEvent, UpdateState][])("%s", (_name, from, event, to) => {
    expect(nextUpdateState(from, event)).toEqual(to);
  });

  it.each([
    [{ kind: "idle" }, "Updates are signed and install in place; your data stays."],
    [{ kind: "checking" }, "Checking..."],
    [{ kind: "current" }, "You have the latest version."],
    [found, "Version 2.0.0 is available. Faster notes."],
    [{ ...found, info: { ...info, notes: "  " } }, "Version 2.0.0 is available."],
    [{ kind: "error", message: "feed down" }, "feed down"],
  ] as [UpdateState, string][])("%o reads %s", (state, text) => {
    expect(updateDescription(state, t)).toBe(text);
  });
});

describe("row values", () => {
  it.each([
    ["forever", null],
    ["365", 365],
    ["90", 90],
    ["30", 30],
  ] as [string, number | null][])("history %s stores %s and reads back", (choice, days) => {
    expect(historyDays(choice)).toBe(days);
    expect(historyChoice(days)).toBe(choice);
  });

  it.each([
    [0.97, 97],
    [0.6, 60],
    [0.555, 56],
    [1, 100],
  ])("opacity %s shows %s", (stored, shown) => expect(opacityPercent(stored)).toBe(shown));

  it("a drag sends every whole percent passed, in order", () => {
    const down = opacitySteps(97, 60);
    expect(down).toHaveLength(37);
    expect(down[0]).toBe(96);
    expect(down.at(-1)).toBe(60);
    expect(opacitySteps(60, 62)).toEqual([61, 62]);
  });

  it.each([
    ["  Russian  ", "Russian"],
    ["", null],
    ["   ", null],
    ["English", "English"],
  ])("answer language %j stores %j", (text, stored) => expect(answerLanguage(text)).toBe(stored));
});

// The account card against a fake core: the patch of server.autoUpload can be refused.
let refusePatch: boolean;
let uploaded: number;
const { calls } = recordingTransport((command, args) => {
  if (command === "account_status") return { ok: "ann@example.com" };
  if (command === "settings_patch") {
    if (refusePatch) return { err: { code: "io", message: "settings could not be saved" } };
    const patch = (args as { patch: { server: { autoUpload: boolean } } }).patch;
    return { ok: { ...useSettings.getState().settings, server: { ...useSettings.getState().settings!.server, ...patch.server } } };
  }
  if (command === "account_upload_all") return { ok: uploaded };
  return undefined;
});

beforeEach(() => {
  refusePatch = false;
  uploaded = 2;
  useSettings.setState({
    settings: { appearance: { language: "en", theme: "system" }, server: { url: "http://127.0.0.1:1", autoUpload: false, crashReports: false, timings: true } } as unknown as Settings,
  });
});
afterEach(() => useSettings.setState({ settings: null, loadFailure: null }));
const view = mountPerTest();

const flush = () => act(async () => new Promise((r) => setTimeout(r, 0)));
const uploadSwitch = () => view.host.querySelector<HTMLButtonElement>("[data-testid=row-autoUpload] button[role=switch]")!;
const commands = () => calls.map(([c]) => c).filter((c) => !c.startsWith("plugin:"));

describe("upload switch", () => {
  it.each([
    ["accepted patch uploads once", false, 2, ["settings_patch", "account_upload_all"], "2 earlier meetings uploaded", "true"],
    ["nothing waiting clears the status", false, 0, ["settings_patch", "account_upload_all"], "Transcript and notes go up", "true"],
    ["refused patch sends nothing", true, 2, ["settings_patch"], "Transcript and notes go up", "false"],
  ] as const)("%s", async (_name, refused, count, sent, description, checked) => {
    refusePatch = refused;
    uploaded = count;
    await view.render(<AccountSection />);
    await flush();
    calls.length = 0;
    await act(async () => uploadSwitch().click());
    await flush();
    await flush();
    expect(commands()).toEqual(sent);
    expect(view.host.querySelector("[data-testid=row-autoUpload]")!.textContent).toContain(description);
    expect(uploadSwitch().getAttribute("aria-checked")).toBe(checked);
    if (refused) expect(view.host.querySelector("[data-testid=card-error]")!.textContent).toBe("settings could not be saved");
  });
});

describe("answer language field", () => {
  it("keeps what is typed while the previous value is being saved", async () => {
    const held: ((ok: boolean) => void)[] = [];
    const patches: unknown[] = [];
    const patch = (p: unknown) => {
      patches.push(p);
      return new Promise<boolean>((resolve) => held.push(resolve));
    };
    await view.render(<AnswerLanguageRow stored={null} patch={patch} />);
    const field = view.host.querySelector<HTMLInputElement>("input")!;
    await typeInto(field, " Russian ");
    await act(async () => field.dispatchEvent(new FocusEvent("focusout", { bubbles: true })));
    expect(patches).toEqual([{ ai: { responseLanguage: "Russian" } }]);
    await typeInto(field, "Spanish");
    await act(async () => held[0](true));
    await flush();
    expect(field.value).toBe("Spanish");
  });

  it("shows the stored value after a save when nothing was typed meanwhile", async () => {
    await view.render(<AnswerLanguageRow stored={null} patch={async () => true} />);
    const field = view.host.querySelector<HTMLInputElement>("input")!;
    await typeInto(field, " Russian ");
    await act(async () => field.dispatchEvent(new FocusEvent("focusout", { bubbles: true })));
    await flush();
    expect(field.value).toBe("Russian");
  });
});

describe("the page without settings", () => {
  it("shows a failed settings load as a failure with Retry, not as an empty page", async () => {
    useSettings.setState({
      settings: null,
      loadFailure: { error: { code: "db", message: "Tolvarin's database is not open yet." } },
    });
    await view.render(<SettingsPage />);
    const failure = () => view.host.querySelector("[data-testid=settings-failure]");
    expect(failure()?.textContent).toContain("The settings could not be loaded.");
    expect(failure()?.textContent).toContain("Tolvarin's database is not open yet.");
    calls.length = 0;
    await act(async () => failure()!.querySelector("button")!.click());
    await flush();
    expect(commands()).toEqual(["settings_get"]);
    expect(failure()).toBeNull();
  });
});
