// A page that proves the path from the web UI to the core: a command, an event, a lazily loaded
// chunk. The real overlay, pill and dashboard replace it.

import { useEffect, useState } from "react";
import * as ipc from "./ipc";
import { useAlive } from "./components/alive";

declare global {
  interface Window {
    __tolvarinIpc?: typeof ipc;
  }
}
window.__tolvarinIpc = ipc;

function describe(value: unknown): string {
  return typeof value === "string" ? value : JSON.stringify(value);
}

export function App() {
  const [version, setVersion] = useState("");
  const [echo, setEcho] = useState("");
  const [event, setEvent] = useState("");
  const [lazy, setLazy] = useState("");

  const alive = useAlive();

  useEffect(() => {
    let unlisten: ipc.UnlistenFn | undefined;
    const current = alive();
    void ipc
      .listen<unknown>("proof:event", (e) => setEvent(describe(e.payload)))
      .then(
        (fn) => {
          if (!current()) fn();
          else unlisten = fn;
        },
        (e) => setEvent(`error: ${describe(e)}`),
      )
      .finally(() => {
        document.documentElement.dataset.listening = "settled";
      });
    ipc.appVersion().then(setVersion, (e) => setVersion(`error: ${describe(e)}`));
    ipc.invoke("proof_echo", { value: "hello" }).then(
      (v) => setEcho(describe(v)),
      (e) => setEcho(`error: ${describe(e)}`),
    );
    import("./lazy").then((m) => setLazy(m.lazyGreeting()));
    return () => {
      unlisten?.();
    };
  }, [alive]);

  return (
    <main data-tolvarin-drag-region style={{ fontFamily: "system-ui, sans-serif", padding: 8 }}>
      <div>
        Tolvarin <span id="version">{version}</span> in <span id="window">{ipc.windowLabel()}</span>
      </div>
      <div>
        echo: <span id="echo">{echo}</span>
      </div>
      <div>
        event: <span id="event">{event}</span>
      </div>
      <div>
        lazy: <span id="lazy">{lazy}</span>
      </div>
    </main>
  );
}
