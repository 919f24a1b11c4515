import { useEffect } from 'react';
import { focusMainWindow } from '../../api/wrappers';
import { isPreviewMode } from '../../preview/previewMode';

/** Restores the stored session once and brings the program's window forward (outside preview mode). */
export function useSessionStart(restore: () => Promise<void>): void {
  useEffect(() => {
    void restore();
    if (!isPreviewMode()) focusMainWindow().catch(() => {});
  }, [restore]);
}
