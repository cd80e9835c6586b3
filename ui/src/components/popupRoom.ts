// Room for pop-ups in a window that is only as big as its content (the overlay): a menu or a
// tooltip that is open claims the height down to its natural bottom edge, the window grows to
// hold it and shrinks back once it closes. Elsewhere (no provider) nothing is claimed.

import { createContext, useCallback, useContext, useId } from "react";

export interface PopupRoom {
  claim(id: string, bottom: number): void;
  release(id: string): void;
}

export const PopupRoomContext = createContext<PopupRoom | null>(null);

/** Whether pop-ups here must keep to their side (the window grows instead of the pop-up moving). */
export function useInGrowingWindow(): boolean {
  return useContext(PopupRoomContext) !== null;
}

/** Where a positioned pop-up ends when shown whole: the top of its positioned wrapper plus the
 *  content's full height (its scroll height and border, whatever height it is held to now). */
export function naturalBottom(content: HTMLElement): number | null {
  const wrapper = content.parentElement;
  if (!wrapper) return null;
  const top = wrapper.getBoundingClientRect().top;
  if (top < 0) return null; // not placed yet
  const style = getComputedStyle(content);
  const border = (parseFloat(style.borderTopWidth) || 0) + (parseFloat(style.borderBottomWidth) || 0);
  return Math.ceil(top + content.scrollHeight + border);
}

/** A ref callback for a pop-up's content element that claims its room while it is mounted. */
export function usePopupRoomRef(margin = 8): (content: HTMLElement | null) => (() => void) | undefined {
  const room = useContext(PopupRoomContext);
  const id = useId();
  return useCallback(
    (content: HTMLElement | null) => {
      if (!room || !content) return undefined;
      const measure = () => {
        const bottom = naturalBottom(content);
        if (bottom !== null) room.claim(id, bottom + margin);
      };
      measure();
      // The wrapper is moved into place after mounting; the content may grow while open.
      const moved = new MutationObserver(measure);
      if (content.parentElement) moved.observe(content.parentElement, { attributes: true, attributeFilter: ["style"] });
      const resized = new ResizeObserver(measure);
      resized.observe(content);
      return () => {
        moved.disconnect();
        resized.disconnect();
        room.release(id);
      };
    },
    [room, id, margin],
  );
}
