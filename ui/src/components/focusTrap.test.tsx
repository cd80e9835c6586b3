import { act, useRef, useState } from "react";
import { describe, expect, it } from "vitest";
import { mountPerTest } from "../test/mount";
import { useFocusTrap } from "./focusTrap";

const mounted = mountPerTest();

function Harness() {
  const [open, setOpen] = useState(false);
  const panel = useRef<HTMLDivElement>(null);
  useFocusTrap(panel, () => setOpen(false), open);
  return (
    <>
      <button type="button" id="opener" onClick={() => setOpen(true)}>
        open
      </button>
      <button type="button" id="outside">
        outside
      </button>
      {open && (
        <div ref={panel} role="dialog">
          <button type="button" id="a">
            a
          </button>
          <button type="button" id="off" disabled>
            off
          </button>
          <input id="b" />
        </div>
      )}
    </>
  );
}

const press = (key: string, shiftKey = false) =>
  act(() => void document.activeElement!.dispatchEvent(new KeyboardEvent("keydown", { key, shiftKey, bubbles: true, cancelable: true })));
const focused = () => document.activeElement?.id;

describe("useFocusTrap", () => {
  it("moves the focus in, keeps Tab and Shift+Tab inside, and gives it back on Escape", async () => {
    await mounted.render(<Harness />);
    const opener = mounted.host.querySelector<HTMLButtonElement>("#opener")!;
    opener.focus();
    await act(async () => opener.click());
    expect(focused()).toBe("a");
    press("Tab");
    expect(focused()).toBe("b");
    press("Tab");
    expect(focused()).toBe("a");
    press("Tab", true);
    expect(focused()).toBe("b");
    press("Escape");
    expect(mounted.host.querySelector("[role=dialog]")).toBeNull();
    expect(focused()).toBe("opener");
  });

  it("leaves the focus where the user put it when the panel closes", async () => {
    await mounted.render(<Harness />);
    const opener = mounted.host.querySelector<HTMLButtonElement>("#opener")!;
    opener.focus();
    await act(async () => opener.click());
    // A click outside moved the focus before the panel closed.
    mounted.host.querySelector<HTMLButtonElement>("#outside")!.focus();
    press("Escape");
    expect(focused()).toBe("outside");
  });
});
