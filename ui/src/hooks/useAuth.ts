// Session handling of one hook instance: restore at start, refresh of the user, sign-out.
import { useCallback, useState } from 'react';
import type { Session, UserSummary } from '../api/types';
import {
  closeOnlineShop,
  closeOnlineStudio,
  closeOnlineUsage,
  logout,
  refreshSessionUser,
  restoreSession,
} from '../api/wrappers';
import { appStore } from '../app/appStore';
import { previewFixtures } from '../preview/fixtures';
import { isPreviewMode } from '../preview/previewMode';

const errorText = (error: unknown) => (error instanceof Error ? error.message : String(error));

export function useAuth() {
  const session = appStore((state) => state.session);
  const ready = appStore((state) => state.sessionReady);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const restore = useCallback(async () => {
    const state = appStore.getState();
    if (state.sessionReady && state.session) return;
    setLoading(true);
    try {
      if (isPreviewMode()) {
        appStore.getState().setSession(previewFixtures.demoSession);
        return;
      }
      appStore.getState().setSession((await restoreSession()) as Session | null);
    } catch (failure) {
      appStore.getState().setSession(null);
      setError(errorText(failure));
    } finally {
      setLoading(false);
    }
  }, []);

  const refreshUser = useCallback(async () => {
    if (isPreviewMode()) return;
    try {
      const user = await refreshSessionUser();
      if (user && typeof user === 'object') appStore.getState().patchUser(user as Partial<UserSummary>);
    } catch (failure) {
      setError(errorText(failure));
    }
  }, []);

  const signOut = useCallback(async () => {
    if (!isPreviewMode()) {
      try {
        await logout();
      } catch (failure) {
        setError(errorText(failure));
      }
      for (const close of [closeOnlineStudio, closeOnlineUsage, closeOnlineShop]) {
        try {
          await close();
        } catch {
          // The page may never have been opened.
        }
      }
    }
    appStore.getState().resetAfterLogout();
  }, []);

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
