// The providers page's rules without the page: new entries, the settings patches that add and
// remove them, the form's checks, model choices and the test answer.

import type { ChatStreamEvent, CloudModel, CodexModel, ProviderConfig, Settings } from "../../api/types";
import { markText } from "../../i18n";
import { newId } from "../../lib/helpers";
import { CLAUDE_CODE_MODELS, REASONING_EFFORTS, type HostedPreset } from "./catalog";

type Ai = Pick<Settings["ai"], "providers" | "chatProviderId" | "fastProviderId">;

/** The select value standing for a model typed by hand. */
export const OTHER_MODEL = "__other__";

export function needsKey(provider: Pick<ProviderConfig, "kind">): boolean {
  return provider.kind === "openAiCompatible" || provider.kind === "anthropic";
}

export function isCodexProvider(provider: Pick<ProviderConfig, "kind" | "cliTool"> | null | undefined): boolean {
  return provider?.kind === "cli" && provider.cliTool === "codex";
}

export function isClaudeCodeProvider(provider: Pick<ProviderConfig, "kind" | "cliTool"> | null | undefined): boolean {
  return provider?.kind === "cli" && provider.cliTool === "claude";
}

function blankProvider(): ProviderConfig {
  return {
    id: newId(),
    name: "",
    kind: "openAiCompatible",
    baseUrl: null,
    model: "",
    cliTool: null,
    supportsImages: true,
    headers: [],
    reasoningEffort: null,
    priceInputPerMtok: null,
    priceOutputPerMtok: null,
  };
}

/** A new provider filled from a hosted preset; `name` is the preset's name as shown to the user. */
export function providerFromPreset(preset: HostedPreset, name: string = preset.name): ProviderConfig {
  return {
    ...blankProvider(),
    name,
    kind: preset.kind,
    baseUrl: preset.baseUrl || null,
    model: preset.model,
    supportsImages: preset.supportsImages,
    headers: preset.headers.map(([k, v]) => [k, v]),
  };
}

export function cloudProvider(serverUrl: string | null | undefined): ProviderConfig {
  return { ...blankProvider(), name: "Tolvarin Cloud", kind: "tolvarin", baseUrl: serverUrl || null };
}

export function cliProvider(tool: { id: string; name: string; supportsImages: boolean }): ProviderConfig {
  return { ...blankProvider(), name: tool.name, kind: "cli", cliTool: tool.id, supportsImages: tool.supportsImages };
}

/** The settings patch that stores a provider, replacing the entry with its id or appending it.
 *  The chat provider stays; with none (or one that names no provider) this one becomes it. */
export function upsertPatch(ai: Ai, provider: ProviderConfig): { ai: Pick<Ai, "providers" | "chatProviderId"> } {
  const found = ai.providers.some((p) => p.id === provider.id);
  const providers = found ? ai.providers.map((p) => (p.id === provider.id ? provider : p)) : [...ai.providers, provider];
  const current = ai.chatProviderId;
  const chatProviderId = current !== null && providers.some((p) => p.id === current) ? current : provider.id;
  return { ai: { providers, chatProviderId } };
}

/** The settings patch that drops a provider and the chat or fast choice that pointed at it. */
export function removePatch(ai: Ai, id: string): { ai: Ai } {
  const providers = ai.providers.filter((p) => p.id !== id);
  const chatProviderId = ai.chatProviderId === id ? (providers[0]?.id ?? null) : ai.chatProviderId;
  const fastProviderId = ai.fastProviderId === id ? null : ai.fastProviderId;
  return { ai: { providers, chatProviderId, fastProviderId } };
}

export type HeaderRow = { name: string; value: string };

