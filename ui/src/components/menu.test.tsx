import { act } from "react";
import { describe, expect, it } from "vitest";
import { mountPerTest } from "../test/mount";
import { Menu, MenuDivider, MenuHeading, MenuItem, MenuPanel, MenuTrigger } from "./menu";

const view = mountPerTest();

describe("menus", () => {
  it("open from the trigger, show check marks, and close after a choice", async () => {
    const chosen: string[] = [];
    await view.render(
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
    );
    const trigger = view.host.querySelector("button") as HTMLButtonElement;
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
