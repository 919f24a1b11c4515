import { useEffect, useRef } from 'react';
import { isDesktopRuntime } from '../../api/invoke';
import { unknownVersion, type Updater } from '../../hooks/useUpdater';

/** One silent update check per page load, as soon as the running version is known. */
export function useStartupUpdateCheck(updater: Updater): void {
  const done = useRef(false);
  useEffect(() => {
    if (done.current || updater.currentVersion === unknownVersion || !isDesktopRuntime()) return;
    done.current = true;
    void updater.check({ silent: true });
  }, [updater.currentVersion, updater]);
}
