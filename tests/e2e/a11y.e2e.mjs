// Accessibility and layout in Chromium against the bridge, with realistic content: axe-core over
// every dashboard page and the overlay's views in light and dark (no serious or critical finding),
// a keyboard walk per page (every control reached by Tab in document order, focus drawn), menus and
// dialogs that hold the focus and give it back, and layout checks (an element's scroll width
// against its box) for long unbroken text and for the meeting toolbar at 820 px in ru and es.
//   node tests/e2e/a11y.e2e.mjs BUILD_DIR/tests/shell/tolvarin-bridge-proof [ARTIFACTS_DIR]

import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { launchBrowser, startBridge } from "./harness.mjs";
import { openAiProvider, startChatPeer, wordPieces } from "./peers.mjs";
import { commandOk, expectEqual, injectEvent, runUiChecks, suiteArguments, until } from "./ui-support.mjs";

const { executable, artifacts } = suiteArguments("a11y");
const DEADLINE = { timeout: 60000 };
const require = createRequire(new URL("../../ui/package.json", import.meta.url));
const AXE = readFileSync(require.resolve("axe-core/axe.min.js"), "utf8");

const LONG_URL = `https://example.com/${"averyveryverylongpathsegment".repeat(6)}?token=${"x9".repeat(60)}`;
const CODE = "def greet(name):\n    return f'hi {name}' # a comment long enough to scroll sideways in a narrow bubble, on and on";
const ANSWER = `## Plan\n\nSee ${LONG_URL} for the **Freeze** details.\n\n\`\`\`python\n${CODE}\n\`\`\`\n\n- one\n- two`;

const peer = await startChatPeer(() => ({ pieces: wordPieces(ANSWER) }));
const bridge = await startBridge(executable);
const browser = await launchBrowser();
const { context } = browser;
const call = (name, args) => commandOk(bridge.url, name, args);

// ---- content ----

await call("settings_patch", {
  patch: {
    onboardingDone: true,
    appearance: { language: "en", theme: "light" },
    ai: { providers: [openAiProvider({ id: "peer", name: "Peer", baseUrl: `${peer.url}/v1` })], chatProviderId: "peer" },
    listen: { cleanTranscript: false },
  },
});
await call("proof_permissions", { microphone: "granted", screenRecording: "granted", accessibility: "granted" });
const meetingId = await call("proof_meeting_seed", {
  title: "Weekly sync",
  createdAt: Date.now() - 3_600_000,
  lines: [
    { source: "mic", text: "we should ship on Friday", offsetMs: 0 },
    { source: "system", text: "who owns the release notes, and who tells support about it before the weekend", offsetMs: 5_000 },
    { source: "system", text: "agreed", offsetMs: 65_000, speakerN: 2 },
  ],
  page: { status: "ready", contentMd: `# Weekly sync\n\n## Action items\n\n- [ ] Write the notes\n- [x] Book the room\n\nSee ${LONG_URL}`, model: "peer-model", generatedAt: Date.now() },
  versions: [{ contentMd: "older", createdAt: Date.now() - 86_400_000 }],
  answers: [ANSWER],
});
await call("proof_kb_seed", { id: "doc-zebra", name: "Zebra handbook.txt", page: 3, text: `Zebras sleep standing up. ${"Stripes ".repeat(200)}` });
await call("proof_dictation_seed", {
  rows: [{ id: "d1", raw: "um hello there", formatted: "Hello there.", style: "clean", durationMs: 1200, createdAt: Date.now() - 1000 }],
});

