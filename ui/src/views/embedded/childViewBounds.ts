// Keeps a child view of the window over its placeholder element: the program draws the relay's
// page in a view of its own at the rectangle the page sends, so the page re-sends it whenever the
// placeholder may have moved.
import type { StudioBounds } from '../../api/types';

/** A move that changes no size (a scrolled page) reaches the child view at the latest this late. */
export const childViewLayoutIntervalMs = 700;

/** The element's rectangle in CSS pixels of the page (the window's logical pixels). */
export function boundsOf(element: Element): StudioBounds {
  const rect = element.getBoundingClientRect();
  return { x: rect.left, y: rect.top, width: rect.width, height: rect.height };
}

export interface ChildViewSteps {
  /** Opens (or shows) the view at the first rectangle; it reports its own outcome. */
  open: (bounds: StudioBounds) => void;
  layout: (bounds: StudioBounds) => Promise<unknown>;
  hide: () => Promise<unknown>;
}

/**
 * Opens the view over the placeholder and keeps it there: on every window resize, every size
 * change of the placeholder and every 700 ms. The returned function leaves: it stops all three and
 * hides the view, which stays in existence for the next open. Without a placeholder nothing opens.
 */
export function trackChildView(placeholder: HTMLElement | null, steps: ChildViewSteps): () => void {
  if (!placeholder) return () => {};
  steps.open(boundsOf(placeholder));
  const relayout = () => {
    steps.layout(boundsOf(placeholder)).catch(() => {});
  };
  window.addEventListener('resize', relayout);
  const observer = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(relayout);
  observer?.observe(placeholder);
  const timer = window.setInterval(relayout, childViewLayoutIntervalMs);
  return () => {
    window.removeEventListener('resize', relayout);
    observer?.disconnect();
    window.clearInterval(timer);
    steps.hide().catch(() => {});
  };
}
