// The running version, the update check and the install with its progress. One instance per page
// (the shell's); at most one check or install runs at a time, and nothing starts after an install.
import { useCallback, useEffect, useRef, useState } from 'react';
import { failureText } from '../api/failures';
import { asObject } from '../api/jsonValues';
import { isDesktopRuntime, subscribe } from '../api/invoke';
import { eventChannels } from '../api/commands';
import { checkForUpdate, downloadAndInstallUpdate, getAppVersion, type UpdaterEvent } from '../api/shell';
import { applicationUpdateTarget } from '../api/wrappers';
import { appStore } from '../store/appStore';
import { updateManifestUrl } from '../store/endpointsStore';
import { useI18n } from '../i18n';

export const unknownVersion = '0.0.0';

export interface UpdateCandidate {
  version: string;
  notes: string | null;
}

export interface UpdaterState {
  checking: boolean;
  available: boolean;
  version: string | null;
  notes: string | null;
  installing: boolean;
  percent: number;
  completed: boolean;
  error: string | null;
}

export const initialUpdaterState: Readonly<UpdaterState> = {
  checking: false,
  available: false,
  version: null,
  notes: null,
  installing: false,
  percent: 0,
  completed: false,
  error: null,
};

type Operation = 'none' | 'checking' | 'installing';

/** The percent after one download event: each received chunk counts one point, up to 99, until "Finished". */
export function percentAfter(percent: number, event: UpdaterEvent): number {
  if (event.event === 'Finished') return 100;
  if (event.event === 'Progress' && event.data.chunkLength > 0) return Math.min(99, percent + 1);
  return percent;
}

/**
 * `checkOnStart`: one silent check per page load, made as soon as the running version is known
 * (not a render later, so an answer the program already has never shows as a spinner first).
 */
export function useUpdater({ checkOnStart = false }: { checkOnStart?: boolean } = {}) {
  const { t, localize } = useI18n();
  const [currentVersion, setCurrentVersion] = useState(unknownVersion);
  const [target, setTarget] = useState('installer');
  // False once the back end says this build cannot update itself: then nothing is checked.
  const [supported, setSupported] = useState(true);
  const supportedRef = useRef(true);
  const [hasChecked, setHasChecked] = useState(false);
  const [update, setUpdate] = useState<UpdateCandidate | null>(null);
  const [state, setState] = useState<UpdaterState>(initialUpdaterState);
  const operation = useRef<Operation>('none');
  const installed = useRef(false);
  const versionRef = useRef(unknownVersion);
  const updateRef = useRef<UpdateCandidate | null>(null);
  // The translator of the moment, so the callbacks below keep one identity across language changes.
  const translate = useRef(t);
  translate.current = t;

  const setVersion = (version: string) => {
    versionRef.current = version;
    setCurrentVersion(version);
  };
  const setCandidate = (candidate: UpdateCandidate | null) => {
    updateRef.current = candidate;
    setUpdate(candidate);
  };

  // Nothing emits on this channel today; a percent that arrives there is shown all the same.
  useEffect(() => {
    if (!isDesktopRuntime()) return;
    return subscribe<unknown>(eventChannels.appUpdateProgress, (payload) => {
      const percent = asObject(payload).percent;
      if (typeof percent === 'number' && Number.isFinite(percent)) setState((current) => ({ ...current, percent }));
    });
  }, []);

  const offer = (candidate: UpdateCandidate) => {
    setCandidate(candidate);
    setHasChecked(true);
    setState({ ...initialUpdaterState, available: true, version: candidate.version, notes: candidate.notes });
  };

  const check = useCallback(async ({ silent = false }: { silent?: boolean } = {}): Promise<UpdateCandidate | null> => {
    if (operation.current !== 'none' || installed.current || versionRef.current === unknownVersion || !supportedRef.current) return null;
    const t = translate.current;
    const toast = appStore.getState().pushToast;
    operation.current = 'checking';
    setState((current) => ({ ...current, checking: true, error: null, completed: false, percent: 0 }));
    try {
      let found;
      try {
        found = await checkForUpdate();
      } catch (failure) {
        const message = failureText(failure);
        setHasChecked(true);
        setState((current) => ({ ...current, checking: false, error: message }));
        if (!silent) toast('error', t('updateCheckFailedWithAddress', { message: localize(message), address: updateManifestUrl(versionRef.current) }));
        return null;
      }
      if (!found) {
        setCandidate(null);
        setHasChecked(true);
        setState(initialUpdaterState);
        if (!silent) toast('info', t('appUpToDateNotice'));
        return null;
      }
      const candidate = { version: found.version, notes: found.body };
      offer(candidate);
      if (!silent) toast('info', t('appUpdateAvailable', { version: candidate.version }));
      return candidate;
    } catch (failure) {
      const message = failureText(failure);
      setHasChecked(true);
      setState((current) => ({ ...current, checking: false, error: message }));
      if (!silent) toast('error', t('updateCheckFailed', { message: localize(message) }));
      return null;
    } finally {
      operation.current = 'none';
    }
  }, []);

  useEffect(() => {
    let cancelled = false;
    (async () => {
      try {
        const version = await getAppVersion();
        if (!cancelled && version) setVersion(version);
      } catch {
        // Unknown version: checks stay disabled.
      }
      try {
        const { kind, supported: canUpdate } = await applicationUpdateTarget();
        if (!cancelled && kind) setTarget(kind);
        if (!cancelled && !canUpdate) {
          supportedRef.current = false;
          setSupported(false);
        }
      } catch {
        // "installer" stays; a check will tell whether updates work.
      }
      if (!cancelled && checkOnStart && isDesktopRuntime()) void check({ silent: true });
    })();
    return () => {
      cancelled = true;
    };
  }, []);

  const install = useCallback(async (): Promise<boolean> => {
    if (!updateRef.current || operation.current !== 'none' || installed.current) return false;
    const t = translate.current;
    const toast = appStore.getState().pushToast;
    operation.current = 'installing';
    setState((current) => ({ ...current, installing: true, percent: 0, error: null }));
    try {
      await downloadAndInstallUpdate((event) => setState((current) => ({ ...current, percent: percentAfter(current.percent, event) })));
      installed.current = true;
      setState((current) => ({ ...current, installing: false, completed: true, percent: 100 }));
      toast('success', t('updateInstalledRestarting'));
      return true;
    } catch (failure) {
      const message = failureText(failure);
      setState((current) => ({ ...current, installing: false, error: message }));
      toast('error', t('updateInstallFailed', { message: localize(message) }));
      return false;
    } finally {
      operation.current = 'none';
    }
  }, []);

  return { state, currentVersion, target, supported, update, percent: state.percent, hasChecked, check, install };
}

export type Updater = ReturnType<typeof useUpdater>;
