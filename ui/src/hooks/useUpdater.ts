// The running version and installer kind; the update check and install build on this.
import { useCallback, useEffect, useState } from 'react';
import { getAppVersion } from '../api/shell';
import { applicationUpdateTarget } from '../api/wrappers';
import { isPreviewMode } from '../preview/previewMode';
import { previewRunningVersion } from '../preview/substitutes';

export const unknownVersion = '0.0.0';

export interface UpdateCandidate {
  version: string;
  notes: string | null;
}

export function useUpdater() {
  const [currentVersion, setCurrentVersion] = useState(unknownVersion);
  const [target, setTarget] = useState('installer');
  const [hasChecked] = useState(false);
  const [update] = useState<UpdateCandidate | null>(null);

  useEffect(() => {
    if (isPreviewMode()) {
      setCurrentVersion(previewRunningVersion);
      return;
    }
    let cancelled = false;
    (async () => {
      try {
        const version = await getAppVersion();
        if (!cancelled && typeof version === 'string' && version) setCurrentVersion(version);
      } catch {
        // Unknown version: checks stay disabled.
      }
      try {
        const kind = await applicationUpdateTarget();
        if (!cancelled && kind) setTarget(kind);
      } catch {
        // "installer" stays.
      }
    })();
    return () => {
      cancelled = true;
    };
  }, []);

  const check = useCallback(async (_options: { silent?: boolean } = {}): Promise<UpdateCandidate | null> => null, []);
  const install = useCallback(async (): Promise<boolean> => false, []);

  return { currentVersion, target, update, hasChecked, check, install };
}

export type Updater = ReturnType<typeof useUpdater>;
