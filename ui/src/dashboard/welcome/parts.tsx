// The first-run page's building blocks: a numbered step, the small link and key cap, the error
// under a control and the card of keys worth knowing.

import { useEffect, useRef, type ReactNode } from "react";
import { Check, Loader2 } from "lucide-react";
import type { Settings } from "../../api/types";
import { Card, cx } from "../../components/controls";
import { useTranslate } from "../../i18n";
import { shortcutLabel } from "../../lib/helpers";
import { KEY_ENTRIES } from "./logic";

export function WelcomeStep({ n, title, done, children }: { n: number; title: string; done: boolean; children: ReactNode }) {
  return (
    <Card>
      <div className="flex gap-4" data-testid={`welcome-step-${n}`} data-done={done ? "true" : "false"}>
        <div
          className={cx(
            "flex size-7 shrink-0 items-center justify-center rounded-full text-xs font-semibold",
            done ? "bg-green-600 text-white" : "bg-muted text-muted-foreground",
          )}
        >
          {done ? <Check className="size-4" /> : n}
        </div>
        <div className="min-w-0 flex-1 space-y-3">
          <h2 className="pt-1 text-sm font-semibold">{title}</h2>
          {children}
        </div>
      </div>
    </Card>
  );
}

export function TextLink({ children, onClick }: { children: ReactNode; onClick: () => void }) {
  return (
    <button type="button" onClick={onClick} className="text-xs text-muted-foreground underline underline-offset-2 hover:text-foreground">
      {children}
    </button>
  );
}

function KeyCap({ children }: { children: ReactNode }) {
  return (
    <kbd className="inline-flex h-6 min-w-14 shrink-0 items-center justify-center rounded-md border border-border bg-muted px-2 font-mono text-xs">
      {children}
    </kbd>
  );
}

export function Spinner({ on }: { on: boolean }) {
  return on ? <Loader2 className="animate-spin" /> : null;
}

/** An error under the control that caused it, scrolled into view when it appears. */
export function WelcomeError({ children }: { children: ReactNode }) {
  const ref = useRef<HTMLParagraphElement>(null);
  useEffect(() => ref.current?.scrollIntoView?.({ block: "nearest" }), [children]);
  return (
    <p ref={ref} className="text-sm text-destructive" data-testid="welcome-error" role="alert">
      {children}
    </p>
  );
}

export function KeysCard({ settings }: { settings: Settings | null }) {
  const t = useTranslate();
  return (
    <Card>
      <h2 className="mb-3 text-sm font-semibold">{t("Keys to remember")}</h2>
      <div className="grid grid-cols-2 gap-x-6 gap-y-3" data-testid="welcome-keys">
        {KEY_ENTRIES.map((entry) => (
          <div key={entry.action} className="flex items-center gap-3 text-sm">
            <KeyCap>{settings ? shortcutLabel(settings.shortcuts[entry.action]) : ""}</KeyCap>
            <span>{t(entry.text)}</span>
          </div>
        ))}
        <div className="col-span-2 flex items-center gap-3 text-sm">
          <KeyCap>{t("wheel")}</KeyCap>
          <span>{t("Hold the mouse wheel to dictate (turn it on in Dictation)")}</span>
        </div>
      </div>
    </Card>
  );
}
