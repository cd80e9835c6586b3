import { describe, expect, it } from "vitest";
import type { ProviderConfig } from "../api/types";
import {
  askRequest,
  attachmentsToInput,
  MAX_IMAGE_BYTES,
  MAX_TEXT_CHARS,
  modelLabel,
  readAttachments,
  withProviderModel,
  type Attachment,
} from "./attachments";

const file = (name: string, type: string, size: number, fill = "a") => new File([fill.repeat(size)], name, { type });

describe("readAttachments", () => {
  it("takes an image of exactly 8 MB and refuses one byte more", async () => {
    const { accepted, refusals } = await readAttachments([
      file("fits.png", "image/png", MAX_IMAGE_BYTES),
      file("big.png", "image/png", MAX_IMAGE_BYTES + 1),
    ]);
    expect(refusals).toEqual(["big.png is larger than 8 MB"]);
    expect(accepted).toHaveLength(1);
    const image = accepted[0] as Extract<Attachment, { kind: "image" }>;
    expect(image.image.mime).toBe("image/png");
    expect(image.image.name).toBe("fits.png");
    expect(image.image.data.startsWith("data:")).toBe(false);
    expect(atob(image.image.data.slice(0, 8))).toBe("aaaaaa");
  }, 120_000); // jsdom's FileReader is slow on 8 MB

  it.each([
    ["notes.HTM", "", true],
    ["data.Json", "application/octet-stream", true],
    ["plain", "text/plain", true],
    ["report.pdf", "application/pdf", false],
    ["sheet.xlsx", "", false],
  ])("%s (%s) accepted as text: %s", async (name, type, ok) => {
    const { accepted, refusals } = await readAttachments([file(name, type, 10, "x")]);
    expect(accepted.length).toBe(ok ? 1 : 0);
    expect(refusals).toEqual(ok ? [] : [`${name}: add PDF and office files to the Library instead`]);
  });

  it("cuts a text file to its first 60,000 characters", async () => {
    const { accepted } = await readAttachments([file("long.txt", "text/plain", MAX_TEXT_CHARS + 5)]);
    expect((accepted[0] as Extract<Attachment, { kind: "text" }>).content).toHaveLength(MAX_TEXT_CHARS);
  });
});

describe("the Ask request", () => {
  const image: Attachment = { id: "1", kind: "image", image: { mime: "image/png", data: "AA", name: "a.png" } };
  const text = (name: string, content: string): Attachment => ({ id: name, kind: "text", name, content });

  it.each([
    ["typed only", "hi", [], { question: "hi", label: "hi", images: [], context: null }],
    ["blank and nothing attached", "  ", [], null],
    ["only an image", "", [image], { question: "Help with what is in this image.", label: "Image", images: [image.image], context: null }],
    [
      "only a text file",
      " ",
      [text("a.md", "# A")],
      { question: "Help with the attached file.", label: "Attached file", images: [], context: 'Attached file "a.md":\n# A' },
    ],
  ] as const)("%s", (_name, typed, attachments, expected) => {
    expect(askRequest(typed, [...attachments])).toEqual(expected);
  });

  it("joins text blocks with a blank line, images in order", () => {
    expect(attachmentsToInput([text("a", "1"), image, text("b", "2")])).toEqual({
      images: [image.image],
      context: 'Attached file "a":\n1\n\nAttached file "b":\n2',
    });
  });
});

describe("model menu", () => {
  const provider = (over: Partial<ProviderConfig>): ProviderConfig => ({
    id: "p",
    name: "Claude",
    kind: "cli",
    baseUrl: null,
    model: "",
    cliTool: "claude",
    supportsImages: true,
    headers: [],
    reasoningEffort: null,
    priceInputPerMtok: null,
    priceOutputPerMtok: null,
    ...over,
  });

  it.each([
    [null, null],
    [provider({ model: " opus " }), "Claude · Opus 5.5"],
    [provider({ model: "" }), "Claude"],
    [provider({ model: "claude-x" }), "Claude · claude-x"],
    [provider({ kind: "openAiCompatible", cliTool: null, name: "Local", model: "opus" }), "Local · opus"],
  ])("%j reads %s", (p, label) => expect(modelLabel(p)).toBe(label));

  it("changes only the chosen provider's model", () => {
    const list = [provider({ id: "a" }), provider({ id: "b", model: "haiku" })];
    expect(withProviderModel(list, "a", "opus").map((p) => p.model)).toEqual(["opus", "haiku"]);
  });
});
