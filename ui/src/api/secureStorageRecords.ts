// Answers of the secure-storage commands, reduced to what the settings page shows.
import { isObject, textOrNull } from './jsonValues';

export type SecureStorageMode = 'secure' | 'local';

export interface SecureStorageSettings {
  mode: SecureStorageMode;
  /** False when no system secret store answered: the "secure" mode then keeps secrets in the local database. */
  systemStoreAvailable: boolean;
}

export interface SecureStorageChange {
  mode: SecureStorageMode;
  migrated: boolean;
  /** Set when the mode changed but the secrets could not be copied into the new store. */
  cleanupWarning: string | null;
}

const modeOf = (value: unknown): SecureStorageMode => (value === 'local' ? 'local' : 'secure');

export function normalizeSecureStorageSettings(reply: unknown): SecureStorageSettings {
  const record = isObject(reply) ? reply : {};
  // Only an explicit false says the store is missing; an older back end leaves the member out.
  return { mode: modeOf(record.mode), systemStoreAvailable: record.systemStoreAvailable !== false };
}

export function normalizeSecureStorageChange(reply: unknown, requested: SecureStorageMode): SecureStorageChange {
  const record = isObject(reply) ? reply : {};
  const warning = textOrNull(record.cleanupWarning);
  return {
    mode: record.mode === undefined ? requested : modeOf(record.mode),
    migrated: record.migrated === true,
    cleanupWarning: warning && warning.trim() !== '' ? warning : null,
  };
}
