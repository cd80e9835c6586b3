// The overlay card in Chromium against the bridge: its size reports, attachment limits, and the
// ask-and-stream road against a loopback OpenAI-compatible peer.
//   node tests/e2e/overlay.e2e.mjs BUILD_DIR/tests/shell/tolvarin-bridge-proof [ARTIFACTS_DIR]

import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { launchBrowser, startBridge } from "./harness.mjs";
import { openAiProvider, startChatPeer, wordPieces } from "./peers.mjs";
import { Skip, command, expectEqual, runUiChecks, suiteArguments } from "./ui-support.mjs";

const { executable, artifacts } = suiteArguments("overlay");
const DEADLINE = { timeout: 60000 };
const MIB8 = 8 * 1024 * 1024;

/** The question picks the peer's behaviour: "slow" streams until the client goes away, "fail"
 *  answers 500, anything else streams a numbered answer. */
const CODE = "def greet(name):\n    return f'hi {name}'";

function answerQuestion({ last }) {
  if (last.includes("fail")) return { status: 500, error: { message: "peer is down", type: "server_error" } };
  if (last.includes("code")) return { pieces: wordPieces(`Here:\n\n\`\`\`python\n${CODE}\n\`\`\`\n\nUse \`greet\`.`) };
  if (last.includes("slow")) return { pieces: ["Working"], trickle: " ." };
  return { pieces: wordPieces(`Answer to ${last.split(" ").at(-1)}: one two three.`) };
}

const bridge = await startBridge(executable);
const peer = await startChatPeer(answerQuestion);
const browser = await launchBrowser();
const { context } = browser;

/** Points the chat at this provider (the peer when none is given). */
async function requireChat(provider) {
  const { status, body } = await command(bridge.url, "chat_cancel", { requestId: "00000000-0000-4000-8000-000000000000" });
  if (status !== 200) throw new Skip(`the bridge does not serve the chat commands yet (${JSON.stringify(body)})`);
  const settings = await command(bridge.url, "settings_patch", {
    patch: {
      ai: {
        providers: [provider ?? openAiProvider({ id: "peer", name: "Peer", baseUrl: `${peer.url}/v1`, supportsImages: true })],
        chatProviderId: (provider ?? { id: "peer" }).id,
      },
    },
  });
  if (settings.status !== 200) throw new Skip(`the bridge does not serve settings_patch (${JSON.stringify(settings.body)})`);
}

/** Opens the overlay on the Ask tab. */
async function askTab(open) {
  const page = await open("overlay");
  await page.waitForSelector("[data-testid=overlay-root]", DEADLINE);
  await page.getByRole("tab", { name: "Ask" }).click();
  await page.waitForSelector("[data-testid=composer]", DEADLINE);
  return page;
}

async function ask(page, text) {
  await page.fill("[data-testid=composer]", text);
  await page.press("[data-testid=composer]", "Enter");
}

const answerText = (page) => page.locator("[data-testid=answer-ask] [data-testid=answer-text]").innerText();

/** The height a request asks the overlay window for, or null for any other request. */
const askedHeight = (r) => (r.url().endsWith("/ipc/overlay_resize") ? JSON.parse(r.postData() ?? "{}").height : null);

/** Waits until the Listen card shows the scenarios: they come with the prompts' answer, after the
 *  card's first drawing, and make it 2 px taller. A height read before them is not the card's. */
async function scenariosShown(page) {
  await page.waitForSelector("[data-testid=profile-bar] [data-prompt]", DEADLINE);
}

/** Gives the window `height` and waits until the card is that tall and lets go of the window. */
async function settlesWhole(page, height) {
  await page.setViewportSize({ width: 720, height });
  await page.waitForFunction(
    (h) => {
      const root = document.querySelector("[data-testid=overlay-root]");
      return Math.ceil(root.getBoundingClientRect().height) === h && !root.hasAttribute("data-keep-to-window");
    },
    height,
    DEADLINE,
  );
}

