// The one question asked before anything of the user's is destroyed: it names what will be lost,
// opens with Cancel focused, keeps Tab inside, cancels on Escape or a click outside, and gives
// focus back to the control that opened it.

import { useCallback, useEffect, useId, useRef, useState, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { useTranslate } from "../i18n";
import { Button } from "./controls";
import { useFocusTrap } from "./focusTrap";

export interface ConfirmRequest {
  /** Translated: the question ("Delete this meeting?"). */
  title: string;
  /** Translated: what will be lost, by name. */
  body: ReactNode;
  /** Translated label of the destroying button. */
  confirm: string;
}

export function ConfirmDialog({
  request,
  onAnswer,
}: {
  request: ConfirmRequest;
  onAnswer: (confirmed: boolean) => void;
}) {
  const t = useTranslate();
  const id = useId();
  const box = useRef<HTMLDivElement>(null);
  useFocusTrap(box, () => onAnswer(false));
  // Cancel first, whatever the body holds: Enter right after opening destroys nothing.
  useEffect(() => {
    box.current?.querySelector<HTMLElement>("[data-confirm-cancel]")?.focus();
  }, []);

  return createPortal(
    <div
      className="fixed inset-0 z-[60] flex items-center justify-center bg-black/40 p-4 print:hidden"
      data-testid="confirm-backdrop"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) onAnswer(false);
      }}
    >
      <div
        ref={box}
        role="alertdialog"
        aria-modal="true"
        aria-labelledby={`${id}-title`}
        aria-describedby={`${id}-body`}
        data-testid="confirm-dialog"
        className="w-full max-w-md rounded-xl border border-border bg-background p-5 text-foreground shadow-xl"
      >
        <h2 id={`${id}-title`} className="text-base font-semibold break-words">
          {request.title}
        </h2>
        <div id={`${id}-body`} className="mt-2 text-sm break-words text-muted-foreground" data-testid="confirm-body">
          {request.body}
        </div>
        <div className="mt-5 flex flex-wrap justify-end gap-2">
          <Button data-confirm-cancel variant="outline" onClick={() => onAnswer(false)} data-testid="confirm-cancel">
            {t("Cancel")}
          </Button>
          <Button variant="destructive" onClick={() => onAnswer(true)} data-testid="confirm-ok">
            {request.confirm}
          </Button>
        </div>
      </div>
    </div>,
    document.body,
  );
}

/** `[dialog, ask]`: render `dialog` anywhere; `ask` resolves true only when the user confirmed.
 *  Focus goes back to the element that had it when `ask` was called. */
export function useConfirm(): [ReactNode, (request: ConfirmRequest) => Promise<boolean>] {
  const [open, setOpen] = useState<{ request: ConfirmRequest; resolve: (ok: boolean) => void } | null>(null);
  const opener = useRef<HTMLElement | null>(null);

  const ask = useCallback((request: ConfirmRequest) => {
    opener.current = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    return new Promise<boolean>((resolve) => setOpen({ request, resolve }));
  }, []);

  const answer = (confirmed: boolean) => {
    open?.resolve(confirmed);
    setOpen(null);
    const back = opener.current;
    opener.current = null;
    // After the dialog is gone; an opener removed by the action keeps no focus to give back.
    if (back) setTimeout(() => back.isConnected && back.focus(), 0);
  };

  const dialog = open ? <ConfirmDialog request={open.request} onAnswer={answer} /> : null;
  return [dialog, ask];
}
