// Dashboard pages in Chromium against the bridge: the cloud page against a loopback Tolvarin
// server through sign-in and sign-out, the usage page over answers priced the way the product
// prices them (and seeded rows of the kinds no answer makes), and the permissions check with its
// start-up landing over the switchable fake.
//   node tests/e2e/dashboard.e2e.mjs BUILD_DIR/tests/shell/tolvarin-bridge-proof [ARTIFACTS_DIR]

import { launchBrowser, startBridge } from "./harness.mjs";
import { openAiProvider, startChatPeer } from "./peers.mjs";
import { Skip, command, commandOk, expectEqual, runUiChecks, suiteArguments } from "./ui-support.mjs";
import { startTolvarinServer, usageBody } from "./tolvarin-server-fake.mjs";

const { executable, artifacts } = suiteArguments("dashboard");
const DEADLINE = { timeout: 60000 };

/** The chat peer reports 1000 tokens in and 500 out per answer; under /router/ it also reports
 *  what the answer cost, as OpenRouter does. */
function answerCounted({ url }) {
  const usage = { prompt_tokens: 1000, completion_tokens: 500, total_tokens: 1500 };
  if (url.startsWith("/router/")) usage.cost = 0.25;
  return { pieces: ["Counted."], usage };
}

const bridge = await startBridge(executable);
const tolvarin = await startTolvarinServer();
const peer = await startChatPeer(answerCounted);
const browser = await launchBrowser();
const { context } = browser;

const call = (name, args) => commandOk(bridge.url, name, args);

/** The bridge serves what the pages need, with onboarding behind us and the fake server in place. */
async function requireCore() {
  const { status, body } = await command(bridge.url, "settings_patch", {
    patch: { onboardingDone: true, server: { url: tolvarin.url } },
  });
  if (status !== 200) throw new Skip(`the bridge does not serve settings_patch (${JSON.stringify(body)})`);
  await call("proof_permissions", { microphone: "granted", screenRecording: "granted", accessibility: "granted" });
}

/** A fresh page load of the dashboard at this route. */
async function dashboardAt(open, route) {
  const page = await open("dashboard");
  await page.goto(`${bridge.url}${route}?window=dashboard`);
  await page.waitForFunction(() => window.__tolvarinUi && document.body.dataset.window === "dashboard", null, DEADLINE);
  return page;
}

const pathname = (page) => page.evaluate(() => location.pathname);
const waitForPath = (page, path) => page.waitForFunction((p) => location.pathname === p, path, DEADLINE);

// ---- cloud page ----

const EMAIL = "ana@example.com";
// Mid-month at noon UTC: the same day in any time zone.
const PERIOD_END = Date.UTC(2027, 0, 15, 12) / 1000;

async function cloudState(page, state) {
  await page.waitForSelector(`[data-testid=cloud-page][data-state=${state}]`, DEADLINE);
}

async function refreshCloud(page, state) {
  const answered = page.waitForResponse((r) => r.url().endsWith("/ipc/cloud_status"), DEADLINE);
  await page.getByRole("button", { name: "Refresh" }).click();
  await answered;
  if (state) await cloudState(page, state);
}

const meters = (page) =>
  page.$$eval("[data-testid=allowance-meter]", (all) =>
    all.map((m) => [m.querySelector("[data-testid=meter-detail]").textContent, m.dataset.tone]),
  );
const cloudItems = (page) => page.locator('[data-testid=sidebar] [data-route="/cloud"]').count();
const apiCalls = (path) => tolvarin.requests.filter((r) => r.path === `/api/v1/${path}`);

// ---- usage page ----

const provider = (id, name, path, prices) =>
  openAiProvider({ id, name, baseUrl: `${peer.url}/${path}/v1`, priceInputPerMtok: prices?.[0] ?? null, priceOutputPerMtok: prices?.[1] ?? null });

