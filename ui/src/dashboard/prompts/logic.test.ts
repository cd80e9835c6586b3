import { describe, expect, it } from "vitest";
import type { QuickActionConfig, Settings } from "../../api/types";
import { buttonsPatch, canSavePrompt, defaultPromptId, editedLabel, moveButton, resetList, shownButtons } from "./logic";

const button = (id: string, label = id): QuickActionConfig => ({ id, label, instruction: "", labelFromRemark: false });
const listen = (shared: QuickActionConfig[], own: Record<string, QuickActionConfig[]> = {}) =>
  ({ quickActions: shared, quickActionsByPrompt: own }) as unknown as Settings["listen"];

describe("prompts", () => {
  it("marks General when no prompt is selected", () => {
    expect(defaultPromptId(null)).toBe("builtin-general");
    expect(defaultPromptId("p1")).toBe("p1");
  });

  it.each([
    ["Name", "Do this", true],
    ["Name", " \n\t", false],
    ["  ", "Do this", false],
  ])("save with name %j and instructions %j: %s", (name, instructions, ok) => {
    expect(canSavePrompt(name, instructions)).toBe(ok);
  });
});

describe("follow-up buttons", () => {
  const shared = [button("a"), button("b"), button("c")];
  const settings = listen(shared, { "builtin-interview": [button("i")] });

  it("shows pending, then own, then shared buttons", () => {
    expect(shownButtons(settings, "builtin-interview", null)).toEqual([button("i")]);
    expect(shownButtons(settings, "builtin-coding", null)).toEqual(shared);
    expect(shownButtons(settings, "builtin-coding", [button("p")])).toEqual([button("p")]);
  });

  it("moves a button one place and leaves the ends alone", () => {
    expect(moveButton(shared, 0, 1).map((b) => b.id)).toEqual(["b", "a", "c"]);
    expect(moveButton(shared, 2, -1).map((b) => b.id)).toEqual(["a", "c", "b"]);
    expect(moveButton(shared, 0, -1).map((b) => b.id)).toEqual(["a", "b", "c"]);
  });

  it("patches only the profile's entry when it has its own buttons", () => {
    expect(buttonsPatch(settings, "builtin-interview", [button("x")])).toEqual({
      listen: { quickActionsByPrompt: { "builtin-interview": [button("x")] } },
    });
    expect(buttonsPatch(settings, "builtin-coding", [button("x")])).toEqual({ listen: { quickActions: [button("x")] } });
  });

  it("resets to the defaults' entry for the profile, else the default shared list", () => {
    const defaults = listen([button("d")], { "builtin-interview": [button("di")] });
    expect(resetList(settings, defaults, "builtin-interview")).toEqual([button("di")]);
    expect(resetList(listen(shared, { "builtin-coding": [] }), defaults, "builtin-coding")).toEqual([button("d")]);
    expect(resetList(settings, defaults, "builtin-coding")).toEqual([button("d")]);
  });

  it("keeps the old label when the edit is blank or unchanged", () => {
    expect(editedLabel("Old", "   ")).toBeNull();
    expect(editedLabel("Old", "Old")).toBeNull();
    expect(editedLabel("Old", "  New ")).toBe("New");
  });
});