/** A chat conversation with the long answer, asked through the product's own client. */
async function seedChat() {
  const page = await context.newPage();
  await page.goto(`${bridge.url}/?window=overlay`);
  await page.waitForFunction(() => window.__tolvarinUi, null, DEADLINE);
  const conversationId = await page.evaluate(async () => {
    let id = null;
    await window.__tolvarinUi.api.chat
      .send(
      { requestId: crypto.randomUUID(), conversationId: null, kind: "ask", text: "What is the plan?", providerId: "peer" },
      (event) => {
        if (event.type === "started") id = event.conversationId;
      },
    )
      .catch((e) => {
        throw new Error(JSON.stringify(e));
      });
    return id;
  });
  await page.close();
  return conversationId;
}
const chatId = await seedChat();
const progress = (what) => process.env.A11Y_PROGRESS && console.log(`       … ${what}`);
// A11Y_ONLY="word|other" runs the checks whose name holds one of them.
const only = (checks) => checks.filter(([name]) => !process.env.A11Y_ONLY || process.env.A11Y_ONLY.split("|").some((part) => name.includes(part)));

// ---- tools ----

/** axe-core's serious and critical findings on the page as it is now, one line each. */
async function axeFindings(page, { include = ["serious", "critical"], rules } = {}) {
  await page.evaluate(AXE);
  const found = await page.evaluate(
    async (only) =>
      // An open menu's panel lives in a portal at the end of the page, outside the landmarks.
      (await window.axe.run(only ? { exclude: [["[data-radix-popper-content-wrapper]"]] } : document, { resultTypes: ["violations"], ...(only ? { runOnly: { type: "rule", values: only } } : {}) })).violations.map((v) => ({
        id: v.id,
        impact: v.impact,
        nodes: v.nodes.slice(0, 4).map((n) => `${n.target.join(" ")} ${n.failureSummary?.split("\n").slice(1, 2).join("") ?? ""}`.trim()),
      })),
    rules ?? null,
  );
  return found.filter((v) => rules || include.includes(v.impact)).map((v) => `${v.impact} ${v.id}: ${v.nodes.join(" | ")}`);
}

async function setTheme(theme, language = "en") {
  await call("settings_patch", { patch: { appearance: { theme, language } } });
}

async function dashboardAt(open, route) {
  const page = await open("dashboard");
  await page.goto(`${bridge.url}${route}?window=dashboard`);
  await page.waitForFunction(() => window.__tolvarinUi && document.body.dataset.window === "dashboard", null, DEADLINE);
  return page;
}

/** Waits until the page's content is there (something past the sidebar) and loads have settled. */
async function settled(page, ready) {
  if (ready) await page.locator(ready).first().waitFor(DEADLINE);
  await page.waitForLoadState("networkidle");
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
}

const PAGES = [
  ["/conversations", "[data-testid=conversation-row]"],
  [`/conversations/${chatId}`, ".markdown"],
  [`/conversations/${meetingId}`, "[data-notes-ready=true]"],
  ["/prompts", "main h1"],
  ["/library", "main h1"],
  ["/library/doc-zebra", "main h1"],
  ["/providers", "main h1"],
  ["/speech", "[data-testid=speech-page]"],
  ["/dictation", "[data-testid=dictation-entry]"],
  ["/shortcuts", "main h1"],
  ["/integrations", "main h1"],
  ["/usage", "main h1"],
  ["/check", "main h1"],
  ["/settings", "main h1"],
  ["/welcome", "h1"],
];

/** Tabs from the top of the page until the focus comes round; answers what each stop was and
 *  which visible controls the walk never reached. */
