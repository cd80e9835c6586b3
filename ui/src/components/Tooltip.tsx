// A hover label drawn inside the window (never a system pop-up), after the pointer rests 400 ms.

import * as RadixTooltip from "@radix-ui/react-tooltip";
import { cloneElement, useLayoutEffect, useRef, useState } from "react";
import type { FocusEvent, PointerEvent as ReactPointerEvent, ReactElement, ReactNode, Ref } from "react";
import { usePopupRoomRef } from "./popupRoom";

export function TooltipProvider({ children }: { children: ReactNode }) {
  return (
    <RadixTooltip.Provider delayDuration={400} skipDelayDuration={200}>
      {children}
    </RadixTooltip.Provider>
  );
}

type Side = "top" | "bottom" | "left" | "right";

export function Tooltip({ label, children, side = "bottom" }: { label: ReactNode; children: ReactElement; side?: Side }) {
  const room = usePopupRoomRef(4);
  return (
    <RadixTooltip.Root>
      <RadixTooltip.Trigger asChild>{children}</RadixTooltip.Trigger>
      <RadixTooltip.Portal>
        <RadixTooltip.Content
          ref={room}
          side={side}
          sideOffset={6}
          collisionPadding={4}
          className="tooltip-body z-50 max-w-72 rounded-md bg-black/85 px-2 py-1 text-[11px] leading-snug text-white shadow-sm tolvarin-pop"
        >
          {label}
        </RadixTooltip.Content>
      </RadixTooltip.Portal>
    </RadixTooltip.Root>
  );
}

type ChildProps = {
  onPointerEnter?: (event: ReactPointerEvent<HTMLElement>) => void;
  onPointerLeave?: (event: ReactPointerEvent<HTMLElement>) => void;
  onFocus?: (event: FocusEvent<HTMLElement>) => void;
  ref?: Ref<HTMLElement>;
};

/** The same label for things drawn by the hundred (a long transcript's marked words): the child is
 *  drawn alone, and the label's machinery is mounted only once the pointer or focus reaches it. */
export function LazyTooltip({ label, children, side = "bottom" }: { label: ReactNode; children: ReactElement<ChildProps>; side?: Side }) {
  const [armed, setArmed] = useState<null | "pointer" | "focus">(null);
  const node = useRef<HTMLElement | null>(null);
  const pointer = useRef({ x: 0, y: 0, inside: false });

  // Mounting the label replaced the child's element under the pointer, and the browser has told the
  // new one nothing: the move that starts the rest timer is given to it again, and when the first
  // move the browser reports is already off the word, the leave it owes the new element is given
  // too, so the label closes as after any leave. Focus moves to the new element likewise.
  useLayoutEffect(() => {
    const element = node.current;
    if (!armed || !element) return;
    if (armed === "focus") {
      element.focus();
      return;
    }
    if (!pointer.current.inside) {
      setArmed(null);
      return;
    }
    let replaying = false;
    const give = (type: string, init: PointerEventInit) => {
      replaying = true;
      const full = { pointerType: "mouse", ...init };
      element.dispatchEvent(typeof PointerEvent === "function" ? new PointerEvent(type, full) : Object.assign(new MouseEvent(type, full), { pointerType: "mouse" }));
      replaying = false;
    };
    const watch = (event: PointerEvent) => {
      if (replaying) return;
      document.removeEventListener("pointermove", watch, true);
      const target = event.target instanceof Element ? event.target : null;
      if (target && element.contains(target)) return;
      const at = { clientX: event.clientX, clientY: event.clientY };
      give("pointerout", { ...at, bubbles: true, relatedTarget: target });
      give("pointerleave", at);
    };
    document.addEventListener("pointermove", watch, true);
    give("pointermove", { bubbles: true, clientX: pointer.current.x, clientY: pointer.current.y });
    return () => document.removeEventListener("pointermove", watch, true);
  }, [armed]);

  if (armed) {
    return (
      <Tooltip label={label} side={side}>
        {cloneElement(children, { ref: node })}
      </Tooltip>
    );
  }
  const own = children.props;
  return cloneElement(children, {
    onPointerEnter: (event: ReactPointerEvent<HTMLElement>) => {
      own.onPointerEnter?.(event);
      if (event.pointerType === "touch") return;
      pointer.current = { x: event.clientX, y: event.clientY, inside: true };
      setArmed("pointer");
    },
    onPointerLeave: (event: ReactPointerEvent<HTMLElement>) => {
      own.onPointerLeave?.(event);
      pointer.current.inside = false;
    },
    onFocus: (event: FocusEvent<HTMLElement>) => {
      own.onFocus?.(event);
      setArmed("focus");
    },
  });
}
