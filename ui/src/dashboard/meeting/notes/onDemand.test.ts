import { describe, expect, it } from "vitest";

// Every window's bundle would carry the block editor if any module imported it directly: only the
// editor module may name the library, and others reach the editor module by import() alone.
describe("the block editor is loaded on demand", () => {
  const sources = import.meta.glob<string>(
    // The benchmark page of the editor is built on its own, never into a window.
    ["../../../**/*.ts", "../../../**/*.tsx", "!../../../**/*.test.ts", "!../../../**/*.test.tsx", "!./bench/**"],
    { query: "?raw", import: "default", eager: true },
  );
  const files = Object.keys(sources);

  it("names the library in the editor module only", () => {
    expect(files).toContain("../../../main.tsx");
    const names = /(?:from|import)\s+["']@blocknote\//;
    expect(files.filter((f) => names.test(sources[f]))).toEqual(["./NotesEditor.tsx"]);
  });

  it("reaches the editor module by import() only", () => {
    const statically = /(?:from|import)\s+["'][^"']*\/NotesEditor["']/;
    const dynamically = /import\(\s*["'][^"']*\/NotesEditor["']\s*\)/;
    expect(files.filter((f) => statically.test(sources[f]))).toEqual([]);
    expect(files.filter((f) => dynamically.test(sources[f]))).toEqual(["./NotesPanel.tsx"]);
  });
});
