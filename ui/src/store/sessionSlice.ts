// The signed-in session and the actions that change it. Failures come back as outcomes, so each
// caller decides where its message goes (the shell shows none, the sign-in page shows its own).
import type { StateCreator } from 'zustand';
import { failureText } from '../api/failures';
import type { Session, UserSummary } from '../api/types';
import { closeOnlineShop, closeOnlineStudio, closeOnlineUsage, logout, refreshSessionUser, restoreSession } from '../api/wrappers';
import type { AppState, StoreOutcome } from './appStore';

export type SessionOutcome = StoreOutcome;

export interface SessionSlice {
  session: Session | null;
  sessionReady: boolean;
  setSession: (session: Session | null) => void;
  patchUser: (user: Partial<UserSummary>) => void;
  /** Restores the stored session once; the store is ready afterwards, signed in or not. */
  restoreSession: () => Promise<SessionOutcome>;
  /** Lays the back end's current user over the session; the session stays on failure. */
  refreshSessionUser: () => Promise<SessionOutcome>;
  /** Ends the session, closes the embedded pages and clears the account; a failed logout still signs out. */
  signOut: () => Promise<SessionOutcome>;
  resetAfterLogout: () => void;
}

const succeeded: SessionOutcome = { ok: true };
const failed = (failure: unknown): SessionOutcome => ({ ok: false, error: failureText(failure) });

export const createSessionSlice: StateCreator<AppState, [], [], SessionSlice> = (set, get) => {
  // The start-up asks for the session before the page is drawn; the page's own restore joins that
  // request instead of sending a second one.
  let restoring: Promise<SessionOutcome> | null = null;
  // A stored session that was looked for and not found is not asked for again.
  let answered = false;
  const restoreOnce = async (): Promise<SessionOutcome> => {
    try {
      get().setSession(await restoreSession());
      answered = true;
      return succeeded;
    } catch (failure) {
      get().setSession(null);
      return failed(failure);
    }
  };
  return {
    session: null,
    sessionReady: false,
    setSession: (session) => set({ session, sessionReady: true }),
    patchUser: (user) =>
      set((state) => (state.session ? { session: { ...state.session, user: { ...state.session.user, ...user } } } : {})),

    async restoreSession() {
      const state = get();
      if (state.sessionReady && (state.session || answered)) return succeeded;
      restoring ??= restoreOnce().finally(() => {
        restoring = null;
      });
      return restoring;
    },

    async refreshSessionUser() {
      try {
        const user = await refreshSessionUser();
        if (Object.keys(user).length > 0) get().patchUser(user);
        return succeeded;
      } catch (failure) {
        return failed(failure);
      }
    },

    async signOut() {
      let outcome: SessionOutcome = succeeded;
      try {
        await logout();
      } catch (failure) {
        outcome = failed(failure);
      }
      for (const close of [closeOnlineStudio, closeOnlineUsage, closeOnlineShop]) {
        try {
          await close();
        } catch {
          // The page may never have been opened.
        }
      }
      get().resetAfterLogout();
      return outcome;
    },

    resetAfterLogout: () =>
      set({ session: null, sessionReady: true, keys: [], clients: [], connectionTests: {}, backups: [], toasts: [], route: 'overview' }),
  };
};
