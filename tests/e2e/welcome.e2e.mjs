// The first-run page in Chromium against the bridge: a speech key checked against a loopback
// subscription endpoint, an OpenAI key whose provider then answers in the overlay through a
// loopback OpenAI-compatible peer, and the finish that ends onboarding.
//   node tests/e2e/welcome.e2e.mjs BUILD_DIR/tests/shell/tolvarin-bridge-proof [ARTIFACTS_DIR]

import { createServer } from "node:http";
import { launchBrowser, startBridge } from "./harness.mjs";
import { listen, startChatPeer, wordPieces } from "./peers.mjs";
import { Skip, command, commandOk, expectEqual, runUiChecks, suiteArguments } from "./ui-support.mjs";

const { executable, artifacts } = suiteArguments("welcome");
const DEADLINE = { timeout: 60000 };
const GOOD_SPEECH_KEY = "good-speech-key";
const OPENAI_KEY = "sk-welcome-test-1234";

/** One loopback server for the two outside services of the page. The speech service's
 *  subscription endpoint: the good key has the "creator" tier, any other is refused as the service
 *  refuses it. The account part of the Tolvarin server: device registration, the Google sign-in
 *  address, who is signed in (nobody until `account.email` is set, as when the browser finishes)
 *  and the cloud usage of the account. */
async function startServices() {
  const seen = [];
  const account = { email: null, token: "device-token-1" };
  const json = (res, status, value) => {
    res.writeHead(status, { "Content-Type": "application/json" });
    res.end(JSON.stringify(value));
  };
  let base = "";
  const server = createServer((req, res) => {
    req.resume();
    req.on("end", () => {
      const route = `${req.method} ${req.url}`;
      if (route === "GET /v1/user/subscription") {
        const key = req.headers["xi-api-key"] ?? null;
        seen.push(key);
        if (key === GOOD_SPEECH_KEY) json(res, 200, { tier: "creator", character_count: 0, character_limit: 100000, status: "active" });
        else json(res, 401, { detail: { status: "invalid_api_key", message: "Invalid API key" } });
        return;
      }
      if (route === "POST /api/v1/devices") {
        json(res, 201, { token: account.token });
        return;
      }
      if (req.headers.authorization !== `Bearer ${account.token}`) {
        json(res, 401, { error: "unknown device" });
        return;
      }
      if (route === "POST /api/v1/auth/google") json(res, 200, { url: `${base}/google-sign-in` });
      else if (route === "GET /api/v1/auth/me") json(res, 200, { email: account.email });
      else if (route === "GET /api/v1/me/usage" && account.email)
        json(res, 200, {
          plan: "pro", periodEnd: 1893456000, llmUsedUsd: 0, llmAllowanceUsd: 20,
          sttUsedSeconds: 0, sttAllowanceSeconds: 36000, claude: true, speech: true,
        });
      else if (route === "GET /api/v1/models" && account.email)
        json(res, 200, { models: [{ id: "claude-sonnet", label: "Claude Sonnet", available: true }], defaults: { chat: "claude-sonnet" } });
      else json(res, 404, { error: "not found" });
    });
  });
  base = await listen(server);
  return { url: base, server, seen, account };
}

/** The chat peer streams "Answer to <last word>: welcome works." to the right bearer key and
 *  refuses any other key with 401. */
function answerKeyed({ last, headers }) {
  if (headers.authorization !== `Bearer ${OPENAI_KEY}`)
    return { status: 401, error: { message: "Incorrect API key provided", type: "invalid_request_error", code: "invalid_api_key" } };
  return { pieces: wordPieces(`Answer to ${last.split(" ").at(-1)}: welcome works.`) };
}

const services = await startServices();
const peer = await startChatPeer(answerKeyed);
const bridge = await startBridge(executable);
const browser = await launchBrowser();
const { context } = browser;

const ok = (name, args) => commandOk(bridge.url, name, args);

const SECRETS = ["stt:elevenlabs", "server:device-token"];

/** A first run again: no provider, no speech key, nobody signed in, onboarding not done. The keyring
 *  is shared by every suite of a run, so its entries are removed here and at the end. */
