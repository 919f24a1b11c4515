import type { StateCreator } from 'zustand';
import type { RouteKey } from '../routes';
import type { AppState } from '../appStore';

export interface RouteSlice {
  route: RouteKey;
  setRoute: (route: RouteKey) => void;
}

export const createRouteSlice: StateCreator<AppState, [], [], RouteSlice> = (set) => ({
  route: 'overview',
  setRoute: (route) => set({ route }),
});
