import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { Menu, MenuDivider, MenuHeading, MenuItem, MenuPanel, MenuTrigger } from "./menu";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let host: HTMLDivElement;
let root: Root;
beforeEach(() => {
  host = document.createElement("div");
  document.body.appendChild(host);
  root = createRoot(host);
});
afterEach(() => {
  act(() => root.unmount());
  host.remove();
});

describe("menus", () => {
  it("open from the trigger, show check marks, and close after a choice", async () => {
    const chosen: string[] = [];
    await act(async () =>
      root.render(
        <Menu>
          <MenuTrigger>Model</MenuTrigger>
          <MenuPanel>
            <MenuHeading>Providers</MenuHeading>
            <MenuItem checked onSelect={() => chosen.push("a")} description="fast">
              Alpha
            </MenuItem>
            <MenuDivider />
            <MenuItem checked={false} onSelect={() => chosen.push("b")}>
              Beta
            </MenuItem>
          </MenuPanel>
        </Menu>,
      ),
    );
    const trigger = host.querySelector("button") as HTMLButtonElement;
    await act(async () => {
      trigger.focus();
      trigger.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
    });
    const items = Array.from(document.querySelectorAll("[role=menuitem]"));
    expect(items.map((i) => i.textContent)).toEqual(["Alphafast", "Beta"]);
    expect(items[0].querySelector("svg")).not.toBeNull();
    expect(items[1].querySelector("svg")).toBeNull();
    await act(async () => (items[1] as HTMLElement).click());
    expect(chosen).toEqual(["b"]);
    expect(document.querySelectorAll("[role=menuitem]")).toHaveLength(0);
  });
});