async function firstRun({ signedIn = null } = {}) {
  const pointed = await command(bridge.url, "proof_speech_base", { base: services.url });
  if (pointed.status !== 200) throw new Skip(`the bridge cannot point the speech check elsewhere (${JSON.stringify(pointed.body)})`);
  const { ai } = await ok("settings_get");
  for (const key of [...SECRETS, ...ai.providers.map((p) => `provider:${p.id}`)]) {
    await ok("secret_delete", { key });
  }
  // A device registered earlier, whose account the browser has or has not signed in.
  if (signedIn) await ok("secret_set", { key: "server:device-token", value: services.account.token });
  services.account.email = signedIn;
  await ok("settings_patch", {
    patch: {
      onboardingDone: false,
      ai: { providers: [], chatProviderId: null },
      stt: { provider: "elevenlabs" },
      server: { url: services.url },
    },
  });
}

/** Opens the dashboard, which lands a first run on the welcome page. */
async function welcome(open) {
  const page = await open("dashboard");
  await page.waitForSelector("[data-testid=welcome]", DEADLINE);
  await page.waitForFunction(() => location.pathname === "/welcome", null, DEADLINE);
  return page;
}

const step = (page, n) => page.locator(`[data-testid=welcome-step-${n}]`);
const done = (page, n) => step(page, n).getAttribute("data-done");
const finishButton = (page) => page.locator("[data-testid=welcome-finish]");

