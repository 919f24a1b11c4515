// Session handling of one hook instance: restore, refresh, sign-out, the browser pairing and the
// password sign-in. The session itself lives in the store; busy flag, error, pairing, phase, the
// pending second-factor token and the poll timer belong to this instance alone.
import { useCallback, useEffect, useRef, useState } from 'react';
import { writeClipboardText } from '../api/clipboard';
import { failureText } from '../api/failures';
import { isDesktopRuntime } from '../api/invoke';
import type { Session } from '../api/types';
import {
  cancelDesktopLogin,
  passwordLogin,
  passwordLogin2fa,
  pollDesktopLogin,
  restoreSession,
  startDesktopLogin,
} from '../api/wrappers';
import { appStore, type SessionOutcome } from '../store/appStore';
import { handOffToBrowser } from '../store/browserHandOff';
import { desktopAuthorizationUrl } from '../store/endpointsStore';
import { useI18n } from '../i18n';
import {
  finalMessageOf,
  finalPhaseOf,
  isDesktopAuthUnavailable,
  pairingGroupOf,
  retryingPhaseOf,
  type PairingPhase,
} from './auth/pairingPhases';
import { isValidTotpCode, passwordFormProblem, type PasswordForm } from './auth/passwordForm';

export type { PairingPhase } from './auth/pairingPhases';
export type { PasswordForm } from './auth/passwordForm';

export interface Pairing {
  userCode: string;
  verificationUrl: string;
}

export interface PasswordOutcome {
  ok: boolean;
  error?: string;
  requires2fa?: boolean;
  userEmailMasked?: string | null;
}

/** Seconds before the next poll: the relay's interval, never less than one second. */
export function pollDelaySeconds(interval: number | null | undefined): number {
  return typeof interval === 'number' && Number.isFinite(interval) && interval > 1 ? interval : 1;
}

