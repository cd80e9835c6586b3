import { describe, expect, it } from "vitest";

// The page's entry asks for the window's view before anything else runs: if the entry (or a module
// it imports statically) held React, the view's code would be fetched only once React had been
// fetched and run, one after the other, and the overlay's first paint would wait for both.
describe("the page's entry", () => {
  const globbed = import.meta.glob<string>(["../**/*.ts", "../**/*.tsx", "!../**/*.test.ts", "!../**/*.test.tsx"], {
    query: "?raw",
    import: "default",
    eager: true,
  });
  // Keyed by the path under src/.
  const sources: Record<string, string> = Object.fromEntries(
    Object.entries(globbed).map(([key, text]) => [new URL(key, "file:///src/frame/").pathname.slice("/src/".length), text]),
  );

  // Static value imports of a file (`import type` and import() left out), resolved among the sources.
  function staticImports(file: string): string[] {
    const found: string[] = [];
    for (const [, what, from] of sources[file].matchAll(/^import\s+(type\s+)?(?:[^"';]*?\s+from\s+)?["']([^"']+)["']/gm)) {
      if (what) continue;
      if (!from.startsWith(".")) {
        found.push(from);
        continue;
      }
      const base = new URL(from, `file:///src/${file}`).pathname.slice("/src/".length);
      const resolved = [base, `${base}.ts`, `${base}.tsx`, `${base}/index.ts`, `${base}/index.tsx`].find((f) => f in sources);
      if (resolved) found.push(resolved);
    }
    return found;
  }

  function closure(entry: string): Set<string> {
    const seen = new Set<string>([entry]);
    for (const file of seen) for (const next of staticImports(file)) if (next in sources) seen.add(next);
    return seen;
  }

  it("reaches no React before it has asked for the view", () => {
    const reached = closure("main.tsx");
    expect(reached.has("frame/root.ts")).toBe(true);
    const withReact = [...reached].filter((f) => staticImports(f).some((m) => m === "react" || m.startsWith("react-dom")));
    expect(withReact).toEqual([]);
  });

  it("finds React where it is imported, so the check above can fail", () => {
    const reached = closure("frame/start.tsx");
    expect([...reached].filter((f) => staticImports(f).includes("react"))).toContain("frame/start.tsx");
  });
});
