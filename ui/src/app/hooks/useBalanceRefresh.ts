import { useCallback, useEffect, useState } from 'react';
import { isDesktopRuntime } from '../../api/invoke';

export const balanceRefreshIntervalMs = 60_000;

/**
 * The balance refresh of the signed-in shell: every minute and on window focus while signed in to
 * the desktop program (a plain browser's demonstration balance never changes), and on demand from
 * the refresh buttons. `refreshing` is cleared whatever the outcome.
 */
export function useBalanceRefresh(signedIn: boolean, refreshUser: () => Promise<void>) {
  const [refreshing, setRefreshing] = useState(false);

  const refreshBalance = useCallback(async () => {
    setRefreshing(true);
    try {
      await refreshUser();
    } finally {
      setRefreshing(false);
    }
  }, [refreshUser]);

  useEffect(() => {
    if (!signedIn || !isDesktopRuntime()) return;
    const timer = window.setInterval(() => void refreshBalance(), balanceRefreshIntervalMs);
    const onFocus = () => void refreshBalance();
    window.addEventListener('focus', onFocus);
    return () => {
      window.clearInterval(timer);
      window.removeEventListener('focus', onFocus);
    };
  }, [signedIn, refreshBalance]);

  return { refreshing, refreshBalance };
}
