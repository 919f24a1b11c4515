import type { StateCreator } from 'zustand';
import type { AppState } from './appStore';

export type ToastKind = 'info' | 'success' | 'warning' | 'error';

export interface Toast {
  id: string;
  kind: ToastKind;
  message: string;
}

export const toastLifetimeMs = 6000;

export interface ToastsSlice {
  toasts: Toast[];
  /**
   * Shows an outcome. The toasts of an earlier outcome go: a stack of old news would cover what the
   * user needs next, and an old one would read as the newest's result. The toasts one outcome raises
   * at once (pushed in the same turn of the page's work) stay together.
   */
  pushToast: (kind: ToastKind, message: string) => string;
  dismissToast: (id: string) => void;
  /** The page changed: what was told of the last one is no news here. */
  clearToasts: () => void;
}

let toastCounter = 0;
// The outcome being told: set by the first toast of a turn, and ended after that turn.
let outcomeOpen = false;

export const createToastsSlice: StateCreator<AppState, [], [], ToastsSlice> = (set, get) => ({
  toasts: [],
  pushToast: (kind, message) => {
    const id = `toast-${Date.now()}-${toastCounter++}`;
    const sameOutcome = outcomeOpen;
    if (!outcomeOpen) {
      outcomeOpen = true;
      queueMicrotask(() => {
        outcomeOpen = false;
      });
    }
    set((state) => ({ toasts: [...(sameOutcome ? state.toasts : []), { id, kind, message }] }));
    setTimeout(() => get().dismissToast(id), toastLifetimeMs);
    return id;
  },
  dismissToast: (id) =>
    set((state) => (state.toasts.some((toast) => toast.id === id) ? { toasts: state.toasts.filter((toast) => toast.id !== id) } : {})),
  clearToasts: () => set((state) => (state.toasts.length > 0 ? { toasts: [] } : {})),
});
