import { useCallback, useEffect, useRef, useState } from 'react';
import { getModelSyncStatus, setModelSyncOptions, syncModelsNow } from '../../api/modelSync';
import type { ModelSyncStatus } from '../../api/types';
import { isDesktopRuntime } from '../../api/invoke';
import { useAppStore } from '../../store/appStore';

export const modelSyncPollMs = 15_000;
export type ModelSyncFailure = 'modelSyncReadFailed' | 'modelSyncSaveFailed' | 'modelSyncPullFailed';

export interface ModelSync {
  status: ModelSyncStatus | null;
  busy: boolean;
  /** The dictionary key of the last failure, or null. */
  error: ModelSyncFailure | null;
  /** False in a plain browser: nothing reaches this computer's configuration, so nothing is read or changed. */
  reachesComputer: boolean;
  saveOptions: (enabled: boolean, pinnedSlots: string[]) => Promise<void>;
  pullNow: () => Promise<void>;
}

/**
 * The model sync's status, read at once, every 15 s while mounted and whenever this page changes a
 * client's configuration, and its two actions. Every reply replaces the whole status, whichever
 * call it answers; replies after unmount are dropped.
 */
export function useModelSync(): ModelSync {
  const reachesComputer = isDesktopRuntime();
  const [status, setStatus] = useState<ModelSyncStatus | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<ModelSyncFailure | null>(null);
  const mounted = useRef(true);
  // The status speaks of the Claude profile: an apply, restore, purify or reset is read at once.
  const configurationChanges = useAppStore((state) => state.configurationChanges);

  useEffect(() => {
    mounted.current = true;
    if (!reachesComputer) {
      return () => {
        mounted.current = false;
      };
    }
    const read = () => {
      getModelSyncStatus()
        .then((reply) => {
          if (!mounted.current) return;
          setStatus(reply);
          setError(null);
        })
        .catch(() => {
          if (mounted.current) setError('modelSyncReadFailed');
        });
    };
    read();
    const timer = window.setInterval(read, modelSyncPollMs);
    return () => {
      mounted.current = false;
      window.clearInterval(timer);
    };
  }, [reachesComputer, configurationChanges]);

  const run = useCallback(async (call: () => Promise<ModelSyncStatus>, failure: ModelSyncFailure) => {
    setBusy(true);
    setError(null);
    try {
      const reply = await call();
      if (mounted.current) setStatus(reply);
    } catch {
      if (mounted.current) setError(failure);
    } finally {
      if (mounted.current) setBusy(false);
    }
  }, []);

  const saveOptions = useCallback(
    (enabled: boolean, pinnedSlots: string[]) => run(() => setModelSyncOptions(enabled, pinnedSlots), 'modelSyncSaveFailed'),
    [run],
  );
  const pullNow = useCallback(() => run(syncModelsNow, 'modelSyncPullFailed'), [run]);

  return { status, busy, error, reachesComputer, saveOptions, pullNow };
}
