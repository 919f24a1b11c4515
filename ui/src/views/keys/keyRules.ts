// Small rules about keys that the key list, the overview and the client wizard share.
import type { KeyRecord } from '../../api/types';

export { isUnnamedKey, keyDisplayName } from '../../api/keyNames';

/** The key's expiry has passed; a key without an expiry, or with an unreadable one, never expires here. */
export function isKeyExpired(key: Pick<KeyRecord, 'expiresAt'>, now: number = Date.now()): boolean {
  if (!key.expiresAt) return false;
  const expiry = new Date(key.expiresAt).getTime();
  return !Number.isNaN(expiry) && expiry <= now;
}

/**
 * A key may be chosen when it is not marked unusable, its status is "active" and it has not
 * expired: the relay may still call a key "active" after its expiry has passed.
 */
export function isKeyUsable(key: Pick<KeyRecord, 'usable' | 'status' | 'expiresAt'>): boolean {
  return key.usable !== false && (key.status ?? 'active') === 'active' && !isKeyExpired(key);
}

/** Share of the quota spent, 0 to 100; 0 for an unlimited key. */
export function keyUsagePercent(key: Pick<KeyRecord, 'quota' | 'quotaUsed'>): number {
  if (!(key.quota > 0)) return 0;
  return Math.min(100, Math.round((key.quotaUsed / key.quota) * 100));
}

/**
 * The key as a picker names it: "name · sk-…", or only what there is when the relay gave no name
 * (or no masked text), and "#id" when it gave neither.
 */
export function keyLabel(key: Pick<KeyRecord, 'id' | 'name' | 'maskedKey'>): string {
  const parts = [key.name, key.maskedKey].map((part) => (part ?? '').trim()).filter((part) => part !== '');
  return parts.length > 0 ? parts.join(' · ') : `#${key.id}`;
}

