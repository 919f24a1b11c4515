// The one store that views share, built from one slice per concern.
import { create } from 'zustand';
import { readStoredTheme, applyTheme, type Theme } from '../styles/theme';
import { createClientsSlice, type ClientsSlice } from './clientsSlice';
import { createKeysSlice, type KeysSlice } from './keysSlice';
import { createRouteSlice, type RouteSlice } from './routeSlice';
import { createSessionSlice, type SessionSlice } from './sessionSlice';
import { createThemeSlice, type ThemeSlice } from './themeSlice';
import { createToastsSlice, type ToastsSlice } from './toastsSlice';

export type { SessionOutcome } from './sessionSlice';

/** How a store action that talks to the back end ended. */
export type StoreOutcome = { ok: true } | { ok: false; error: string };
export { toastLifetimeMs, type Toast, type ToastKind } from './toastsSlice';

export type LoadingKind = 'keys' | 'clients' | 'backups';

/** A list the page reads for the view it opens with: the keys (with their groups), or the clients. */
export type FirstViewList = 'keys' | 'clients';

export type AppState = RouteSlice &
  SessionSlice &
  KeysSlice &
  ClientsSlice &
  ThemeSlice &
  ToastsSlice & {
    /** "keys" and "clients" set their flags; any other kind sets the backups flag. */
    setLoading: (kind: LoadingKind | string, loading: boolean) => void;
    /**
     * The lists read successfully just before the page's first drawing, until that drawing is done:
     * the views it opens take such a read as their own instead of reading again.
     */
    readBeforeDrawing: FirstViewList[];
    /** Whether a read made just before the drawing under way stands for the caller's own. */
    wasReadBeforeDrawing: (list: FirstViewList) => boolean;
  };

export const appStore = create<AppState>()((...slice) => ({
  ...createRouteSlice(...slice),
  ...createSessionSlice(...slice),
  ...createKeysSlice(...slice),
  ...createClientsSlice(...slice),
  ...createThemeSlice(...slice),
  ...createToastsSlice(...slice),
  setLoading: (kind, loading) => {
    const [set] = slice;
    if (kind === 'keys') set({ loadingKeys: loading });
    else if (kind === 'clients') set({ loadingClients: loading });
    else set({ loadingBackups: loading });
  },
  readBeforeDrawing: [],
  wasReadBeforeDrawing: (list) => {
    const [, get] = slice;
    return get().readBeforeDrawing.includes(list);
  },
}));

export const useAppStore = appStore;

/**
 * Puts the first view's lists, which the start-up has asked already, into the store before the page
 * is drawn: the first drawing shows them, instead of a loading state drawn again as each comes in.
 * A failed read is left to the view, which reads again and reports it.
 */
export async function readListsBeforeDrawing(): Promise<void> {
  const state = appStore.getState();
  const [keys, groups, clients] = await Promise.all([state.syncKeys(), state.loadGroups(), state.detectClientsWithVersions()]);
  const read: FirstViewList[] = [];
  if (keys.ok && groups.ok) read.push('keys');
  if (clients.ok) read.push('clients');
  appStore.setState({ readBeforeDrawing: read });
}

/** The first drawing is done: from now on a view that opens reads its lists itself. */
export function forgetReadsBeforeDrawing(): void {
  appStore.setState({ readBeforeDrawing: [] });
}

/** Applies the remembered theme (or the fallback) before the first view is drawn. */
export function initTheme(fallback: Theme): Theme {
  const theme = readStoredTheme() ?? fallback;
  applyTheme(theme);
  appStore.setState({ theme });
  return theme;
}
