import { describe, expect, it } from "vitest";
import type { MeetingPage, Settings, ShareInfo, TranscriptLine } from "../../api/types";
import { tr, type TranslateFn } from "../../i18n";
import { transcriptLine } from "../../test/transcript";
import {
  blockWindow,
  stepWindow,
  effectiveTranscript,
  formFor,
  latestOnly,
  MAIL_BODY_LIMIT,
  mailtoUrl,
  metaLine,
  passwordRequired,
  recordingMinutes,
  sendTargets,
  shareButtons,
  shareChanged,
  shortPath,
  speakerLabel,
  tabFromQuery,
  transcriptControls,
  type ShareForm,
} from "./logic";

const t = Object.assign((key: string, values?: Record<string, string | number>) => tr(key, values), {}) as TranslateFn;

const line = transcriptLine;

function page(contentMd: string, model: string | null = null): MeetingPage {
  return { conversationId: "c", status: "ready", contentMd, error: null, model, generatedAt: null, updatedAt: 0 };
}

describe("meta line", () => {
  const cases: { name: string; lines: TranscriptLine[]; page: MeetingPage | null; tail: string }[] = [
    { name: "no lines", lines: [], page: null, tail: " · 00:00 · 0 lines" },
    { name: "a minute", lines: [line({ offsetMs: 65_000 })], page: null, tail: " · 01:05 · 1 line" },
    {
      name: "hours, tasks and model",
      lines: [line({ offsetMs: 1000 }), line({ offsetMs: 3_725_000 })],
      page: page("- [ ] a\n- [ ] b\n- [x] c\n* [X] d\n- [ ] e", "gpt-4o"),
      tail: " · 1:02:05 · 2 lines · 2/5 tasks done · notes by gpt-4o",
    },
    { name: "notes without tasks", lines: [], page: page("# Title\n- plain"), tail: " · 00:00 · 0 lines" },
  ];
  it.each(cases)("$name", ({ lines, page, tail }) => {
    expect(metaLine(t, null, lines, page)).toBe(tail);
  });
  it("starts with the day and time of the meeting", () => {
    const at = new Date(2020, 0, 5, 14, 3).getTime();
    expect(metaLine(t, at, [], null)).toMatch(/^Jan 5, 2020, 02:03 PM · 00:00/);
  });
});

describe("mailto", () => {
  const body = (url: string) => decodeURIComponent(new URL(url).searchParams.get("body") ?? "");
  it("keeps a short body and falls back to the default subject", () => {
    const url = mailtoUrl("  ", "# Notes & more?", "Meeting notes");
    expect(url.startsWith("mailto:?subject=Meeting%20notes&body=")).toBe(true);
    expect(body(url)).toBe("# Notes & more?");
  });
  it("cuts a long body to the limit, a blank line and an ellipsis", () => {
    const notes = "a".repeat(MAIL_BODY_LIMIT) + "TAIL";
    expect(body(mailtoUrl("Weekly", notes, "x"))).toBe("a".repeat(MAIL_BODY_LIMIT) + "\n\n…");
  });
  it("never cuts an emoji in half at the limit", () => {
    const notes = "a".repeat(MAIL_BODY_LIMIT - 1) + "😀😀";
    const url = mailtoUrl("Weekly", notes, "x");
    expect(body(url)).toBe("a".repeat(MAIL_BODY_LIMIT - 1) + "😀\n\n…");
  });
  it("does not cut a body of exactly the limit", () => {
    expect(body(mailtoUrl("W", "😀".repeat(MAIL_BODY_LIMIT), "x"))).toBe("😀".repeat(MAIL_BODY_LIMIT));
  });
});

describe("small rules", () => {
  it.each([
    ["/home/a/Downloads/Weekly sync.md", "Downloads/Weekly sync.md"],
    ["/tmp/x.md", "tmp/x.md"],
  ])("export notice path of %s", (path, shown) => expect(shortPath(path)).toBe(shown));
  it.each([
    [20_000, 1],
    [150_000, 3],
    [0, 1],
    [89_000, 1],
    [90_000, 2],
  ])("%i ms reads %i min", (ms, n) => expect(recordingMinutes(ms)).toBe(n));
  it.each([
    ["?tab=transcript", "transcript"],
    ["?tab=answers", "answers"],
    ["?tab=bogus", "notes"],
    ["", "notes"],
  ])("tab of %s", (search, tab) => expect(tabFromQuery(search)).toBe(tab));
  it.each([
    [line({ source: "mic", speakerN: 3 }), "You"],
    [line({ speakerN: 2 }), "Speaker 2"],
    [line(), "Them"],
  ])("speaker of a line", (l, label) => expect(speakerLabel(t, l)).toBe(label));
});