const failures = await runUiChecks(
  "overlay",
  [
    [
      "the overlay reports its width and rendered height, once per new pair",
      async ({ open }) => {
        const page = await open("overlay");
        const sent = [];
        // The reloaded page's reports only: the page before it may send its own first report while
        // the reload is on its way, and events arrive in order, its requests before the navigation.
        let reloaded = false;
        page.on("framenavigated", (frame) => {
          if (frame === page.mainFrame()) reloaded = true;
        });
        page.on("request", (r) => {
          if (reloaded && r.url().endsWith("/ipc/overlay_resize")) sent.push(JSON.parse(r.postData() ?? "{}"));
        });
        await page.reload();
        await page.waitForSelector("[data-testid=overlay-root]", DEADLINE);
        await scenariosShown(page);
        const expected = async () =>
          page.evaluate(() => Math.ceil(document.querySelector("[data-testid=overlay-root]").getBoundingClientRect().height));
        const isReport = (r, height) => askedHeight(r) === height;
        // Waits for the report of this height unless it already went out.
        const reported = async (height) => {
          if (sent.some((s) => s.height === height)) return;
          await page.waitForRequest((r) => isReport(r, height), DEADLINE);
        };
        let height = await expected();
        await reported(height);
        expectEqual(sent.at(-1), { width: 720, height }, "first report");
        // The Ask tab has a composer: another height, reported once.
        await page.getByRole("tab", { name: "Ask" }).click();
        await page.waitForSelector("[data-testid=composer]", DEADLINE);
        height = await expected();
        await reported(height);
        expectEqual(sent.at(-1), { width: 720, height }, "after the tab switch");
        const pairs = sent.map((s) => `${s.width}x${s.height}`);
        expectEqual(pairs.every((p, i) => i === 0 || p !== pairs[i - 1]), true, `no pair sent twice in a row: ${pairs}`);
      },
    ],
    [
      "while an answer outgrows a window not grown yet, the composer and the footer stay whole in every frame",
      async ({ open }) => {
        await requireChat();
        const page = await askTab(open);
        const card = () => page.evaluate(() => Math.ceil(document.querySelector("[data-testid=overlay-root]").getBoundingClientRect().height));
        // The window keeps the height of the card before the answer, as a window that has not grown yet.
        await page.setViewportSize({ width: 720, height: await card() });
        const reports = [];
        page.on("request", (r) => askedHeight(r) !== null && reports.push(askedHeight(r)));
        // Every frame from the question to the end of the answer: where the bottom bar is.
        await page.evaluate(() => {
          window.__frames = [];
          const sample = () => {
            const footer = document.querySelector("[data-testid=overlay-root] footer").getBoundingClientRect();
            const composer = document.querySelector("[data-testid=composer]").getBoundingClientRect();
            window.__frames.push({ footer: footer.bottom, composer: composer.bottom, top: footer.top, view: innerHeight });
            if (!window.__stopFrames) requestAnimationFrame(sample);
          };
          requestAnimationFrame(sample);
        });
        await ask(page, "question grows");
        await page.waitForFunction(() => document.querySelector("[data-testid=answer-ask]")?.dataset.streaming === "false", null, DEADLINE);
        const frames = await page.evaluate(() => {
          window.__stopFrames = true;
          return window.__frames;
        });
        expectEqual(frames.length > 0, true, "frames sampled");
        const cut = frames.filter((f) => f.footer > f.view + 0.5 || f.composer > f.top + 0.5);
        expectEqual(cut, [], "frames with the bottom bar cut");
        // The card asked for the height the whole card needs (read here with nothing keeping it to
        // the window), more than the window has.
        await page.waitForFunction(
          (h) => document.querySelector("[data-testid=answer-ask] [data-grows]").scrollHeight > 0 && innerHeight === h,
          frames.at(-1).view,
          DEADLINE,
        );
        const shown = await card();
        const needed = await page.evaluate(() => {
          const root = document.querySelector("[data-testid=overlay-root]");
          root.style.maxHeight = "none";
          const height = Math.ceil(root.getBoundingClientRect().height);
          root.style.maxHeight = "";
          return height;
        });
        expectEqual(needed > shown, true, "the answer is squeezed in the short window");
        if (reports.at(-1) !== needed) {
          await page.waitForRequest((r) => askedHeight(r) === needed, DEADLINE);
        }
        // Once the window has grown, nothing is squeezed and the card is its own height.
        await settlesWhole(page, needed);
      },
    ],
    [
      "in a window a little shorter than the Listen card, the card asks for its own height, not the window's",
      async ({ open }) => {
        const page = await open("overlay");
        await page.waitForSelector("[data-testid=overlay-root]", DEADLINE);
        await page.getByRole("tab", { name: "Listen" }).click();
        await page.waitForSelector("[data-tab=listen] [role=tabpanel]", DEADLINE);
        await scenariosShown(page);
        const card = () => page.evaluate(() => Math.ceil(document.querySelector("[data-testid=overlay-root]").getBoundingClientRect().height));
        await page.setViewportSize({ width: 720, height: await card() });
        const height = await card();
        const reports = [];
        page.on("request", (r) => askedHeight(r) !== null && reports.push(askedHeight(r)));
        // A window left 2 px short (a resize overtaken by another): the card keeps to it and asks
        // again for its whole height. The wait starts first: the page can ask while the viewport
        // call is still being answered.
        const asked = page.waitForRequest((r) => askedHeight(r) === height, DEADLINE);
        await page.setViewportSize({ width: 720, height: height - 2 });
        await asked;
        expectEqual(reports.includes(height - 2), false, `asked for the squeezed height: ${reports}`);
        // Given that height, the card shows it whole and lets go of the window.
        await settlesWhole(page, height);
      },
    ],
    [
      "on a screen without a compositor the card is square, the window painted and the menus opaque",
      async ({ open }) => {
        await requireChat();
        const page = await open("overlay");
        await page.addInitScript(() => {
          window.__TOLVARIN_OPAQUE__ = true;
        });
        await page.reload();
        await page.waitForSelector("[data-testid=overlay-root]", DEADLINE);
        const look = () =>
          page.evaluate(() => {
            const root = document.querySelector("[data-testid=overlay-root]");
            return {
              opaque: document.documentElement.classList.contains("opaque-window"),
              radius: getComputedStyle(root).borderTopLeftRadius,
              card: getComputedStyle(root).backgroundColor,
              body: getComputedStyle(document.body).backgroundColor,
            };
          });
        const opaque = await look();
        expectEqual([opaque.opaque, opaque.radius], [true, "0px"], "square card");
        const alpha = (colour) => {
          const m = /\/\s*([\d.]+)\)$|rgba\([^)]*,\s*([\d.]+)\)$/.exec(colour);
          return m ? Number(m[1] ?? m[2]) : 1;
        };
        expectEqual([alpha(opaque.card), alpha(opaque.body)], [1, 1], `opaque card and window: ${JSON.stringify(opaque)}`);
        // A menu of the card covers what is under it.
        await page.getByRole("tab", { name: "Ask" }).click();
        await page.locator("[data-testid=model-menu]").click();
        const menu = page.locator("[role=menu]");
        await menu.waitFor(DEADLINE);
        expectEqual(alpha(await menu.evaluate((m) => getComputedStyle(m).backgroundColor)), 1, "opaque menu");
        await page.keyboard.press("Escape");

        // A composited screen keeps the see-through rounded card.
        const fresh = await open("overlay");
        await fresh.waitForSelector("[data-testid=overlay-root]", DEADLINE);
        const composited = await fresh.evaluate(() => ({
          opaque: document.documentElement.classList.contains("opaque-window"),
          radius: getComputedStyle(document.querySelector("[data-testid=overlay-root]")).borderTopLeftRadius,
        }));
        expectEqual(composited.opaque, false, "composited: no opaque class");
        expectEqual(composited.radius !== "0px", true, "composited: rounded");
      },
    ],
    [
      "an image of exactly 8 MiB is attached, one byte more is refused",
      async ({ open }) => {
        const page = await askTab(open);
        // Files on disk, picked by path: 16 MiB given as buffers cross the browser's protocol as
        // text, which on a busy machine outlasts the pick's own time limit.
        const dir = mkdtempSync(join(tmpdir(), "tolvarin-e2e-pick-"));
        const files = [
          ["fits.png", Buffer.alloc(MIB8, 1)],
          ["big.png", Buffer.alloc(MIB8 + 1, 1)],
          ["report.pdf", Buffer.from("%PDF-1.4")],
          ["notes.HTM", Buffer.from("<p>hi</p>")],
        ].map(([name, bytes]) => {
          writeFileSync(join(dir, name), bytes);
          return join(dir, name);
        });
        // (kept until the page has read them)
        try {
          await page.setInputFiles("[data-testid=file-picker]", files);
          await page.waitForSelector("[data-testid=notice]", DEADLINE);
          const chips = await page.locator("[data-testid=attachments] span.truncate").allInnerTexts();
          expectEqual(chips, ["fits.png", "notes.HTM"], "attached");
          expectEqual(
            await page.locator("[data-testid=notice] .selectable").innerText(),
            "big.png is larger than 8 MB; report.pdf: add PDF and office files to the Library instead",
            "refusals",
          );
          await page.getByRole("button", { name: "Remove" }).first().click();
          expectEqual(await page.locator("[data-testid=attachments] span.truncate").allInnerTexts(), ["notes.HTM"], "after remove");
        } finally {
          rmSync(dir, { recursive: true, force: true });
        }
      },
    ],
    [
      "a typed question streams its answer; two in a row page with the pager; retry after a provider error",
      async ({ open }) => {
        await requireChat();
        const page = await askTab(open);
        await ask(page, "question first");
        await page.waitForFunction(() => document.querySelector("[data-testid=answer-ask]")?.dataset.streaming === "false", null, DEADLINE);
        expectEqual(await answerText(page), "Answer to first: one two three.", "first answer");
        await ask(page, "question second");
        await page.waitForFunction(() => document.querySelector("[data-testid=pager-position]")?.textContent === "1/2", null, DEADLINE);
        await page.waitForFunction(() => document.querySelector("[data-testid=answer-ask]")?.dataset.streaming === "false", null, DEADLINE);
        expectEqual(await answerText(page), "Answer to second: one two three.", "second answer");
        await page.getByRole("button", { name: "Older answer" }).click();
        expectEqual(await page.locator("[data-testid=pager-position]").innerText(), "2/2", "older");
        // The older answer is in place on the same render as the pager's position.
        expectEqual(await answerText(page), "Answer to first: one two three.", "older answer");
        await page.getByRole("button", { name: "Newer answer" }).click();

        await ask(page, "please fail");
        await page.waitForSelector("[data-testid=answer-error]", DEADLINE);
        const error = await page.locator("[data-testid=answer-error]").innerText();
        if (!error.trim()) throw new Error("the provider error shows no text");
        await page.getByRole("button", { name: "Retry" }).click();
        await page.waitForFunction(() => document.querySelector("[data-testid=pager-position]")?.textContent === "1/4", null, DEADLINE);
      },
    ],
    [
      "Stop ends a streaming answer with the core's words and frees the composer",
      async ({ open }) => {
        await requireChat();
        const page = await askTab(open);
        await ask(page, "go slow");
        await page.waitForFunction(() => document.querySelector("[data-testid=answer-text]")?.textContent.includes("Working"), null, DEADLINE);
        await page.locator("[data-testid=answer-ask]").getByRole("button", { name: "Stop" }).click();
        await page.waitForSelector("[data-testid=answer-error]", DEADLINE);
        expectEqual(await page.locator("[data-testid=answer-error]").innerText(), "Stopped.", "stopped");
        await page.waitForFunction(() => !document.querySelector("[data-testid=answer-ask]")?.dataset.streaming || document.querySelector("[data-testid=answer-ask]").dataset.streaming === "false", null, DEADLINE);
        await page.getByRole("button", { name: "Send" }).waitFor(DEADLINE);
      },
    ],
    [
      "source chips show when a library document matches",
      async ({ open }) => {
        await requireChat();
        const seeded = await command(bridge.url, "proof_kb_seed", {
          id: "doc-zebra",
          name: "Zebra handbook.txt",
          page: 3,
          text: "Zebras sleep standing up in the savanna.",
        });
        expectEqual(seeded.status, 200, `seeding answered ${JSON.stringify(seeded.body)}`);
        const page = await askTab(open);
        await ask(page, "how do zebras sleep");
        await page.waitForFunction(() => document.querySelector("[data-testid=answer-ask]")?.dataset.streaming === "false", null, DEADLINE);
        expectEqual(
          await page.locator("[data-testid=answer-ask] [data-testid=sources] button").allInnerTexts(),
          ["Zebra handbook.txt · p. 3"],
          "source chips",
        );
        // A question that matches nothing shows no chips.
        await ask(page, "question unrelated");
        await page.waitForFunction(() => document.querySelector("[data-testid=pager-position]")?.textContent === "1/2", null, DEADLINE);
        await page.waitForFunction(() => document.querySelector("[data-testid=answer-ask]")?.dataset.streaming === "false", null, DEADLINE);
        expectEqual(await page.locator("[data-testid=answer-ask] [data-testid=sources]").count(), 0, "no chips");
      },
    ],
    [
      "a code block shows its language, copies its code and is coloured once the highlighter loaded",
      async ({ open }) => {
        await requireChat();
        await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: bridge.url });
        const page = await askTab(open);
        await ask(page, "show code");
        await page.waitForFunction(() => document.querySelector("[data-testid=answer-ask]")?.dataset.streaming === "false", null, DEADLINE);
        const block = page.locator("[data-testid=answer-ask] [data-testid=code-block]");
        // The Markdown renderer is loaded after the card is drawn; until then the answer is plain text.
        await block.first().waitFor(DEADLINE);
        expectEqual(await block.count(), 1, "one code block");
        expectEqual(await block.locator("[data-testid=code-language]").innerText(), "python", "language label");
        await page.waitForSelector("[data-testid=code-block] code.hljs .hljs-keyword", DEADLINE);
        const look = await block.evaluate((el) => {
          const style = getComputedStyle(el);
          const pre = getComputedStyle(el.querySelector("pre"));
          const inline = getComputedStyle(document.querySelector("[data-testid=answer-ask] p code"));
          return { radius: style.borderTopLeftRadius !== "0px", scroll: pre.overflowX, inline: inline.backgroundColor !== "rgba(0, 0, 0, 0)" };
        });
        expectEqual(look, { radius: true, scroll: "auto", inline: true }, "code look");
        await block.locator("[data-testid=code-copy]").click();
        await page.waitForFunction(() => document.querySelector("[data-testid=code-copy]")?.textContent === "Copied", null, DEADLINE);
        expectEqual(await page.evaluate(() => navigator.clipboard.readText()), CODE, "copied code");
      },
    ],
    [
      "a refused connection names the host, keeps the core's text and offers Retry and AI providers",
      async ({ open }) => {
        // Nothing listens on loopback port 1.
        await requireChat(openAiProvider({ id: "closed", name: "Closed port", baseUrl: "http://127.0.0.1:1/v1" }));
        await command(bridge.url, "proof_permissions", { microphone: "granted", screenRecording: "granted", accessibility: "granted" });
        await command(bridge.url, "settings_patch", { patch: { onboardingDone: true } });
        const dashboard = await open("dashboard");
        await dashboard.waitForSelector("[data-testid=sidebar]", DEADLINE);
        const page = await askTab(open);
        await ask(page, "anyone there");
        await page.waitForSelector("[data-testid=error-card]", DEADLINE);
        const hint = await page.locator("[data-testid=error-hint]").innerText();
        expectEqual(hint.startsWith("127.0.0.1 refused the connection."), true, `hint: ${hint}`);
        const core = await page.locator("[data-testid=answer-error]").innerText();
        expectEqual(/Failed to connect to 127\.0\.0\.1 port 1|Couldn't connect|Connection refused/.test(core), true, `core text: ${core}`);
        // The dashboard follows the route the overlay sends it.
        await page.locator("[data-testid=error-providers]").click();
        await dashboard.waitForSelector("[data-testid=providers-page]", DEADLINE);
        await page.locator("[data-testid=error-retry]").click();
        await page.waitForFunction(() => document.querySelector("[data-testid=pager-position]")?.textContent === "1/2", null, DEADLINE);
      },
    ],
  ],
  { context, baseUrl: bridge.url, artifacts },
);

await browser.close();
await bridge.stop();
peer.server.close();
process.exit(failures ? 1 : 0);
