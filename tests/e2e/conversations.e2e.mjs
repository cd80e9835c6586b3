// The conversations page and the meeting page in Chromium against the bridge, with seeded meetings,
// chats answered by a loopback model peer, the transcript clean-up through the same peer and a
// webhook receiver for Send, and the Node fake of the Tolvarin server for meetings of other devices. The page's timers run on Playwright's clock.
//   node tests/e2e/conversations.e2e.mjs BUILD_DIR/tests/shell/tolvarin-bridge-proof [ARTIFACTS_DIR]

import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { launchBrowser, startBridge } from "./harness.mjs";
import { startWebhookReceiver } from "./integrations-fakes.mjs";
import { openAiProvider, startChatPeer } from "./peers.mjs";
import { Skip, command, commandOk, expectEqual, injectEvent, pauseClock, runUiChecks, suiteArguments, until, watchCommand } from "./ui-support.mjs";
import { startTolvarinServer } from "./tolvarin-server-fake.mjs";

const { executable, artifacts } = suiteArguments("conversations");
const DEADLINE = { timeout: 60000 };

const NOTES_REPLY = "# Weekly sync\n\n## Summary\n\nFresh notes from the model.";
// While set, the model's notes wait until it resolves.
let notesHeld = null;

// The model peer: chat answers, meeting notes, and the clean-up's JSON (each line back with a
// final period, "sink" heard for "sync").
const peer = await startChatPeer(async ({ request, last }) => {
  const system = request.messages?.[0]?.content ?? "";
  if (typeof system === "string" && system.includes("into meeting notes")) {
    await notesHeld?.promise;
    return { pieces: [NOTES_REPLY] };
  }
  if (typeof system === "string" && system.includes("transcript") && last.trim().startsWith("[")) {
    const lines = JSON.parse(last);
    const out = lines.map((l) => {
      const text = `${l.text.replace("sink", "sync")}.`;
      return l.text.includes("sink") ? { id: l.id, text, fixes: [{ from: "sink", to: "sync" }] } : { id: l.id, text };
    });
    return { pieces: [JSON.stringify(out)] };
  }
  return { pieces: ["The **answer** to ", last] };
});
const hook = await startWebhookReceiver();
const tolvarin = await startTolvarinServer();
const bridge = await startBridge(executable);
const browser = await launchBrowser();
const { context } = browser;
await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: bridge.url });
const call = (name, args) => commandOk(bridge.url, name, args);

