import { describe, expect, it } from "vitest";
import { translate } from "../i18n";
import { transportFailure } from "./failures";

const openai = { name: "OpenAI", baseUrl: "https://api.openai.com/v1" };
const local = { name: "Local model", baseUrl: "http://127.0.0.1:11434/v1" };

describe("transportFailure", () => {
  it.each([
    ["provider error: request failed: Could not resolve host: api.example.invalid", openai, "{target} could not be found.", "api.example.invalid"],
    ["provider error: request failed: Failed to connect to 127.0.0.1 port 11434 after 0 ms: Couldn't connect to server", local, "{target} refused the connection.", "127.0.0.1"],
    ["provider error: request failed: Connection refused", local, "{target} refused the connection.", "127.0.0.1:11434"],
    ["provider error: request failed: Operation timed out after 30001 milliseconds with 0 bytes received", openai, "{target} did not answer in time.", "api.openai.com"],
    ["provider error: request failed: Connection timed out after 10000 milliseconds", openai, "{target} did not answer in time.", "api.openai.com"],
    ["provider error: request failed: nothing received within the idle limit", openai, "{target} did not answer in time.", "api.openai.com"],
    ["provider error: request failed: SSL certificate problem: self-signed certificate", local, "The secure connection to {target} failed.", "127.0.0.1:11434"],
    ["provider error: request failed: OpenSSL SSL_connect: SSL_ERROR_SYSCALL in connection to api.openai.com:443", openai, "The secure connection to {target} failed.", "api.openai.com"],
    ["provider error: The provider rejected the API key (401). Incorrect API key provided", openai, "{target} refused the API key.", "OpenAI"],
    ["provider error: The provider rejected the API key (403). forbidden", { name: "Team proxy", baseUrl: null }, "{target} refused the API key.", "Team proxy"],
    ["provider error: request failed: Could not resolve host: x.invalid", null, "{target} could not be found.", "x.invalid"],
    ["provider error: request failed: Operation timed out after 5 milliseconds", { name: "Tolvarin Cloud" }, "{target} did not answer in time.", "Tolvarin Cloud"],
  ])("%s", (text, provider, start, target) => {
    const hint = transportFailure(text, provider);
    expect(hint?.key.startsWith(start)).toBe(true);
    expect(hint?.values.target).toBe(target);
    // Every sentence has its Russian and Spanish rows, with the target kept.
    for (const language of ["ru", "es"] as const) {
      const sentence = translate(language, hint!.key, hint!.values);
      expect(sentence).not.toBe(translate("en", hint!.key, hint!.values));
      expect(sentence).toContain(target);
    }
  });

  it.each([
    ["provider error: Rate limit or quota exceeded (429). slow down", openai],
    ["provider error: Endpoint or model not found (404). no such model", openai],
    ["The provider stopped answering.", openai],
    ["provider error: request failed: Operation timed out after 5 milliseconds", null],
    ["", openai],
  ])("passes %j through", (text, provider) => expect(transportFailure(text, provider)).toBeNull());
});