async function tabWalk(page, limit = 400) {
  await page.evaluate(() => {
    document.activeElement?.blur?.();
    window.__walk = [];
  });
  await page.mouse.click(1, 1).catch(() => {});
  await page.evaluate(() => document.activeElement?.blur?.());
  const stops = [];
  for (let i = 0; i < limit; i++) {
    await page.keyboard.press("Tab");
    const stop = await page.evaluate(() => {
      const el = document.activeElement;
      if (!el || el === document.body) return null;
      if (!el.dataset.walk) el.dataset.walk = String(window.__walk.push(el) - 1);
      const style = getComputedStyle(el);
      const ring = (style.outlineStyle !== "none" && parseFloat(style.outlineWidth) > 0) || (style.boxShadow && style.boxShadow !== "none");
      return { index: Number(el.dataset.walk), what: `${el.tagName.toLowerCase()} "${(el.getAttribute("aria-label") ?? el.textContent ?? "").trim().slice(0, 30)}"`, ring };
    });
    if (!stop) break;
    if (stops.some((s) => s.index === stop.index)) break;
    stops.push(stop);
  }
  const unreached = await page.evaluate(() => {
    const sel = 'a[href], button, input:not([type=hidden]), select, textarea, [tabindex], [contenteditable="true"]';
    return [...document.querySelectorAll(sel)]
      .filter((el) => el.tabIndex >= 0 && !el.disabled && !el.closest("[inert], [aria-hidden=true]") && el.getClientRects().length > 0)
      // Inside a closed disclosure, or inside a rich text editor whose own stop is the editor.
      .filter((el) => !el.parentElement?.closest("details:not([open])") || el.tagName === "SUMMARY")
      .filter((el) => !el.parentElement?.closest('[contenteditable="true"]'))
      .filter((el) => getComputedStyle(el).visibility !== "hidden")
      .filter((el) => !el.dataset.walk)
      .map((el) => `${el.tagName.toLowerCase()} "${(el.getAttribute("aria-label") ?? el.textContent ?? "").trim().slice(0, 30)}"`);
  });
  // Tab order follows the document: no positive tabindex reorders it.
  const order = await page.evaluate(() => {
    const list = window.__walk;
    const wrong = [];
    for (let i = 1; i < list.length; i++) {
      const before = list[i - 1].compareDocumentPosition(list[i]) & Node.DOCUMENT_POSITION_FOLLOWING;
      if (!before && !list[i - 1].contains(list[i])) wrong.push(`${list[i - 1].tagName} before ${list[i].tagName}`);
    }
    return wrong;
  });
  return { stops, unreached, order, unringed: stops.filter((s) => !s.ring).map((s) => s.what) };
}

function expectClean(found, what) {
  if (found.length) throw new Error(`${what}:\n  ${found.join("\n  ")}`);
}

/** How far an element's content runs past its box, in px (0 when it fits). */
const overflowOf = (page, selector) =>
  page.$$eval(selector, (all) => Math.max(0, ...all.map((el) => el.scrollWidth - el.clientWidth)));

