// The pill of a press that could not start: what is missing, and under it where to add it.

import { describe, expect, it } from "vitest";
import type { DictationState } from "../api/types";
import { mountPerTest } from "../test/mount";
import { PillView } from "./DictationPill";

const view = mountPerTest();
const $ = (id: string) => view.host.querySelector(`[data-testid=${id}]`)?.textContent ?? null;

describe("the pill of a failed press", () => {
  it.each([
    [{ phase: "error", message: "invalid input: Add your ElevenLabs API key in Dashboard, Speech." }, "ElevenLabs key missing", "Add it on the Speech page"],
    [{ phase: "error", message: "The microphone could not be opened" }, "Microphone unavailable", null],
    [{ phase: "cancelled", reason: null }, "Cancelled", null],
  ] as const)("%j", async (state, text, hint) => {
    await view.render(<PillView state={{ last: state as DictationState, levels: [], dropped: 0 }} />);
    expect($("pill-text")).toBe(text);
    expect($("pill-hint")).toBe(hint);
  });
});
