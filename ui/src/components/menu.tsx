// Dropdown menus: a trigger, a dark panel above it by default, items with an optional check mark.

import * as Dropdown from "@radix-ui/react-dropdown-menu";
import { Check } from "lucide-react";
import type { ComponentProps, ReactNode } from "react";
import { useInGrowingWindow, usePopupRoomRef } from "./popupRoom";

/** Not modal: a modal menu hides the rest of the window from screen readers with aria-hidden while
 *  its controls stay focusable. The menu still keeps Tab inside, and Escape or a click outside closes it. */
export function Menu(props: ComponentProps<typeof Dropdown.Root>) {
  return <Dropdown.Root modal={false} {...props} />;
}
export const MenuTrigger = Dropdown.Trigger;

export function MenuPanel({
  children,
  side = "top",
  align = "end",
}: {
  children: ReactNode;
  side?: "top" | "bottom" | "left" | "right";
  align?: "start" | "center" | "end";
}) {
  // In the overlay the window grows under an open menu, so the menu opens downwards and whole.
  const growing = useInGrowingWindow();
  const room = usePopupRoomRef();
  return (
    <Dropdown.Portal>
      <Dropdown.Content
        ref={room}
        side={growing ? "bottom" : side}
        avoidCollisions={!growing}
        align={align}
        sideOffset={6}
        collisionPadding={8}
        className="tolvarin-pop z-50 max-h-[var(--radix-dropdown-menu-content-available-height)] min-w-52 overflow-y-auto rounded-lg border border-overlay-border bg-overlay-bg p-1 text-[13px] text-overlay-fg shadow-xl backdrop-blur-xl"
      >
        {children}
      </Dropdown.Content>
    </Dropdown.Portal>
  );
}

export function MenuItem({
  children,
  description,
  checked,
  onSelect,
  disabled,
}: {
  children: ReactNode;
  description?: ReactNode;
  checked?: boolean;
  onSelect: () => void;
  disabled?: boolean;
}) {
  return (
    <Dropdown.Item
      disabled={disabled}
      onSelect={onSelect}
      className="flex cursor-default items-start gap-2 rounded-md px-2 py-1.5 outline-none select-none data-[disabled]:opacity-50 data-[highlighted]:bg-overlay-chip-hover"
    >
      {checked !== undefined && (
        <span className="mt-0.5 flex size-4 shrink-0 items-center justify-center">
          {checked && <Check className="size-3.5" />}
        </span>
      )}
      <span className="min-w-0 flex-1">
        <span className="block truncate">{children}</span>
        {description && <span className="block text-[11px] text-overlay-muted">{description}</span>}
      </span>
    </Dropdown.Item>
  );
}

export function MenuDivider() {
  return <Dropdown.Separator className="my-1 h-px bg-overlay-border" />;
}

export function MenuHeading({ children }: { children: ReactNode }) {
  return (
    <Dropdown.Label className="px-2 pt-1.5 pb-1 font-mono text-[10px] tracking-wider text-overlay-muted uppercase">
      {children}
    </Dropdown.Label>
  );
}
