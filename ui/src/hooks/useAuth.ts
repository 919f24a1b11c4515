// Session handling of one hook instance: restore at start, refresh of the user, sign-out. The
// session itself lives in the store; this instance keeps only its own busy flag and error.
import { useCallback, useState } from 'react';
import { appStore, type SessionOutcome } from '../app/appStore';

export function useAuth() {
  const session = appStore((state) => state.session);
  const ready = appStore((state) => state.sessionReady);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);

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

  const signOut = useCallback(async () => {
    noteFailure(await appStore.getState().signOut());
  }, [noteFailure]);

  return {
    user: session?.user ?? null,
    ready,
    authenticated: session !== null,
    loading,
    error,
    restore,
    refreshUser,
    signOut,
  };
}

export type AuthHook = ReturnType<typeof useAuth>;
