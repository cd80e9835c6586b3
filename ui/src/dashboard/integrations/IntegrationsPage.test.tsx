import { act } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { Settings, WebhookConfig } from "../../api/types";
import { useSettings } from "../../settings/store";
import { mountPerTest, recordingTransport, typeInto } from "../../test/mount";
import { IntegrationsPage } from "./IntegrationsPage";

let settings: Settings;
let connectError: string | null;
// settings_patch answers wait for the test when it holds them.
let held: (() => void)[] | null;

const HOOK: WebhookConfig = { id: "w1", name: "Zap", url: "", enabled: true, auto: true, includeTranscript: false };

const { calls } = recordingTransport(async (command, args) => {
  const a = args as Record<string, unknown>;
  if (command === "settings_get") return { ok: settings };
  if (command === "settings_patch") {
    if (held) await new Promise<void>((r) => held!.push(r));
    const patch = a.patch as { integrations: Partial<Settings["integrations"]> };
    settings = {
      ...settings,
      integrations: {
        webhooks: patch.integrations.webhooks ?? settings.integrations.webhooks,
        notion: { ...settings.integrations.notion, ...patch.integrations.notion },
      },
    };
    return { ok: settings };
  }
  if (command === "notion_connect") {
    if (connectError) return { err: { code: "provider", message: connectError } };
    const notion = { ...settings.integrations.notion, enabled: true, databaseId: a.database as string, databaseTitle: "Meetings" };
    settings = { ...settings, integrations: { ...settings.integrations, notion } };
    return { ok: "Meetings" };
  }
  if (command === "webhook_test") return { err: { code: "provider", message: "provider error: The webhook answered 500 Internal Server Error" } };
  return undefined;
});

beforeEach(() => {
  connectError = null;
  held = null;
  settings = {
    appearance: { language: "en", theme: "system" },
    integrations: {
      webhooks: [HOOK],
      notion: { enabled: false, auto: false, databaseId: null, databaseTitle: null, includeTranscript: false },
    },
  } as unknown as Settings;
  useSettings.setState({ settings });
});
afterEach(() => useSettings.setState({ settings: null }));
const view = mountPerTest();
const flush = () => act(async () => new Promise((r) => setTimeout(r, 0)));
const commands = () => calls.map(([c]) => c).filter((c) => !c.startsWith("plugin:"));
const input = (label: string, within: ParentNode = view.host) =>
  within.querySelector<HTMLInputElement>(`input[aria-label="${label}"]`)!;
const buttonNamed = (text: string, within: ParentNode = view.host) =>
  [...within.querySelectorAll("button")].find((b) => b.textContent?.trim() === text)!;

const type = typeInto;
async function blur(el: HTMLInputElement) {
  await act(async () => {
    el.dispatchEvent(new FocusEvent("focusout", { bubbles: true }));
  });
  await flush();
}
async function click(el: Element) {
  await act(async () => {
    (el as HTMLElement).click();
  });
  await flush();
}

describe("IntegrationsPage", () => {
  it("connects Notion with a blank secret as null, shows the error, then the connected rows", async () => {
    await view.render(<IntegrationsPage />);
    const connect = buttonNamed("Connect");
    expect(connect.disabled).toBe(true);
    await type(input("Database link"), "  https://www.notion.so/x-0123abcd456789ef0123456789abcdef ");
    expect(buttonNamed("Connect").disabled).toBe(false);
    connectError = "invalid input: Paste the Notion token.";
    await click(buttonNamed("Connect"));
    expect(calls.find(([c]) => c === "notion_connect")![1]).toEqual({
      token: null,
      database: "https://www.notion.so/x-0123abcd456789ef0123456789abcdef",
    });
    expect(view.host.querySelector("[data-testid=notion-error-text]")!.textContent).toBe("invalid input: Paste the Notion token.");

    connectError = null;
    await type(input("Integration secret"), "ntn_secret");
    await click(buttonNamed("Connect"));
    expect(view.host.textContent).toContain("Connected to Meetings");
    expect(commands()).toContain("settings_get");

    // Disconnecting drops the stored secret: it asks first, and Cancel keeps everything.
    await click(buttonNamed("Disconnect"));
    expect(document.querySelector("[data-testid=confirm-body]")!.textContent).toContain("“Meetings”");
    await click(document.querySelector("[data-testid=confirm-cancel]")!);
    expect(commands()).not.toContain("notion_disconnect");
    expect(view.host.textContent).toContain("Connected to Meetings");
    await click(buttonNamed("Disconnect"));
    await click(document.querySelector("[data-testid=confirm-ok]")!);
    expect(commands().filter((c) => c === "notion_disconnect")).toHaveLength(1);
  });

  it("keeps two quick webhook changes and cannot send a sample without a URL", async () => {
    await view.render(<IntegrationsPage />);
    const card = view.host.querySelector("[data-testid=webhook-card]")!;
    expect(buttonNamed("Send a sample", card).disabled).toBe(true);
    held = [];
    await type(input("Webhook", card), "CRM");
    await blur(input("Webhook", card));
    await type(input("URL", card), "https://hooks.example/abc");
    await blur(input("URL", card));
    // Only the first patch is out; the second waits for its answer.
    expect(commands().filter((c) => c === "settings_patch")).toHaveLength(1);
    const release = held;
    held = null;
    release.forEach((r) => r());
    await flush();
    await flush();
    expect(settings.integrations.webhooks[0]).toMatchObject({ name: "CRM", url: "https://hooks.example/abc" });

    const fresh = view.host.querySelector("[data-testid=webhook-card]")!;
    expect(buttonNamed("Send a sample", fresh).disabled).toBe(false);
    await click(buttonNamed("Send a sample", fresh));
    expect(fresh.querySelector("[data-testid=sample-line]")!.textContent).toBe(
      "provider error: The webhook answered 500 Internal Server Error",
    );
  });

  it("stores a typed secret, empties the field and removes it with the webhook", async () => {
    await view.render(<IntegrationsPage />);
    const card = view.host.querySelector("[data-testid=webhook-card]")!;
    await blur(input("Signing secret (optional)", card));
    expect(commands()).not.toContain("webhook_set_secret");
    await type(input("Signing secret (optional)", card), "s3cret");
    await blur(input("Signing secret (optional)", card));
    expect(calls.find(([c]) => c === "webhook_set_secret")![1]).toEqual({ id: "w1", secret: "s3cret" });
    expect(input("Signing secret (optional)", card).value).toBe("");

    await click(card.querySelector('button[aria-label="Delete"]')!);
    await click(document.querySelector("[data-testid=confirm-ok]")!);
    expect(calls.filter(([c]) => c === "webhook_set_secret").at(-1)![1]).toEqual({ id: "w1", secret: "" });
    expect(settings.integrations.webhooks).toEqual([]);
  });
});
