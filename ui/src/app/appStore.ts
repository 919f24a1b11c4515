// The one store that views share.
import { create } from 'zustand';
import { isDesktopClientId, keepKnownVersion } from '../api/normalizers';
import type { ClientRecord, KeyRecord, Session, UserSummary } from '../api/types';
import { applyTheme, readStoredTheme, type Theme } from '../styles/theme';
import type { RouteKey } from './routes';

export type ToastKind = 'info' | 'success' | 'warning' | 'error';

export interface Toast {
  id: string;
  kind: ToastKind;
  message: string;
}

export const toastLifetimeMs = 6000;

export interface AppState {
  route: RouteKey;
  session: Session | null;
  sessionReady: boolean;
  keys: KeyRecord[];
  groups: unknown[];
  clients: ClientRecord[];
  backups: unknown[];
  theme: Theme;
  toasts: Toast[];
  loadingKeys: boolean;
  loadingClients: boolean;
  loadingBackups: boolean;

  setRoute: (route: RouteKey) => void;
  setSession: (session: Session | null) => void;
  patchUser: (user: Partial<UserSummary>) => void;
  setKeys: (keys: KeyRecord[]) => void;
  setGroups: (groups: unknown[]) => void;
  setClients: (clients: ClientRecord[]) => void;
  upsertClient: (client: ClientRecord) => void;
  setBackups: (backups: unknown[]) => void;
  setTheme: (theme: Theme) => void;
  setLoading: (kind: string, loading: boolean) => void;
  pushToast: (kind: ToastKind, message: string) => string;
  dismissToast: (id: string) => void;
  resetAfterLogout: () => void;
}

let toastCounter = 0;

export const appStore = create<AppState>()((set, get) => ({
  route: 'overview',
  session: null,
  sessionReady: false,
  keys: [],
  groups: [],
  clients: [],
  backups: [],
  theme: 'light',
  toasts: [],
  loadingKeys: false,
  loadingClients: false,
  loadingBackups: false,

  setRoute: (route) => set({ route }),
  setSession: (session) => set({ session, sessionReady: true }),
  patchUser: (user) =>
    set((state) => (state.session ? { session: { ...state.session, user: { ...state.session.user, ...user } } } : {})),
  setKeys: (keys) => set({ keys }),
  setGroups: (groups) => set({ groups }),
  setClients: (clients) =>
    set((state) => ({
      clients: clients
        .filter((client) => isDesktopClientId(client.id))
        .map((client) => keepKnownVersion(state.clients.find((stored) => stored.id === client.id), client)),
    })),
  upsertClient: (client) =>
    set((state) => {
      if (!isDesktopClientId(client.id)) return {};
      const index = state.clients.findIndex((stored) => stored.id === client.id);
      if (index < 0) return { clients: [...state.clients, client] };
      const stored = state.clients[index];
      const clients = [...state.clients];
      clients[index] = keepKnownVersion(stored, { ...stored, ...client });
      return { clients };
    }),
  setBackups: (backups) => set({ backups }),
  setTheme: (theme) => {
    applyTheme(theme);
    set({ theme });
  },
  setLoading: (kind, loading) => {
    if (kind === 'keys') set({ loadingKeys: loading });
    else if (kind === 'clients') set({ loadingClients: loading });
    else set({ loadingBackups: loading });
  },
  pushToast: (kind, message) => {
    const id = `toast-${Date.now()}-${toastCounter++}`;
    set((state) => ({ toasts: [...state.toasts, { id, kind, message }] }));
    setTimeout(() => get().dismissToast(id), toastLifetimeMs);
    return id;
  },
  dismissToast: (id) =>
    set((state) => (state.toasts.some((toast) => toast.id === id) ? { toasts: state.toasts.filter((toast) => toast.id !== id) } : {})),
  resetAfterLogout: () =>
    set({ session: null, sessionReady: true, keys: [], clients: [], backups: [], toasts: [], route: 'overview' }),
}));

export const useAppStore = appStore;

/** Applies the remembered theme (or the fallback) before the first view is drawn. */
export function initTheme(fallback: Theme): Theme {
  const theme = readStoredTheme() ?? fallback;
  applyTheme(theme);
  appStore.setState({ theme });
  return theme;
}
