import { describe, expect, it } from "vitest";
import { DEFAULT_ROW_PX, joinRanges, RowHeights, rowWindow, spanOf, TranscriptRows } from "./transcriptWindow";

/** The same answers the slow way, from a plain list. */
const naivePrefix = (heights: number[], index: number) => heights.slice(0, index).reduce((a, b) => a + b, 0);
function naiveIndexAt(heights: number[], y: number) {
  if (!heights.length || y < 0) return 0;
  let sum = 0;
  for (let i = 0; i < heights.length; i += 1) {
    sum += heights[i];
    if (y < sum) return i;
  }
  return heights.length - 1;
}

describe("RowHeights", () => {
  it("sums and finds rows as a plain list does, through appends and changes", () => {
    // A fixed pseudo-random sequence: heights of one to four lines of text, some zero.
    let seed = 7;
    const next = () => (seed = (seed * 1_103_515_245 + 12_345) % 2_147_483_648);
    const plain: number[] = [];
    const rows = new RowHeights();
    for (let step = 0; step < 600; step += 1) {
      if (plain.length && next() % 3 === 0) {
        const index = next() % plain.length;
        const height = (next() % 5) * 18;
        plain[index] = height;
        rows.set(index, height);
      } else {
        const height = 18 + (next() % 4) * 17;
        plain.push(height);
        rows.push(height);
      }
      if (step % 37 === 0 || step === 599) {
        const total = naivePrefix(plain, plain.length);
        expect(rows.total()).toBe(total);
        for (let i = 0; i <= plain.length; i += Math.max(1, plain.length >> 4)) expect(rows.prefix(i)).toBe(naivePrefix(plain, i));
        for (const y of [-5, 0, 1, 17, 18, 19, total / 3, total / 2, total - 1, total, total + 100]) {
          expect(rows.indexAt(y)).toBe(naiveIndexAt(plain, y));
        }
      }
    }
  });

  it("answers an empty list and a list built at once", () => {
    expect([new RowHeights().total(), new RowHeights().indexAt(10)]).toEqual([0, 0]);
    const rows = new RowHeights([10, 20, 30]);
    expect([rows.length, rows.prefix(2), rows.indexAt(29), rows.indexAt(30), rows.indexAt(59), rows.indexAt(60)]).toEqual([3, 30, 1, 2, 2, 2]);
  });
});

describe("rowWindow", () => {
  const rows = new RowHeights(Array<number>(4_000).fill(20));
  it.each([
    ["at the top", 0, 100, 40, [0, 8]],
    ["at the end, as when following", 4_000 * 20 - 126, 126, 400, [3_973, 4_000]],
    ["in the middle", 40_000, 126, 400, [1_980, 2_027]],
    ["no margin", 40_010, 20, 0, [2_000, 2_002]],
  ] as const)("draws only the visible rows and the margin: %s", (_, top, height, margin, expected) => {
    expect(rowWindow(rows, top, height, margin)).toEqual(expected);
  });

  it("holds at least one row, and none of an empty list", () => {
    expect(rowWindow(new RowHeights([20, 20, 20]), 0, 0, 0)).toEqual([0, 1]);
    expect(rowWindow(new RowHeights(), 0, 126, 400)).toEqual([0, 0]);
  });
});

describe("joinRanges and spanOf", () => {
  it.each([
    ["no selection", [10, 20], null, [[10, 20]]],
    ["selection inside", [10, 20], [12, 14], [[10, 20]]],
    ["selection touching", [10, 20], [20, 25], [[10, 25]]],
    ["selection overlapping below", [10, 20], [3, 11], [[3, 20]]],
    ["selection far above", [100, 120], [2, 5], [[2, 5], [100, 120]]],
    ["selection far below", [0, 20], [50, 51], [[0, 20], [50, 51]]],
    ["empty window", [0, 0], [0, 2], [[0, 2]]],
    ["empty selection", [4, 6], [3, 3], [[4, 6]]],
  ] as const)("%s", (_, window, kept, expected) => {
    expect(joinRanges(window, kept)).toEqual(expected);
  });

  it("spans two rows in either order, clamped to the rows held", () => {
    expect([spanOf(7, 3, 10), spanOf(3, 7, 10), spanOf(2, 40, 10), spanOf(0, 0, 0)]).toEqual([[3, 8], [3, 8], [2, 10], null]);
  });
});

describe("TranscriptRows", () => {
  const ids = (...names: string[]) => names.map((id) => ({ id }));

  it("adds only the new lines and keeps measured heights; estimates the rest from the measured mean", () => {
    const rows = new TranscriptRows();
    expect(rows.sync(ids("a", "b"))).toBe(false);
    expect(rows.heights.total()).toBe(2 * DEFAULT_ROW_PX);
    expect(rows.measure(0, 40)).toBe(40 - DEFAULT_ROW_PX);
    expect(rows.measure(1, 0)).toBe(0);
    expect(rows.sync(ids("a", "b", "c"))).toBe(false);
    // c comes in at the mean of the measured rows (only a so far).
    expect([rows.heights.height(2), rows.isMeasured("a"), rows.isMeasured("c")]).toEqual([40, true, false]);
    rows.measure(1, 20);
    expect(rows.estimate()).toBe(30);
  });

  it("takes a list changed before its end anew, keeping the heights of lines still held", () => {
    const rows = new TranscriptRows();
    rows.sync(ids("a", "c"));
    rows.measure(0, 50);
    rows.measure(1, 30);
    // A late line placed before the last one.
    expect(rows.sync(ids("a", "b", "c"))).toBe(true);
    expect([rows.heights.height(0), rows.heights.height(1), rows.heights.height(2)]).toEqual([50, 40, 30]);
    // A new conversation: nothing of the old one is kept.
    expect(rows.sync(ids("x"))).toBe(true);
    expect([rows.isMeasured("a"), rows.heights.total()]).toEqual([false, DEFAULT_ROW_PX]);
  });

  it("forgets every measurement when the width changes", () => {
    const rows = new TranscriptRows();
    rows.sync(ids("a", "b"));
    rows.measure(0, 60);
    rows.forget();
    expect([rows.isMeasured("a"), rows.heights.total(), rows.length]).toEqual([false, 2 * DEFAULT_ROW_PX, 2]);
  });
});
