// The toast of a view's own operations. An outcome that arrives after the user has left the view
// (a sync or a restore that ran on) is not shown over the next page, which it does not speak of.
import { useCallback, useState } from 'react';
import { appStore, type ToastKind } from '../store/appStore';

export function usePageToast(): (kind: ToastKind, message: string) => void {
  // The page the view was opened on: views are drawn for their own route.
  const [route] = useState(() => appStore.getState().route);
  return useCallback(
    (kind: ToastKind, message: string) => {
      const state = appStore.getState();
      if (state.route === route) state.pushToast(kind, message);
    },
    [route],
  );
}