/** One answered question through the product's own client, as the overlay sends it. */
async function askThrough(page, providerId, text) {
  const ended = await page.evaluate(
    async ({ providerId, text }) => {
      const seen = [];
      await window.__tolvarinUi.api.chat.send(
        { requestId: crypto.randomUUID(), conversationId: null, kind: "ask", text, providerId },
        (event) => seen.push(event.type),
      );
      return seen.at(-1);
    },
    { providerId, text },
  );
  expectEqual(ended, "done", `the answer of ${providerId}`);
}

const failures = await runUiChecks(
  "dashboard",
  [
    [
      "cloud page: signed out, a link asked for, signed in with plan and allowance, signed out again",
      async ({ open }) => {
        await requireCore();
        const page = await dashboardAt(open, "/cloud");
        // A device that never registered is signed out without asking the server.
        await cloudState(page, "signed-out");
        expectEqual(tolvarin.requests.map((r) => `${r.method} ${r.path}`), [], "requests before any sign-in");
        await page.getByText("Sign in to your Tolvarin account in Settings to use Tolvarin Cloud.").waitFor(DEADLINE);
        expectEqual(await cloudItems(page), 0, "sidebar cloud item while the cloud is unavailable");
        await page.getByRole("button", { name: "Open settings" }).click();
        await waitForPath(page, "/settings");

        // The e-mail link: the device registers first, then asks with its new token.
        const refused = await command(bridge.url, "account_request_link", { email: "not-an-address" });
        expectEqual([refused.status, refused.body?.message], [400, "That does not look like an email address."], "bad address");
        await call("account_request_link", { email: EMAIL });
        const [registration] = apiCalls("devices");
        expectEqual([registration.method, registration.authorization, registration.userAgent], ["POST", null, "Tolvarin/0.7.18"], "registration");
        const token = tolvarin.devices()[0];
        const asked = apiCalls("auth/email").at(-1);
        expectEqual(asked.authorization, `Bearer ${token}`, "link request's bearer");
        expectEqual(JSON.parse(asked.body).email, EMAIL, "link request's address");
        expectEqual(typeof JSON.parse(asked.body).lang, "string", "link request's language");
        expectEqual(await call("account_status"), null, "status before the link is opened");

        await page.goto(`${bridge.url}/cloud?window=dashboard`);
        await cloudState(page, "signed-out");

        // The user opens the link; the page shows the account on its next refresh.
        tolvarin.followLink(EMAIL);
        tolvarin.setUsage(EMAIL, usageBody({ periodEnd: PERIOD_END, sttUsedSeconds: 5999, sttAllowanceSeconds: 36000, llmUsedUsd: 4.5, llmAllowanceUsd: 5 }));
        expectEqual(await call("account_status"), EMAIL, "status after the link");
        await refreshCloud(page, "signed-in");
        expectEqual(await page.locator("[data-testid=plan-name]").innerText(), "Free", "plan");
        expectEqual(await page.locator("[data-testid=renews-on]").innerText(), "Renews on January 15", "renewal");
        expectEqual(await meters(page), [["99 of 600 min", "normal"], ["90% used", "high"]], "meters");
        expectEqual(await page.locator("[data-testid=cloud-used-up]").count(), 0, "no used-up card");
        expectEqual(apiCalls("me/usage").at(-1).authorization, `Bearer ${token}`, "usage asked with the device token");

        // A new page load lists the cloud in the sidebar now that it is available.
        await page.reload();
        await cloudState(page, "signed-in");
        await page.locator('[data-testid=sidebar] [data-route="/cloud"]').waitFor(DEADLINE);
        expectEqual(await page.locator('[data-testid=sidebar] [data-route="/cloud"]').getAttribute("aria-current"), "page", "cloud item current");

        // Free plan, both allowances used up: recognition speaks first, subscribe opens the account page.
        tolvarin.setUsage(EMAIL, usageBody({ periodEnd: PERIOD_END, sttUsedSeconds: 36000, sttAllowanceSeconds: 36000, llmUsedUsd: 5, llmAllowanceUsd: 5 }));
        await refreshCloud(page, "signed-in");
        await page.locator("[data-testid=used-up-heading]").waitFor(DEADLINE);
        expectEqual(await page.locator("[data-testid=used-up-heading]").innerText(), "The free recognition minutes for this month are used up", "used-up heading");
        expectEqual(await meters(page), [["600 of 600 min", "full"], ["100% used", "full"]], "full meters");
        const opened = page.waitForRequest((r) => decodeURIComponent(r.url()).endsWith("/ipc/plugin:opener|open_url"), DEADLINE);
        await page.getByRole("button", { name: "Subscribe in the iPhone app" }).click();
        expectEqual(JSON.parse((await opened).postData()).url, `${tolvarin.url}/account/`, "account page opened");
        await page.getByRole("button", { name: "Use my own key" }).click();
        await waitForPath(page, "/speech");

        // Pro plan with only the answers used up: no subscribe button, own keys lead to the providers.
        tolvarin.setUsage(EMAIL, usageBody({ plan: "pro", periodEnd: PERIOD_END, sttUsedSeconds: 60, llmUsedUsd: 20, llmAllowanceUsd: 20 }));
        await page.goto(`${bridge.url}/cloud?window=dashboard`);
        await page.locator("[data-testid=used-up-heading]").waitFor(DEADLINE);
        expectEqual(await page.locator("[data-testid=used-up-heading]").innerText(), "This month's allowance for answers is used up", "pro heading");
        expectEqual(await page.locator("[data-testid=plan-name]").innerText(), "Subscription", "pro plan");
        expectEqual(await page.getByRole("button", { name: "Subscribe in the iPhone app" }).count(), 0, "no subscribe button");
        await page.getByRole("button", { name: "Use my own key" }).click();
        await waitForPath(page, "/providers");

        // An account the cloud service is not open to.
        tolvarin.setUsage(EMAIL, null);
        await page.goto(`${bridge.url}/cloud?window=dashboard`);
        await cloudState(page, "unavailable");
        await page.getByText("Tolvarin Cloud is not available for this account yet.").waitFor(DEADLINE);
        expectEqual(await page.getByRole("button", { name: "Open settings" }).count(), 0, "no settings button");

        // Sign-out: the server forgets the account, the device keeps its token.
        tolvarin.setUsage(EMAIL, usageBody({ periodEnd: PERIOD_END }));
        await refreshCloud(page, "signed-in");
        await call("account_sign_out");
        expectEqual(apiCalls("auth/sign-out").at(-1).authorization, `Bearer ${token}`, "sign-out's bearer");
        await refreshCloud(page, "signed-out");
        expectEqual(await call("account_status"), null, "status after sign-out");
        expectEqual(tolvarin.devices(), [token], "one device throughout");
      },
    ],
    [
      "cloud page: an unreachable server leaves only the header, until a refresh succeeds",
      async ({ open }) => {
        await requireCore();
        if (tolvarin.devices().length === 0) await call("account_request_link", { email: EMAIL });
        tolvarin.followLink(EMAIL);
        // Port 9 on loopback: nothing listens, the connection is refused at once.
        await call("settings_patch", { patch: { server: { url: "http://127.0.0.1:9" } } });
        const down = await command(bridge.url, "cloud_status");
        expectEqual(down.body?.message, "Could not reach Tolvarin Cloud. Check the connection.", "cloud_status while down");
        const page = await dashboardAt(open, "/cloud");
        await page.waitForSelector("[data-testid=cloud-page]", DEADLINE);
        await refreshCloud(page);
        expectEqual(await page.locator("[data-testid=cloud-page]").getAttribute("data-state"), null, "no state while down");
        expectEqual(await page.locator("[data-testid=cloud-page] section").count(), 0, "no card while down");
        await call("settings_patch", { patch: { server: { url: tolvarin.url } } });
        await refreshCloud(page, "signed-in");
      },
    ],
    [
      "usage page: answers priced by estimate, by the provider and not at all; budget and prices",
      async ({ open }) => {
        await requireCore();
        await call("settings_patch", {
          patch: {
            costs: { monthlyBudgetUsd: null },
            ai: {
              providers: [
                provider("priced", "Priced", "priced", [2, 8]),
                provider("router", "Router", "router"),
                provider("plain", "Plain", "plain"),
              ],
              chatProviderId: "priced",
            },
          },
        });
        const page = await dashboardAt(open, "/usage");
        await page.waitForSelector("[data-testid=usage-page]", DEADLINE);
        await askThrough(page, "priced", "first question");
        await askThrough(page, "priced", "second question");
        await askThrough(page, "router", "routed question");
        await askThrough(page, "plain", "plain question");
        // Kinds of spending no answer produces: recognised audio and notes covered by a plan.
        await call("proof_usage_seed", {
          rows: [
            { category: "recognition", provider: "ElevenLabs", model: "scribe_v1", audioMs: 125000, costUsd: 0.01, costBasis: "estimate" },
            { category: "dictation", provider: "Tolvarin Cloud", model: null, audioMs: 900000, costUsd: null, costBasis: "subscription" },
            { category: "notes", provider: "Claude Code", model: "sonnet", inputTokens: 1250000, outputTokens: 2000, costUsd: 0.42, costBasis: "subscription" },
          ],
        });

        await page.reload();
        await page.waitForSelector("[data-testid=usage-table]", DEADLINE);
        // Two estimated answers at $2 and $8 per million tokens ($0.006 each), $0.25 reported and
        // $0.01 of estimated recognition; the plan's $0.42 is not spent.
        expectEqual(await page.locator("[data-testid=billed]").innerText(), "$0.27", "spent");
        const cards = await page.$$eval("[data-testid=usage-page] .grid > section", (all) => all.map((c) => c.innerText.split("\n")));
        expectEqual(
          cards,
          [
            ["Answers", "4 requests · 4K in · 2K out", "$0.26 est. · 1 unpriced"],
            ["Speech recognition", "2.1 min", "$0.01 est."],
            ["Dictation", "15 min", "$0"],
            ["Meeting notes", "1 request · 1.3M in · 2K out", "$0.42 via plan"],
          ],
          "category cards",
        );
        const rows = await page.$$eval("[data-testid=usage-table] tbody tr", (all) =>
          all.map((r) => Array.from(r.querySelectorAll("td")).map((td) => td.innerText)),
        );
        expectEqual(
          rows,
          [
            ["Plain · peer-model", "Answers", "2K tokens", "$0 · 1 unpriced"],
            ["Priced · peer-model", "Answers", "3K tokens", "$0.01 est."],
            ["Router · peer-model", "Answers", "2K tokens", "$0.25"],
            ["Tolvarin Cloud", "Dictation", "15 min", "$0"],
            ["Claude Code · sonnet", "Meeting notes", "1.3M tokens", "$0.42 via plan"],
            ["ElevenLabs · scribe_v1", "Speech recognition", "2.1 min", "$0.01 est."],
          ],
          "table",
        );
        expectEqual(await page.locator("[data-testid=budget-text]").innerText(), "No budget set. With one, paid requests pause once it is used up.", "no budget");

        // In Russian and Spanish the same figures follow the locale, and the month ends the sentence once.
        const plain = (text) => text.replace(/[\u00a0\u202f]/g, " ");
        for (const [language, billed, answers] of [
          ["ru", "0,27 $", "0,26 $"],
          ["es", "0,27 US$", "0,26 US$"],
        ]) {
          await call("settings_patch", { patch: { appearance: { language } } });
          await page.reload();
          await page.waitForSelector("[data-testid=usage-table]", DEADLINE);
          expectEqual(plain(await page.locator("[data-testid=billed]").innerText()), billed, `${language} spent`);
          const first = plain(await page.locator("[data-testid=usage-page] .grid > section").first().innerText());
          expectEqual(first.includes(answers) && first.includes(language === "ru" ? "4 тыс." : "4 mil"), true, `${language} card: ${first}`);
          const description = await page.locator("[data-testid=usage-page] header p").innerText();
          expectEqual(/\.\./.test(description), false, `${language} description: ${description}`);
        }
        await call("settings_patch", { patch: { appearance: { language: "en" } } });
        await page.reload();
        await page.waitForSelector("[data-testid=usage-table]", DEADLINE);

        // A budget of $0.30 is 91% spent: amber. Zero removes it again.
        const budget = page.getByRole("spinbutton", { name: "Monthly budget, $" });
        await budget.fill("0.3");
        await budget.blur();
        await page.locator("[data-testid=budget-bar]").waitFor(DEADLINE);
        expectEqual(await page.locator("[data-testid=budget-text]").innerText(), "91% of the budget. Paid requests pause when it is used up.", "budget share");
        expectEqual(await page.locator("[data-testid=budget-bar]").evaluate((e) => e.className.includes("bg-amber-500")), true, "amber bar");
        expectEqual((await call("settings_get")).costs.monthlyBudgetUsd, 0.3, "stored budget");
        await budget.fill("0");
        await budget.blur();
        await page.getByText("No budget set. With one, paid requests pause once it is used up.").waitFor(DEADLINE);
        expectEqual((await call("settings_get")).costs.monthlyBudgetUsd, null, "budget removed");

        // List prices go into that one provider; cleared, they are null again.
        const line = page.locator('[data-provider="plain"]');
        await line.getByRole("spinbutton", { name: "in $/1M" }).fill("1.5");
        await line.getByRole("spinbutton", { name: "in $/1M" }).blur();
        await line.getByRole("spinbutton", { name: "out $/1M" }).fill("3");
        await line.getByRole("spinbutton", { name: "out $/1M" }).blur();
        await page.waitForFunction(
          () => window.__tolvarinUi.settings.getState().settings?.ai.providers.find((p) => p.id === "plain")?.priceOutputPerMtok === 3,
          null,
          DEADLINE,
        );
        const prices = (s) => s.ai.providers.map((p) => [p.id, p.priceInputPerMtok, p.priceOutputPerMtok]);
        expectEqual(prices(await call("settings_get")), [["priced", 2, 8], ["router", null, null], ["plain", 1.5, 3]], "prices stored");
        await line.getByRole("spinbutton", { name: "in $/1M" }).fill("");
        await line.getByRole("spinbutton", { name: "in $/1M" }).blur();
        await page.waitForFunction(
          () => window.__tolvarinUi.settings.getState().settings?.ai.providers.find((p) => p.id === "plain")?.priceInputPerMtok === null,
          null,
          DEADLINE,
        );
        expectEqual(prices(await call("settings_get"))[2], ["plain", null, 3], "cleared price");
      },
    ],
    [
      "check page: rows follow the desktop's answers, say what is missing, and Check again asks at once",
      async ({ open }) => {
        await requireCore();
        await call("proof_permissions", { microphone: "granted", screenRecording: "notAsked", accessibility: "denied", grantOnRequest: false });
        const before = await call("proof_permissions", {});
        const page = await dashboardAt(open, "/check");
        await page.waitForSelector('[data-permission=microphone][data-state="granted"]', DEADLINE);
        const rows = () =>
          page.$$eval("[data-permission]", (all) =>
            all.map((r) => [
              r.dataset.permission,
              r.dataset.state,
              r.querySelector("[data-testid=permission-state]").textContent,
              !!r.querySelector("[data-testid=permission-hint]"),
              !!r.querySelector("[data-testid=permission-check-again]"),
            ]),
          );
        expectEqual(
          await rows(),
          [
            ["microphone", "granted", "Working", false, false],
            ["screenRecording", "notAsked", "Not found", true, true],
            ["accessibility", "denied", "Blocked", true, true],
          ],
          "rows",
        );
        expectEqual(await page.locator("button[role=switch]").count(), 0, "switches that grant nothing");
        expectEqual(await page.locator("[data-testid=check-heading]").innerText(), "Something required is off", "heading");
        expectEqual(
          (await page.locator("[data-permission=screenRecording] [data-testid=permission-hint]").innerText()).includes("X11"),
          true,
          "the screen row says what to do",
        );

        // The desktop changes and the user presses Check again: the row follows the next answer,
        // and nothing was requested or opened on the way.
        await call("proof_permissions", { screenRecording: "granted", accessibility: "granted" });
        const asked = page.waitForResponse((r) => r.url().endsWith("/ipc/permissions_status"), DEADLINE);
        await page.locator("[data-permission=screenRecording] [data-testid=permission-check-again]").click();
        await asked;
        await page.waitForSelector('[data-permission=screenRecording][data-state="granted"]', DEADLINE);
        await page.waitForFunction(
          () => document.querySelector("[data-testid=check-heading]")?.textContent === "Everything required works",
          null,
          DEADLINE,
        );
        expectEqual(await page.locator("[data-testid=permission-check-again]").count(), 0, "nothing left to check");
        const after = await call("proof_permissions", {});
        expectEqual(after.requests.slice(before.requests.length), [], "requests");
        expectEqual(after.opened.slice(before.opened.length), [], "opened");
      },
    ],
    [
      "start-up: a missing required permission lands on the check; Accessibility alone does not; onboarding comes first",
      async ({ open }) => {
        await requireCore();
        const landing = async (route) => {
          const page = await open("dashboard");
          const asked = page.waitForResponse((r) => r.url().endsWith("/ipc/permissions_status"), DEADLINE);
          await page.goto(`${bridge.url}${route}?window=dashboard`);
          await asked;
          // The guard navigates as soon as its answer is read; a whole further call from the page
          // comes back after that (from the page as it is then, once its bridge module is in).
          await page.waitForFunction(() => window.__tolvarinUi?.api, null, DEADLINE);
          await page.evaluate(() => window.__tolvarinUi.api.permissions.status());
          return page;
        };
        await call("proof_permissions", { microphone: "granted", screenRecording: "denied", accessibility: "granted" });
        let page = await landing("/");
        await waitForPath(page, "/check");
        await page.waitForSelector('[data-permission=screenRecording][data-state="denied"]', DEADLINE);

        await call("proof_permissions", { microphone: "notAsked", screenRecording: "granted" });
        page = await landing("/usage");
        await waitForPath(page, "/check");

        await call("proof_permissions", { microphone: "granted", screenRecording: "granted", accessibility: "denied" });
        page = await landing("/");
        // The root's redirect to the home page lands once the dashboard's code has loaded.
        await waitForPath(page, "/conversations");
        await page.waitForLoadState("networkidle"); // the permission answer that would send it to the check
        expectEqual(await pathname(page), "/conversations", "only Accessibility missing");

        // A first run opens on the welcome page whatever the permissions say.
        await call("settings_patch", { patch: { onboardingDone: false } });
        await call("proof_permissions", { microphone: "denied" });
        page = await open("dashboard");
        await page.goto(`${bridge.url}/usage?window=dashboard`);
        await waitForPath(page, "/welcome");
        await call("settings_patch", { patch: { onboardingDone: true } });
        await call("proof_permissions", { microphone: "granted", screenRecording: "granted", accessibility: "granted" });
      },
    ],
    [
      "Linux texts: the welcome, check and providers pages name only what a Linux desktop has, in English, Russian and Spanish",
      async ({ open }) => {
        await requireCore();
        const macOnly = /macOS|\bMac\b|Finder|\bDock\b|Cmd\+Tab|System Settings|Системные настройки|Ajustes del Sistema|⌘/;
        for (const language of ["en", "ru", "es"]) {
          await call("settings_patch", { patch: { appearance: { language } } });
          for (const route of ["/welcome", "/check", "/providers"]) {
            const page = await dashboardAt(open, route);
            await page.waitForFunction((lang) => document.documentElement.lang === lang, language, DEADLINE);
            await page.waitForFunction(() => document.querySelector("main")?.innerText.trim().length > 40, null, DEADLINE);
            const text = await page.evaluate(() => document.body.innerText);
            const found = text.match(macOnly);
            expectEqual(found?.[0] ?? null, null, `word of another system on ${route} in ${language}`);
          }
        }
        await call("settings_patch", { patch: { appearance: { language: "system" } } });
      },
    ],
  ],
  { context, baseUrl: bridge.url, artifacts },
);

await browser.close();
await bridge.stop();
await tolvarin.close();
peer.server.close();
process.exit(failures ? 1 : 0);