const failures = await runUiChecks(
  "a11y",
  only([
    ...["light", "dark"].map((theme) => [
      `axe-core: every dashboard page in ${theme} has no serious or critical finding`,
      async ({ open }) => {
        await setTheme(theme);
        const problems = [];
        for (const [route, ready] of PAGES) {
          progress(`${theme} ${route}`);
          const page = await dashboardAt(open, route);
          await settled(page, ready);
          const found = await axeFindings(page);
          if (found.length) problems.push(`${route}\n    ${found.join("\n    ")}`);
          await page.close();
        }
        expectClean(problems, `${theme} findings`);
      },
    ]),
    [
      "axe-core: the overlay's Ask and Listen views, an answer and the open model menu, with landmarks and a heading",
      async ({ open }) => {
        await setTheme("light");
        const page = await open("overlay");
        await page.waitForSelector("[data-testid=overlay-root]", DEADLINE);
        const problems = [];
        const check = async (view) => {
          const found = [...(await axeFindings(page)), ...(await axeFindings(page, { rules: ["region", "page-has-heading-one", "landmark-one-main"] }))];
          if (found.length) problems.push(`${view}\n    ${found.join("\n    ")}`);
        };
        await page.getByRole("tab", { name: "Listen" }).click();
        await settled(page, "[data-testid=transcript]");
        await check("listen");
        await page.getByRole("tab", { name: "Ask" }).click();
        await page.fill("[data-testid=composer]", "What is the plan?");
        await page.press("[data-testid=composer]", "Enter");
        await page.waitForFunction(() => document.querySelector("[data-testid=answer-ask]")?.dataset.streaming === "false", null, DEADLINE);
        await check("ask with an answer");
        const trigger = page.locator("[data-testid=model-menu]");
        if (await trigger.count()) {
          await trigger.click();
          await page.locator("[role=menu]").waitFor(DEADLINE);
          // Its opening fade over: mid-fade text is paler than the page ever shows it at rest.
          await page.waitForFunction(
            () =>
              (document.querySelector("[role=menu]")?.getAnimations({ subtree: true }) ?? []).every(
                (a) => a.playState !== "running" || a.effect?.getTiming().iterations === Infinity,
              ),
            null,
            DEADLINE,
          );
          await check("model menu open");
        }
        expectClean(problems, "overlay findings");
      },
    ],
    [
      "keyboard: every control of every page is reached by Tab in document order, with its focus drawn",
      async ({ open }) => {
        await setTheme("dark");
        const problems = [];
        for (const [route, ready] of PAGES) {
          const page = await dashboardAt(open, route);
          await settled(page, ready);
          const walk = await tabWalk(page);
          if (walk.unreached.length) problems.push(`${route}: not reached: ${walk.unreached.join(", ")}`);
          if (walk.order.length) problems.push(`${route}: out of order: ${walk.order.join(", ")}`);
          if (walk.unringed.length) problems.push(`${route}: no focus ring: ${walk.unringed.join(", ")}`);
          await page.close();
        }
        expectClean(problems, "keyboard");
      },
    ],
    [
      "keyboard: the meeting's menus and the versions dialog hold the focus, close on Escape and give it back",
      async ({ open }) => {
        await setTheme("light");
        const page = await dashboardAt(open, `/conversations/${meetingId}`);
        await settled(page, "[data-notes-ready=true]");
        const openers = page.locator("button[aria-haspopup]:visible");
        const count = await openers.count();
        if (!count) throw new Error("no menu or dialog openers on the meeting page");
        const problems = [];
        for (let i = 0; i < count; i++) {
          const opener = openers.nth(i);
          const name = (await opener.getAttribute("aria-label")) ?? (await opener.innerText());
          if (await opener.isDisabled()) continue;
          await opener.focus();
          await page.keyboard.press("Enter");
          const popup = page.locator("[role=menu], [role=dialog]").last();
          try {
            await popup.waitFor({ timeout: 5000 });
          } catch {
            problems.push(`${name}: Enter opened nothing`);
            continue;
          }
          for (let k = 0; k < 6; k++) await page.keyboard.press("Tab");
          const inside = await page.evaluate(() => !!document.activeElement?.closest("[role=menu], [role=dialog]"));
          const stillOpen = await popup.isVisible().catch(() => false);
          if (stillOpen && !inside) problems.push(`${name}: Tab left the open popup`);
          if (stillOpen) await page.keyboard.press("Escape");
          await page.locator("[role=menu], [role=dialog]").waitFor({ state: "detached", timeout: 5000 }).catch(() => problems.push(`${name}: Escape left it open`));
          // Given back as the popup finishes closing, which can be a frame after it left the page.
          const handle = await opener.elementHandle();
          const back = await page
            .waitForFunction((el) => document.activeElement === el, handle, { timeout: 2000 })
            .then(() => true, () => false);
          if (!back) problems.push(`${name}: focus not given back`);
        }
        expectClean(problems, "popups");
      },
    ],
    [
      "keyboard: the overlay's model menu holds the focus and gives it back on Escape",
      async ({ open }) => {
        const page = await open("overlay");
        await page.waitForSelector("[data-testid=overlay-root]", DEADLINE);
        await page.getByRole("tab", { name: "Ask" }).click();
        const trigger = page.locator("[data-testid=model-menu]");
        await trigger.focus();
        await page.keyboard.press("Enter");
        await page.locator("[role=menu]").waitFor(DEADLINE);
        await page.keyboard.press("Tab");
        expectEqual(await page.evaluate(() => !!document.activeElement?.closest("[role=menu]") || !document.querySelector("[role=menu]")), true, "focus held or menu closed by Tab");
        if (await page.locator("[role=menu]").count()) await page.keyboard.press("Escape");
        await page.locator("[role=menu]").waitFor({ state: "detached", timeout: 5000 });
        expectEqual(await trigger.evaluate((el) => document.activeElement === el), true, "focus back on the trigger");
      },
    ],
    [
      "keyboard: every dashboard slider stores the value it shows after Home, End, arrows and Page keys",
      async ({ open }) => {
        await setTheme("light");
        const stored = async (pick) => pick(await call("settings_get"));
        const drive = async (page, selector, keys) => {
          const slider = page.locator(selector);
          await slider.focus();
          for (const key of keys) await page.keyboard.press(key);
          return slider;
        };
        const cases = [
          ["/speech", "[data-testid=speech-silence-slider]", ["Home", "ArrowRight", "ArrowRight", "ArrowRight", "ArrowRight"], (s) => s.listen.silenceSecs, 1.2, "12"],
          ["/speech", "[data-testid=speech-silence-slider]", ["End", "ArrowLeft", "PageDown", "ArrowUp"], (s) => s.listen.silenceSecs, null, null],
          ["/speech", "[data-testid=speech-gap-slider]", ["End", "ArrowLeft", "ArrowLeft", "ArrowDown"], (s) => s.listen.minIntervalSecs, 57, "57"],
          ["/speech", "[data-testid=speech-gap-slider]", ["Home", "PageUp", "ArrowRight"], (s) => s.listen.minIntervalSecs, null, null],
          ["/settings", "[data-testid=row-opacity] input[type=range]", ["Home", "ArrowRight", "ArrowRight", "PageUp", "ArrowLeft"], (s) => Math.round(s.appearance.opacity * 100), null, null],
        ];
        for (const [route, selector, keys, pick, expected, shownExpected] of cases) {
          const page = await dashboardAt(open, route);
          await settled(page, selector);
          const slider = await drive(page, selector, keys);
          const shown = await slider.inputValue();
          if (shownExpected !== null) expectEqual(shown, shownExpected, `${selector} shows`);
          const want = expected ?? (route === "/speech" && selector.includes("silence") ? Number(shown) / 10 : Number(shown));
          await until(`${selector} after ${keys.join(" ")} to store ${want} (it shows ${shown})`, async () => (await stored(pick)) === want, 30000);
          // Once every patch has answered the slider still shows what was stored.
          await page.waitForLoadState("networkidle");
          expectEqual(await slider.inputValue(), shown, `${selector} after the patches answered`);
          await page.close();
        }
      },
    ],
    [
      "axe-core: a chat has a heading, the dictation pill a landmark",
      async ({ open }) => {
        await setTheme("light");
        const problems = [];
        const chat = await dashboardAt(open, `/conversations/${chatId}`);
        await settled(chat, ".markdown");
        const heading = await axeFindings(chat, { rules: ["page-has-heading-one", "region"] });
        if (heading.length) problems.push(`chat\n    ${heading.join("\n    ")}`);
        await chat.close();

        const pill = await context.newPage();
        // Events sent before the pill subscribed would be lost: wait for its subscription.
        const listening = pill.waitForResponse(
          (r) => decodeURIComponent(r.url()).endsWith("/ipc/plugin:event|listen") && JSON.parse(r.request().postData() ?? "{}").event === "dictation:state",
          DEADLINE,
        );
        await pill.goto(`${bridge.url}/pill.html?window=dictation`);
        await listening;
        await injectEvent(bridge.url, "dictation:state", { phase: "processing" }, "dictation");
        await pill.waitForSelector("[data-testid=dictation-pill]", DEADLINE);
        const landmark = await axeFindings(pill, { rules: ["region", "landmark-one-main"] });
        if (landmark.length) problems.push(`pill\n    ${landmark.join("\n    ")}`);
        await pill.close();
        expectClean(problems, "findings");
      },
    ],
    ...["ru", "es"].map((language) => [
      `layout in ${language}: the long URL wraps in answers on the dashboard and the overlay; the meeting toolbar fits 820 px; the profile row is whole`,
      async ({ open }) => {
        await setTheme("light", language);
        const problems = [];
        const chat = await dashboardAt(open, `/conversations/${chatId}`);
        await chat.setViewportSize({ width: 820, height: 700 });
        await settled(chat, ".markdown");
        const bubble = await overflowOf(chat, ".markdown p");
        if (bubble > 0) problems.push(`dashboard answer runs ${bubble}px past its bubble`);
        const pageWide = await chat.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
        if (pageWide > 0) problems.push(`the chat page scrolls sideways by ${pageWide}px`);

        const meeting = await dashboardAt(open, `/conversations/${meetingId}`);
        await meeting.setViewportSize({ width: 820, height: 700 });
        await settled(meeting, "[data-testid=meeting-toolbar]");
        const bar = await overflowOf(meeting, "[data-testid=meeting-toolbar]");
        if (bar > 0) problems.push(`meeting toolbar runs ${bar}px past its box`);
        const cut = await meeting.$$eval("[data-testid=meeting-toolbar] button", (all) => {
          const box = document.querySelector("[data-testid=meeting-toolbar]").getBoundingClientRect();
          return all.filter((b) => b.getClientRects().length && b.getBoundingClientRect().right > Math.min(box.right, window.innerWidth) + 0.5).map((b) => b.innerText);
        });
        if (cut.length) problems.push(`toolbar buttons cut: ${cut.join(", ")}`);
        const meetingWide = await meeting.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
        if (meetingWide > 0) problems.push(`the meeting page scrolls sideways by ${meetingWide}px`);
        await meeting.locator("[role=tab][data-tab=transcript]").click();
        await meeting.locator("[data-testid=line-speaker]").first().waitFor(DEADLINE);
        const speaker = await overflowOf(meeting, "[data-testid=line-speaker]");
        if (speaker > 0) problems.push(`a speaker label runs ${speaker}px past its column`);

        const overlay = await open("overlay");
        await overlay.waitForSelector("[data-testid=overlay-root]", DEADLINE);
        await overlay.locator("[role=tab]").first().click();
        await overlay.waitForSelector("[data-testid=composer]", DEADLINE);
        await overlay.fill("[data-testid=composer]", "What is the plan?");
        await overlay.press("[data-testid=composer]", "Enter");
        await overlay.waitForFunction(() => document.querySelector("[data-testid=answer-ask]")?.dataset.streaming === "false", null, DEADLINE);
        const overlayBubble = await overflowOf(overlay, "[data-testid=answer-ask] .markdown p");
        if (overlayBubble > 0) problems.push(`overlay answer runs ${overlayBubble}px past its box`);
        await overlay.locator("[role=tab]").nth(1).click();
        await overlay.waitForSelector("[data-testid=profile-bar]", DEADLINE);
        const truncated = await overlay.$$eval("[data-testid=profile-bar] button, [data-testid=profile-bar] span", (all) =>
          all.filter((el) => el.scrollWidth > el.clientWidth + 0.5).map((el) => el.innerText),
        );
        if (truncated.length) problems.push(`profile row cut: ${truncated.join(", ")}`);
        expectClean(problems, `${language} layout`);
      },
    ]),
  ]),
  { context, baseUrl: bridge.url, artifacts },
);

await setTheme("light", "en").catch(() => {});
await browser.close();
const exit = await bridge.stop();
peer.server.close();
if (exit.code !== 0) {
  console.log(`e2e: the bridge exited with ${JSON.stringify(exit)} after SIGTERM`);
  process.exit(1);
}
process.exit(failures ? 1 : 0);
