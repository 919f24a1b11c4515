import { useEffect } from 'react';
import { focusMainWindow } from '../../api/wrappers';
import { afterNextPaint } from '../afterNextPaint';

/** Restores the stored session once and, once the page is painted, brings the program's window forward. */
export function useSessionStart(restore: () => Promise<void>): void {
  useEffect(() => {
    void restore();
    afterNextPaint(() => focusMainWindow().catch(() => {}));
  }, [restore]);
}
