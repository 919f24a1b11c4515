import type { StateCreator } from 'zustand';
import type { AppState } from './appStore';

/** The pages the window can show. */
export type RouteKey =
  | 'overview'
  | 'keys'
  | 'studio'
  | 'usage'
  | 'recharge'
  | 'settings'
  | 'account'
  | 'clients'
  | 'toolbox'
  | 'backup'
  | 'codex';

export interface RouteSlice {
  route: RouteKey;
  setRoute: (route: RouteKey) => void;
}

export const createRouteSlice: StateCreator<AppState, [], [], RouteSlice> = (set, get) => ({
  route: 'overview',
  setRoute: (route) => {
    if (get().route === route) return;
    // A toast tells of the page it was raised on; on the next it would only cover what is there.
    get().clearToasts();
    set({ route });
  },
});