const scratch = mkdtempSync(join(tmpdir(), "tolvarin-e2e-rec-"));
const recordingFile = join(scratch, "rec.m4a");
execFileSync("ffmpeg", ["-loglevel", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:duration=20", "-c:a", "aac", "-b:a", "32k", recordingFile]);

async function requireCore() {
  const { status, body } = await command(bridge.url, "settings_patch", {
    patch: {
      onboardingDone: true,
      server: { url: tolvarin.url },
      ai: { chatProviderId: "peer", providers: [openAiProvider({ id: "peer", baseUrl: `${peer.url}/v1` })] },
      listen: { cleanTranscript: false },
      integrations: { webhooks: [{ id: "h1", name: "", url: `${hook.url}/in`, enabled: true, auto: false, includeTranscript: false }] },
    },
  });
  if (status !== 200) throw new Skip(`the bridge does not serve settings_patch (${JSON.stringify(body)})`);
  await call("proof_permissions", { microphone: "granted", screenRecording: "granted", accessibility: "granted" });
}

/** The dashboard at this route, its clock installed before the page's script runs; with `answered`,
 *  once the page's first call of that command has been answered. */
async function dashboardAt(open, route, answered = null) {
  const page = await open("dashboard");
  await page.clock.install();
  const response = answered && page.waitForResponse((r) => r.url().endsWith(`/ipc/${answered}`), DEADLINE);
  await page.goto(`${bridge.url}${route}${route.includes("?") ? "&" : "?"}window=dashboard`);
  await page.waitForFunction(() => window.__tolvarinUi && document.body.dataset.window === "dashboard", null, DEADLINE);
  await pauseClock(page);
  await response;
  return page;
}

const words = (n, word = "word") => Array.from({ length: n }, (_, i) => `${word}${i}`).join(" ");

/** A meeting with every field of its lines, notes with tasks, two versions, answers and a recording. */
function seedMeeting(over = {}) {
  return call("proof_meeting_seed", {
    title: "Weekly sync",
    createdAt: Date.now() - 3_600_000,
    lines: [
      { source: "mic", text: "we should sink the plans", offsetMs: 0, cleanText: null, doubtful: ["plans"] },
      { source: "system", text: words(30), offsetMs: 5_000, speakerN: 2 },
      { source: "system", text: "agreed", offsetMs: 3_725_000 },
    ],
    page: { status: "ready", contentMd: "# Weekly sync\n\n- [ ] one\n- [ ] two\n- [x] three", model: "peer-model", generatedAt: Date.now() },
    versions: [{ contentMd: "older", createdAt: Date.now() - 86_400_000 }],
    answers: ["An **answer** during the meeting"],
    recording: { file: recordingFile, durationMs: 20_000, uploadedAt: null },
    ...over,
  });
}

const texts = (page, selector) => page.$$eval(selector, (els) => els.map((e) => e.textContent));

/** Moves the page's clock in small steps until the locator matches: for what the page draws after
 *  timers of its own (the list's first load, the editor while it builds). */
async function runUntilShown(page, locator) {
  for (let waited = 0; !(await locator.count()) && waited < 60000; waited += 100) await page.clock.runFor(100);
  await locator.first().waitFor(DEADLINE);
}

/** The notes editor once it shows this text. */
async function notesShowing(page, text) {
  const editor = page.locator("[data-notes-ready=true]");
  await runUntilShown(page, editor.getByText(text));
  return editor;
}

/** Puts the caret at the end of the editor's block holding this text. */
async function caretAfter(page, text) {
  await page.locator("[data-notes-ready=true] .bn-inline-content", { hasText: text }).click();
  await page.keyboard.press("End");
}

/** Holds the page's calls of one command until released, oldest first; `stop` lets later calls through. */
async function holdCommand(page, name) {
  const held = [];
  const pattern = `${bridge.url}/ipc/${name}`;
  const handler = (route) => held.push(route);
  await page.route(pattern, handler);
  return {
    held,
    async release() {
      await held.shift().continue();
    },
    stop: () => page.unroute(pattern, handler),
  };
}

function deferred() {
  let resolve;
  const promise = new Promise((done) => (resolve = done));
  return { promise, resolve };
}

/** Resolves once a command the page sends now has been answered: requests the page sent before
 *  it have been seen by then. */
const settled = (page, id) => page.evaluate((conversationId) => window.__tolvarinUi.api.meeting.versions(conversationId), id);

const notesStatus = (page) => page.getByTestId("notes-status").textContent();
const HINT = "Edit like a document: type / for blocks, drag the handle to reorder, tick tasks off.";
const storedNotes = async (id) => (await call("meeting_page_get", { conversationId: id })).contentMd;
const storedVersions = async (id) => (await call("meeting_page_versions", { conversationId: id })).map((v) => v.contentMd);

/** Runs SQL on the bridge's database, as another process holding it would. */
const sql = (statement) =>
  execFileSync("sqlite3", ["-cmd", ".timeout 10000", join(bridge.home, "data", "com.wendrak.tolvarin", "tolvarin.db"), statement]);

/** Elements that scroll or reach sideways past their box at this width (code blocks may scroll). */
const sideways = (page) =>
  page.evaluate(() => {
    const out = [];
    if (document.scrollingElement.scrollWidth > innerWidth) out.push(`page ${document.scrollingElement.scrollWidth}`);
    for (const el of document.querySelectorAll("body *")) {
      if (el.closest("pre, .code-block, [data-testid=meeting-title-input]")) continue;
      const style = getComputedStyle(el);
      if (style.overflowX !== "visible" && el.scrollWidth > el.clientWidth + 1) out.push(`${el.tagName}.${el.className} scrolls ${el.scrollWidth - el.clientWidth} px`);
      const box = el.getBoundingClientRect();
      if (box.width > 0 && box.right > innerWidth + 1) out.push(`${el.tagName}.${el.className} ends at ${Math.round(box.right)}`);
    }
    return out.slice(0, 5);
  });

const checks = [
  [
    "long words and addresses wrap at 820 px: transcript, chat bubble, dictation, library passage and meeting title",
    async ({ open }) => {
      await requireCore();
      const url = `https://example.com/${"path".repeat(60)}?q=${"v".repeat(120)}`;
      const word = "Donaudampfschifffahrt".repeat(12);
      const meeting = await seedMeeting({ title: `Planning ${word}`, lines: [{ source: "system", text: `see ${url} now`, offsetMs: 0 }] });
      const now = Date.now();
      sql(
        `INSERT INTO conversations (id, kind, title, created_at, updated_at) VALUES ('wrap-chat', 'ask', 'Long words', ${now}, ${now});` +
          `INSERT INTO messages (id, conversation_id, role, content, created_at) VALUES ('wrap-m1', 'wrap-chat', 'user', 'open ${url} and ${word}', ${now});` +
          `INSERT INTO dictations (id, raw, formatted, style, duration_ms, created_at) VALUES ('wrap-d1', '${word}', 'go to ${url}', 'clean', 3200, ${now});` +
          `INSERT INTO kb_documents (id, name, kind, size, pages, chunk_count, char_count, created_at) VALUES ('wrap-doc', 'long.txt', 'txt', 900, NULL, 1, 900, ${now});` +
          `INSERT INTO kb_chunks (doc_id, ord, page, text) VALUES ('wrap-doc', 0, NULL, 'passage ${url} ${word}');`,
      );
      try {
        const views = [
          [`/conversations/${meeting}?tab=transcript`, "[data-testid=line-text]"],
          [`/conversations/${meeting}`, "[data-testid=meeting-title]"],
          ["/conversations/wrap-chat", "[data-testid=chat-bubble][data-role=user]"],
          ["/dictation", "[data-testid=dictation-entry-text]"],
          ["/library", "[data-testid=library-document]"],
        ];
        for (const [route, selector] of views) {
          const page = await dashboardAt(open, route);
          await page.setViewportSize({ width: 820, height: 900 });
          await runUntilShown(page, page.locator(selector));
          if (route === "/library") {
            await page.locator("[data-doc-id=wrap-doc] [data-testid=library-text]").click();
            await runUntilShown(page, page.locator("[data-testid=library-passage]"));
          }
          expectEqual(await sideways(page), [], `${route}: sideways`);
          await page.close();
        }
      } finally {
        sql("DELETE FROM conversations WHERE id = 'wrap-chat'; DELETE FROM dictations WHERE id = 'wrap-d1'; DELETE FROM kb_documents WHERE id = 'wrap-doc';");
        await call("conversation_delete", { id: meeting });
      }
    },
  ],
  [
    "meetings from other devices: hidden signed out and on failure, downloaded, listed and opened",
    async ({ open }) => {
      await requireCore();
      const email = "ana@example.com";
      const nowS = Math.floor(Date.now() / 1000);
      const remote = [
        { slug: "wk-1", title: "Laptop meeting", updatedAt: nowS, device: "Laptop", meeting: { notes: "## From the laptop", transcript: [{ source: "system", text: "hello there", offsetMs: 1000 }] } },
        { slug: "wk-2", title: "", updatedAt: nowS, device: "Phone", gone: true, meeting: { notes: "" } },
      ];
      tolvarin.setMeetings(email, remote);
      let page = await dashboardAt(open, "/conversations", "account_status");
      expectEqual(await page.getByTestId("remote-meetings").count(), 0, "signed out: no section");

      if (tolvarin.devices().length === 0 || !(await call("account_status"))) {
        await call("account_request_link", { email });
        tolvarin.followLink(email);
      }
      const failing = Object.assign([...remote], { failing: true });
      tolvarin.setMeetings(email, failing);
      page = await dashboardAt(open, "/conversations", "account_remote_meetings");
      await page.clock.runFor(0);
      expectEqual(await page.getByTestId("remote-meetings").count(), 0, "failing list: no section");

      tolvarin.setMeetings(email, remote);
      page = await dashboardAt(open, "/conversations");
      const section = page.getByTestId("remote-meetings");
      await section.waitFor(DEADLINE);
      expectEqual(await page.getByTestId("remote-count").textContent(), "2 not downloaded", "count");
      await page.getByTestId("remote-toggle").click();
      const rows = page.getByTestId("remote-row");
      await rows.nth(1).getByRole("button", { name: "Download" }).click();
      await section.getByTestId("remote-error").waitFor(DEADLINE);
      expectEqual(await rows.nth(1).getByRole("button").textContent(), "Download", "failed row stays downloadable");
      const reloaded = page.waitForResponse((r) => r.url().endsWith("/ipc/conversations_list"), DEADLINE);
      await rows.nth(0).getByRole("button", { name: "Download" }).click();
      await rows.nth(0).getByRole("button", { name: "Open" }).waitFor(DEADLINE);
      await page.clock.runFor(0);
      await reloaded;
      await page.locator("[data-testid=conversation-row]", { hasText: "Laptop meeting" }).waitFor(DEADLINE);
      expectEqual(await page.getByTestId("remote-count").textContent(), "1 not downloaded", "count after the download");
      await rows.nth(0).getByRole("button", { name: "Open" }).click();
      await page.getByTestId("meeting-title").getByText("Laptop meeting").waitFor(DEADLINE);
      const id = decodeURIComponent(new URL(page.url()).pathname.split("/").pop());
      expectEqual((await call("conversation_get", { id })).title, "Laptop meeting", "opened the imported meeting");
    },
  ],
  [
    "the list loads at once, searches 150 ms after the last keystroke and reloads at once when cleared",
    async ({ open }) => {
      await requireCore();
      await call("proof_conversations_seed", { count: 6 });
      const page = await dashboardAt(open, "/conversations");
      const lists = watchCommand(page, "conversations_list");
      // The list's first load starts on a timer, once the lazily loaded page has mounted.
      await runUntilShown(page, page.getByTestId("conversation-row"));
      const search = page.getByTestId("conversation-search");
      const before = lists.length;
      await search.fill("Chat");
      await page.clock.runFor(100);
      await search.fill("Chat 4");
      await page.clock.runFor(149);
      expectEqual(lists.slice(before), [], "no search before the pause");
      const answered = page.waitForResponse((r) => r.url().endsWith("/ipc/conversations_list"), DEADLINE);
      await page.clock.runFor(1);
      await answered;
      expectEqual(lists.slice(before), [{ query: "Chat 4" }], "one search");
      await page.waitForFunction(() => document.querySelectorAll("[data-testid=conversation-row]").length === 1, null, DEADLINE);
      const cleared = page.waitForResponse((r) => r.url().endsWith("/ipc/conversations_list"), DEADLINE);
      await search.fill("");
      await page.clock.runFor(0);
      await cleared;
      expectEqual(lists.at(-1), {}, "cleared field reloads without a query");
      await page.getByRole("button", { name: "Meetings" }).click();
      await page.clock.runFor(0);
      await page.waitForFunction(() => [...document.querySelectorAll("[data-testid=row-line]")].length > 0, null, DEADLINE);
      expectEqual(lists.at(-1), { kind: "listen" }, "kind filter");
    },
  ],
  [
    "a chat asked through chat_send opens read-only and is deleted without asking",
    async ({ open }) => {
      await requireCore();
      const page = await dashboardAt(open, "/conversations");
      const id = await page.evaluate(async () => {
        let conversationId = null;
        await window.__tolvarinUi.api.chat.send({ requestId: "r1", conversationId: null, kind: "ask", text: "What is due?" }, (e) => {
          if (e.type === "started") conversationId = e.conversationId;
        });
        return conversationId;
      });
      await page.goto(`${bridge.url}/conversations?window=dashboard`);
      await page.waitForFunction(() => window.__tolvarinUi, null, DEADLINE);
      const row = page.locator(`[data-testid=conversation-row][data-id="${id}"]`);
      await runUntilShown(page, row);
      await row.click();
      await page.waitForSelector("[data-testid=chat-bubble][data-role=assistant]", DEADLINE);
      expectEqual(await texts(page, "[data-testid=chat-bubble]"), ["What is due?", "The answer to What is due?"], "bubbles");
      expectEqual(await page.locator("[data-role=assistant] strong").textContent(), "answer", "assistant Markdown");
      await page.getByTestId("chat-delete").click();
      await page.getByTestId("confirm-ok").click();
      await page.waitForFunction(() => location.pathname === "/conversations", null, DEADLINE);
      const left = await call("conversations_list", { query: "What is due" });
      expectEqual(left.filter((c) => c.id === id).length, 0, "deleted");
    },
  ],
  [
    "a meeting opens on the tab the address names with its meta line, speakers, marks and answers",
    async ({ open }) => {
      await requireCore();
      const id = await seedMeeting();
      const page = await dashboardAt(open, `/conversations/${id}?tab=transcript`);
      await page.waitForSelector("[data-testid=transcript-line]", DEADLINE);
      expectEqual(await page.locator("[role=tab][aria-selected=true]").getAttribute("data-tab"), "transcript", "tab");
      expectEqual(await texts(page, "[role=tab]"), ["Notes", "Transcript (3)", "Answers (1)"], "tabs");
      const meta = await page.getByTestId("meeting-meta").textContent();
      if (!meta.endsWith(" · 1:02:05 · 3 lines · 1/3 tasks done · notes by peer-model")) throw new Error(`meta line: ${meta}`);
      expectEqual(await texts(page, "[data-testid=line-speaker]"), ["You", "Speaker 2", "Them"], "speakers");
      expectEqual(await page.locator("[data-mark=doubtful]").count(), 1, "doubtful word dashed");
      await page.getByRole("tab", { name: "Answers (1)" }).click();
      expectEqual(await page.locator("[data-testid=answer-card] strong").textContent(), "answer", "answer card");
      // Events of another meeting change nothing; this meeting's "ready" brings the new notes.
      const pageLoads = watchCommand(page, "meeting_page_get");
      await injectEvent(bridge.url, "meeting:page", { conversationId: "someone-else", status: "ready" });
      await call("meeting_page_save", { conversationId: id, content: "# Rewritten" });
      await injectEvent(bridge.url, "meeting:page", { conversationId: id, status: "ready" });
      await page.getByRole("tab", { name: "Notes" }).click();
      await notesShowing(page, "Rewritten");
      expectEqual(pageLoads.length, 1, "one reload, for this meeting");
    },
  ],
  [
    "copy, export, e-mail and print reach the clipboard, Downloads, the opener and the printer",
    async ({ open }) => {
      await requireCore();
      const longNotes = "x".repeat(1799) + "😀😀 tail";
      const id = await seedMeeting({
        page: { status: "ready", contentMd: longNotes },
        lines: Array.from({ length: 400 }, (_, i) => ({ source: "system", text: `spoken line ${i}`, offsetMs: i * 1000 })),
      });
      const page = await dashboardAt(open, `/conversations/${id}`);
      await page.getByRole("tab", { name: "Transcript (400)" }).waitFor(DEADLINE);
      // A fresh home has no Downloads folder: make it next to the data folder the recording shows.
      const desktop = async () => call("proof_desktop", {});
      // The path of the n-th file shown in its folder, once the page's request has reached the core.
      const revealedAt = async (n) => {
        let reveals = [];
        await until(`reveal ${n}`, async () => (reveals = (await desktop()).opened.filter((o) => o.startsWith("reveal "))).length >= n);
        return reveals[n - 1].slice("reveal ".length);
      };
      await page.getByRole("button", { name: "Show in folder" }).click();
      const recordingPath = await revealedAt(1);
      mkdirSync(join(recordingPath.slice(0, recordingPath.indexOf("/data/")), "Downloads"));

      await page.getByTestId("meeting-copy").click();
      await page.getByTestId("meeting-notice").getByText("Copied as Markdown.").waitFor(DEADLINE);
      const markdown = await call("meeting_markdown", { conversationId: id });
      expectEqual(await page.evaluate(() => navigator.clipboard.readText()), markdown, "clipboard");

      await page.getByTestId("meeting-export").click();
      const notice = page.getByTestId("meeting-notice");
      await notice.getByText("Saved to Downloads/Weekly sync").waitFor(DEADLINE);
      await notice.getByRole("button", { name: "Show in folder" }).click();
      const revealed = await revealedAt(2);
      if (!revealed || !revealed.includes(`${tmpdir()}/tolvarin-e2e-home-`) || !revealed.endsWith("/Downloads/Weekly sync.md")) {
        throw new Error(`revealed: ${revealed}`);
      }
      expectEqual(readFileSync(revealed, "utf8"), markdown, "exported file");
      await page.clock.runFor(6000);
      await notice.waitFor({ state: "detached", ...DEADLINE });

      const mailed = page.waitForResponse((r) => r.url().includes("open_url"), DEADLINE);
      await page.getByTestId("meeting-email").click();
      await mailed;
      const { opened } = await desktop();
      const mail = opened.find((o) => o.startsWith("mailto:"));
      const body = new URL(mail).searchParams.get("body");
      expectEqual(body, "x".repeat(1799) + "😀\n\n…", "mail body cut");
      expectEqual(new URL(mail).searchParams.get("subject"), "Weekly sync", "subject");

      const printed = page.waitForResponse((r) => r.url().endsWith("/ipc/dashboard_print"), DEADLINE);
      await page.getByTestId("meeting-print").click();
      await printed;
      expectEqual((await desktop()).prints, 1, "print requests");
      expectEqual(await page.locator("[data-testid=transcript-line]").count(), 400, "every line drawn for print");
    },
  ],
  [
    "Clean up ends with clean lines, and also when the transcript is too short to clean",
    async ({ open }) => {
      await requireCore();
      const long = await seedMeeting({
        lines: [
          { source: "system", text: `we should sink ${words(40)}`, offsetMs: 1000 },
          { source: "mic", text: "fine", offsetMs: 2000, doubtful: ["fine"] },
        ],
      });
      const short = await seedMeeting({ lines: [{ source: "system", text: "too short", offsetMs: 1000 }] });
      for (const [id, after] of [
        [long, "1 misheard word corrected, underlined. Hover to see what was heard. Dashed words were recognised with low confidence."],
        [short, "Original transcript, as recognised."],
      ]) {
        const page = await dashboardAt(open, `/conversations/${id}?tab=transcript`);
        await page.getByTestId("clean-up").click();
        await page.getByTestId("transcript-description").getByText(after).waitFor(DEADLINE);
        if (id === long) {
          expectEqual(await page.locator("[data-mark=fix]").count(), 1, "fix marked");
          await page.getByRole("button", { name: "Original" }).click();
          expectEqual(await page.locator("[data-mark=fix]").count(), 0, "no fix marks in the original");
        } else {
          expectEqual(await page.getByTestId("clean-up").isEnabled(), true, "Clean up offered again");
        }
      }
    },
  ],
  [
    "Send to a webhook without a name, with its notice for 8 s; sharing disabled for an empty meeting",
    async ({ open }) => {
      await requireCore();
      const id = await seedMeeting({ recording: null });
      const page = await dashboardAt(open, `/conversations/${id}`);
      await page.getByRole("tab", { name: "Transcript (3)" }).waitFor(DEADLINE);
      await page.getByTestId("send-button").click();
      await page.getByRole("menuitem", { name: "Webhook" }).click();
      const notice = page.getByTestId("meeting-notice");
      await notice.getByText("Sent to Webhook.").waitFor(DEADLINE);
      expectEqual(hook.requests.length, 1, "webhook requests");
      await page.clock.runFor(7999);
      expectEqual(await notice.count(), 1, "still shown before 8 s");
      await page.clock.runFor(1);
      await notice.waitFor({ state: "detached", ...DEADLINE });
      await page.getByTestId("send-button").click();
      await page.getByRole("menuitem", { name: "Set up integrations..." }).click();
      await page.waitForFunction(() => location.pathname === "/integrations", null, DEADLINE);

      const empty = await seedMeeting({ recording: null, lines: [], page: null });
      const other = await dashboardAt(open, `/conversations/${empty}`);
      await other.getByText("No notes for this meeting yet.").waitFor(DEADLINE);
      expectEqual(await other.getByTestId("share-button").isDisabled(), true, "share disabled");
      expectEqual(await other.getByTestId("meeting-email").isDisabled(), true, "email disabled");
      expectEqual(await other.getByTestId("send-button").isDisabled(), true, "send disabled");
    },
  ],
  [
    "a 20 s recording reads 1 min, its metadata loads from the bytes, and deleting removes the box",
    async ({ open }) => {
      await requireCore();
      const id = await seedMeeting();
      const page = await dashboardAt(open, `/conversations/${id}`);
      await page.waitForSelector("[data-testid=recording-audio]", DEADLINE);
      const caption = await page.getByTestId("recording-caption").textContent();
      if (!caption.startsWith("1 min recording · on this computer")) throw new Error(`caption: ${caption}`);
      await page.waitForFunction(() => document.querySelector("[data-testid=recording-audio]").readyState >= 1, null, DEADLINE);
      const duration = await page.$eval("[data-testid=recording-audio]", (a) => a.duration);
      if (!(duration > 19 && duration < 21)) throw new Error(`duration ${duration}`);
      await page.getByTestId("recording-delete").click();
      await page.getByTestId("confirm-ok").click();
      await page.getByTestId("recording").waitFor({ state: "detached", ...DEADLINE });
      expectEqual(await call("recording_get", { id }), null, "recording row gone");
    },
  ],
  [
    "notes typed in the editor are saved once after a quiet 800 ms, one save at a time, and on leaving",
    async ({ open }) => {
      await requireCore();
      const id = await seedMeeting({ recording: null, versions: [] });
      const seeded = await storedNotes(id);
      const page = await dashboardAt(open, `/conversations/${id}`);
      await notesShowing(page, "one");
      const saves = watchCommand(page, "meeting_page_save");
      await page.clock.runFor(5000);
      await settled(page, id);
      expectEqual(saves, [], "the editor's own formatting of the stored notes is no edit");
      expectEqual(await notesStatus(page), HINT, "status at rest");

      const hold = await holdCommand(page, "meeting_page_save");
      await caretAfter(page, "two");
      await page.keyboard.type(" and");
      await page.clock.runFor(700);
      await page.keyboard.type(" more");
      await page.clock.runFor(799);
      await settled(page, id);
      expectEqual(saves.length, 0, "no save while typing goes on");
      await page.clock.runFor(1);
      await until("the first save", () => hold.held.length === 1);
      expectEqual(await notesStatus(page), "Saving…", "status while saving");
      await page.keyboard.type(" too");
      await page.clock.runFor(800);
      await settled(page, id);
      expectEqual(hold.held.length, 1, "the next save waits for the answer to the first");
      await hold.release();
      await until("the second save", () => hold.held.length === 1);
      expectEqual(await notesStatus(page), "Saving…", "still saving while the second runs");
      await hold.release();
      await page.getByTestId("notes-status").getByText(HINT).waitFor(DEADLINE);
      await hold.stop();
      expectEqual(saves.length, 2, "saves");
      if (!saves[0].content.includes("two and more") || saves[0].content.includes("too")) throw new Error(`first save: ${saves[0].content}`);
      const stored = await storedNotes(id);
      expectEqual(stored, saves[1].content, "the newest text is stored");
      if (!stored.includes("two and more too")) throw new Error(`stored: ${stored}`);
      expectEqual(await storedVersions(id), [seeded], "the seeded text kept as a version");

      // An edit made just before leaving the page is stored, not dropped with the editor.
      await caretAfter(page, "three");
      await page.keyboard.type(" done");
      const saved = page.waitForResponse((r) => r.url().endsWith("/ipc/meeting_page_save"), DEADLINE);
      await page.getByRole("button", { name: "All conversations" }).click();
      await saved;
      await page.waitForFunction(() => location.pathname === "/conversations", null, DEADLINE);
      const left = await storedNotes(id);
      if (!left.includes("three done") || !left.includes("two and more too")) throw new Error(`stored after leaving: ${left}`);
    },
  ],
  [
    "a rewrite by the model replaces the notes, an edit typed while it ran stays in history, and restoring it keeps the rewrite",
    async ({ open }) => {
      await requireCore();
      const id = await seedMeeting({ recording: null, versions: [], page: { status: "ready", contentMd: "# Weekly sync\n\nOld notes", model: "peer-model" } });
      const page = await dashboardAt(open, `/conversations/${id}`);
      await notesShowing(page, "Old notes");
      const asked = peer.requests.length;
      const held = (notesHeld = deferred());
      try {
        await page.getByRole("button", { name: "Rewrite" }).click();
        await page.getByTestId("notes-status").getByText("Rewriting the notes…").waitFor(DEADLINE);
        expectEqual(await page.getByRole("button", { name: "Rewrite" }).isDisabled(), true, "Rewrite while it runs");
        await until("the notes request", () => peer.requests.length > asked);
        // The old notes stay editable while the model writes; this edit has not waited its 800 ms
        // when the new notes arrive, and the page's clock stands still until they are in place.
        await caretAfter(page, "Old notes");
        await page.keyboard.type(" edited");
        const storedBack = page.waitForRequest(
          (r) => r.url().endsWith("/ipc/meeting_page_save") && JSON.parse(r.postData() ?? "{}").force === true,
          DEADLINE,
        );
        held.resolve();
        await storedBack;
      } finally {
        held.resolve();
        notesHeld = null;
      }
      const editor = await notesShowing(page, "Fresh notes from the model.");
      expectEqual(await editor.getByText("Old notes edited").count(), 0, "the new editor shows the new notes");
      await page.getByTestId("notes-status").getByText(HINT).waitFor(DEADLINE);
      const rewrite = "## Summary\n\nFresh notes from the model.";
      expectEqual(await storedNotes(id), rewrite, "the rewrite is stored");
      const edited = (await storedVersions(id))[0];
      expectEqual(edited, "# Weekly sync\n\nOld notes edited", "the edit is the newest version");

      // Restored within two minutes of that version: the replaced rewrite still becomes a version.
      await page.getByRole("button", { name: "History" }).click();
      const dialog = page.getByRole("dialog", { name: "Earlier versions" });
      await dialog.locator("[data-version]", { hasText: "Old notes edited" }).first().click();
      await dialog.getByRole("button", { name: "Restore this version" }).click();
      await page.getByTestId("meeting-notice").getByText("Version restored. The replaced text is kept in history.").waitFor(DEADLINE);
      await dialog.waitFor({ state: "detached", ...DEADLINE });
      await notesShowing(page, "Old notes edited");
      expectEqual(await storedNotes(id), edited, "the restored text is stored");
      expectEqual((await storedVersions(id))[0], rewrite, "the replaced text is the newest version");
      await page.clock.runFor(6000);
      await page.getByTestId("meeting-notice").waitFor({ state: "detached", ...DEADLINE });
    },
  ],
  [
    "sharing publishes a link, a password page and a private page on the server, shows its answers and errors, and stops",
    async ({ open }) => {
      await requireCore();
      const id = await seedMeeting({ recording: null });
      // The panel takes the share as the core has it when it opens: choices are made after that.
      const openPanel = async (page) => {
        const refreshed = page.waitForResponse((r) => r.url().endsWith("/ipc/share_refresh"), DEADLINE);
        await page.getByTestId("share-button").click();
        await refreshed;
      };
      const page = await dashboardAt(open, `/conversations/${id}`, "share_get");
      const button = page.getByTestId("share-button");
      expectEqual(await button.textContent(), "Share", "button before sharing");
      await openPanel(page);
      const panel = page.getByTestId("share-panel");
      const choose = (access) => panel.locator(`[data-access=${access}]`).click();
      const publish = panel.getByTestId("share-publish");
      const error = panel.getByTestId("share-error");
      const onServer = () => tolvarin.pages().filter((p) => p.localId === id);
      // Publish or Update, done once the button goes (nothing left to change) or an error shows.
      const published = async (what) => {
        await publish.click();
        await page.waitForFunction(
          () => !document.querySelector("[data-testid=share-publish]") || document.querySelector("[data-testid=share-error]"),
          null,
          DEADLINE,
        );
        if (await error.count()) throw new Error(`${what}: ${await error.textContent()}`);
      };
      expectEqual(await panel.getByTestId("share-footnote").textContent(), "The page is stored encrypted on the Tolvarin server and is hidden from search engines. The meeting's recording goes with it when you record meetings.", "footnote");
      expectEqual(await publish.count(), 0, "nothing to publish while off");

      await choose("link");
      expectEqual(await publish.textContent(), "Publish", "button");
      await published("link");
      const [link] = onServer();
      expectEqual([link.access, link.data.includeTranscript, link.data.transcript.length, link.password], ["link", false, 0, null], "link page");
      const url = `https://tolvarin.test/p/${link.slug}`;
      const box = panel.getByTestId("share-link");
      await box.getByText(url).waitFor(DEADLINE);
      const [views, note] = await box.locator("p").allTextContents();
      if (!views.startsWith("Opened 0 times · updated ")) throw new Error(`views line: ${views}`);
      expectEqual(note, "Edits to the notes are published automatically.", "note of a link page");
      expectEqual(await button.textContent(), "Shared", "button when shared");
      await box.getByRole("button", { name: "Copy link" }).click();
      await until("the link on the clipboard", async () => (await page.evaluate(() => navigator.clipboard.readText())) === url);
      await box.getByRole("button", { name: "Open in the browser" }).click();
      await until("the link opened", async () => (await call("proof_desktop", {})).opened.includes(url));

      // Views counted by the server show on the next opening.
      tolvarin.viewPage(id, 2);
      await button.click();
      await panel.waitFor({ state: "detached", ...DEADLINE });
      await button.click();
      await box.getByText("Opened 2 times", { exact: false }).waitFor(DEADLINE);

      // A password: required before Update, refused by the server when too short, then stored.
      await choose("password");
      const password = panel.getByTestId("share-password");
      expectEqual(await password.getAttribute("placeholder"), "Password, at least 4 characters", "placeholder");
      expectEqual([await publish.textContent(), await publish.isDisabled()], ["Update", true], "Update without a password");
      await password.fill("abc");
      await publish.click();
      await error.getByText("The password needs at least 4 characters.").waitFor(DEADLINE);
      expectEqual(onServer()[0].access, "link", "refused password changes nothing");
      await password.fill(" abcd ");
      await published("password");
      expectEqual([onServer()[0].access, onServer()[0].password], ["password", "abcd"], "password page");
      expectEqual(await error.count(), 0, "error cleared");
      expectEqual(await password.getAttribute("placeholder"), "New password, or leave empty to keep it", "placeholder on a password page");

      // Only me: the server keeps the transcript for the owner's cabinet.
      await choose("private");
      await published("private");
      expectEqual([onServer()[0].access, onServer()[0].password, onServer()[0].data.includeTranscript], ["private", null, true], "private page");
      await box.getByText("Only you can open it, signed in to the web cabinet.").waitFor(DEADLINE);
      expectEqual(await button.textContent(), "Share", "button of a private page");

      // The server failing to store or to remove the page: its answer is shown, nothing changes.
      tolvarin.refusePage("put", id);
      await choose("link");
      await publish.click();
      await error.getByText("The server answered 500.").waitFor(DEADLINE);
      expectEqual((await call("share_get", { conversationId: id })).access, "private", "stored share after a refusal");
      tolvarin.refusePage("put", id, false);
      await choose("off");
      expectEqual(await panel.getByTestId("share-footnote").textContent(), "The link will stop working and the copy on the server is deleted.", "footnote before stopping");
      expectEqual(await publish.count(), 0, "only Stop sharing while off");
      tolvarin.refusePage("delete", id);
      await panel.getByTestId("share-stop").click();
      await error.getByText("The server answered 500.").waitFor(DEADLINE);
      expectEqual(onServer().length, 1, "page still on the server");
      tolvarin.refusePage("delete", id, false);
      await panel.getByTestId("share-stop").click();
      await box.waitFor({ state: "detached", ...DEADLINE });
      expectEqual(onServer(), [], "page removed from the server");
      expectEqual(await call("share_get", { conversationId: id }), null, "no share left");
      expectEqual(await error.count(), 0, "error cleared");

      // A meeting with a transcript and no notes publishes its transcript.
      const bare = await seedMeeting({ recording: null, page: null });
      const other = await dashboardAt(open, `/conversations/${bare}`, "share_get");
      await openPanel(other);
      await other.locator("[data-access=link]").click();
      const transcript = other.getByTestId("share-transcript");
      expectEqual([await transcript.isChecked(), await transcript.isDisabled()], [true, true], "transcript box without notes");
      await other.getByTestId("share-panel").getByText("The transcript is published: this meeting has no notes yet").waitFor(DEADLINE);
      await other.getByTestId("share-publish").click();
      await other.getByTestId("share-link").waitFor(DEADLINE);
      const [bares] = tolvarin.pages().filter((p) => p.localId === bare);
      expectEqual([bares.data.includeTranscript, bares.data.transcript.length], [true, 3], "transcript published");
      await call("share_revoke", { conversationId: bare });
    },
  ],
];

const failed = await runUiChecks("conversations", checks, { context, baseUrl: bridge.url, artifacts });
// The keyring outlives this suite: a device token left behind would sign the next suite's bridge in.
await command(bridge.url, "secret_delete", { key: "server:device-token" }).catch(() => {});
await browser.close();
const exit = await bridge.stop();
peer.server.close();
await hook.close();
await tolvarin.close();
rmSync(scratch, { recursive: true, force: true });
if (exit.code !== 0) {
  console.log(`e2e: the bridge exited with ${JSON.stringify(exit)} after SIGTERM`);
  process.exit(1);
}
process.exit(failed ? 1 : 0);
