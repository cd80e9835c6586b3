// Frameless windows move through drag regions: a press directly on an element that carries the
// attribute (not on a child of it, never on a control) drags; a double press toggles maximise.

import { DRAG_REGION_ATTRIBUTE, invoke } from "../ipc";

const INTERACTIVE = "button, a, input, textarea, select, label, summary, [role=button], [contenteditable=true]";

export function startsDrag(target: EventTarget | null): boolean {
  if (!(target instanceof Element)) return false;
  return target.hasAttribute(DRAG_REGION_ATTRIBUTE) && !target.matches(INTERACTIVE);
}

export function installDragHandling(root: Document = document): void {
  root.addEventListener("mousedown", (e) => {
    if (e.button !== 0 || !startsDrag(e.target)) return;
    e.preventDefault();
    const command = e.detail === 2 ? "plugin:window|internal_toggle_maximize" : "plugin:window|start_dragging";
    // A drag or maximise that does not start asks nothing of the user.
    void invoke(command).catch(() => {});
  });
}

/** Props that make an element a drag region. */
export const dragRegion = { [DRAG_REGION_ATTRIBUTE]: "" } as Record<string, string>;
