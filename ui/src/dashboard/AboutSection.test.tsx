import { act } from "react";
import { describe, expect, it } from "vitest";
import { AboutSection } from "./SettingsPage";
import { mountPerTest, recordingTransport } from "../test/mount";

let offer: Record<string, unknown> = {};
const transport = recordingTransport((command) => {
  if (command === "update_check") return { ok: { version: "9.9.0", current: "0.7.18", notes: null, ...offer } };
  return undefined;
});
const view = mountPerTest();

const versionRow = () => view.host.querySelector("[data-testid=row-version]") as HTMLElement;
const rowButton = () => versionRow().querySelector("button") as HTMLButtonElement;

async function checkForUpdates() {
  await view.render(<AboutSection />);
  await act(async () => rowButton().click());
  expect(versionRow().dataset.update).toBe("found");
}

describe("the Settings page's update button", () => {
  it("offers to install an update this copy can install", async () => {
    offer = {};
    await checkForUpdates();
    expect(rowButton().textContent).toBe("Install and restart");
    expect(rowButton().disabled).toBe(false);
  });

  it("points a package-managed copy at its package manager and installs nothing", async () => {
    offer = { packageManaged: true };
    await checkForUpdates();
    expect(versionRow().textContent).toContain("Version 9.9.0 is available.");
    expect(rowButton().textContent).toBe("Updates for this copy come from your package manager.");
    expect(rowButton().disabled).toBe(true);
    await act(async () => rowButton().click());
    expect(transport.calls.filter(([c]) => c === "update_install")).toHaveLength(0);
  });
});
