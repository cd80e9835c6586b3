// What the first-run page decides without touching the core: the providers it adds, the settings
// patch that each one takes, when the cloud is turned on and which line each step shows.

import type { CliToolInfo, CloudStatus, ProviderConfig, Settings, SettingsPatch } from "../../api/types";
import { markText } from "../../i18n";

export const OPENAI_BASE_URL = "https://api.openai.com/v1";
export const OPENAI_MODEL = "gpt-5-mini";
export const ELEVENLABS_KEYS_URL = "https://elevenlabs.io/app/settings/api-keys";

export type WelcomeAction = "claude" | "openai" | "stt" | "google";

function provider(id: string, fields: Pick<ProviderConfig, "name" | "kind" | "baseUrl" | "model" | "cliTool">): ProviderConfig {
  return {
    id,
    ...fields,
    supportsImages: true,
    headers: [],
    reasoningEffort: null,
    priceInputPerMtok: null,
    priceOutputPerMtok: null,
  };
}

export function claudeCodeProvider(id: string): ProviderConfig {
  return provider(id, { name: "Claude Code", kind: "cli", baseUrl: null, model: "", cliTool: "claude" });
}

export function openAiProvider(id: string): ProviderConfig {
  return provider(id, { name: "OpenAI", kind: "openAiCompatible", baseUrl: OPENAI_BASE_URL, model: OPENAI_MODEL, cliTool: null });
}

export function cloudProvider(id: string, serverUrl: string): ProviderConfig {
  return provider(id, { name: "Tolvarin Cloud", kind: "tolvarin", baseUrl: serverUrl, model: "", cliTool: null });
}

/** A chat provider counts as set only while it names a provider that still exists. */
export function chatProviderSet(ai: Pick<Settings["ai"], "providers" | "chatProviderId">): boolean {
  const id = ai.chatProviderId;
  return !!id && ai.providers.some((p) => p.id === id);
}

/** The `ai` part of a patch that appends a provider; it becomes the chat provider when asked to or
 *  when none is set. The list is sent whole, built on the copy given. */
export function appendProvider(
  ai: Pick<Settings["ai"], "providers" | "chatProviderId">,
  added: ProviderConfig,
  makeChat: boolean,
): NonNullable<SettingsPatch["ai"]> {
  const patch: NonNullable<SettingsPatch["ai"]> = { providers: [...ai.providers, added] };
  if (makeChat || !chatProviderSet(ai)) patch.chatProviderId = added.id;
  return patch;
}

export function claudeCodeInstalled(tools: readonly CliToolInfo[] | null): boolean {
  return (tools ?? []).some((tool) => tool.id === "claude" && !!tool.path);
}

/** The key as it is both checked and stored; null when the field holds nothing but blanks. */
export function keyFromField(text: string): string | null {
  const key = text.trim();
  return key ? key : null;
}

/** The one patch that turns the cloud on after sign-in, or null when the account gives nothing new. */
export function cloudPatch(
  status: CloudStatus | null,
  settings: Settings,
  speechKeyStored: boolean,
  newProviderId: string,
): SettingsPatch | null {
  const usage = status?.available ? status.usage : null;
  if (!usage) return null;
  const addProvider = usage.claude && !settings.ai.providers.some((p) => p.kind === "tolvarin");
  const useSpeech = usage.speech && !speechKeyStored;
  if (!addProvider && !useSpeech) return null;
  const patch: SettingsPatch = {};
  if (addProvider) patch.ai = appendProvider(settings.ai, cloudProvider(newProviderId, settings.server.url), false);
  if (useSpeech) patch.stt = { provider: "tolvarin" };
  return patch;
}

export function speechReady(settings: Pick<Settings, "stt">, speechKeyStored: boolean): boolean {
  return speechKeyStored || settings.stt.provider === "tolvarin";
}

/** The line of a finished speech step, with its values. */
export function speechReadyLine(
  settings: Pick<Settings, "stt">,
  speechKeyStored: boolean,
  plan: string | null,
): { key: string; values?: { plan: string } } {
  if (settings.stt.provider === "tolvarin" && !speechKeyStored) {
    return { key: markText("Through Tolvarin Cloud. Listen and dictation are ready.") };
  }
  if (plan) return { key: markText("ElevenLabs key saved, plan: {plan}. Listen and dictation are ready."), values: { plan } };
  return { key: markText("ElevenLabs key saved. Listen and dictation are ready.") };
}

export const KEY_ENTRIES: readonly { action: keyof Settings["shortcuts"]; text: string }[] = [
  { action: "toggleOverlay", text: markText("Show or hide the overlay") },
  { action: "answerNow", text: markText("Answer now, no typing") },
  { action: "toggleListen", text: markText("Start or stop listening") },
  { action: "screenshot", text: markText("Screenshot for the next question") },
];
