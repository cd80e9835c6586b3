// The overlay's Listen tab in Chromium against the bridge: the transcript, meter and controls fed by
// `listen:event` from the core's side, the menus and pickers writing the real settings, the listen
// commands of the core, and the automatic answers against a loopback OpenAI-compatible peer.
//   node tests/e2e/listen.e2e.mjs BUILD_DIR/tests/shell/tolvarin-bridge-proof [ARTIFACTS_DIR]

import { launchBrowser, startBridge } from "./harness.mjs";
import { openAiProvider, startChatPeer, wordPieces } from "./peers.mjs";
import { Skip, command, commandOk, expectEqual, injectEvent, pauseClock, runUiChecks, suiteArguments, until, watchCommand } from "./ui-support.mjs";

const { executable, artifacts } = suiteArguments("listen");
const DEADLINE = { timeout: 60000 };

/** Remarks with "slow" in them stream until stopped; every other request is answered at once. */
const peer = await startChatPeer(({ last }) => (last.includes("slow") ? { pieces: ["Working"], trickle: " ." } : { pieces: wordPieces("Say it like this.") }));
const bridge = await startBridge(executable);
const browser = await launchBrowser();
const { context } = browser;

const emit = (payload) => injectEvent(bridge.url, "listen:event", payload, "overlay");
const status = (phase, extra = {}) =>
  emit({ type: "status", phase, conversationId: null, startedAt: Date.now(), elapsedSecs: 0, sources: ["mic", "system"], ...extra });
let lineCount = 0;
const line = (source, text, fields = {}) =>
  emit({
    type: "line",
    id: `line-${++lineCount}`,
    conversationId: "",
    source,
    speaker: source === "mic" ? "You" : "Them",
    text,
    offsetMs: lineCount * 1000,
    createdAt: Date.now(),
    cleanText: null,
    doubtful: [],
    speakerN: null,
    ...fields,
  });
const settings = () => commandOk(bridge.url, "settings_get");
/** Patches from outside, before a page is open (an open page would not hear of it). */
const patch = (p) => commandOk(bridge.url, "settings_patch", { patch: p });
/** Patches through an open page, as the UI does. */
const patchIn = (page, p) => page.evaluate((x) => window.__tolvarinUi.settings.getState().patch(x), p);

/** The overlay on its Listen tab, with the page's clock under the test's hand when asked. */
async function listenTab(open, { clock = false } = {}) {
  const page = await open("overlay");
  if (clock) {
    await page.clock.install();
    await page.reload();
  }
  await page.waitForSelector("[data-testid=overlay-root]", DEADLINE);
  await page.getByRole("tab", { name: "Listen" }).click();
  await page.waitForSelector("[data-testid=listen-controls]", DEADLINE);
  // The page has asked `listen_status` and subscribed before events are injected.
  await page.waitForFunction(() => document.querySelector("[data-testid=listen-controls]")?.dataset.phase === "idle", null, DEADLINE);
  // A running clock would count the checks' own round trips into the silence they measure. The
  // clock is the context's: the check lets it run again when it ends (`runningAgain`).
  if (clock) await pauseClock(page);
  return page;
}

const rows = (page) =>
  page.$$eval("[data-testid=transcript-body] [data-line]", (els) =>
    els.map((el) => [el.dataset.line, ...["time", "speaker", "text"].map((p) => el.querySelector(`[data-part=${p}]`).textContent)]),
  );

/** With the page's time stopped, events are applied on its next frame, which comes only when the
 *  time moves: moves it a frame at a time until `selector` is in the page. Time that passes after
 *  the event came is one frame at most. */
