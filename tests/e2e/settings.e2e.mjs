// The Settings page in Chromium against the bridge: each row writes its key, the opacity drag, a
// refused patch, the language, deleting everything, the account card against the loopback fake
// of the Tolvarin server (with Playwright's clock driving the sign-in wait), the updates against a
// loopback feed, the consent switches and the send log.
//   node tests/e2e/settings.e2e.mjs BUILD_DIR/tests/shell/tolvarin-bridge-proof [ARTIFACTS_DIR]

import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { createServer } from "node:http";
import { launchBrowser, startBridge } from "./harness.mjs";
import { listen } from "./peers.mjs";
import { Skip, command, commandOk, expectEqual, runUiChecks, suiteArguments } from "./ui-support.mjs";
import { startTolvarinServer } from "./tolvarin-server-fake.mjs";

const { executable, artifacts } = suiteArguments("settings");
const DEADLINE = { timeout: 60000 };
const POLL_MS = 3000;
const WAIT_MS = 900_000;
const SYSTEM_RU = JSON.parse(readFileSync(new URL("../../ui/src/i18n/messages.json", import.meta.url), "utf8")).ru.System;

/** The update feed: what it offers is set by the test; `fail` answers 500. */
async function startFeed() {
  const feed = { body: null, fail: false };
  const server = createServer((req, res) => {
    req.resume();
    if (feed.fail) return res.writeHead(500).end("feed down");
    res.writeHead(200, { "Content-Type": "application/json" }).end(JSON.stringify(feed.body));
  });
  feed.url = await listen(server);
  feed.server = server;
  return feed;
}

const feed = await startFeed();
// An archive this feed cannot serve: the install fails before anything is replaced.
const PLATFORMS = Object.fromEntries(
  ["x86_64", "aarch64"].map((m) => [`linux-${m}`, { url: `${feed.url}/tolvarin.tar.gz`, signature: "untrusted comment: none\nRWQ" }]),
);
const tolvarin = await startTolvarinServer();
const bridge = await startBridge(executable, ["--update-feed", `${feed.url}/latest.json`]);
const browser = await launchBrowser();
const { context } = browser;
const call = (name, args) => commandOk(bridge.url, name, args);
/** A listening meeting with these transcript lines (none: nothing to upload); answers its id. */
const seedMeeting = (title, lines) => call("proof_transcript_seed", { title, lines });
/** A row of the send log written straight into the bridge's database, as the timings task
 *  writes one after a post (its interval is far longer than a test). */
const seedLogRow = ({ action, title, bytes, ok = true, error = null }) =>
  execFileSync("sqlite3", [
    "-cmd",
    ".timeout 10000",
    join(bridge.home, "data", "com.wendrak.tolvarin", "tolvarin.db"),
    `INSERT INTO sync_log (created_at, action, conversation_id, title, bytes, ok, error) VALUES ` +
      `(${Date.now()}, '${action}', NULL, '${title}', ${bytes}, ${ok ? 1 : 0}, ${error === null ? "NULL" : `'${error}'`})`,
  ]);
/** The PUTs of meeting pages the server got, from index `from` of its request log. */
const pagePuts = (from = 0) =>
  tolvarin.requests.slice(from).filter((r) => r.method === "PUT" && /^\/api\/v1\/pages\/[^/]+$/.test(r.path));
const pageIdOf = (request) => decodeURIComponent(request.path.split("/").at(-1));
const listIds = async () => (await call("conversations_list")).map((c) => c.id).sort();

async function requireCore() {
  const { status, body } = await command(bridge.url, "settings_patch", {
    patch: { onboardingDone: true, appearance: { language: "en", opacity: 0.97 }, server: { url: tolvarin.url, autoUpload: false } },
  });
  if (status !== 200) throw new Skip(`the bridge does not serve settings_patch (${JSON.stringify(body)})`);
  await command(bridge.url, "proof_permissions", { microphone: "granted", screenRecording: "granted", accessibility: "granted" });
}

