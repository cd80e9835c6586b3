// What the providers page offers: hosted services with their public API addresses, the Claude Code
// model aliases and the Codex reasoning levels.

import type { ProviderConfig } from "../../api/types";
import { markText } from "../../i18n";
import { CLAUDE_CODE_MODELS } from "../../lib/claudeCode";

export { CLAUDE_CODE_MODELS };

export interface HostedPreset {
  id: string;
  name: string;
  kind: ProviderConfig["kind"];
  baseUrl: string;
  model: string;
  supportsImages: boolean;
  /** Placeholder of the key field: a vendor prefix, or a translatable word. */
  keyHint: string;
  headers: [string, string][];
}

export const HOSTED_PRESETS: readonly HostedPreset[] = [
  { id: "openai", name: "OpenAI", kind: "openAiCompatible", baseUrl: "https://api.openai.com/v1", model: "gpt-5", supportsImages: true, keyHint: "sk-…", headers: [] },
  { id: "anthropic", name: "Anthropic", kind: "anthropic", baseUrl: "https://api.anthropic.com", model: "claude-sonnet-5", supportsImages: true, keyHint: "sk-ant-…", headers: [] },
  { id: "gemini", name: "Google Gemini", kind: "openAiCompatible", baseUrl: "https://generativelanguage.googleapis.com/v1beta/openai", model: "gemini-2.5-flash", supportsImages: true, keyHint: "AIza…", headers: [] },
  { id: "groq", name: "Groq", kind: "openAiCompatible", baseUrl: "https://api.groq.com/openai/v1", model: "llama-3.3-70b-versatile", supportsImages: false, keyHint: "gsk_…", headers: [] },
  { id: "openrouter", name: "OpenRouter", kind: "openAiCompatible", baseUrl: "https://openrouter.ai/api/v1", model: "openai/gpt-5", supportsImages: true, keyHint: "sk-or-…", headers: [["X-Title", "Tolvarin"]] },
  { id: "mistral", name: "Mistral", kind: "openAiCompatible", baseUrl: "https://api.mistral.ai/v1", model: "mistral-large-latest", supportsImages: false, keyHint: "…", headers: [] },
  { id: "xai", name: "xAI Grok", kind: "openAiCompatible", baseUrl: "https://api.x.ai/v1", model: "grok-4", supportsImages: true, keyHint: "xai-…", headers: [] },
  { id: "perplexity", name: "Perplexity", kind: "openAiCompatible", baseUrl: "https://api.perplexity.ai", model: "sonar-pro", supportsImages: false, keyHint: "pplx-…", headers: [] },
  { id: "ollama-http", name: markText("Ollama (local server)"), kind: "openAiCompatible", baseUrl: "http://localhost:11434/v1", model: "llama3.2", supportsImages: false, keyHint: markText("not needed"), headers: [] },
  { id: "custom", name: markText("Custom OpenAI-compatible"), kind: "openAiCompatible", baseUrl: "", model: "", supportsImages: true, keyHint: markText("optional"), headers: [] },
];

export const REASONING_EFFORTS = [
  { id: "low", label: markText("Low: fastest answers") },
  { id: "medium", label: markText("Medium") },
  { id: "high", label: markText("High: slower, deeper") },
  { id: "xhigh", label: markText("Extra high: much slower") },
  { id: "max", label: markText("Max") },
] as const;

/** The words the test button sends; the model is asked, so it stays English. */
export const TEST_PROMPT = "Reply with exactly one word: pong";
