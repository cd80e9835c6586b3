// Which transcript rows the Listen tab draws: the visible ones and a margin, found from row heights
// kept with their running sums, so a new line or a scroll costs the same at 40 lines as at 40,000.

export type RowRange = readonly [from: number, to: number];

/** Heights of a list of rows with their prefix sums (a Fenwick tree): append, change one, sum up
 *  to a row and find the row at an offset, each in O(log n). */
export class RowHeights {
  private heights: number[] = [];
  // tree[i] (1-based) holds the sum of heights (i - lowbit(i), i].
  private tree: number[] = [0];

  constructor(heights: readonly number[] = []) {
    for (const h of heights) this.push(h);
  }

  get length(): number {
    return this.heights.length;
  }

  height(index: number): number {
    return this.heights[index];
  }

  push(height: number): void {
    const i = this.heights.length + 1;
    this.heights.push(height);
    // The new node covers (i - lowbit(i), i]: its own height plus the sums of the nodes below it.
    let sum = height;
    for (let j = i - 1, stop = i - (i & -i); j > stop; j -= j & -j) sum += this.tree[j];
    this.tree.push(sum);
  }

  set(index: number, height: number): void {
    const delta = height - this.heights[index];
    if (delta === 0) return;
    this.heights[index] = height;
    for (let i = index + 1; i < this.tree.length; i += i & -i) this.tree[i] += delta;
  }

  /** Sum of the heights of rows [0, index). */
  prefix(index: number): number {
    let sum = 0;
    for (let i = Math.min(index, this.heights.length); i > 0; i -= i & -i) sum += this.tree[i];
    return sum;
  }

  total(): number {
    return this.prefix(this.heights.length);
  }

  /** The row that holds offset `y` (the first row for y < 0, the last beyond the end); 0 when empty. */
  indexAt(y: number): number {
    const n = this.heights.length;
    if (n === 0 || y < 0) return 0;
    let pos = 0;
    let left = y;
    for (let step = 1 << Math.floor(Math.log2(n)); step > 0; step >>= 1) {
      const next = pos + step;
      if (next <= n && this.tree[next] <= left) {
        pos = next;
        left -= this.tree[next];
      }
    }
    return Math.min(pos, n - 1);
  }
}

/** Rows to draw for a view of `height` pixels scrolled to `top`, with `margin` pixels more on each side. */
export function rowWindow(rows: RowHeights, top: number, height: number, margin: number): RowRange {
  const n = rows.length;
  if (n === 0) return [0, 0];
  const from = rows.indexAt(top - margin);
  const to = Math.min(n, rows.indexAt(top + height + margin) + 1);
  return [from, Math.max(from + 1, to)];
}

/** The window and the rows a selection spans, as one range when they touch, else two in order. */
export function joinRanges(window: RowRange, kept: RowRange | null): RowRange[] {
  if (!kept || kept[0] >= kept[1]) return window[0] < window[1] ? [window] : [];
  if (window[0] >= window[1]) return [kept];
  const [first, second] = kept[0] <= window[0] ? [kept, window] : [window, kept];
  if (second[0] <= first[1]) return [[first[0], Math.max(first[1], second[1])]];
  return [first, second];
}

/** Rows between the first and last of two row indexes (in either order), clamped to `count` rows. */
export function spanOf(a: number, b: number, count: number): RowRange | null {
  if (count === 0) return null;
  const from = Math.max(0, Math.min(a, b, count - 1));
  const to = Math.min(count, Math.max(a, b) + 1);
  return [from, to];
}

/** Height of a row not drawn yet, before any row has been measured. */
export const DEFAULT_ROW_PX = 20;

/** The rows of a transcript: their ids in order and their heights, measured where drawn and
 *  estimated (the mean of the measured ones) elsewhere. Lines added at the end cost only
 *  themselves; a list that changed elsewhere (a late line placed earlier, a reload) is taken anew. */
export class TranscriptRows {
  private rows = new RowHeights();
  private ids: string[] = [];
  private measured = new Map<string, number>();
  private measuredSum = 0;

  get length(): number {
    return this.ids.length;
  }

  get heights(): RowHeights {
    return this.rows;
  }

  /** Height given to a row until it is measured. */
  estimate(): number {
    return this.measured.size ? this.measuredSum / this.measured.size : DEFAULT_ROW_PX;
  }

  /** Brings the rows in line with `lines`; answers whether they were taken anew. */
  sync(lines: readonly { id: string }[]): boolean {
    const known = this.ids.length;
    const appended =
      lines.length >= known && (known === 0 || (lines[0].id === this.ids[0] && lines[known - 1].id === this.ids[known - 1]));
    if (appended) {
      for (let i = known; i < lines.length; i += 1) this.add(lines[i].id);
      return false;
    }
    const kept = new Map<string, number>();
    let sum = 0;
    this.ids = [];
    this.rows = new RowHeights();
    for (const line of lines) {
      const h = this.measured.get(line.id);
      if (h !== undefined) {
        kept.set(line.id, h);
        sum += h;
      }
    }
    // Heights of lines no longer held are let go.
    this.measured = kept;
    this.measuredSum = sum;
    for (const line of lines) this.add(line.id);
    return true;
  }

  isMeasured(id: string): boolean {
    return this.measured.has(id);
  }

  /** A drawn row's height; answers the change of the rows' total height. */
  measure(index: number, height: number): number {
    const id = this.ids[index];
    if (id === undefined || height <= 0) return 0;
    const before = this.measured.get(id);
    this.measuredSum += height - (before ?? 0);
    this.measured.set(id, height);
    const delta = height - this.rows.height(index);
    this.rows.set(index, height);
    return delta;
  }

  /** Every height measured so far no longer holds (the width changed): rows are estimated again
   *  until drawn. */
  forget(): void {
    this.measured.clear();
    this.measuredSum = 0;
    const ids = this.ids;
    this.ids = [];
    this.rows = new RowHeights();
    for (const id of ids) this.add(id);
  }

  private add(id: string): void {
    this.ids.push(id);
    this.rows.push(this.measured.get(id) ?? this.estimate());
  }
}
