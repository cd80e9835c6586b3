import { describe, expect, it } from "vitest";
import type { CliToolInfo, CloudStatus, ProviderConfig, Settings } from "../../api/types";
import {
  appendProvider,
  claudeCodeInstalled,
  claudeCodeProvider,
  cloudPatch,
  keyFromField,
  openAiProvider,
  speechReady,
  speechReadyLine,
} from "./logic";

const existing: ProviderConfig = { ...openAiProvider("old"), name: "Mine" };

function settingsWith(
  providers: ProviderConfig[],
  chatProviderId: string | null,
  stt: Settings["stt"]["provider"] = "elevenlabs",
): Settings {
  return {
    ai: { providers, chatProviderId },
    stt: { provider: stt },
    server: { url: "http://127.0.0.1:9" },
  } as unknown as Settings;
}

function cloud(available: boolean, claude: boolean, speech: boolean, withUsage = true): CloudStatus {
  return {
    signedIn: true,
    available,
    usage: withUsage
      ? { plan: "pro", periodEnd: 0, llmUsedUsd: 0, llmAllowanceUsd: 5, sttUsedSeconds: 0, sttAllowanceSeconds: 600, claude, speech }
      : null,
    models: null,
  };
}

describe("the providers the page adds", () => {
  it("fills every field of the three records", () => {
    expect(claudeCodeProvider("a")).toMatchObject({ id: "a", name: "Claude Code", kind: "cli", baseUrl: null, model: "", cliTool: "claude", supportsImages: true, headers: [] });
    expect(openAiProvider("b")).toMatchObject({ id: "b", name: "OpenAI", kind: "openAiCompatible", model: "gpt-5-mini", cliTool: null, supportsImages: true, headers: [] });
    expect(new URL(openAiProvider("b").baseUrl!).pathname).toBe("/v1");
  });

  it.each([
    // [chat provider before, make it the chat provider, chat provider after]
    [null, false, "new"],
    ["old", false, undefined],
    ["old", true, "new"],
    // A chat provider that names a removed provider counts as none.
    ["gone", false, "new"],
    ["", false, "new"],
  ] as const)("chat provider %j, forced %s -> %j", (before, force, after) => {
    const patch = appendProvider({ providers: [existing], chatProviderId: before }, openAiProvider("new"), force);
    expect(patch.providers?.map((p) => p.id)).toEqual(["old", "new"]);
    expect(patch.chatProviderId).toBe(after);
  });

  it("does not touch the list it was given", () => {
    const providers = [existing];
    appendProvider({ providers, chatProviderId: null }, claudeCodeProvider("c"), true);
    expect(providers).toEqual([existing]);
  });
});

describe("Claude Code detection", () => {
  const tool = (id: CliToolInfo["id"], path: string | null): CliToolInfo => ({ id, name: id, path, suggestedModels: [], supportsImages: true });
  it.each([
    [null, false],
    [[], false],
    [[tool("claude", null)], false],
    [[tool("gemini", "/usr/bin/gemini")], false],
    [[tool("gemini", null), tool("claude", "/home/u/.local/bin/claude")], true],
  ] as const)("%j -> %s", (tools, installed) => expect(claudeCodeInstalled(tools as CliToolInfo[] | null)).toBe(installed));
});

describe("the key taken from a field", () => {
  it.each([
    ["  sk-abc  ", "sk-abc"],
    ["\tkey\n", "key"],
    // A pasted byte-order mark goes too: the text checked is the text stored.
    ["\uFEFFkey\uFEFF", "key"],
    ["", null],
    ["   ", null],
    ["a b", "a b"],
  ])("%j -> %j", (text, key) => expect(keyFromField(text)).toBe(key));
});

describe("turning the cloud on after sign-in", () => {
  it("adds the cloud provider as chat provider and switches speech when the account has both", () => {
    const patch = cloudPatch(cloud(true, true, true), settingsWith([], null), false, "cloud-id");
    expect(patch).toEqual({
      ai: { providers: [expect.objectContaining({ id: "cloud-id", name: "Tolvarin Cloud", kind: "tolvarin", baseUrl: "http://127.0.0.1:9", model: "" })], chatProviderId: "cloud-id" },
      stt: { provider: "tolvarin" },
    });
  });

  it("keeps a stored speech key and an existing chat provider", () => {
    expect(cloudPatch(cloud(true, true, true), settingsWith([existing], "old"), true, "cloud-id")).toEqual({
      ai: { providers: [existing, expect.objectContaining({ id: "cloud-id" })] },
    });
  });

  it.each([
    ["the service is unavailable", cloud(false, true, true), settingsWith([], null), false],
    ["no usage came with it", cloud(true, true, true, false), settingsWith([], null), false],
    ["no answer", null, settingsWith([], null), false],
    ["the plan holds neither", cloud(true, false, false), settingsWith([], null), false],
    ["only speech, and a key is stored", cloud(true, false, true), settingsWith([], null), true],
    ["only Claude, and a cloud provider exists", cloud(true, true, false), settingsWith([cloudPatchProvider()], null), false],
  ])("changes nothing when %s", (_why, status, settings, keyStored) => {
    expect(cloudPatch(status, settings, keyStored, "cloud-id")).toBeNull();
  });
});

function cloudPatchProvider(): ProviderConfig {
  return { ...claudeCodeProvider("t"), kind: "tolvarin", name: "Tolvarin Cloud" };
}

describe("the speech step", () => {
  it.each([
    ["elevenlabs", false, null, false, null],
    ["tolvarin", false, null, true, "Through Tolvarin Cloud. Listen and dictation are ready."],
    ["tolvarin", true, null, true, "ElevenLabs key saved. Listen and dictation are ready."],
    ["elevenlabs", true, "creator", true, "ElevenLabs key saved, plan: {plan}. Listen and dictation are ready."],
    ["elevenlabs", true, null, true, "ElevenLabs key saved. Listen and dictation are ready."],
  ] as const)("provider %s, key %s, plan %j -> ready %s", (provider, keyStored, plan, ready, line) => {
    const settings = settingsWith([], null, provider);
    expect(speechReady(settings, keyStored)).toBe(ready);
    if (line) expect(speechReadyLine(settings, keyStored, plan).key).toBe(line);
  });
});