describe("transcript blocks to draw", () => {
  const even = [100, 100, 100, 100, 100];
  it.each([
    { name: "the top of the list", heights: even, top: -800, bottom: 150, want: [0, 2] },
    { name: "a block edge is not drawn twice", heights: even, top: 200, bottom: 300, want: [2, 3] },
    { name: "the middle", heights: even, top: 150, bottom: 320, want: [1, 4] },
    { name: "uneven heights", heights: [500, 20, 20, 20, 500], top: 510, bottom: 545, want: [1, 4] },
    { name: "scrolled past the end keeps the last block", heights: even, top: 900, bottom: 1300, want: [4, 5] },
    { name: "above the list keeps the first block", heights: even, top: -900, bottom: -100, want: [0, 1] },
    { name: "every block in view", heights: even, top: -1, bottom: 10_000, want: [0, 5] },
    { name: "no lines", heights: [], top: 0, bottom: 500, want: [0, 0] },
  ])("$name", ({ heights, top, bottom, want }) => expect(blockWindow(heights, top, bottom)).toEqual(want));
});

describe("transcript blocks drawn per frame", () => {
  it.each([
    { name: "nothing more wanted", drawn: [2, 8], visible: [4, 6], wanted: [2, 8], want: [2, 8] },
    { name: "scrolling down adds two below and drops those above", drawn: [2, 8], visible: [5, 7], wanted: [4, 12], want: [4, 10] },
    { name: "scrolling up adds above", drawn: [4, 10], visible: [4, 6], wanted: [1, 8], want: [2, 8] },
    { name: "both edges short share the budget", drawn: [4, 6], visible: [4, 6], wanted: [0, 10], want: [3, 7] },
    { name: "visible blocks are drawn whatever the budget", drawn: [2, 8], visible: [6, 11], wanted: [4, 14], want: [4, 11] },
    { name: "a jump starts from the visible part, which uses the budget", drawn: [0, 6], visible: [40, 42], wanted: [37, 45], want: [40, 42] },
    { name: "a jump to one block", drawn: [0, 6], visible: [40, 41], wanted: [37, 45], want: [40, 42] },
    { name: "a jump wider than the budget", drawn: [0, 6], visible: [40, 44], wanted: [37, 47], want: [40, 44] },
    { name: "nothing drawn yet", drawn: [0, 0], visible: [0, 1], wanted: [0, 4], want: [0, 2] },
    { name: "no lines", drawn: [0, 0], visible: [0, 0], wanted: [0, 0], want: [0, 0] },
  ] as { name: string; drawn: [number, number]; visible: [number, number]; wanted: [number, number]; want: [number, number] }[])(
    "$name",
    ({ drawn, visible, wanted, want }) => expect(stepWindow(drawn, visible, wanted, 2)).toEqual(want),
  );
});

describe("transcript control row", () => {
  const cases = [
    { name: "no lines", lines: [], running: false, want: { kind: "none" } },
    { name: "uncleaned", lines: [line()], running: false, want: { kind: "clean", running: false } },
    { name: "cleaning", lines: [line()], running: true, want: { kind: "clean", running: true } },
    {
      name: "cleaned with fixes and doubts",
      lines: [
        line({ cleanText: "Hi.", fixes: [{ from: "a", to: "b" }, { from: "c", to: "d" }] }),
        line({ doubtful: ["x"] }),
        line({ cleanText: "", fixes: [{ from: "e", to: "f" }] }),
      ],
      running: true,
      want: { kind: "switch", fixes: 3, doubtful: true },
    },
    { name: "cleaned, nothing fixed", lines: [line({ cleanText: "Hi." })], running: false, want: { kind: "switch", fixes: 0, doubtful: false } },
  ];
  it.each(cases)("$name", ({ lines, running, want }) => expect(transcriptControls(lines, running)).toEqual(want));
});