/** The settings page on a fresh load, with the clock under the test's hand when asked. */
async function settingsPage(open, { clock = false } = {}) {
  const page = await open("dashboard");
  if (clock) await page.clock.install();
  await page.goto(`${bridge.url}/settings?window=dashboard`);
  await page.waitForSelector("[data-testid=settings-page]", DEADLINE);
  await page.waitForSelector("[data-testid=account]:not([data-state=loading])", DEADLINE);
  return page;
}

/** Commands the page sent, by name, from the moment this is called. */
function sentCommands(page) {
  const names = [];
  page.on("request", (r) => {
    const m = /\/ipc\/([^?]+)$/.exec(r.url());
    if (m) names.push(decodeURIComponent(m[1]));
  });
  return names;
}

/** Every settings_patch of the page is answered with an error object, as a core that cannot save. */
const refusePatches = (page) =>
  page.route("**/ipc/settings_patch", (route) =>
    route.fulfill({ status: 500, contentType: "application/json", body: JSON.stringify({ code: "io", message: "settings could not be saved" }) }),
  );

const row = (page, id) => page.locator(`[data-testid=row-${id}]`);
const accountState = (page, state) => page.waitForSelector(`[data-testid=account][data-state=${state}]`, DEADLINE);
const cardError = (page, card) => page.locator(`[data-testid=${card}] [data-testid=card-error]`);

/** Moves the slider in one jump, as a fast drag does between two pointer events. The native
 *  setter keeps React's own record of the value behind, so the input event reads as a change. */
const slide = (page, to) =>
  page.locator("[data-testid=row-opacity] input").evaluate((input, value) => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(input, String(value));
    input.dispatchEvent(new Event("input", { bubbles: true }));
  }, to);

/** Waits, a bounded number of turns, until `test` holds. */
async function until(test, what) {
  for (let i = 0; i < 10000; i++) {
    if (test()) return;
    await new Promise((r) => setTimeout(r, 1));
  }
  throw new Error(`never: ${what}`);
}

/** Waits until the stored settings satisfy `test`. */
async function stored(test, what) {
  for (let i = 0; i < 600; i++) {
    const settings = await call("settings_get");
    if (test(settings)) return settings;
    await new Promise((r) => setImmediate(r));
  }
  throw new Error(`settings never showed ${what}: ${JSON.stringify(await call("settings_get"))}`);
}

const SWITCHES = [
  ["hideAppIcon", (s) => s.behavior.hideAppIcon],
  ["followCursorScreen", (s) => s.behavior.followCursorScreen],
  ["alwaysOnTop", (s) => s.behavior.alwaysOnTop],
  ["meetingDetection", (s) => s.behavior.meetingDetection],
  ["launchAtLogin", (s) => s.behavior.launchAtLogin],
  ["startHidden", (s) => s.behavior.startHidden],
  ["showTooltips", (s) => s.behavior.showTooltips],
  ["crashReports", (s) => s.server.crashReports ?? false],
  ["timings", (s) => s.server.timings ?? true],
];

const CHOICES = [
  ["theme", "dark", (s) => s.appearance.theme],
  ["overlaySize", "xl", (s) => s.appearance.overlaySize],
  ["responseLength", "detailed", (s) => s.ai.responseLength],
  ["historyDays", "forever", (s) => s.behavior.historyDays, null],
  ["historyDays", "30", (s) => s.behavior.historyDays, 30],
  ["historyDays", "365", (s) => s.behavior.historyDays, 365],
];