// The characters an HTTP field name may hold (a "token").
const HEADER_NAME = /^[!#$%&'*+\-.^_`|~0-9A-Za-z]+$/;
// eslint-disable-next-line no-control-regex
const CONTROL = /[\u0000-\u0008\u000a-\u001f\u007f]/;

export type Checked<T> = { ok: true; value: T } | { ok: false; error: string; values?: Record<string, string> };

/** Header rows as stored: blank rows dropped, names and values trimmed, each one a valid field. */
export function checkHeaders(rows: HeaderRow[]): Checked<[string, string][]> {
  const out: [string, string][] = [];
  for (const row of rows) {
    const name = row.name.trim();
    const value = row.value.trim();
    if (!name && !value) continue;
    if (!HEADER_NAME.test(name)) return { ok: false, error: markText("\"{name}\" is not a valid header name."), values: { name } };
    if (CONTROL.test(value))
      return { ok: false, error: markText("The value of header {name} holds a line break or another control character."), values: { name } };
    out.push([name, value]);
  }
  return { ok: true, value: out };
}

/** The form's checks in order; a provider ready to store, or the first failure. */
export function checkProvider(draft: ProviderConfig, headerRows: HeaderRow[]): Checked<ProviderConfig> {
  const name = draft.name.trim();
  const baseUrl = (draft.baseUrl ?? "").trim();
  const model = draft.model.trim();
  if (!name) return { ok: false, error: markText("Give the provider a name.") };
  let headers = draft.headers;
  if (needsKey(draft)) {
    if (!baseUrl) return { ok: false, error: markText("Base URL is required.") };
    if (!/^https?:\/\/[^/\s]+/i.test(baseUrl) || /\s/.test(baseUrl))
      return { ok: false, error: markText("The base URL must start with http:// or https://.") };
    if (!model) return { ok: false, error: markText("Model is required.") };
    const checked = checkHeaders(headerRows);
    if (!checked.ok) return checked;
    headers = checked.value;
  }
  return { ok: true, value: { ...draft, name, baseUrl: baseUrl || null, model, headers } };
}

/** The key to store from the key field: none when it is empty (the stored key stays). */
export function typedKey(text: string): string | null {
  return text === "" ? null : text;
}

/** A provider's model as its Claude Code label: empty for Default, the alias's label, else the text. */
export function claudeCodeModelLabel(provider: ProviderConfig): string {
  const model = provider.model.trim();
  if (!isClaudeCodeProvider(provider)) return provider.model;
  const entry = CLAUDE_CODE_MODELS.find((m) => m.id === model);
  if (entry) return entry.id ? entry.label : "";
  return provider.model;
}

/** The cloud model's label, the model text when the cloud does not list it, null for automatic. */
export function cloudModelLabel(model: string, models: CloudModel[] | null | undefined): string | null {
  if (!model) return null;
  return models?.find((m) => m.id === model)?.label ?? model;
}

/** The Claude Code select's value: an alias id, or OTHER_MODEL for a model typed by hand. */
export function claudeChoice(model: string): string {
  return CLAUDE_CODE_MODELS.some((m) => m.id === model.trim()) ? model.trim() : OTHER_MODEL;
}

/** What the Codex fields show for a model: the select's value, the model the reasoning follows,
 *  and the reasoning levels that model offers (all of them when it names none). */
export function codexChoice(models: CodexModel[], model: string) {
  const trimmed = model.trim();
  const listed = models.find((m) => m.id === trimmed);
  const selected = listed ?? models.find((m) => m.isDefault) ?? null;
  const efforts =
    selected && selected.efforts.length > 0
      ? REASONING_EFFORTS.filter((e) => selected.efforts.includes(e.id))
      : [...REASONING_EFFORTS];
  const value = trimmed === "" ? "" : listed ? listed.id : OTHER_MODEL;
  return { value, custom: value === OTHER_MODEL, selected, efforts };
}

/** The kind badge's text. */
export function kindBadge(kind: ProviderConfig["kind"]): string {
  switch (kind) {
    case "cli":
      return markText("CLI");
    case "anthropic":
      return markText("Anthropic");
    case "tolvarin":
      return markText("No key needed");
    default:
      return markText("OpenAI-compatible");
  }
}

export type TestOutcome = { ok: true; text: string } | { ok: false; error: string };

/** Collects the answer events of a provider test. */
export class TestAnswer {
  private text = "";
  private error: string | null = null;

  take(event: ChatStreamEvent): void {
    if (event.type === "delta") this.text += event.text;
    else if (event.type === "done") this.text = event.text;
    else if (event.type === "error") this.error = event.message;
  }

  /** The outcome once the command has ended; `rejected` is the message of a rejected call. */
  outcome(rejected: string | null = null): TestOutcome {
    if (this.error !== null) return { ok: false, error: this.error };
    if (rejected !== null) return { ok: false, error: rejected };
    return { ok: true, text: shortReply(this.text) };
  }
}

/** The answer as the test shows it: trimmed and cut to 80 characters; empty for no answer. */
export function shortReply(text: string): string {
  return Array.from(text.trim()).slice(0, 80).join("");
}
