import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { setTransport } from "../ipc/transport";
import { MarkdownView } from "./MarkdownView";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let opened: unknown[];
let host: HTMLDivElement;

beforeEach(() => {
  opened = [];
  setTransport({
    kind: "loopback",
    windowLabel: "dashboard",
    invoke: async (command, args) => {
      if (command === "plugin:opener|open_url") opened.push((args as { url: string }).url);
      return { ok: null };
    },
  });
  host = document.createElement("div");
  document.body.appendChild(host);
});
afterEach(() => {
  setTransport(undefined);
  host.remove();
});

async function render(text: string) {
  const root = createRoot(host);
  await act(async () => root.render(<MarkdownView text={text} />));
  return root;
}

describe("MarkdownView", () => {
  it("renders Markdown and tables but drops raw HTML", async () => {
    await render(
      '# Notes\n\n<script>window.__ran = 1</script>\n\n<img src=x onerror="window.__ran = 2">\n\n' +
        "**bold** <b>html</b>\n\n| a | b |\n|---|---|\n| 1 | 2 |\n",
    );
    expect(host.querySelector("h1")?.textContent).toBe("Notes");
    expect(host.querySelector("strong")?.textContent).toBe("bold");
    expect(host.querySelector("table td")?.textContent).toBe("1");
    expect(host.querySelector("script, img, b")).toBeNull();
    expect((window as { __ran?: number }).__ran).toBeUndefined();
  });

  it("opens web and mail links through the opener and never navigates", async () => {
    await render("[site](https://example.com/a) [mail](mailto:a@b.c) [bad](javascript:alert(1)) [file](file:///etc/passwd)");
    const links = Array.from(host.querySelectorAll("a"));
    const clicks = links.map((a) => {
      const event = new MouseEvent("click", { bubbles: true, cancelable: true });
      a.dispatchEvent(event);
      return event.defaultPrevented;
    });
    expect(clicks).toEqual([true, true, true, true]);
    await act(async () => {});
    expect(opened).toEqual(["https://example.com/a", "mailto:a@b.c"]);
    expect(links[2].getAttribute("href") ?? "").not.toContain("javascript");
  });

  it("shows only local images", async () => {
    await render("![remote](https://tracker.example/p.png) ![inline](data:image/png;base64,AAAA)");
    const images = Array.from(host.querySelectorAll("img"));
    expect(images.map((i) => i.getAttribute("src"))).toEqual(["data:image/png;base64,AAAA"]);
    expect(host.textContent).toContain("remote");
  });
});
