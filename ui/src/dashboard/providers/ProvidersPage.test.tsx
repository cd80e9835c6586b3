// What the browser tests cannot reach through a real core here: an account with the cloud
// service, command-line tools installed on the machine, and the Codex model list.

import { act } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { CloudStatus, CliToolInfo, CodexModel, ProviderConfig, Settings } from "../../api/types";
import { TooltipProvider } from "../../components/Tooltip";
import { type Envelope } from "../../ipc/transport";
import { useSettings } from "../../settings/store";
import { mountPerTest, recordingTransport } from "../../test/mount";
import { ProvidersPage } from "./ProvidersPage";

// jsdom has no size observer; the switch inside a form measures itself with one.
(globalThis as { ResizeObserver?: unknown }).ResizeObserver ??= class {
  observe() {}
  unobserve() {}
  disconnect() {}
};

let patches: { ai: Partial<Settings["ai"]> }[];
let answers: Record<string, () => Envelope>;

const CLOUD: CloudStatus = {
  signedIn: true,
  available: true,
  usage: null,
  models: {
    models: [
      { id: "haiku", label: "Haiku", available: true },
      { id: "opus", label: "Opus", available: false },
    ],
    defaults: {},
  },
};

function provider(id: string, extra: Partial<ProviderConfig> = {}): ProviderConfig {
  return {
    id, name: id, kind: "openAiCompatible", baseUrl: null, model: "", cliTool: null, supportsImages: false,
    headers: [], reasoningEffort: null, priceInputPerMtok: null, priceOutputPerMtok: null, ...extra,
  };
}

function seed(providers: ProviderConfig[]) {
  useSettings.setState({
    settings: {
      appearance: { language: "en", theme: "system" },
      server: { url: "http://127.0.0.1:9" },
      ai: { providers, chatProviderId: providers[0]?.id ?? null, fastProviderId: null },
    } as unknown as Settings,
  });
}

recordingTransport((command, args) => {
  if (command === "settings_patch") {
    const patch = (args as { patch: { ai: Partial<Settings["ai"]> } }).patch;
    patches.push(patch);
    const current = useSettings.getState().settings!;
    return { ok: { ...current, ai: { ...current.ai, ...patch.ai } } };
  }
  return answers[command]?.();
});
beforeEach(() => {
  patches = [];
  answers = {
    cloud_status: () => ({ ok: { signedIn: false, available: false, usage: null, models: null } }),
    cli_detect: () => ({ ok: [] }),
  };
  seed([]);
});
afterEach(() => {
  useSettings.setState({ settings: null });
});
const view = mountPerTest();

async function show() {
  await view.render(
    <TooltipProvider>
      <ProvidersPage />
    </TooltipProvider>,
  );
  await act(async () => {});
}

const q = (selector: string) => view.host.querySelector<HTMLElement>(selector);
async function click(selector: string) {
  await act(async () => q(selector)!.click());
  await act(async () => {});
}
const optionTexts = (selector: string) =>
  [...view.host.querySelectorAll<HTMLOptionElement>(`${selector} option`)].map((o) => [o.value, o.textContent, o.disabled]);

describe("the Tolvarin Cloud offer", () => {
  it.each([
    ["available, no cloud provider", CLOUD, [], true],
    ["not available", { ...CLOUD, available: false }, [], false],
    ["a cloud provider exists", CLOUD, [provider("t", { kind: "tolvarin" })], false],
  ] as const)("%s", async (_, status, providers, shown) => {
    answers.cloud_status = () => ({ ok: status });
    seed([...providers]);
    await show();
    expect(q("[data-testid=add-cloud-provider]") !== null).toBe(shown);
  });

  it("adds the cloud provider at once with the server address", async () => {
    answers.cloud_status = () => ({ ok: CLOUD });
    await show();
    await click("[data-testid=add-cloud-provider]");
    expect(patches).toHaveLength(1);
    const [added] = patches[0].ai.providers!;
    expect(added).toMatchObject({ name: "Tolvarin Cloud", kind: "tolvarin", baseUrl: "http://127.0.0.1:9", model: "", supportsImages: true });
    expect(patches[0].ai.chatProviderId).toBe(added.id);
    expect(q("[data-testid=provider-card-detail]")!.textContent).toBe("Automatic: Haiku for Listen, Sonnet for Ask");
  });

  it("offers the cloud's models, those of a subscription disabled", async () => {
    answers.cloud_status = () => ({ ok: CLOUD });
    seed([provider("t", { kind: "tolvarin", name: "Tolvarin Cloud" })]);
    await show();
    await click("[data-testid=provider-edit]");
    expect(optionTexts("[data-testid=provider-model]")).toEqual([
      ["", "Automatic: Haiku for Listen, Sonnet for Ask", false],
      ["haiku", "Haiku", false],
      ["opus", "Opus · subscription", true],
    ]);
    expect(q("[data-testid=provider-images]")).toBeNull();
    expect(q("[data-testid=provider-key]")).toBeNull();
  });
});

