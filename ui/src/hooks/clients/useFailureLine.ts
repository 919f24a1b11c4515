import { useCallback, useEffect, useState } from 'react';
import { appStore } from '../../store/appStore';

/**
 * A view's one failure line about the clients: the latest failure, whether its operations report
 * it or a detection or version scan leaves it in the store (a view that opens finds the store's).
 * A detection that starts clears it, and so does an operation that reports null.
 */
export function useFailureLine() {
  const detecting = appStore((state) => state.loadingClients);
  const detectionError = appStore((state) => state.clientDetectionError);
  const [line, report] = useState<string | null>(() => appStore.getState().clientDetectionError?.message ?? null);

  useEffect(() => {
    if (detecting) report(null);
  }, [detecting]);

  // The scan's failure, which no toast says, shows even over a failure reported earlier.
  useEffect(() => {
    if (detectionError !== null) report(detectionError.message);
  }, [detectionError]);

  // Takes the line back only while it still says `text`: a later failure stays.
  const withdraw = useCallback((text: string) => report((shown) => (shown === text ? null : shown)), []);

  return { error: line, report, withdraw };
}

/** Where an operation puts a failure the view shows on its line (null clears the line). */
export type ReportFailure = (text: string | null) => void;
/** Clears the line if it still shows `text`. */
export type WithdrawFailure = (text: string) => void;
