import { useEffect } from 'react';
import { onProgramChanged } from '../../api/bridge';
import { restoreSession } from '../../api/wrappers';
import { appStore } from '../../store/appStore';
import { endpointsStore } from '../../store/endpointsStore';

/**
 * A program started anew knows nothing of this page: its addresses and its stored session are
 * asked for again, as at the page's start. A failed question leaves what the page holds.
 */
export function useProgramChange(): void {
  useEffect(
    () =>
      onProgramChanged(() => {
        void endpointsStore.getState().load();
        restoreSession()
          .then((session) => appStore.getState().setSession(session))
          .catch(() => {});
      }),
    [],
  );
}