async function framesUntil(page, selector) {
  const end = Date.now() + DEADLINE.timeout;
  while (!(await page.$(selector))) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${selector}`);
    await page.clock.runFor(16);
  }
}

/** The last line injected is in the page's transcript. */
const lineShown = (page) => framesUntil(page, `[data-line=line-${lineCount}]`);

/** One command's round trip through the page: requests it started before are seen by then. */
const settle = (page) => page.evaluate(() => window.__tolvarinUi.api.settings.get().then(() => null));

/** Runs `check`, then lets the context's clock run again whatever the check's end, so the next
 *  check's pages do not start with their time stopped. */
async function runningAgain(page, check) {
  try {
    await check();
  } finally {
    await page.clock.resume().catch(() => {});
  }
}

async function requireChat() {
  const { status: code } = await command(bridge.url, "chat_cancel", { requestId: "00000000-0000-4000-8000-000000000000" });
  if (code !== 200) throw new Skip("the bridge does not serve the chat commands");
  await patch({
    ai: { providers: [openAiProvider({ id: "peer", name: "Peer", baseUrl: `${peer.url}/v1` })], chatProviderId: "peer" },
    listen: { autoResponses: "onQuestions", silenceSecs: 1.5, minIntervalSecs: 5, prepareAhead: true, promptPinned: false, promptId: null },
  });
}

/** The say instruction of the general prompt for a remark, as the overlay builds it. */
async function sayInstruction(remark) {
  const { listen } = await settings();
  const actions = Object.prototype.hasOwnProperty.call(listen.quickActionsByPrompt, "builtin-general")
    ? listen.quickActionsByPrompt["builtin-general"]
    : listen.quickActions;
  const say = actions.find((a) => a.id === "say");
  if (!say)
    return `Write what I should say next, in first person, ready to be spoken aloud. Reply to the latest thing the other side said: "${remark}". Keep it short and natural; no preamble.`;
  return say.instruction.replaceAll("{remark}", remark).replaceAll("{target}", "English");
}

const failures = await runUiChecks(
  "listen",
  [
    [
      "transcript: order, labels, times, doubtful words, partials, following and the new-lines button",
      async ({ open }) => {
        const page = await listenTab(open);
        await status("listening");
        await page.waitForSelector("text=Listening. Speech appears here as it is recognised.", DEADLINE);
        await line("system", "Second line here", { id: "b", offsetMs: 65_000 });
        await line("mic", "First line", { id: "a", offsetMs: 5_000 });
        await line("system", "Third has a wobbly word", { id: "c", offsetMs: 3_723_000, doubtful: ["WOBBLY"] });
        await page.waitForFunction(() => document.querySelectorAll("[data-line]").length === 3, null, DEADLINE);
        expectEqual(await rows(page), [
          ["a", "00:05", "You", "First line"],
          ["b", "01:05", "Them", "Second line here"],
          ["c", "1:02:03", "Them", "Third has a wobbly word"],
        ], "rows");
        expectEqual(await page.$$eval("[data-mark=doubtful]", (els) => els.map((e) => e.textContent)), ["wobbly"], "marked");
        await emit({ type: "doubt", lineId: "a", words: ["first"] });
        await page.waitForFunction(() => document.querySelectorAll("[data-mark=doubtful]").length === 2, null, DEADLINE);
        await page.hover("[data-line=a] [data-mark=doubtful]");
        await page.getByText("Recognised with low confidence").first().waitFor(DEADLINE);
        // The newest line at full colour, older ones faded.
        const faded = await page.$$eval("[data-line]", (els) => els.map((e) => e.className.includes("/75")));
        expectEqual(faded, [true, true, false], "faded rows");

        await emit({ type: "partial", source: "system", text: "[laughs] (inaudible)" });
        await emit({ type: "partial", source: "mic", text: "  hello   there " });
        await page.waitForSelector("[data-partial=mic]", DEADLINE);
        expectEqual(await page.locator("[data-partial=system]").count(), 0, "bracket-only partial hidden");
        await emit({ type: "partial", source: "system", text: "so [music] what" });
        await page.waitForSelector("[data-partial=system]", DEADLINE);
        expectEqual(
          await page.$$eval("[data-partial]", (els) => els.map((e) => [e.dataset.partial, e.lastElementChild.textContent])),
          [["system", "so what…"], ["mic", "hello there…"]],
          "partials, theirs first",
        );

        const body = page.locator("[data-testid=transcript-body]");
        const atBottom = () => body.evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight <= 16);
        for (let i = 0; i < 15; i += 1) await line("system", `Filler line number ${i}`, { offsetMs: 4_000_000 + i * 10 });
        await page.waitForFunction(() => document.querySelectorAll("[data-line]").length === 18, null, DEADLINE);
        await page.waitForFunction(() => {
          const el = document.querySelector("[data-testid=transcript-body]");
          return el.scrollHeight > el.clientHeight && el.scrollHeight - el.scrollTop - el.clientHeight <= 16;
        }, null, DEADLINE);
        // A line that arrives late (held a moment, placed when it was heard) lands just above the
        // end: the view stays at the end, with the late line in sight.
        await line("mic", "Late but in sight", { id: "late", offsetMs: 4_000_135 });
        await page.waitForSelector("[data-line=late]", DEADLINE);
        await page.waitForFunction(() => {
          const el = document.querySelector("[data-testid=transcript-body]");
          const row = document.querySelector("[data-line=late]").getBoundingClientRect();
          const box = el.getBoundingClientRect();
          return el.scrollHeight - el.scrollTop - el.clientHeight <= 16 && row.top >= box.top - 1 && row.bottom <= box.bottom + 1;
        }, null, DEADLINE);
        await body.evaluate((el) => {
          el.scrollTop = 0;
          el.dispatchEvent(new Event("scroll"));
        });
        await line("system", "Unseen one", { offsetMs: 5_000_000 });
        await page.getByRole("button", { name: "1 new line" }).waitFor(DEADLINE);
        await line("system", "Unseen two", { offsetMs: 5_000_001 });
        await page.getByRole("button", { name: "2 new lines" }).click();
        await page.waitForSelector("[data-testid=new-lines]", { state: "detached", ...DEADLINE });
        await page.waitForFunction(() => {
          const el = document.querySelector("[data-testid=transcript-body]");
          return el.scrollHeight - el.scrollTop - el.clientHeight <= 16;
        }, null, DEADLINE);
        expectEqual(await atBottom(), true, "following again");
        await page.getByRole("button", { name: "Collapse transcript" }).click();
        expectEqual(await body.count(), 0, "collapsed");
        await page.getByRole("button", { name: "Expand transcript" }).click();
        await body.waitFor(DEADLINE);
      },
    ],
    [
      "a long transcript: only a window of rows in the page, the newest in view, a selection kept whole",
      async ({ open }) => {
        const page = await listenTab(open);
        await status("listening");
        const LINES = 3000;
        for (let i = 1; i <= LINES; i += 1) await line(i % 2 ? "system" : "mic", `Long line ${i} of the meeting`, { id: `long-${i}`, offsetMs: i * 1000 });
        await page.waitForSelector(`[data-line=long-${LINES}]`, DEADLINE);
        const body = page.locator("[data-testid=transcript-body]");
        const inView = (id) =>
          page.evaluate((id) => {
            const row = document.querySelector(`[data-line="${id}"]`);
            const box = document.querySelector("[data-testid=transcript-body]").getBoundingClientRect();
            const r = row?.getBoundingClientRect();
            return !!r && r.top >= box.top - 1 && r.bottom <= box.bottom + 1;
          }, id);
        await page.waitForFunction(() => {
          const el = document.querySelector("[data-testid=transcript-body]");
          return el.scrollHeight - el.scrollTop - el.clientHeight <= 16;
        }, null, DEADLINE);
        expectEqual(await inView(`long-${LINES}`), true, "the newest line in view");
        const drawn = () => page.$$eval("[data-testid=transcript-body] [data-line]", (els) => els.map((e) => e.dataset.line));
        let rowsShown = await drawn();
        expectEqual(rowsShown.length < 60 && rowsShown.at(-1) === `long-${LINES}` && !rowsShown.includes("long-1"), true, `a window at the end (${rowsShown.length} rows)`);
        // The whole transcript is scrollable: the blank space stands for the rows not drawn.
        expectEqual(await body.evaluate((el, n) => el.scrollHeight > n * 12, LINES), true, "full height");

        // Scrolled to the top: the first rows, still a window; new lines wait behind the button.
        await body.evaluate((el) => {
          el.scrollTop = 0;
          el.dispatchEvent(new Event("scroll"));
        });
        await page.waitForSelector("[data-line=long-1]", DEADLINE);
        await page.waitForFunction(() => {
          const row = document.querySelector("[data-line=long-1]").getBoundingClientRect();
          return row.top >= document.querySelector("[data-testid=transcript-body]").getBoundingClientRect().top - 1;
        }, null, DEADLINE);
        rowsShown = await drawn();
        expectEqual(rowsShown.length < 60 && !rowsShown.includes(`long-${LINES}`), true, `a window at the top (${rowsShown.length} rows)`);
        // A selection over the first rows stays whole while the view goes back to the end.
        const selected = await page.evaluate(() => {
          const range = document.createRange();
          range.setStart(document.querySelector("[data-line=long-2] [data-part=text]").firstChild, 0);
          range.setEnd(document.querySelector("[data-line=long-4] [data-part=text]").lastChild, 4);
          const selection = document.getSelection();
          selection.removeAllRanges();
          selection.addRange(range);
          return selection.toString();
        });
        await line("system", "One more", { id: "long-more", offsetMs: (LINES + 1) * 1000 });
        await page.getByRole("button", { name: "1 new line" }).click();
        await page.waitForSelector("[data-line=long-more]", DEADLINE);
        await page.waitForFunction(() => {
          const el = document.querySelector("[data-testid=transcript-body]");
          return el.scrollHeight - el.scrollTop - el.clientHeight <= 16;
        }, null, DEADLINE);
        expectEqual(await inView("long-more"), true, "following again");
        expectEqual(await page.evaluate(() => document.getSelection().toString()), selected, "the selection unchanged");
        rowsShown = await drawn();
        expectEqual(["long-2", "long-3", "long-4"].every((id) => rowsShown.includes(id)) && rowsShown.length < 80, true, `the selected rows kept (${rowsShown.length} rows)`);
        await page.evaluate(() => document.getSelection().removeAllRanges());
        await page.waitForSelector("[data-line=long-2]", { state: "detached", ...DEADLINE });
      },
    ],
    [
      "level meter heights and the REC mark",
      async ({ open }) => {
        await patch({ listen: { recordAudio: true } });
        const page = await listenTab(open);
        // Each bar's drawn height in percent of the meter, read from the canvas's pixels.
        const heights = () =>
          page.$eval("[data-testid=level-meter] canvas", (canvas) => {
            const { width, height } = canvas;
            const pixels = canvas.getContext("2d").getImageData(0, 0, width, height).data;
            const bar = 2 * (window.devicePixelRatio || 1);
            const step = (width - bar) / 71;
            // a pixel is lit at half the bars' own opacity or more (muted bars are see-through)
            let opacity = 0;
            for (let i = 3; i < pixels.length; i += 4) opacity = Math.max(opacity, pixels[i]);
            return Array.from({ length: 72 }, (_, i) => {
              const x = Math.round(i * step) + Math.floor(bar / 2);
              let lit = 0;
              for (let y = 0; y < height; y += 1) if (opacity && pixels[(y * width + x) * 4 + 3] >= opacity / 2) lit += 1;
              return (lit / height) * 100;
            });
          });
        await page.waitForFunction(() => document.querySelector("[data-testid=level-meter] canvas")?.width > 0, null, DEADLINE);
        expectEqual((await heights()).length, 72, "bars");
        expectEqual(await page.locator("[data-testid=rec]").count(), 0, "no REC while idle");
        await status("listening");
        await page.waitForSelector("[data-testid=rec]", DEADLINE);
        for (const [mic, system] of [[0.04, 0.01], [0, 0], [0.2, 0.9]]) await emit({ type: "level", mic, system });
        await until("the newest bar full", async () => (await heights()).at(-1) === 100);
        // within a pixel of the meter's 20 px: 48 %, 12 % and 100 % of its height
        const pixels = (await heights()).map((h) => Math.round(h / 5));
        expectEqual(pixels.slice(-3), [10, 2, 20], "newest bars");
        expectEqual(pixels.slice(0, 69).every((h) => h === 2), true, "missing levels at the floor");
        await page.hover("[data-testid=rec]");
        await page.getByText("The meeting's audio is being saved").first().waitFor(DEADLINE);
        await status("paused");
        await page.waitForFunction(() => document.querySelector("[data-testid=listen-controls]").dataset.phase === "paused", null, DEADLINE);
        await until("every bar muted while paused", async () => (await heights()).every((h) => Math.round(h / 5) === 2));
        await page.getByRole("button", { name: "Resume" }).waitFor(DEADLINE);
        await status("idle");
        await page.waitForSelector("[data-testid=rec]", { state: "detached", ...DEADLINE });
        await patch({ listen: { recordAudio: false } });
      },
    ],
    [
      "auto responses menu, profiles and language pickers write the settings",
      async ({ open }) => {
        await patch({ listen: { autoResponses: "onQuestions", promptPinned: false, promptId: null, translateTo: null }, stt: { languageCode: null } });
        const page = await listenTab(open);
        await page.getByRole("button", { name: "Auto responses · On questions" }).click();
        await page.getByText("Answers after every finished remark.").waitFor(DEADLINE);
        await page.getByRole("menuitem", { name: /After pause/ }).click();
        await page.getByRole("button", { name: "Auto responses · After pause" }).waitFor(DEADLINE);
        expectEqual((await settings()).listen.autoResponses, "afterPause", "auto responses");

        await page.locator("[data-prompt=builtin-interview]").click();
        await page.getByRole("button", { name: "Pinned", exact: true }).waitFor(DEADLINE);
        let s = await settings();
        expectEqual([s.listen.promptId, s.listen.promptPinned], ["builtin-interview", true], "pinned interview");
        await page.getByRole("button", { name: "Interview language" }).click();
        await page.getByRole("option", { name: /German/ }).click();
        await page.waitForFunction(() => document.querySelector("[aria-label='Interview language']")?.textContent === "🇩🇪", null, DEADLINE);
        expectEqual((await settings()).stt.languageCode, "de", "interview language");

        await page.locator("[data-prompt=builtin-translate]").click();
        await page.getByRole("button", { name: "They speak" }).waitFor(DEADLINE);
        await page.getByText("Translations of what they say appear here.").waitFor(DEADLINE);
        await page.getByRole("button", { name: "Translate into" }).click();
        await page.getByRole("option", { name: /Spanish/ }).click();
        await page.waitForFunction(() => document.querySelector("[aria-label='Translate into']")?.textContent === "🇪🇸", null, DEADLINE);
        expectEqual((await settings()).listen.translateTo, "es", "translate into");
        // Escape closes a picker without a choice.
        await page.getByRole("button", { name: "They speak" }).click();
        await page.getByRole("listbox").waitFor(DEADLINE);
        await page.keyboard.press("Escape");
        await page.waitForSelector("[role=listbox]", { state: "detached", ...DEADLINE });

        await page.getByRole("button", { name: "Pinned", exact: true }).click();
        await page.getByRole("button", { name: "Auto", exact: true }).waitFor(DEADLINE);
        s = await settings();
        expectEqual([s.listen.promptId, s.listen.promptPinned], ["builtin-translate", false], "auto keeps the active prompt");
        await patch({ listen: { autoResponses: "onQuestions", promptId: null, promptPinned: false, translateTo: null }, stt: { languageCode: null } });
      },
    ],
    [
      "Start asks the core; its refusal is a fatal notice and Error in the pill; Stop calls the core",
      async ({ open }) => {
        const page = await listenTab(open);
        const starts = watchCommand(page, "listen_start");
        const refused = await command(bridge.url, "listen_start", { opts: { conversationId: null } });
        if (refused.status === 200) {
          await command(bridge.url, "listen_stop");
          throw new Skip("this bridge can listen for real; the refusal path does not apply");
        }
        await page.getByRole("button", { name: "Start listening" }).click();
        await page.waitForSelector("[data-testid=notice]", DEADLINE);
        expectEqual(starts, [{ opts: { conversationId: null } }], "listen_start sent");
        expectEqual(await page.locator("[data-testid=notice] span.selectable").innerText(), refused.body.message, "the core's words");
        expectEqual(await page.locator("[data-testid=status-pill]").innerText(), "Error", "pill");
        expectEqual(await page.getByRole("button", { name: "Start listening" }).isDisabled(), false, "Start enabled again");

        const stops = watchCommand(page, "listen_stop");
        await status("listening");
        await page.getByTestId("listen-stop").click();
        await until("listen_stop", () => stops.length === 1);
        await status("idle");
      },
    ],
    [
      "short meeting: Save keeps the transcript, Delete empties it; both ask the core",
      async ({ open }) => {
        const page = await listenTab(open);
        const decided = watchCommand(page, "listen_decide_short");
        await status("idle");
        await line("system", "A short talk", { id: "s1", conversationId: "conv-short" });
        await emit({ type: "shortMeeting", conversationId: "conv-short", secs: 42 });
        await page.getByText("The conversation was short. Are you sure you want to save it?").waitFor(DEADLINE);
        await page.getByRole("button", { name: "Save", exact: true }).click();
        await page.waitForSelector("[data-testid=short-meeting]", { state: "detached", ...DEADLINE });
        expectEqual(await page.locator("[data-line=s1]").count(), 1, "kept");
        await emit({ type: "shortMeeting", conversationId: "conv-short", secs: 42 });
        await page.getByRole("button", { name: "Delete", exact: true }).click();
        await page.waitForSelector("[data-line=s1]", { state: "detached", ...DEADLINE });
        await page.waitForFunction(() => !document.querySelector("[data-testid=short-meeting]"), null, DEADLINE);
        await until("both decisions", () => decided.length === 2);
        expectEqual(decided, [{ conversationId: "conv-short", keep: true }, { conversationId: "conv-short", keep: false }], "decisions sent");
      },
    ],
    [
      "automatic answers: a question once after the silence, never a filler, a prepared answer adopted",
      async ({ open }) => {
        await requireChat();
        const page = await listenTab(open, { clock: true });
        await runningAgain(page, async () => {
          const sends = watchCommand(page, "chat_send");
          await status("listening");
          const question = "Could you walk me through the design";
          await line("system", question);
          // The page's time stands still: each event must be in before the time moves on.
          await lineShown(page);
          await page.clock.runFor(1_000);
          await settle(page);
          expectEqual(sends.length, 0, "nothing before the silence");
          await page.clock.runFor(1_000);
          await until("the answer request", () => sends.length === 1);
          await page.waitForFunction(() => document.querySelector("[data-testid=answer-listen]")?.dataset.streaming === "false", null, DEADLINE);
          await page.clock.runFor(50);
          expectEqual(sends.map((s) => [s.input.text, s.input.promptId, s.input.kind]), [
            [await sayInstruction(question), "builtin-general", "listen"],
          ], "one answer");
          expectEqual(await page.locator("[data-testid=answer-listen] [data-testid=answer-text]").innerText(), "Say it like this.", "answer shown");

          await line("system", "Okay.");
          await lineShown(page);
          await page.clock.runFor(8_000);
          await settle(page);
          expectEqual(sends.length, 1, "no answer to a filler");

          // Past the gap: their partial is prepared, and the committed line takes the draft over.
          const partial = "How would you scale this service";
          await emit({ type: "partial", source: "system", text: partial });
          await framesUntil(page, "[data-partial=system]");
          await page.clock.runFor(1_000);
          await until("the prepared request", () => sends.length === 2);
          expectEqual(sends[1].input.draft, true, "a draft");
          await emit({ type: "partial", source: "system", text: "" });
          await line("system", partial);
          await lineShown(page);
          await page.clock.runFor(3_000);
          await page.waitForFunction(() => document.querySelector("[data-testid=pager-position]")?.textContent === "1/2", null, DEADLINE);
          await settle(page);
          expectEqual(sends.length, 2, "the line adopted the draft");
        });
      },
    ],
    [
      "Answer now: stops a streaming answer, and with nothing transcribed says so",
      async ({ open }) => {
        await requireChat();
        await patch({ listen: { autoResponses: "off" } });
        const page = await listenTab(open);
        await injectEvent(bridge.url, "shortcut", "answer_now", "overlay");
        await page.getByText("Nothing transcribed yet. Start listening first.").waitFor(DEADLINE);
        await status("listening");
        await line("system", "Tell me something slow");
        await page.getByTestId("answer-now").click();
        await page.waitForFunction(() => document.querySelector("[data-testid=answer-text]")?.textContent.includes("Working"), null, DEADLINE);
        await page.getByRole("button", { name: "Stop answer" }).click();
        await page.waitForSelector("[data-testid=answer-error]", DEADLINE);
        expectEqual(await page.locator("[data-testid=answer-error]").innerText(), "Stopped.", "stopped");
        await patchIn(page, { listen: { autoResponses: "transcriptionOnly" } });
        await page.waitForFunction(() => document.querySelector("[data-testid=answer-now]")?.disabled, null, DEADLINE);
        await patchIn(page, { listen: { autoResponses: "onQuestions" } });
        await status("idle");
      },
    ],
  ],
  { context, baseUrl: bridge.url, artifacts },
);

await browser.close();
await bridge.stop();
peer.server.close();
process.exit(failures ? 1 : 0);
