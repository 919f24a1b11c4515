import { useEffect, useState } from 'react';
import type { RouteKey } from '../routes';

interface KeptState<Kept extends RouteKey> {
  userId: unknown;
  visited: Kept[];
}

/**
 * The kept routes visited by the current user. A view of such a route stays mounted once visited;
 * a different user starts with none.
 */
export function useKeptViews<Kept extends RouteKey>(keptRoutes: readonly Kept[], route: RouteKey, userId: unknown) {
  // Starts as the effect below would leave it, so the first drawing is not followed by a second.
  const [kept, setKept] = useState<KeptState<Kept>>(() => ({
    userId,
    visited: keptRoutes.filter((key) => key === route),
  }));

  useEffect(() => {
    setKept((previous) => {
      const base = previous.userId === userId ? previous : { userId, visited: [] };
      const current = keptRoutes.find((key) => key === route);
      if (current === undefined || base.visited.includes(current)) return base;
      return { ...base, visited: [...base.visited, current] };
    });
  }, [keptRoutes, route, userId]);

  const sameUser = kept.userId === userId;
  return { isMounted: (key: Kept) => sameUser && (kept.visited.includes(key) || route === key) };
}
