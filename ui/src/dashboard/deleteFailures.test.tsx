// A prompt or a dictation whose delete fails (another program holds the database) stays on the
// page with the core's sentence and Retry, as a chat's does, until Retry deletes it.

import { act } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { DictationEntry, PromptRecord, Settings } from "../api/types";
import { useSettings } from "../settings/store";
import { mountPerTest, recordingTransport } from "../test/mount";
import { DictationPage } from "./dictation/DictationPage";
import { PromptsPage } from "./prompts/PromptsPage";

const LOCKED = "Another program is using Tolvarin's database. Close it (or the other copy of Tolvarin), then try again.";

let refusals: number;
let prompts: PromptRecord[];
let dictations: DictationEntry[];

const { calls } = recordingTransport((command, args) => {
  const id = (args as { id?: string } | undefined)?.id;
  const refuse = () => (refusals-- > 0 ? { err: { code: "db", message: LOCKED } } : undefined);
  if (command === "prompts_list") return { ok: prompts };
  if (command === "kb_list" || command === "prompt_documents_get") return { ok: [] };
  if (command === "prompt_delete") {
    const refused = refuse();
    if (refused) return refused;
    prompts = prompts.filter((p) => p.id !== id);
    return { ok: null };
  }
  if (command === "dictation_history") return { ok: dictations };
  if (command === "dictation_status") return { ok: { accessibility: true, mouseHook: true, enabled: true } };
  if (command === "dictation_delete" || command === "dictation_clear") {
    const refused = refuse();
    if (refused) return refused;
    dictations = command === "dictation_clear" ? [] : dictations.filter((d) => d.id !== id);
    return { ok: null };
  }
  return undefined;
});

beforeEach(() => {
  refusals = 1;
  prompts = [
    { id: "p1", name: "Sales engineer", content: "Answer as one.", isBuiltin: false, listenMode: false, createdAt: 0, updatedAt: 0 } as PromptRecord,
  ];
  dictations = [
    { id: "d1", raw: "send it", formatted: "Send it.", style: "clean", durationMs: 1500, createdAt: Date.now() },
    { id: "d2", raw: "call back", formatted: "Call back.", style: "clean", durationMs: 900, createdAt: Date.now() },
  ];
  useSettings.setState({
    settings: {
      appearance: { language: "en", theme: "system" },
      ai: { selectedPromptId: null },
      listen: { quickActions: [], quickActionsByPrompt: {} },
      dictation: { enabled: true, trigger: "middleMouse", style: "clean", output: "paste", languageCode: null },
      shortcuts: { pushToTalk: "Ctrl+Alt+Space" },
    } as unknown as Settings,
  });
});
afterEach(() => useSettings.setState({ settings: null, loadFailure: null }));
const view = mountPerTest();

const flush = () => act(async () => new Promise((r) => setTimeout(r, 0)));
const $ = (sel: string) => view.host.querySelector(sel) as HTMLElement | null;
const $$ = (sel: string) => Array.from(view.host.querySelectorAll(sel)) as HTMLElement[];
const sent = (command: string) => calls.filter(([c]) => c === command).map(([, a]) => a);
const confirm = () => act(async () => (document.querySelector("[data-testid=confirm-ok]") as HTMLElement).click());

/** The failure shown under `testId`: its sentence and Retry, then Retry pressed. */
async function failsThenRetries(testId: string) {
  const failure = $(`[data-testid=${testId}]`);
  expect(failure).not.toBeNull();
  expect($(`[data-testid=${testId}-text]`)!.textContent).toBe(LOCKED);
  await act(async () => $(`[data-testid=${testId}-retry]`)!.click());
  await flush();
  await flush();
  expect($(`[data-testid=${testId}]`)).toBeNull();
}

describe("failed deletes", () => {
  it("a prompt's delete says why with Retry, keeps the editor open, and Retry deletes it", async () => {
    await view.render(<PromptsPage />);
    await flush();
    await act(async () => $("[data-testid=prompt-open]")!.click());
    await flush();
    await act(async () => $("[data-testid=prompt-delete]")!.click());
    await confirm();
    await flush();
    expect($("[data-testid=prompt-editor]")).not.toBeNull();
    await failsThenRetries("prompt-delete-error");
    expect(sent("prompt_delete")).toEqual([{ id: "p1" }, { id: "p1" }]);
    expect($("[data-testid=prompt-editor]")).toBeNull();
    expect($$("[data-testid=prompt-card]")).toHaveLength(0);
  });

  it("a dictation's delete stays said on the entry with Retry, and Retry deletes it", async () => {
    await view.render(<DictationPage />);
    await flush();
    const first = () => $("[data-testid=dictation-entry][data-id=d1]");
    await act(async () => first()!.querySelector<HTMLElement>("[data-testid=dictation-delete]")!.click());
    await confirm();
    await flush();
    expect(first()).not.toBeNull();
    expect(first()!.querySelector("[data-testid=dictation-delete-error]")).not.toBeNull();
    expect($$("[data-testid=dictation-delete-error]")).toHaveLength(1);
    await failsThenRetries("dictation-delete-error");
    expect(sent("dictation_delete")).toEqual([{ id: "d1" }, { id: "d1" }]);
    expect(first()).toBeNull();
    expect($$("[data-testid=dictation-entry]")).toHaveLength(1);
  });

  it("clearing the dictation history says why with Retry, and Retry clears it", async () => {
    await view.render(<DictationPage />);
    await flush();
    await act(async () => $("[data-testid=dictation-clear]")!.click());
    await confirm();
    await flush();
    expect($$("[data-testid=dictation-entry]")).toHaveLength(2);
    await failsThenRetries("dictation-clear-error");
    expect($$("[data-testid=dictation-entry]")).toHaveLength(0);
  });
});