describe("local command-line tools", () => {
  const tools: CliToolInfo[] = [
    { id: "claude", name: "Claude Code", path: "/home/u/.local/bin/claude", suggestedModels: [], supportsImages: true },
    { id: "codex", name: "OpenAI Codex", path: null, suggestedModels: [], supportsImages: false },
    { id: "gemini", name: "Gemini CLI", path: "/usr/bin/gemini", suggestedModels: [], supportsImages: false },
  ];

  it("keeps looking while the search fails", async () => {
    answers.cli_detect = () => ({ err: { code: "io", message: "boom" } });
    await show();
    expect(q("[data-testid=cli-tools]")!.textContent).toContain("Looking for installed CLIs…");
  });

  it("connects found tools at once, cannot connect missing ones, and marks connected ones", async () => {
    answers.cli_detect = () => ({ ok: tools });
    seed([provider("g", { kind: "cli", cliTool: "gemini", name: "Gemini CLI" })]);
    await show();
    expect((q("[data-testid=cli-connect-codex]") as HTMLButtonElement).disabled).toBe(true);
    expect(q("[data-testid=cli-connect-gemini]")).toBeNull();
    expect(q('[data-cli-tool="gemini"]')!.textContent).toContain("Connected");
    expect(q('[data-cli-tool="codex"]')!.textContent).toContain("Not installed, or not on your shell PATH");
    await click("[data-testid=cli-connect-claude]");
    const stored = patches[0].ai.providers!;
    expect(stored.map((p) => p.cliTool)).toEqual(["gemini", "claude"]);
    expect(stored[1]).toMatchObject({ name: "Claude Code", kind: "cli", model: "", supportsImages: true, baseUrl: null });
    expect(patches[0].ai.chatProviderId).toBe("g");
  });
});

describe("the Codex fields", () => {
  const models: CodexModel[] = [
    { id: "gpt-fast", label: "GPT fast", isDefault: false, efforts: ["low", "high"] },
    { id: "gpt-main", label: "GPT main", isDefault: true, efforts: [] },
  ];
  const codex = (model: string, reasoningEffort: string | null = null) =>
    provider("cx", { kind: "cli", cliTool: "codex", name: "OpenAI Codex", model, reasoningEffort });
  const values = (selector: string) => optionTexts(selector).map(([value]) => value);

  it("limits the reasoning to the chosen model's levels and stores a choice", async () => {
    answers.cli_codex_models = () => ({ ok: models });
    seed([codex("gpt-fast", "high")]);
    await show();
    await click("[data-testid=provider-edit]");
    expect(q("[data-testid=provider-form] h2")!.textContent).toBe("OpenAI Codex settings");
    expect(values("[data-testid=provider-model]")).toEqual(["", "gpt-fast", "gpt-main", "__other__"]);
    expect((q("[data-testid=provider-model]") as HTMLSelectElement).value).toBe("gpt-fast");
    expect(values("[data-testid=provider-reasoning]")).toEqual(["low", "high"]);
    expect((q("[data-testid=provider-reasoning]") as HTMLSelectElement).value).toBe("high");
    await click("[data-testid=provider-save]");
    expect(patches[0].ai.providers![0]).toMatchObject({ model: "gpt-fast", reasoningEffort: "high" });
  });

  it("opens a model typed by hand as Other and follows the default model's levels", async () => {
    answers.cli_codex_models = () => ({ ok: models });
    seed([codex("gpt-custom")]);
    await show();
    await click("[data-testid=provider-edit]");
    expect((q("[data-testid=provider-model]") as HTMLSelectElement).value).toBe("__other__");
    expect((q("[data-testid=provider-model-other]") as HTMLInputElement).value).toBe("gpt-custom");
    expect(values("[data-testid=provider-reasoning]")).toEqual(["low", "medium", "high", "xhigh", "max"]);
    expect((q("[data-testid=provider-reasoning]") as HTMLSelectElement).value).toBe("low");
  });

  it("falls back to a text field and says why when the list cannot be read", async () => {
    answers.cli_codex_models = () => ({ err: { code: "message", message: "OpenAI Codex is not installed or not on PATH" } });
    seed([codex("")]);
    await show();
    await click("[data-testid=provider-edit]");
    const field = q("[data-testid=provider-model]") as HTMLInputElement;
    expect(field.tagName).toBe("INPUT");
    expect(field.placeholder).toBe("default");
    expect(q("[data-testid=provider-form]")!.textContent).toContain(
      "Could not read the list of models: OpenAI Codex is not installed or not on PATH",
    );
  });
});
