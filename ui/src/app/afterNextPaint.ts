/** Runs `action` once the browser has painted its next frame: for work that frame does not show. */
export function afterNextPaint(action: () => void): void {
  requestAnimationFrame(() => setTimeout(action, 0));
}
