import { act, useState } from "react";
import { describe, expect, it } from "vitest";
import { mountPerTest } from "../test/mount";
import { Button, PageHeader, Switch } from "./controls";

const view = mountPerTest();

function Toggle({ disabled, reports }: { disabled?: boolean; reports: boolean[] }) {
  const [on, setOn] = useState(false);
  return (
    <Switch
      aria-label="toggle"
      checked={on}
      disabled={disabled}
      onChange={(next) => {
        reports.push(next);
        setOn(next);
      }}
    />
  );
}

describe("Switch", () => {
  it.each([
    [false, [true, false], "false"],
    [true, [], "false"],
  ])("disabled=%s: presses report %j", async (disabled, expected, finalState) => {
    const reports: boolean[] = [];
    await view.render(<Toggle disabled={disabled} reports={reports} />);
    const button = view.host.querySelector("button") as HTMLButtonElement;
    expect(button.getAttribute("role")).toBe("switch");
    await act(async () => button.click());
    if (!disabled) expect(button.getAttribute("aria-checked")).toBe("true");
    await act(async () => button.click());
    expect(reports).toEqual(expected);
    expect(button.getAttribute("aria-checked")).toBe(finalState);
  });
});

describe("Button and PageHeader", () => {
  it("buttons do not submit forms unless asked to", async () => {
    let submits = 0;
    await view.render(
      <form onSubmit={(e) => (e.preventDefault(), (submits += 1))}>
        <Button>plain</Button>
        <Button type="submit">send</Button>
      </form>,
    );
    const [plain, send] = Array.from(view.host.querySelectorAll("button"));
    await act(async () => plain.click());
    expect(submits).toBe(0);
    await act(async () => send.click());
    expect(submits).toBe(1);
  });

  it("leaves the action side empty without actions", async () => {
    await view.render(<PageHeader title="Usage" description="This month" />);
    expect(view.host.querySelector("h1")?.textContent).toBe("Usage");
    expect(view.host.querySelector("header")?.children).toHaveLength(1);
  });
});