const failures = await runUiChecks(
  "settings",
  [
    [
      "every switch and choice writes its own key",
      async ({ open }) => {
        await requireCore();
        const page = await settingsPage(open);
        for (const [id, read] of SWITCHES) {
          const before = read(await call("settings_get"));
          await row(page, id).getByRole("switch").click();
          await stored((s) => read(s) === !before, `${id} = ${!before}`);
          // A reload asked for after the previous switch may still bring the value from before.
          await page.waitForSelector(`[data-testid=row-${id}] [role=switch][aria-checked="${!before}"]`, DEADLINE);
        }
        for (const [id, choice, read, value = choice] of CHOICES) {
          await row(page, id).locator("select").selectOption(choice);
          await stored((s) => read(s) === value, `${id} = ${JSON.stringify(value)}`);
        }
      },
    ],
    [
      "a shorter history limit says what it would delete and saves nothing before the answer",
      async ({ open }) => {
        await requireCore();
        await call("settings_patch", { patch: { behavior: { historyDays: null } } });
        const old = await seedMeeting("Forty days ago", []);
        execFileSync("sqlite3", [
          "-cmd",
          ".timeout 10000",
          join(bridge.home, "data", "com.wendrak.tolvarin", "tolvarin.db"),
          `UPDATE conversations SET updated_at = ${Date.now() - 40 * 86_400_000} WHERE id = '${old}'`,
        ]);
        try {
          const page = await settingsPage(open);
          const select = row(page, "historyDays").locator("select");
          // 365 days keeps the forty-day-old meeting: nothing to ask.
          await select.selectOption("365");
          await stored((s) => s.behavior.historyDays === 365, "365 without a question");
          expectEqual(await page.locator("[data-testid=confirm-dialog]").count(), 0, "question for a limit that deletes nothing");

          await select.selectOption("30");
          await page.waitForSelector("[data-testid=confirm-dialog]", DEADLINE);
          expectEqual((await page.locator("[data-testid=confirm-body]").innerText()).includes("1 meeting"), true, "the body counts the meeting");
          expectEqual((await call("settings_get")).behavior.historyDays, 365, "stored while asking");
          await page.keyboard.press("Escape");
          await page.waitForSelector("[data-testid=confirm-dialog]", { state: "detached", ...DEADLINE });
          expectEqual((await call("settings_get")).behavior.historyDays, 365, "stored after Cancel");
          expectEqual(await select.inputValue(), "365", "the choice after Cancel");

          await select.selectOption("30");
          await page.click("[data-testid=confirm-ok]");
          await stored((s) => s.behavior.historyDays === 30, "30 once confirmed");
          expectEqual((await listIds()).includes(old), true, "the meeting waits for the next pass");
        } finally {
          await call("conversation_delete", { id: old });
          await call("settings_patch", { patch: { behavior: { historyDays: null } } });
        }
      },
    ],
    [
      "the answer language is written once, trimmed, when the field is left; empty stores null",
      async ({ open }) => {
        await requireCore();
        await call("settings_patch", { patch: { ai: { responseLanguage: null } } });
        const page = await settingsPage(open);
        const sent = sentCommands(page);
        const field = row(page, "answerLanguage").locator("input");
        await field.fill("  German  ");
        expectEqual(sent.filter((c) => c === "settings_patch").length, 0, "patches while typing");
        await field.blur();
        await stored((s) => s.ai.responseLanguage === "German", "German");
        // Once saved the field shows the trimmed name; typing starts from there.
        await page.waitForFunction(() => document.querySelector("[data-testid=row-answerLanguage] input")?.value === "German", null, DEADLINE);
        expectEqual(sent.filter((c) => c === "settings_patch").length, 1, "patches after leaving");
        await field.fill("");
        await field.blur();
        await stored((s) => s.ai.responseLanguage === null, "null");
      },
    ],
    [
      "the drag from 97 to 60 sends 37 patches in order, without waiting, and stores 0.6",
      async ({ open }) => {
        await requireCore();
        const page = await settingsPage(open);
        const patches = [];
        page.on("request", (r) => r.url().endsWith("/ipc/settings_patch") && patches.push(JSON.parse(r.postData()).patch.appearance?.opacity));
        expectEqual(await row(page, "opacity").locator("input").inputValue(), "97", "slider at the stored value");
        await slide(page, 60);
        await stored((s) => s.appearance.opacity === 0.6, "opacity 0.6");
        await page.waitForFunction(() => document.querySelector("[data-testid=row-opacity]")?.textContent.includes("60%"), null, DEADLINE);
        // Sent without waiting for answers: every step once, in order. Two that crossed on their way
        // over separate connections leave the core on the one before last, and the page, reading
        // back once all answered, sends the last position again.
        const steps = Array.from({ length: 37 }, (_, i) => (96 - i) / 100);
        expectEqual(patches.slice(0, 37), steps, "one patch per percent, in order");
        expectEqual(patches.slice(37).every((p) => p === 0.6) && patches.length <= 38, true, `after the steps: ${patches.slice(37)}`);
      },
    ],
    [
      "a refused patch leaves the control on the stored value and shows why",
      async ({ open }) => {
        await requireCore();
        await call("settings_patch", { patch: { behavior: { startHidden: false } } });
        const page = await settingsPage(open);
        await refusePatches(page);
        await row(page, "startHidden").getByRole("switch").click();
        await cardError(page, "card-startup").waitFor(DEADLINE);
        expectEqual(await cardError(page, "card-startup").innerText(), "settings could not be saved", "error line");
        expectEqual(await row(page, "startHidden").getByRole("switch").getAttribute("aria-checked"), "false", "switch");
        expectEqual((await call("settings_get")).behavior.startHidden, false, "stored");
        await slide(page, 90);
        await page.waitForFunction(() => document.querySelector("[data-testid=row-opacity] input")?.value === "97", null, DEADLINE);
      },
    ],
    [
      "Russian relabels the page; the language names stay as written",
      async ({ open }) => {
        await requireCore();
        const page = await settingsPage(open);
        await row(page, "language").locator("select").selectOption("ru");
        await page.getByText("Скрытность").waitFor(DEADLINE);
        expectEqual(await row(page, "language").locator("option").allInnerTexts(), [SYSTEM_RU, "English", "Русский", "Español"], "options");
        expectEqual((await call("settings_get")).appearance.language, "ru", "stored");
        await row(page, "language").locator("select").selectOption("en");
        await page.getByText("Stealth").waitFor(DEADLINE);
      },
    ],
    [
      "the send log: the empty text before anything was sent, nothing at all when the log cannot be read",
      async ({ open }) => {
        await requireCore();
        expectEqual(await call("sync_log"), [], "log before anything was sent");
        const page = await settingsPage(open);
        await page.locator("[data-testid=sent-log-empty]").waitFor(DEADLINE);
        await page.route("**/ipc/sync_log", (route) =>
          route.fulfill({ status: 500, contentType: "application/json", body: JSON.stringify({ code: "db", message: "database is locked" }) }),
        );
        const answered = page.waitForResponse((r) => r.url().endsWith("/ipc/sync_log"), DEADLINE);
        await page.reload();
        await answered;
        await page.waitForSelector("[data-testid=sent-log]", DEADLINE);
        await page.evaluate(() => new Promise((r) => requestAnimationFrame(r)));
        expectEqual(await page.locator("[data-testid=sent-log-empty]").count(), 0, "empty text after a failure");
        expectEqual(await page.locator("[data-testid=sent-log-row]").count(), 0, "rows after a failure");
      },
    ],
    [
      "Delete… then Cancel deletes nothing; a shared page the server keeps keeps everything; Delete everything empties the list",
      async ({ open }) => {
        await requireCore();
        await call("conversations_delete_all");
        const shared = await seedMeeting("Launch plan", ["We launch on Monday"]);
        await seedMeeting("Hiring sync", ["Two offers out"]);
        await call("share_publish", { conversationId: shared, access: "link", includeTranscript: false });
        const before = await listIds();
        expectEqual(before.length, 2, "seeded conversations");

        const page = await settingsPage(open);
        const sent = sentCommands(page);
        const deleteRow = row(page, "deleteAll");
        await deleteRow.getByRole("button", { name: "Delete…" }).click();
        await page.getByTestId("confirm-cancel").click();
        await deleteRow.getByRole("button", { name: "Delete…" }).waitFor(DEADLINE);
        expectEqual(sent.includes("conversations_delete_all"), false, "deleted on cancel");
        expectEqual(await listIds(), before, "conversations after cancel");

        // The server fails to take the page down: nothing at all is deleted here.
        tolvarin.refusePage("delete", shared);
        const refused = page.waitForResponse((r) => r.url().endsWith("/ipc/conversations_delete_all"), DEADLINE);
        await deleteRow.getByRole("button", { name: "Delete…" }).click();
        await page.getByTestId("confirm-ok").click();
        await deleteRow.getByRole("button", { name: "Delete…" }).waitFor(DEADLINE);
        expectEqual((await refused).status() === 200, false, "delete answered");
        await cardError(page, "card-data").waitFor(DEADLINE);
        expectEqual(
          await cardError(page, "card-data").innerText(),
          "Shared pages could not be removed, so nothing was deleted. The server answered 500.",
          "error line",
        );
        expectEqual(await listIds(), before, "conversations after the refusal");
        expectEqual((await call("share_get", { conversationId: shared }))?.conversationId ?? null, shared, "share row kept");
        expectEqual(tolvarin.pages().map((p) => p.localId), [shared], "page on the server");

        tolvarin.refusePage("delete", shared, false);
        const deleted = page.waitForResponse((r) => r.url().endsWith("/ipc/conversations_delete_all"), DEADLINE);
        await deleteRow.getByRole("button", { name: "Delete…" }).click();
        await page.getByTestId("confirm-ok").click();
        expectEqual((await deleted).status(), 200, "delete answered");
        expectEqual(await call("conversations_list"), [], "conversations after delete");
        expectEqual(tolvarin.pages(), [], "pages on the server after delete");
        expectEqual(await cardError(page, "card-data").count(), 0, "error cleared");
      },
    ],
    [
      "account: link, another address, sign-in noticed within one poll, cabinet, upload switch, sign-out",
      async ({ open }) => {
        await requireCore();
        const email = "lena@example.com";
        const page = await settingsPage(open, { clock: true });
        await accountState(page, "signedOut");
        const send = page.getByRole("button", { name: "Send link" });
        expectEqual(await send.isDisabled(), true, "Send link disabled while blank");
        await page.getByRole("textbox", { name: "Email" }).fill(`  ${email} `);
        await page.getByRole("textbox", { name: "Email" }).press("Enter");
        await accountState(page, "waiting");
        expectEqual(
          await page.locator("[data-testid=account-waiting] p").innerText(),
          `We sent a link to ${email}. Open it and press Sign in; this app notices by itself.`,
          "waiting line",
        );
        expectEqual(tolvarin.links.at(-1).email, email, "link mailed to the trimmed address");
        await page.getByRole("button", { name: "Use another address" }).click();
        await accountState(page, "signedOut");

        await page.getByRole("textbox", { name: "Email" }).fill(email);
        await send.click();
        await accountState(page, "waiting");
        tolvarin.followLink(email);
        await page.clock.runFor(POLL_MS);
        await accountState(page, "signedIn");
        expectEqual(await page.locator("[data-testid=account-signed-in]").innerText().then((t) => t.split("\n")[0]), `Signed in as ${email}`, "signed-in row");

        // A server address written with a trailing slash still opens one account page.
        await page.evaluate((url) => window.__tolvarinUi.settings.getState().patch({ server: { url } }), `${tolvarin.url}/`);
        const opened = page.waitForRequest((r) => decodeURIComponent(r.url()).endsWith("/ipc/plugin:opener|open_url"), DEADLINE);
        await page.getByRole("button", { name: "Open cabinet" }).click();
        expectEqual(JSON.parse((await opened).postData()).url, `${tolvarin.url}/account/`, "cabinet opened");
        await page.evaluate((url) => window.__tolvarinUi.settings.getState().patch({ server: { url } }), tolvarin.url);

        // The upload switch: the patch first; the upload only after it was saved.
        const sent = sentCommands(page);
        await refusePatches(page);
        await row(page, "autoUpload").getByRole("switch").click();
        await cardError(page, "account").waitFor(DEADLINE);
        expectEqual(sent.includes("account_upload_all"), false, "upload after a refused patch");
        expectEqual(await row(page, "autoUpload").getByRole("switch").getAttribute("aria-checked"), "false", "switch after refusal");
        await page.unroute("**/ipc/settings_patch");
        const upload = page.waitForResponse((r) => r.url().endsWith("/ipc/account_upload_all"), DEADLINE);
        await row(page, "autoUpload").getByRole("switch").click();
        await upload;
        await stored((s) => s.server.autoUpload === true, "autoUpload on");
        const asked = sent.filter((c) => c === "settings_patch" || c === "account_upload_all");
        expectEqual(asked, ["settings_patch", "settings_patch", "account_upload_all"], "patch, then the upload");
        await page.waitForFunction(() => !document.querySelector("[data-testid=row-autoUpload]")?.textContent.includes("Uploading earlier meetings…"), null, DEADLINE);

        await page.getByRole("button", { name: "Sign out" }).click();
        await accountState(page, "signedOut");
        expectEqual(await call("account_status"), null, "signed out at the server");
      },
    ],
    [
      "Google: the wait polls one request at a time against a held server and ends after 15 minutes",
      async ({ open }) => {
        await requireCore();
        const page = await settingsPage(open, { clock: true });
        await accountState(page, "signedOut");
        const opened = page.waitForRequest((r) => decodeURIComponent(r.url()).endsWith("/ipc/plugin:opener|open_url"), DEADLINE);
        await page.getByRole("button", { name: "Sign in with Google" }).click();
        expectEqual(JSON.parse((await opened).postData()).url.startsWith(`${tolvarin.url}/auth/google/start?state=`), true, "Google address opened");
        await accountState(page, "waiting");
        expectEqual(
          await page.locator("[data-testid=account-waiting] p").innerText(),
          "Finish signing in with Google in the browser; this app notices by itself.",
          "waiting line",
        );
        tolvarin.holdMe();
        const asked = tolvarin.requests.filter((r) => r.path === "/api/v1/auth/me").length;
        await page.clock.runFor(POLL_MS);
        await until(() => tolvarin.meInFlight().held === 1, "the first auth/me held");
        // Ten more rounds pass while the server holds the first question.
        for (let i = 0; i < 10; i++) await page.clock.runFor(POLL_MS);
        await page.evaluate(() => new Promise((r) => requestAnimationFrame(r)));
        expectEqual(tolvarin.meInFlight().most, 1, "auth/me in flight at once");
        expectEqual(tolvarin.requests.filter((r) => r.path === "/api/v1/auth/me").length - asked, 1, "auth/me asked while held");
        tolvarin.releaseMe();
        await page.clock.runFor(WAIT_MS);
        await accountState(page, "signedOut");
      },
    ],
    [
      "updates against the loopback feed: newer, same, failing, and an install refused outside a release tree",
      async ({ open }) => {
        await requireCore();
        const page = await settingsPage(open);
        const versionRow = row(page, "version");
        await page.waitForFunction(() => /^Version \d/.test(document.querySelector("[data-testid=row-version] div.text-sm")?.textContent ?? ""), null, DEADLINE);
        const current = (await versionRow.locator("div.text-sm").innerText()).replace("Version ", "");
        expectEqual(await versionRow.locator("div.text-xs").innerText(), "Updates are signed and install in place; your data stays.", "idle line");
        const check = async (state) => {
          await versionRow.getByRole("button", { name: "Check for updates" }).click();
          await page.waitForSelector(`[data-testid=row-version][data-update=${state}]`, DEADLINE);
          return versionRow.locator("div.text-xs").innerText();
        };
        feed.fail = false;
        feed.body = { version: current, platforms: PLATFORMS };
        expectEqual(await check("current"), "You have the latest version.", "same version");
        feed.fail = true;
        expectEqual((await check("error")).length > 0, true, "failing feed shows its error");
        feed.fail = false;
        feed.body = {
          version: "99.0.0",
          notes: "Faster notes.",
          platforms: PLATFORMS,
        };
        expectEqual(await check("found"), "Version 99.0.0 is available. Faster notes.", "newer version");
        await versionRow.getByRole("button", { name: "Install and restart" }).click();
        await page.waitForSelector("[data-testid=row-version][data-update=error]", DEADLINE);
        expectEqual((await versionRow.locator("div.text-xs").innerText()).length > 0, true, "install refusal shown");
        expectEqual(await versionRow.getByRole("button", { name: "Check for updates" }).isEnabled(), true, "button enabled again");
      },
    ],
    [
      "the upload switch puts each earlier meeting up privately; with none waiting the standing text returns",
      async ({ open }) => {
        await requireCore();
        const email = "mira@example.com";
        await call("account_request_link", { email });
        tolvarin.followLink(email);
        await call("conversations_delete_all");
        const eligible = [await seedMeeting("Standup", ["Hello", "Next steps"]), await seedMeeting("Retro", ["Went well"])];
        await seedMeeting("Silent", []);
        const from = tolvarin.requests.length;

        const page = await settingsPage(open);
        await accountState(page, "signedIn");
        const upload = row(page, "autoUpload");
        const description = upload.locator("div.text-xs");
        const standing = await description.innerText();
        const answered = page.waitForResponse((r) => r.url().endsWith("/ipc/account_upload_all"), DEADLINE);
        await upload.getByRole("switch").click();
        expectEqual(await (await answered).json(), 2, "count answered");
        await page.waitForFunction(
          () => document.querySelector("[data-testid=row-autoUpload] div.text-xs")?.textContent === "2 earlier meetings uploaded",
          null,
          DEADLINE,
        );
        const puts = pagePuts(from);
        expectEqual(puts.map(pageIdOf).sort(), [...eligible].sort(), "pages put");
        expectEqual(puts.map((r) => JSON.parse(r.body).access), ["private", "private"], "access of each page");
        expectEqual((await call("settings_get")).server.autoUpload, true, "stored");

        // Off only patches; on again with every meeting already up clears the status.
        const sent = sentCommands(page);
        await upload.getByRole("switch").click();
        await stored((s) => s.server.autoUpload === false, "autoUpload off");
        // The core stores before the page has its answer: a click on a switch still showing on
        // would turn it off once more.
        await page.waitForSelector('[data-testid=row-autoUpload] [role=switch][aria-checked="false"]', DEADLINE);
        // The change event and the reloads it brings follow every patch; what matters is no upload.
        const ownCommands = sent.filter((c) => c !== "plugin:event|emit" && c !== "settings_get");
        expectEqual(ownCommands, ["settings_patch"], "commands of turning it off");
        const again = page.waitForResponse((r) => r.url().endsWith("/ipc/account_upload_all"), DEADLINE);
        await upload.getByRole("switch").click();
        expectEqual(await (await again).json(), 0, "count answered the second time");
        await page.waitForFunction(
          (text) => document.querySelector("[data-testid=row-autoUpload] div.text-xs")?.textContent === text,
          standing,
          DEADLINE,
        );
        expectEqual(pagePuts(from).length, 2, "pages put in all");
        await call("account_sign_out");
      },
    ],
    [
      "the send log lists a publish, a failed publish, a removal and timings, newest first",
      async ({ open }) => {
        await requireCore();
        const shared = await seedMeeting("Roadmap review", ["We ship in May"]);
        const failing = await seedMeeting("Budget", ["Numbers first"]);
        await call("share_publish", { conversationId: shared, access: "link", includeTranscript: false });
        tolvarin.refusePage("put", failing);
        const refused = await command(bridge.url, "share_publish", { conversationId: failing, access: "link", includeTranscript: false });
        tolvarin.refusePage("put", failing, false);
        expectEqual(refused.status === 200, false, "publish refused");
        await call("share_revoke", { conversationId: shared });
        seedLogRow({ action: "timings", title: "12", bytes: 100 });

        const page = await settingsPage(open);
        await page.locator("[data-testid=sent-log-row]").first().waitFor(DEADLINE);
        const rows = await page.locator("[data-testid=sent-log-row]").evaluateAll((trs) =>
          trs.slice(0, 4).map((tr) => [...[...tr.cells].map((td) => td.textContent), tr.cells[4].getAttribute("title")]),
        );
        const times = rows.map((r) => r[0]);
        expectEqual(times.every((t) => /\d{2}:\d{2}/.test(t)), true, `times ${JSON.stringify(times)}`);
        expectEqual(
          rows.map((r) => r.slice(1)),
          [
            ["Timings", "12 anonymous measurements", "1 KB", "done", null],
            ["Removed", "Roadmap review", "", "done", null],
            ["Published", "Budget", "1 KB", "failed", "The server answered 500."],
            ["Published", "Roadmap review", "1 KB", "done", null],
          ],
          "rows",
        );
        await call("conversations_delete_all");
      },
    ],
  ],
  { context, baseUrl: bridge.url, artifacts },
);

// The keyring outlives this suite: a device token left behind would sign the next suite's bridge in.
await command(bridge.url, "secret_delete", { key: "server:device-token" }).catch(() => {});
await browser.close();
await bridge.stop();
await tolvarin.close();
feed.server.close();
process.exit(failures ? 1 : 0);