const failures = await runUiChecks(
  "welcome",
  [
    [
      "the way to AI providers keeps a way back to setup until it is done",
      async ({ open }) => {
        await firstRun();
        const page = await welcome(open);
        await step(page, 3).getByRole("button", { name: "Anthropic, Gemini, OpenRouter, Ollama and more" }).click();
        await page.waitForSelector("[data-testid=providers-page]", DEADLINE);
        await page.click("[data-testid=back-to-setup]");
        await page.waitForSelector("[data-testid=welcome]", DEADLINE);
        expectEqual(await page.locator("[data-testid=back-to-setup]").count(), 0, "no way back on the welcome page itself");
        await ok("settings_patch", { patch: { onboardingDone: true } });
        const done = await open("dashboard");
        await done.waitForSelector('[data-route="/providers"]', DEADLINE);
        await done.click('[data-route="/providers"]');
        await done.waitForSelector("[data-testid=providers-page]", DEADLINE);
        expectEqual(await done.locator("[data-testid=back-to-setup]").count(), 0, "gone once setup is done");
      },
    ],
    [
      "a bad speech key shows the core's sentence and stores nothing",
      async ({ open }) => {
        await firstRun();
        const page = await welcome(open);
        const before = services.seen.length;
        await page.fill("[data-testid=welcome-speech-key]", "  bad-key  ");
        await step(page, 4).getByRole("button", { name: "Check and save" }).click();
        await page.waitForSelector("[data-testid=welcome-error]", DEADLINE);
        expectEqual(services.seen.slice(before), ["bad-key"], "keys the service saw");
        // The line is the core's own answer to the same check, shown as it came.
        const refused = await command(bridge.url, "stt_check_key", { key: "bad-key" });
        expectEqual([refused.status !== 200, refused.body?.code, String(refused.body?.message).endsWith("ElevenLabs rejected this key.")], [true, "invalid", true], "core's answer");
        expectEqual(await page.locator("[data-testid=welcome-error]").innerText(), refused.body.message, "error line");
        // Shown in the speech step, under the field that was checked.
        expectEqual(await step(page, 4).locator("[data-testid=welcome-error]").count(), 1, "error in its step");
        expectEqual(await ok("secret_exists", { key: "stt:elevenlabs" }), false, "speech key stored");
        expectEqual(await page.inputValue("[data-testid=welcome-speech-key]"), "  bad-key  ", "field kept");
        expectEqual(await done(page, 4), "false", "speech step done");
      },
    ],
    [
      "a first run from welcome to a working provider",
      async ({ open }) => {
        await firstRun();
        const page = await welcome(open);
        // The proof core grants every permission, so the check step is done from the start.
        await page.waitForFunction(() => document.querySelector("[data-testid=welcome-step-1]")?.dataset.done === "true", null, DEADLINE);
        expectEqual(await done(page, 2), "false", "sign-in step done");
        expectEqual(await finishButton(page).innerText(), "Connect a model to continue", "finish label without a model");
        expectEqual(await finishButton(page).isDisabled(), true, "finish disabled without a model");

        // A pasted key with blanks and a byte-order mark: the service sees, and the keyring keeps, the bare key.
        const before = services.seen.length;
        await page.fill("[data-testid=welcome-speech-key]", ` ${GOOD_SPEECH_KEY}\uFEFF `);
        await step(page, 4).getByRole("button", { name: "Check and save" }).click();
        await page.waitForFunction(
          () => document.querySelector("[data-testid=welcome-step-4]")?.dataset.done === "true" || document.querySelector("[data-testid=welcome-error]"),
          null,
          DEADLINE,
        );
        expectEqual(await page.locator("[data-testid=welcome-error]").allInnerTexts(), [], "error after a good key");
        expectEqual(
          await page.locator("[data-testid=welcome-speech]").innerText(),
          "ElevenLabs key saved, plan: creator. Listen and dictation are ready.",
          "speech line",
        );
        expectEqual(services.seen.slice(before), [GOOD_SPEECH_KEY], "key checked");
        expectEqual(await ok("secret_exists", { key: "stt:elevenlabs" }), true, "speech key stored");
        expectEqual(await ok("stt_check_key", { key: null }), "creator", "the stored key passes the same check");
        expectEqual(services.seen.at(-1), GOOD_SPEECH_KEY, "key stored");

        // Two presses of Add in a row add one provider.
        await page.fill("[data-testid=welcome-openai-key]", `  ${OPENAI_KEY} `);
        await step(page, 3).getByRole("button", { name: "Add" }).dblclick();
        await page.waitForSelector("[data-testid=welcome-providers]", DEADLINE);
        expectEqual(await page.locator("[data-testid=welcome-providers]").innerText(), "Connected: OpenAI. More on the AI providers page.", "model line");
        expectEqual(await page.locator("[data-testid=welcome-error]").count(), 0, "no error");
        const { ai } = await ok("settings_get");
        expectEqual(ai.providers.length, 1, "providers added");
        const [added] = ai.providers;
        expectEqual(
          [added.name, added.kind, added.model, added.baseUrl.replace(/^https:\/\/[^/]+/, "")],
          ["OpenAI", "openAiCompatible", "gpt-5-mini", "/v1"],
          "provider added",
        );
        expectEqual(ai.chatProviderId, added.id, "chat provider");
        expectEqual(await ok("secret_exists", { key: `provider:${added.id}` }), true, "provider key stored");

        // The vendor's address is replaced by the loopback peer; the key stays where the page put it.
        await ok("settings_patch", { patch: { ai: { providers: [{ ...added, baseUrl: `${peer.url}/v1` }] } } });
        await ok("overlay_hide");
        expectEqual((await ok("window_state")).overlayVisible, false, "overlay hidden before the finish");
        await finishButton(page).waitFor({ state: "visible", ...DEADLINE });
        expectEqual(await finishButton(page).innerText(), "Start using Tolvarin", "finish label");
        await finishButton(page).click();
        await page.waitForFunction(() => location.pathname === "/conversations", null, DEADLINE);
        expectEqual((await ok("settings_get")).onboardingDone, true, "onboarding done");
        expectEqual((await ok("window_state")).overlayVisible, true, "overlay shown");

        // The overlay answers through the provider the page connected.
        const overlay = await open("overlay");
        await overlay.waitForSelector("[data-testid=overlay-root]", DEADLINE);
        await overlay.getByRole("tab", { name: "Ask" }).click();
        await overlay.waitForSelector("[data-testid=composer]", DEADLINE);
        await overlay.fill("[data-testid=composer]", "does welcome work");
        await overlay.press("[data-testid=composer]", "Enter");
        const expected = "Answer to work: welcome works.";
        await overlay
          .waitForFunction(
            (text) => document.querySelector("[data-testid=answer-ask] [data-testid=answer-text]")?.textContent === text,
            expected,
            DEADLINE,
          )
          .catch(async () => {
            const shown = await overlay.locator("[data-testid=answer-ask]").innerText().catch(() => "(no answer)");
            throw new Error(`answer: expected ${JSON.stringify(expected)}, the overlay shows ${JSON.stringify(shown)}`);
          });
        const bearers = peer.requests.map((r) => r.headers.authorization ?? null);
        expectEqual(bearers.length > 0 && bearers.every((b) => b === `Bearer ${OPENAI_KEY}`), true, `keys the peer saw: ${bearers}`);

        // A new dashboard page no longer lands on the welcome page.
        const again = await open("dashboard");
        await again.waitForFunction(() => location.pathname === "/conversations", null, DEADLINE);
        expectEqual(await again.locator("[data-testid=welcome]").count(), 0, "welcome shown again");
      },
    ],
    [
      "signing in with Google turns the cloud on for answers and speech",
      async ({ open }) => {
        await firstRun();
        const page = await welcome(open);
        const account = page.locator("[data-testid=welcome-account]");
        expectEqual(
          await account.innerText(),
          "Your account keeps shared meetings and recordings on the web and can give you Claude and speech without your own keys.",
          "signed-out line",
        );
        await step(page, 2).getByRole("button", { name: "Sign in with Google" }).click();
        await page.waitForFunction(
          () => document.querySelector("[data-testid=welcome-account]")?.textContent === "Finish signing in with Google in the browser; this app notices by itself.",
          null,
          DEADLINE,
        );
        // The browser finishes the sign-in; the page notices on its own.
        services.account.email = "ada@example.com";
        await page.waitForFunction(
          () => document.querySelector("[data-testid=welcome-account]")?.textContent.includes("Tolvarin Cloud is on"),
          null,
          DEADLINE,
        );
        expectEqual(
          await account.innerText(),
          "Signed in as ada@example.com. Tolvarin Cloud is on: answers and speech work without your own keys.",
          "signed-in line",
        );
        await page.waitForFunction(() => document.querySelector("[data-testid=welcome-step-4]")?.dataset.done === "true", null, DEADLINE);
        expectEqual([await done(page, 2), await done(page, 3), await done(page, 4)], ["true", "true", "true"], "steps done");
        expectEqual(await page.locator("[data-testid=welcome-providers]").innerText(), "Connected: Tolvarin Cloud. More on the AI providers page.", "model line");
        expectEqual(await page.locator("[data-testid=welcome-speech]").innerText(), "Through Tolvarin Cloud. Listen and dictation are ready.", "speech line");
        expectEqual(await finishButton(page).isEnabled(), true, "finish enabled");
        const { ai, stt } = await ok("settings_get");
        expectEqual(
          ai.providers.map((p) => [p.name, p.kind, p.baseUrl, p.id === ai.chatProviderId]),
          [["Tolvarin Cloud", "tolvarin", services.url, true]],
          "providers",
        );
        expectEqual(stt.provider, "tolvarin", "speech provider");
      },
    ],
    [
      "signed in with a speech key stored, the cloud only adds the model",
      async ({ open }) => {
        await firstRun({ signedIn: "ada@example.com" });
        await ok("secret_set", { key: "stt:elevenlabs", value: GOOD_SPEECH_KEY });
        const page = await welcome(open);
        await page.waitForFunction(() => document.querySelector("[data-testid=welcome-step-3]")?.dataset.done === "true", null, DEADLINE);
        await page.waitForFunction(
          () => document.querySelector("[data-testid=welcome-account]")?.textContent.includes("Tolvarin Cloud is on"),
          null,
          DEADLINE,
        );
        expectEqual(await page.locator("[data-testid=welcome-speech]").innerText(), "ElevenLabs key saved. Listen and dictation are ready.", "speech line");
        const { ai, stt } = await ok("settings_get");
        expectEqual(ai.providers.map((p) => p.kind), ["tolvarin"], "providers");
        expectEqual(stt.provider, "elevenlabs", "speech provider");
      },
    ],
  ],
  { context, baseUrl: bridge.url, artifacts },
);

// Nothing of this suite stays in the keyring for the next one.
const { body: left } = await command(bridge.url, "settings_get");
for (const key of [...SECRETS, ...(left?.ai?.providers ?? []).map((p) => `provider:${p.id}`)]) {
  await command(bridge.url, "secret_delete", { key });
}
await browser.close();
await bridge.stop();
services.server.close();
peer.server.close();
process.exit(failures ? 1 : 0);
