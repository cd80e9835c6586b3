import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Fix } from "../api/types";
import { mountPerTest } from "../test/mount";
import { MarkedText } from "./MarkedText";
import { LazyTooltip, TooltipProvider } from "./Tooltip";

const view = mountPerTest();

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

// jsdom has no PointerEvent: a mouse event of the pointer's type, with its pointerType.
const pointer = (type: string, target: Element, pointerType = "mouse", [clientX, clientY] = [10, 10]) =>
  act(() => {
    const event = new MouseEvent(type, { bubbles: true, clientX, clientY });
    target.dispatchEvent(Object.assign(event, { pointerType }));
  });
const labels = () => [...document.querySelectorAll("[role=tooltip]")].map((e) => e.textContent);
const marks = () => [...view.host.querySelectorAll("mark")] as HTMLElement[];
const rest = (ms: number) => act(() => vi.advanceTimersByTime(ms));

const FIXES: Fix[] = [{ from: "teh plan", to: "the plan" }];

describe("marked words' hover labels", () => {
  it("mount nothing of the label until the pointer comes, then show it after a 400 ms rest and close when the pointer leaves", async () => {
    await view.render(
      <TooltipProvider>
        <p>
          <MarkedText text="We keep the plan, maybe Tuesday." fixes={FIXES} doubtful={["maybe"]} />
        </p>
      </TooltipProvider>,
    );
    // Plain marks only: no trigger state, nothing portalled.
    expect(marks().map((m) => [m.dataset.mark, m.textContent, m.getAttribute("data-state")])).toEqual([
      ["fix", "the plan", null],
      ["doubtful", "maybe", null],
    ]);

    for (const [index, label] of [
      [0, "Heard: “teh plan”"],
      [1, "Recognised with low confidence"],
    ] as const) {
      // One enter and no further move: the browser never reports a move over the new element.
      await pointer("pointerover", marks()[index]);
      await rest(399);
      expect(labels()).toEqual([]);
      await rest(1);
      expect(labels()).toEqual([label]);
      expect(marks()[index].textContent).toBe(index === 0 ? "the plan" : "maybe");
      expect(marks()[index].getAttribute("aria-describedby")).not.toBeNull();
      // The first move after the rest lands off the word; the label closes as after any leave.
      await pointer("pointermove", view.host.querySelector("p")!, "mouse", [300, 300]);
      await pointer("pointermove", view.host.querySelector("p")!, "mouse", [600, 10]);
      expect(labels()).toEqual([]);
      await rest(1000);
    }
    expect(marks().map((m) => m.dataset.mark)).toEqual(["fix", "doubtful"]);
  });

  it("stay closed when the pointer leaves before the rest ends, and leave touch alone", async () => {
    await view.render(
      <TooltipProvider>
        <p>
          <MarkedText text="maybe" doubtful={["maybe"]} />
        </p>
      </TooltipProvider>,
    );
    await pointer("pointerover", marks()[0]);
    await pointer("pointermove", marks()[0]);
    await rest(200);
    await pointer("pointerout", marks()[0]);
    await pointer("pointermove", view.host.querySelector("p")!);
    await rest(1000);
    expect(labels()).toEqual([]);

    await view.render(<TooltipProvider><p><MarkedText text="again maybe" doubtful={["maybe"]} /></p></TooltipProvider>);
    await pointer("pointerover", marks()[0], "touch");
    await rest(1000);
    expect(labels()).toEqual([]);
  });

  it("shows at once on keyboard focus, keeping the focus on the control", async () => {
    await view.render(
      <TooltipProvider>
        <LazyTooltip label="Save a copy">
          <button type="button">Save</button>
        </LazyTooltip>
      </TooltipProvider>,
    );
    await act(() => view.host.querySelector("button")!.focus());
    expect(labels()).toEqual(["Save a copy"]);
    expect(document.activeElement).toBe(view.host.querySelector("button"));
    await act(() => view.host.querySelector("button")!.blur());
    expect(labels()).toEqual([]);
  });
});