describe("share rules", () => {
  const share = (access: ShareInfo["access"], includeTranscript = false): ShareInfo => ({
    conversationId: "c",
    slug: "s",
    url: "https://x/s",
    access,
    includeTranscript,
    publishedAt: 0,
    updatedAt: 0,
    views: 0,
  });
  const form = (access: ShareForm["access"], includeTranscript = false, password = ""): ShareForm => ({ access, includeTranscript, password });

  it("resets the form from a share", () => {
    expect(formFor(null)).toEqual(form("off"));
    expect(formFor(share("password", true))).toEqual(form("password", true));
  });
  it("publishes the transcript when there are no notes", () => {
    expect(effectiveTranscript(form("link", false), false)).toBe(true);
    expect(effectiveTranscript(form("link", false), true)).toBe(false);
  });

  const cases: {
    name: string;
    share: ShareInfo | null;
    form: ShareForm;
    hasNotes?: boolean;
    changed: boolean;
    required: boolean;
    buttons: ReturnType<typeof shareButtons>;
  }[] = [
    { name: "nothing shared, off", share: null, form: form("off"), changed: false, required: false, buttons: { stop: false, publish: null, publishDisabled: false, footnote: "stored" } },
    { name: "first publish", share: null, form: form("link"), changed: true, required: false, buttons: { stop: false, publish: "Publish", publishDisabled: false, footnote: "stored" } },
    { name: "unchanged link share", share: share("link"), form: form("link"), changed: false, required: false, buttons: { stop: false, publish: null, publishDisabled: false, footnote: "stored" } },
    { name: "off on a share", share: share("link"), form: form("off"), changed: true, required: false, buttons: { stop: true, publish: null, publishDisabled: false, footnote: "stop" } },
    { name: "link to password needs one", share: share("link"), form: form("password"), changed: true, required: true, buttons: { stop: false, publish: "Update", publishDisabled: true, footnote: "stored" } },
    { name: "blank password still needs one", share: share("link"), form: form("password", false, "   "), changed: true, required: true, buttons: { stop: false, publish: "Update", publishDisabled: true, footnote: "stored" } },
    { name: "password share to link needs none", share: share("password"), form: form("link"), changed: true, required: false, buttons: { stop: false, publish: "Update", publishDisabled: false, footnote: "stored" } },
    { name: "new password alone is a change", share: share("password"), form: form("password", false, "s3cret"), changed: true, required: false, buttons: { stop: false, publish: "Update", publishDisabled: false, footnote: "stored" } },
    { name: "password share left alone", share: share("password"), form: form("password"), changed: false, required: false, buttons: { stop: false, publish: null, publishDisabled: false, footnote: "stored" } },
    { name: "transcript box ticked", share: share("link"), form: form("link", true), changed: true, required: false, buttons: { stop: false, publish: "Update", publishDisabled: false, footnote: "stored" } },
    { name: "no notes: the forced transcript differs", share: share("link", false), form: form("link", false), hasNotes: false, changed: true, required: false, buttons: { stop: false, publish: "Update", publishDisabled: false, footnote: "stored" } },
    { name: "no notes: the forced transcript matches", share: share("link", true), form: form("link", false), hasNotes: false, changed: false, required: false, buttons: { stop: false, publish: null, publishDisabled: false, footnote: "stored" } },
  ];
  it.each(cases)("$name", ({ share, form, hasNotes = true, changed, required, buttons }) => {
    expect(shareChanged(share, form, hasNotes)).toBe(changed);
    expect(passwordRequired(share, form)).toBe(required);
    expect(shareButtons(share, form, hasNotes, false)).toEqual(buttons);
  });
  it("disables publishing while busy", () => {
    expect(shareButtons(null, form("link"), true, true).publishDisabled).toBe(true);
  });
});

describe("send targets", () => {
  const integrations = (over: Partial<Settings["integrations"]>): Settings["integrations"] => ({
    notion: { enabled: false, auto: false, databaseId: null, databaseTitle: null, includeTranscript: false },
    webhooks: [],
    ...over,
  });
  const hook = (id: string, name: string, url: string, enabled = true) => ({ id, name, url, enabled, auto: false, includeTranscript: false });
  const cases = [
    { name: "nothing set up", integrations: integrations({}), want: [] },
    {
      name: "notion without a database is not offered",
      integrations: integrations({ notion: { enabled: true, auto: false, databaseId: null, databaseTitle: "X", includeTranscript: false } }),
      want: [],
    },
    {
      name: "notion with and without a title, hooks in order",
      integrations: integrations({
        notion: { enabled: true, auto: false, databaseId: "db", databaseTitle: null, includeTranscript: false },
        webhooks: [hook("a", "", "https://a"), hook("b", "Zap", " "), hook("c", "Off", "https://c", false), hook("d", "Make", "https://d")],
      }),
      want: [
        { target: "notion", name: "Notion: Notion" },
        { target: "webhook:a", name: "Webhook" },
        { target: "webhook:d", name: "Make" },
      ],
    },
    {
      name: "notion database title",
      integrations: integrations({ notion: { enabled: true, auto: false, databaseId: "db", databaseTitle: "Meetings", includeTranscript: false } }),
      want: [{ target: "notion", name: "Notion: Meetings" }],
    },
  ];
  it.each(cases)("$name", ({ integrations, want }) => expect(sendTargets(integrations, t)).toEqual(want));
});

describe("latest answer only", () => {
  it("drops an older answer once a newer one was applied, keeps answers in order otherwise", () => {
    const order = latestOnly();
    const first = order.next();
    const second = order.next();
    expect(order.take(second)).toBe(true);
    expect(order.take(first)).toBe(false);
    const third = order.next();
    const fourth = order.next();
    expect(order.take(third)).toBe(true);
    expect(order.take(fourth)).toBe(true);
  });
});
