// Small rules about keys that the key list, the overview and the client wizard share.
import type { KeyRecord } from '../../api/types';

/** A key may be chosen when it is not marked unusable and its status is "active". */
export function isKeyUsable(key: Pick<KeyRecord, 'usable' | 'status'>): boolean {
  return key.usable !== false && (key.status ?? 'active') === 'active';
}

/** Share of the quota spent, 0 to 100; 0 for an unlimited key. */
export function keyUsagePercent(key: Pick<KeyRecord, 'quota' | 'quotaUsed'>): number {
  if (!(key.quota > 0)) return 0;
  return Math.min(100, Math.round((key.quotaUsed / key.quota) * 100));
}
