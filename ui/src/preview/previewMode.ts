import { isDesktopRuntime } from '../api/invoke';

/** True when the page runs in a plain browser, without the desktop program behind it. */
export function isPreviewMode(): boolean {
  return !isDesktopRuntime();
}
