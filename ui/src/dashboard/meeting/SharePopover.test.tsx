import { act } from "react";
import { beforeEach, describe, expect, it } from "vitest";
import type { ShareInfo } from "../../api/types";
import { TooltipProvider } from "../../components/Tooltip";
import { mountPerTest, recordingTransport } from "../../test/mount";
import { SharePopover } from "./SharePopover";

const share = (access: ShareInfo["access"], includeTranscript = false): ShareInfo => ({
  conversationId: "c",
  slug: "s",
  url: "https://share.example/s",
  access,
  includeTranscript,
  publishedAt: 0,
  updatedAt: 0,
  views: 3,
});

let stored: ShareInfo | null;
let refreshed: ShareInfo[] | null;
let publishError: string | null;

const { calls } = recordingTransport((command, args) => {
  const a = args as Record<string, unknown>;
  if (command === "share_get") return { ok: stored };
  if (command === "share_refresh") return refreshed ? { ok: refreshed } : { err: { code: "network", message: "offline" } };
  if (command === "share_publish") {
    if (publishError) return { err: { code: "server", message: publishError } };
    stored = { ...share(a.access as ShareInfo["access"], a.includeTranscript as boolean) };
    return { ok: stored };
  }
  if (command === "share_revoke") return { ok: null };
  return undefined;
});

const mount = mountPerTest();
const $ = (sel: string) => mount.host.querySelector(sel) as HTMLElement | null;
const sent = (name: string) => calls.filter(([c]) => c === name).map(([, a]) => a);

async function show(hasNotes: boolean, hasTranscript: boolean) {
  await mount.render(
    <TooltipProvider>
      <SharePopover conversationId="c" hasNotes={hasNotes} hasTranscript={hasTranscript} />
    </TooltipProvider>,
  );
}
async function click(sel: string) {
  await act(async () => $(sel)!.click());
}
async function typePassword(value: string) {
  const input = $("[data-testid=share-password]") as HTMLInputElement;
  await act(async () => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(input, value);
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

beforeEach(() => {
  stored = null;
  refreshed = [];
  publishError = null;
});

describe("share popover", () => {
  it("publishes the transcript of a meeting without notes", async () => {
    await show(false, true);
    await click("[data-testid=share-button]");
    await click("[data-access=link]");
    const box = $("[data-testid=share-transcript]") as HTMLInputElement;
    expect([box.checked, box.disabled]).toEqual([true, true]);
    await click("[data-testid=share-publish]");
    expect(sent("share_publish")).toEqual([{ conversationId: "c", access: "link", password: null, includeTranscript: true }]);
    expect($("[data-testid=share-button]")!.textContent).toBe("Shared");
    expect($("[data-testid=share-link]")!.textContent).toContain("Opened 3 times");
  });

  it.each([
    [null, true],
    [share("link"), false],
  ])("for an empty meeting with share %j the button is disabled: %s", async (existing, disabled) => {
    stored = existing;
    await show(false, false);
    expect(($("[data-testid=share-button]") as HTMLButtonElement).disabled).toBe(disabled);
  });

  it("takes this meeting's row of the refresh on opening, and keeps share_get's when it fails", async () => {
    stored = share("link");
    refreshed = [{ ...share("password"), views: 9 }];
    await show(true, true);
    await click("[data-testid=share-button]");
    expect(sent("share_refresh").length).toBe(1);
    expect($("[data-access=password]")!.getAttribute("aria-pressed")).toBe("true");
    expect($("[data-testid=share-link]")!.textContent).toContain("Opened 9 times");
    await act(async () => document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" })));
    expect($("[data-testid=share-panel]")).toBeNull();
    refreshed = null;
    await click("[data-testid=share-button]");
    expect($("[data-testid=share-link]")!.textContent).toContain("Opened 9 times");
  });

  it("needs a password to switch a link share to a password, then updates with it", async () => {
    stored = share("link");
    await show(true, true);
    await click("[data-testid=share-button]");
    await click("[data-access=password]");
    expect(($("[data-testid=share-publish]") as HTMLButtonElement).disabled).toBe(true);
    expect(($("[data-testid=share-password]") as HTMLInputElement).placeholder).toBe("Password, at least 4 characters");
    await typePassword(" abc ");
    publishError = "The password is too short.";
    await click("[data-testid=share-publish]");
    expect($("[data-testid=share-error-text]")!.textContent).toBe("The password is too short.");
    publishError = null;
    await click("[data-testid=share-publish]");
    expect(sent("share_publish").at(-1)).toEqual({ conversationId: "c", access: "password", password: "abc", includeTranscript: false });
    expect($("[data-testid=share-publish]")).toBeNull();
  });

  it("offers only Stop sharing with its footnote when turned off, and resets to off", async () => {
    stored = share("private");
    refreshed = [stored];
    await show(true, true);
    expect($("[data-testid=share-button]")!.textContent).toBe("Share");
    await click("[data-testid=share-button]");
    await click("[data-access=off]");
    expect($("[data-testid=share-publish]")).toBeNull();
    expect($("[data-testid=share-footnote]")!.textContent).toBe("The link will stop working and the copy on the server is deleted.");
    await click("[data-testid=share-stop]");
    expect(sent("share_revoke")).toEqual([{ conversationId: "c" }]);
    expect($("[data-testid=share-link]")).toBeNull();
    expect($("[data-testid=share-stop]")).toBeNull();
  });
});
