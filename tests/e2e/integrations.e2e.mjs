// The Integrations page in Chromium against the bridge, with loopback fakes of Notion and a webhook
// receiver: connecting Notion, its switches and disconnecting; adding a webhook with a URL and a
// secret, a sample accepted and a refused one shown; deleting it removes its secret.
//   node tests/e2e/integrations.e2e.mjs BUILD_DIR/tests/shell/tolvarin-bridge-proof [ARTIFACTS_DIR]

import { launchBrowser, startBridge } from "./harness.mjs";
import { startNotionFake, startWebhookReceiver } from "./integrations-fakes.mjs";
import { Skip, command, commandOk, expectEqual, runUiChecks, suiteArguments } from "./ui-support.mjs";

const { executable, artifacts } = suiteArguments("integrations");
const DEADLINE = { timeout: 60000 };
const TOKEN = "ntn_e2e_token";
const DATABASE = "0123abcd-4567-89ef-0123-456789abcdef";

const notion = await startNotionFake(TOKEN);
notion.databases[DATABASE] = { title: "Meetings", properties: { Name: { type: "title" } } };
const hook = await startWebhookReceiver();
const bridge = await startBridge(executable);
const browser = await launchBrowser();
const { context } = browser;
const call = (name, args) => commandOk(bridge.url, name, args);

async function requireCore() {
  const { status, body } = await command(bridge.url, "proof_notion_base", { base: notion.base });
  if (status !== 200) throw new Skip(`the bridge does not serve proof_notion_base (${JSON.stringify(body)})`);
  await call("settings_patch", { patch: { onboardingDone: true, appearance: { language: "en" } } });
  await command(bridge.url, "proof_permissions", { microphone: "granted", screenRecording: "granted", accessibility: "granted" });
}

async function integrationsPage(open) {
  const page = await open("dashboard");
  await page.goto(`${bridge.url}/integrations?window=dashboard`);
  await page.waitForSelector("[data-testid=integrations-page]", DEADLINE);
  return page;
}

async function stored(test, what) {
  for (let i = 0; i < 600; i++) {
    const settings = await call("settings_get");
    if (test(settings)) return settings;
    await new Promise((r) => setTimeout(r, 5));
  }
  throw new Error(`settings never showed ${what}: ${JSON.stringify(await call("settings_get"))}`);
}

/** Waits until `probe` resolves true (a bounded number of turns). */
async function eventually(probe, what) {
  for (let i = 0; i < 600; i++) {
    if (await probe()) return;
    await new Promise((r) => setTimeout(r, 5));
  }
  throw new Error(`never: ${what}`);
}

const failures = await runUiChecks(
  "integrations",
  [
    [
      "Notion: connect, the two switches, disconnect",
      async ({ open }) => {
        await requireCore();
        const page = await integrationsPage(open);
        const connect = page.getByRole("button", { name: "Connect", exact: true });
        expectEqual(await connect.isDisabled(), true, "Connect without a link");
        await page.getByLabel("Integration secret").fill(TOKEN);
        await page.getByLabel("Database link").fill(`https://www.notion.so/team/Meetings-${DATABASE.replaceAll("-", "")}`);
        await connect.click();
        await page.getByText("Connected to Meetings").waitFor(DEADLINE);
        expectEqual(await call("secret_exists", { key: "notion:token" }), true, "token stored");
        await page.getByRole("switch", { name: "Send after the notes are written" }).click();
        await stored((s) => s.integrations.notion.auto === true, "notion auto on");
        await page.getByRole("switch", { name: "Include the transcript" }).click();
        await stored((s) => s.integrations.notion.includeTranscript === true, "notion transcript on");
        await page.getByRole("button", { name: "Disconnect" }).click();
        await page.getByTestId("confirm-ok").click();
        await page.getByLabel("Database link").waitFor(DEADLINE);
        const after = await stored((s) => !s.integrations.notion.enabled, "notion disconnected");
        expectEqual(after.integrations.notion.auto, true, "auto kept");
        expectEqual(await call("secret_exists", { key: "notion:token" }), false, "token removed");
      },
    ],
    [
      "a webhook: URL and secret, a sample accepted and a refused one, deleted with its secret",
      async ({ open }) => {
        await requireCore();
        const page = await integrationsPage(open);
        await page.getByRole("button", { name: "Add" }).click();
        const card = page.locator("[data-testid=webhook-card]").last();
        await card.waitFor(DEADLINE);
        const sample = card.getByRole("button", { name: "Send a sample" });
        expectEqual(await sample.isDisabled(), true, "sample without a URL");
        await card.getByLabel("URL").fill(`${hook.url}/hooks/abc`);
        await card.getByLabel("Signing secret (optional)").fill("e2e-secret");
        await card.getByLabel("Signing secret (optional)").blur();
        const settings = await stored((s) => s.integrations.webhooks.some((w) => w.url === `${hook.url}/hooks/abc`), "webhook URL");
        const id = settings.integrations.webhooks.at(-1).id;
        expectEqual(await card.getByLabel("Signing secret (optional)").inputValue(), "", "secret field emptied");
        await eventually(() => call("secret_exists", { key: `webhook:${id}` }), "secret stored");

        await sample.click();
        await card.getByText("The sample was accepted.").waitFor(DEADLINE);
        const got = hook.requests.at(-1);
        expectEqual(got.headers["x-tolvarin-event"], "meeting.test", "event header");
        expectEqual(hook.signed(got, "e2e-secret"), true, "signature");

        hook.status = 500;
        await sample.click();
        // Three attempts (2 s and 8 s apart) before the answer is shown: about ten seconds, well
        // inside the suite's bound; a longer road is a fault of the retries, not a slow machine.
        await card.getByText("provider error: The webhook answered 500 Internal Server Error: receiver failed").waitFor(DEADLINE);
        hook.status = 200;

        await card.getByRole("button", { name: "Delete" }).click();
        await page.getByTestId("confirm-ok").click();
        await stored((s) => !s.integrations.webhooks.some((w) => w.id === id), "webhook deleted");
        expectEqual(await call("secret_exists", { key: `webhook:${id}` }), false, "secret removed");
      },
    ],
  ],
  { context, baseUrl: bridge.url, artifacts },
);

await browser.close();
await bridge.stop();
await notion.close();
await hook.close();
process.exit(failures ? 1 : 0);
