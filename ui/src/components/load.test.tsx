import { act, useState } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { api } from "../api/client";
import { PROBE_MS, resetConnection, useConnection } from "../api/connection";
import { setTransport, type Envelope } from "../ipc/transport";
import { mountPerTest } from "../test/mount";
import { useConfirm } from "./confirm";
import { ConnectionBanner, LoadFailure, useLoad } from "./load";

// What the fake core does with each call: answer, refuse as the database, or be gone.
let core: "up" | "locked" | "gone";
let docs: string[];
const calls: string[] = [];

beforeEach(() => {
  vi.useFakeTimers();
  core = "up";
  docs = ["a.pdf"];
  calls.length = 0;
  resetConnection();
  setTransport({
    kind: "loopback",
    windowLabel: "dashboard",
    invoke: async (command): Promise<Envelope> => {
      calls.push(command);
      if (core === "gone") throw new TypeError("Failed to fetch");
      if (core === "locked") return { err: { code: "db", message: "database is locked" } };
      return { ok: command === "kb_list" ? docs : "1.0" };
    },
  });
});
afterEach(() => {
  setTransport(undefined);
  vi.useRealTimers();
});
const view = mountPerTest();
const $ = (sel: string) => view.host.querySelector(sel) as HTMLElement | null;
const settle = () => act(async () => vi.advanceTimersByTimeAsync(0));

function Documents() {
  const list = useLoad(() => api.kb.list(), []);
  return (
    <div>
      <ConnectionBanner />
      {list.status === "failed" && <LoadFailure what="The documents could not be loaded." error={list.error} onRetry={list.retry} />}
      {list.status === "ready" && list.data?.length === 0 && <p data-testid="empty">No documents yet.</p>}
      <ul>{(list.data ?? []).map((d) => <li key={d.name ?? String(d)}>{String(d)}</li>)}</ul>
    </div>
  );
}

describe("a load and the core's connection", () => {
  it.each([
    ["locked", "error", "Tolvarin could not read its database on this computer (database is locked).", false],
    ["gone", "offline", "It loads again by itself when the core is back.", true],
  ] as const)("a first load that finds the core %s shows the failure, never the empty state", async (mode, kind, detail, banner) => {
    core = mode;
    await view.render(<Documents />);
    await settle();
    expect($("[data-testid=load-failure]")?.dataset.failure).toBe(kind);
    expect($("[data-testid=load-failure-detail]")?.textContent).toBe(detail);
    expect($("[data-testid=empty]")).toBeNull();
    expect($("[data-testid=connection-banner]") !== null).toBe(banner);
    expect(useConnection.getState().reachable).toBe(!banner);
  });

  it("a failed load runs again by itself once the probe finds the core again", async () => {
    core = "gone";
    docs = ["a.pdf", "b.pdf"];
    await view.render(<Documents />);
    await settle();
    expect($("[data-testid=connection-banner]")).not.toBeNull();

    // The probe asks on its own timer; while the core stays away nothing changes.
    await act(async () => vi.advanceTimersByTimeAsync(PROBE_MS));
    expect(calls.filter((c) => c === "plugin:app|version")).toHaveLength(1);
    expect(useConnection.getState().recoveries).toBe(0);

    core = "up";
    await act(async () => vi.advanceTimersByTimeAsync(PROBE_MS));
    await settle();
    expect(useConnection.getState()).toMatchObject({ reachable: true, recoveries: 1 });
    expect($("[data-testid=connection-banner]")).toBeNull();
    expect($("[data-testid=load-failure]")).toBeNull();
    expect(Array.from(view.host.querySelectorAll("li")).map((li) => li.textContent)).toEqual(["a.pdf", "b.pdf"]);
  });

  it("keeps the last list under a failed reload", async () => {
    let retry = () => {};
    function Kept() {
      const list = useLoad(() => api.kb.list(), []);
      retry = list.retry;
      return <p data-testid="state">{`${list.status}:${(list.data ?? []).join(",")}`}</p>;
    }
    await view.render(<Kept />);
    await settle();
    core = "locked";
    await act(async () => retry());
    await settle();
    expect($("[data-testid=state]")?.textContent).toBe("failed:a.pdf");
  });
});

describe("the confirmation", () => {
  function Opener({ onAnswer }: { onAnswer: (ok: boolean) => void }) {
    const [dialog, ask] = useConfirm();
    const [, setN] = useState(0);
    return (
      <>
        <button
          type="button"
          data-testid="opener"
          onClick={() =>
            void ask({ title: "Delete this document?", body: "“a.pdf” leaves the library.", confirm: "Delete document" }).then((ok) => {
              onAnswer(ok);
              setN((n) => n + 1);
            })
          }
        >
          Delete
        </button>
        {dialog}
      </>
    );
  }
  const inDialog = (id: string) => document.querySelector(`[data-testid=${id}]`) as HTMLElement | null;
  const key = (k: string) =>
    act(async () => {
      document.activeElement?.dispatchEvent(new KeyboardEvent("keydown", { key: k, bubbles: true }));
    });

  it.each([
    ["Escape", false],
    ["Cancel", false],
    ["outside", false],
    ["confirm", true],
  ] as const)("answers %s with %s and gives focus back to the opener", async (how, expected) => {
    const answers: boolean[] = [];
    await view.render(<Opener onAnswer={(ok) => answers.push(ok)} />);
    $("[data-testid=opener]")!.focus();
    await act(async () => $("[data-testid=opener]")!.click());
    expect(inDialog("confirm-body")?.textContent).toBe("“a.pdf” leaves the library.");
    expect(document.activeElement).toBe(inDialog("confirm-cancel"));
    if (how === "Escape") await key("Escape");
    else if (how === "Cancel") await act(async () => inDialog("confirm-cancel")!.click());
    else if (how === "outside") await act(async () => inDialog("confirm-backdrop")!.dispatchEvent(new MouseEvent("mousedown", { bubbles: true })));
    else await act(async () => inDialog("confirm-ok")!.click());
    await settle();
    expect(answers).toEqual([expected]);
    expect(inDialog("confirm-dialog")).toBeNull();
    expect(document.activeElement).toBe($("[data-testid=opener]"));
  });

  it("keeps Tab inside the question", async () => {
    await view.render(<Opener onAnswer={() => {}} />);
    await act(async () => $("[data-testid=opener]")!.click());
    inDialog("confirm-ok")!.focus();
    const tab = new KeyboardEvent("keydown", { key: "Tab", bubbles: true, cancelable: true });
    await act(async () => void document.activeElement!.dispatchEvent(tab));
    expect(tab.defaultPrevented).toBe(true);
    expect(document.activeElement).toBe(inDialog("confirm-cancel"));
  });

  it.each([
    ["Tab", false, "confirm-cancel", "confirm-ok"],
    ["Shift+Tab", true, "confirm-cancel", "confirm-ok"],
    ["Shift+Tab", true, "confirm-ok", "confirm-cancel"],
  ] as const)("%s from %s goes to %s", async (_name, shiftKey, from, to) => {
    await view.render(<Opener onAnswer={() => {}} />);
    await act(async () => $("[data-testid=opener]")!.click());
    inDialog(from)!.focus();
    await act(async () => void document.activeElement!.dispatchEvent(new KeyboardEvent("keydown", { key: "Tab", shiftKey, bubbles: true, cancelable: true })));
    expect(document.activeElement).toBe(inDialog(to));
  });
});
