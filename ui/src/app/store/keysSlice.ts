import type { StateCreator } from 'zustand';
import type { KeyGroup, KeyRecord } from '../../api/types';
import type { AppState } from '../appStore';

export interface KeysSlice {
  keys: KeyRecord[];
  groups: KeyGroup[];
  loadingKeys: boolean;
  setKeys: (keys: KeyRecord[]) => void;
  setGroups: (groups: KeyGroup[]) => void;
}

export const createKeysSlice: StateCreator<AppState, [], [], KeysSlice> = (set) => ({
  keys: [],
  groups: [],
  loadingKeys: false,
  setKeys: (keys) => set({ keys }),
  setGroups: (groups) => set({ groups }),
});
