import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { StreamingMarkdown, blocksOf, splitBlocks, splitGrowing, type Split } from "./StreamingMarkdown";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let host: HTMLDivElement;
let root: Root;
let frames: FrameRequestCallback[];

beforeEach(() => {
  frames = [];
  vi.stubGlobal("requestAnimationFrame", (cb: FrameRequestCallback) => frames.push(cb));
  vi.stubGlobal("cancelAnimationFrame", () => undefined);
  host = document.createElement("div");
  root = createRoot(host);
});

afterEach(() => {
  act(() => root.unmount());
  vi.unstubAllGlobals();
});

const shown = () => host.querySelector("[data-testid=answer-text]")?.textContent ?? "";
const draw = (text: string, streaming: boolean) =>
  act(() => root.render(<StreamingMarkdown text={text} streaming={streaming} />));
const nextFrame = () =>
  act(() => {
    const due = frames;
    frames = [];
    for (const cb of due) cb(0);
  });

describe("a streamed answer on screen", () => {
  it("follows the deltas once per frame while streaming, and shows the whole text when it ends", () => {
    draw("One", true);
    nextFrame();
    expect(shown()).toBe("One");
    draw("One two", true);
    draw("One two three", true);
    // Two deltas in one frame: still the frame's text, one request pending.
    expect(shown()).toBe("One");
    expect(frames).toHaveLength(1);
    nextFrame();
    expect(shown()).toBe("One two three");
    // The end needs no further frame: a reader of the finished turn sees all of it.
    draw("One two three four.", false);
    expect(shown()).toBe("One two three four.");
  });
});

describe("splitBlocks", () => {
  it.each([
    ["paragraphs at blank lines", "a\n\nb\n\nc", ["a\n", "b\n", "c"]],
    ["a blank line inside a fence stays in its block", "```\nx\n\ny\n```\n\nz", ["```\nx\n\ny\n```\n", "z"]],
    ["a tilde fence is not closed by backticks", "~~~\n```\n\nq\n~~~", ["~~~\n```\n\nq\n~~~"]],
    ["white space only gives nothing", "  \n\n \n", []],
  ])("%s", (_name, text, blocks) => {
    expect(splitBlocks(text)).toEqual(blocks);
  });
});

describe("splitGrowing", () => {
  const texts = [
    "a\n\nb\n\nc",
    "intro\n\n```js\nx\n\n\ny\n```\n\nafter\n\n~~~\n```\n\nq\n~~~\n\n  \n\nend",
    "  \n\n \n\n# head\n- one\n- two\n\n\n\ntail  ",
  ];
  it.each(texts.map((text, i) => [i, text]))("text %s grown one character at a time splits as a whole", (_i, text) => {
    let split: Split | null = null;
    for (let n = 0; n <= text.length; n += 1) {
      split = splitGrowing(split, text.slice(0, n));
      expect(blocksOf(split), JSON.stringify(text.slice(0, n))).toEqual(splitBlocks(text.slice(0, n)));
    }
  });
  it("keeps the finished blocks' array while only the last block grows", () => {
    const a = splitGrowing(null, "one\n\ntwo");
    const b = splitGrowing(a, "one\n\ntwo three");
    expect(b.finished).toBe(a.finished);
    const c = splitGrowing(b, "one\n\ntwo three\n\nfour");
    expect(c.finished).toEqual(["one\n", "two three\n"]);
    expect(c.last).toBe("four");
  });
  it("starts over when the text is replaced rather than extended", () => {
    const first = splitGrowing(null, "a\n\nb");
    expect(blocksOf(splitGrowing(first, "x\n\ny\n\nz"))).toEqual(["x\n", "y\n", "z"]);
    expect(blocksOf(splitGrowing(first, "a"))).toEqual(["a"]);
  });
});
