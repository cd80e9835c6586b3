import { act } from "react";
import { describe, expect, it } from "vitest";
import { DashboardBanners } from "../dashboard/DashboardFrame";
import { mountPerTest, recordingTransport } from "../test/mount";

let installAnswer: { ok: null } | { err: unknown } = { ok: null };
let packageManaged = false;
const transport = recordingTransport((command) => {
  if (command === "update_check")
    return { ok: { version: "9.9.0", notes: "Faster answers.", ...(packageManaged ? { packageManaged: true } : {}) } };
  if (command === "update_install") return installAnswer;
  return undefined;
});
const view = mountPerTest();

const button = () => view.host.querySelector("[data-testid=update-banner] button") as HTMLButtonElement;

describe("the update offer", () => {
  it("shows the checked version, and a failed install its message with the button enabled again", async () => {
    installAnswer = { err: { code: "other", message: "The download was cut off." } };
    await view.render(<DashboardBanners />);
    expect(view.host.querySelector("[data-testid=update-banner]")?.textContent).toContain("9.9.0");
    await act(async () => button().click());
    expect(transport.calls.filter(([c]) => c === "update_install")).toHaveLength(1);
    expect(view.host.textContent).toContain("The download was cut off.");
    expect(button().disabled).toBe(false);
  });

  it("a successful install leaves no message", async () => {
    installAnswer = { ok: null };
    await view.render(<DashboardBanners />);
    await act(async () => button().click());
    expect(view.host.querySelector(".text-destructive")).toBeNull();
  });

  it("a copy from the package manager tells of the version and offers no install", async () => {
    packageManaged = true;
    try {
      await view.render(<DashboardBanners />);
      const banner = view.host.querySelector("[data-testid=update-banner]");
      expect(banner?.textContent).toContain("Tolvarin 9.9.0 is available.");
      expect(banner?.textContent).toContain("Updates for this copy come from your package manager.");
      expect(button()).toBeNull();
    } finally {
      packageManaged = false;
    }
  });
});