export function useAuth() {
  const { t } = useI18n();
  const session = appStore((state) => state.session);
  const ready = appStore((state) => state.sessionReady);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [pairing, setPairingState] = useState<Pairing | null>(null);
  const [pairingPhase, setPairingPhaseState] = useState<PairingPhase>('idle');
  const [pairingMessage, setPairingMessage] = useState<string | null>(null);

  // Mirrors of the rendered state for callbacks that outlive a render.
  const pairingRef = useRef<Pairing | null>(null);
  const phaseRef = useRef<PairingPhase>('idle');
  const pendingToken = useRef<string | null>(null);
  const pollTimer = useRef<number | null>(null);
  // Every start, cancel and sign-out opens a new generation; answers of an older one are dropped.
  const generation = useRef(0);
  const mounted = useRef(true);

  const setPairing = (next: Pairing | null) => {
    pairingRef.current = next;
    setPairingState(next);
  };
  const setPhase = (next: PairingPhase) => {
    phaseRef.current = next;
    setPairingPhaseState(next);
  };
  const clearPollTimer = () => {
    if (pollTimer.current !== null) window.clearTimeout(pollTimer.current);
    pollTimer.current = null;
  };

  useEffect(() => {
    mounted.current = true;
    return () => {
      // A poll under way may still finish and sign in; nothing new is scheduled.
      mounted.current = false;
      clearPollTimer();
    };
  }, []);

  const noteFailure = useCallback((outcome: SessionOutcome) => {
    if (!outcome.ok) setError(outcome.error);
  }, []);

  const restore = useCallback(async () => {
    const state = appStore.getState();
    if (state.sessionReady && state.session) return;
    setLoading(true);
    try {
      noteFailure(await state.restoreSession());
    } finally {
      setLoading(false);
    }
  }, [noteFailure]);

  const refreshUser = useCallback(async () => {
    noteFailure(await appStore.getState().refreshSessionUser());
  }, [noteFailure]);

  const completeSignIn = (signedIn: Session) => {
    pendingToken.current = null;
    appStore.getState().setSession(signedIn);
    appStore.getState().pushToast('success', t('signInSucceeded'));
  };

  // The system browser; a failure is reported with the address to copy, the pairing goes on.
  const openAddress = async (url: string): Promise<boolean> => {
    if (await handOffToBrowser(url)) return true;
    const message = t('browserNotOpened');
    setPairingMessage(message);
    setError(message);
    return false;
  };

  const endPairingWithFailure = (failure: unknown) => {
    const text = failureText(failure);
    setPhase(isDesktopAuthUnavailable(text) ? 'unavailable' : 'error');
    setPairingMessage(text);
    setError(text);
  };

  const schedulePoll = (round: number, interval: number | null) => {
    clearPollTimer();
    if (!mounted.current) return;
    pollTimer.current = window.setTimeout(() => void pollOnce(round, interval), pollDelaySeconds(interval) * 1000);
  };

  const pollOnce = async (round: number, interval: number | null) => {
    pollTimer.current = null;
    if (round !== generation.current) return;
    let answer;
    try {
      answer = await pollDesktopLogin();
    } catch (failure) {
      if (round === generation.current) endPairingWithFailure(failure);
      return;
    }
    if (round !== generation.current) return;

    if (answer.status === 'authenticated') {
      setPhase('authorized');
      setPairingMessage(null);
      try {
        const signedIn = answer.session ?? (await restoreSession());
        if (!signedIn) throw new Error(t('sessionMissing'));
        appStore.getState().setSession(signedIn);
        await refreshUser();
        appStore.getState().pushToast('success', t('signInSucceeded'));
      } catch (failure) {
        endPairingWithFailure(failure);
      }
      return;
    }
    if (answer.status === 'pending' || answer.status === '' || answer.retryable) {
      setPhase(retryingPhaseOf(answer.status));
      setPairingMessage(answer.message);
      schedulePoll(round, answer.pollInterval ?? interval);
      return;
    }
    const phase = finalPhaseOf(answer.status, answer.message);
    setPhase(phase);
    setPairingMessage(finalMessageOf(phase, answer.message));
  };

  const startPairing = async (): Promise<boolean> => {
    const round = ++generation.current;
    clearPollTimer();
    setError(null);
    setPairingMessage(null);
    setLoading(true);
    setPhase('starting');
    try {
      const start = await startDesktopLogin();
      if (round !== generation.current) return false;
      const verificationUrl = start.verificationUrl.trim() || desktopAuthorizationUrl({ userCode: start.userCode });
      setPairing({ userCode: start.userCode, verificationUrl });
      setPhase('waiting');
      // Without the desktop program no browser is opened and no relay answers: the user is told so.
      if (!isDesktopRuntime()) {
        appStore.getState().pushToast('info', t('previewPairingStarted'));
        return true;
      }
      await openAddress(verificationUrl);
      if (round === generation.current) schedulePoll(round, start.pollInterval);
      return true;
    } catch (failure) {
      if (round === generation.current) endPairingWithFailure(failure);
      return false;
    } finally {
      setLoading(false);
    }
  };

  const cancelPairing = async (): Promise<void> => {
    generation.current += 1;
    clearPollTimer();
    setPhase(pairingRef.current ? 'cancelled' : 'idle');
    setPairingMessage(null);
    await cancelDesktopLogin().catch(() => false);
  };

  const openAuthorizationPage = async (): Promise<boolean> => {
    const current = pairingRef.current;
    if (current && pairingGroupOf(phaseRef.current) === 'waiting') return openAddress(current.verificationUrl);
    return startPairing();
  };

  const copyAuthorizationUrl = async (): Promise<boolean> => {
    const url = pairingRef.current?.verificationUrl ?? desktopAuthorizationUrl({ userCode: null });
    try {
      await writeClipboardText(url);
      appStore.getState().pushToast('success', t('authorizationUrlCopied'));
      return true;
    } catch {
      appStore.getState().pushToast('error', t('authorizationUrlCopyFailed'));
      return false;
    }
  };

  const finishSecondFactor = async (token: string, code: string): Promise<PasswordOutcome> => {
    const signedIn = await passwordLogin2fa(token, code.trim());
    if (!signedIn) throw new Error(t('sessionMissing'));
    completeSignIn(signedIn);
    return { ok: true };
  };

  const submitPasswordLogin = async (form: PasswordForm): Promise<PasswordOutcome> => {
    setError(null);
    const problem = passwordFormProblem(form, pendingToken.current !== null);
    if (problem) {
      const message = t(problem);
      setError(message);
      return pendingToken.current !== null ? { ok: false, error: message, requires2fa: true } : { ok: false, error: message };
    }
    setLoading(true);
    try {
      if (pendingToken.current !== null) return await finishSecondFactor(pendingToken.current, form.totp);
      const answer = await passwordLogin(form.email.trim(), form.password);
      if (answer.requires2fa) {
        const token = (answer.tempToken ?? '').trim();
        if (token === '') throw new Error(t('twoFactorTokenMissing'));
        pendingToken.current = token;
        if (!isValidTotpCode(form.totp)) {
          return { ok: false, error: t('totpCodeRequired'), requires2fa: true, userEmailMasked: answer.userEmailMasked };
        }
        return await finishSecondFactor(token, form.totp);
      }
      if (!answer.session) throw new Error(t('sessionMissing'));
      completeSignIn(answer.session);
      return { ok: true };
    } catch (failure) {
      const text = failureText(failure);
      setError(text);
      return pendingToken.current !== null ? { ok: false, error: text, requires2fa: true } : { ok: false, error: text };
    } finally {
      setLoading(false);
    }
  };

  // Back from the code to the e-mail and password: the relay's pending sign-in is dropped, and the
  // next attempt starts from the password again.
  const abandonSecondFactor = () => {
    pendingToken.current = null;
    setError(null);
  };

  const signOut = useCallback(async () => {
    generation.current += 1;
    clearPollTimer();
    noteFailure(await appStore.getState().signOut());
    setPairing(null);
    setPhase('idle');
    setPairingMessage(null);
  }, [noteFailure]);

  return {
    user: session?.user ?? null,
    ready,
    authenticated: session !== null,
    loading,
    error,
    pairing,
    pairingPhase,
    pairingMessage,
    restore,
    refreshUser,
    startPairing,
    cancelPairing,
    openAuthorizationPage,
    copyAuthorizationUrl,
    submitPasswordLogin,
    abandonSecondFactor,
    signOut,
  };
}

export type AuthHook = ReturnType<typeof useAuth>;
